// The secret commands over the headless bridge, with the fallback file and an in-memory
// keychain: the two keys the window may reach, masking, which store answers, deletion in
// both, migration.

#include <gtest/gtest.h>

#include "lib/command_table.hpp"
#include "secrets/fake_keychain.hpp"
#include "secrets/secret_manager.hpp"
#include "secrets/sql_helpers.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using tavvel_lib::secrets::SecretManager;
using tavvel_test::FakeKeychain;

// Checks which secrets the window may read and write, and how two stores share the work behind
// those commands. A manager sits over an optional keychain and a fallback file; the commands reach
// it through the app's record. Tests prepare either store directly, run a command, then look into
// both stores past the command layer. Every test that runs a command calls start first, because
// the manager and the app do not exist before it.
class SecretCommands : public ::testing::Test {
  protected:
    // Builds the manager and the app. Without a keychain the manager is handed a null pointer,
    // which is how it learns that there is none.
    void start(bool with_keychain) {
        auto fallback = secrets::SqliteSecretStore::open(file_);
        ASSERT_TRUE(fallback);
        std::unique_ptr<secrets::SecretStore> keychain;
        // The manager owns the keychain object, but its contents and failure switches live in
        // chain_, so a test can still change and inspect them afterwards.
        if (with_keychain) keychain = std::make_unique<FakeKeychain>(chain_);
        manager_ = std::make_shared<SecretManager>(std::move(keychain), std::move(*fallback));
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<SecretManager>(manager_);
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // For calls that must succeed: a refusal marks the test as failed and shows its text, and the
    // value is returned either way.
    Json ok(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    // Reads the keys from the database file itself, sorted and joined by commas, so the result
    // does not depend on the commands under test. An empty table gives an empty string.
    std::string file_keys() {
        return tavvel_test::sql_cell(
            file_, "SELECT group_concat(key) FROM (SELECT key FROM secrets ORDER BY key)");
    }

    tavvel_test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "config/tavvel/secrets.db";
    std::shared_ptr<FakeKeychain::Shared> chain_ = std::make_shared<FakeKeychain::Shared>();
    std::shared_ptr<SecretManager> manager_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

// These commands are synchronous, unlike the commands that read and write the settings table.
TEST_F(SecretCommands, AreSynchronousConfigurationCommands) {
    for (const char* name :
         {"has_secret", "set_secret", "list_secrets", "delete_secret", "get_auth_session",
          "get_secret_masked", "migrate_secrets_to_keychain"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Configuration);
        EXPECT_EQ(entry->mode, CommandMode::Sync);
    }
}

TEST_F(SecretCommands, OnlyTheTwoWindowKeysAreReached) {
    start(true);
    // Each foreign key really exists in one of the stores, so a refusal below cannot be mistaken
    // for a secret that was not found.
    ASSERT_TRUE(manager_->fallback().set("HF_TOKEN", "x"));
    chain_->items["openai_key"] = "y";
    // The names must match exactly: other letter case, a space before or after, and the empty
    // string are all refused.
    const char* refused[] = {"HF_TOKEN",   "hf_token ", " hf_token",
                             "openai_key", "",          "Supabase_Session"};
    for (const char* key : refused) {
        for (const char* command : {"has_secret", "delete_secret", "get_secret_masked"}) {
            SCOPED_TRACE(std::string(command) + " " + key);
            auto r = call(command, Json{{"key", key}});
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, Json("This secret is not accessible from the app window."));
        }
        // Called apart from the loop because it needs a value argument as well.
        auto w = call("set_secret", Json{{"key", key}, {"value", "v"}});
        EXPECT_EQ(w.value, Json("This secret is not accessible from the app window."));
    }
    // Nothing was touched, and listing shows neither foreign key.
    EXPECT_EQ(file_keys(), "HF_TOKEN");
    // The refused set and delete calls left the keychain's one item in place and added nothing to
    // it.
    EXPECT_EQ(chain_->items.size(), 1u);
    EXPECT_EQ(ok("list_secrets"), Json::array());
}

TEST_F(SecretCommands, MaskedForm) {
    start(false);
    // Up to eight characters the mask is one star for each. From nine on it is the first four,
    // three dots and the last four, so "123456789" hides just the 5. Length is counted in
    // characters and not in bytes.
    const struct {
        std::string value;
        std::string masked;
    } cases[] = {
        {"", ""},
        {"abc", "***"},
        {"12345678", "********"},
        {"123456789", "1234...6789"},
        {"zażół", "*****"},            // five characters, eight bytes
        {"ąęółśżźćń", "ąęół...żźćń"},  // nine characters, never cut inside one
        {"🔑🔑🔑🔑x🔒🔒🔒🔒", "🔑🔑🔑🔑...🔒🔒🔒🔒"},
        {"hf_0123456789abcdef", "hf_0...cdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(ok("set_secret", Json{{"key", "hf_token"}, {"value", c.value}}).is_null());
        EXPECT_EQ(ok("get_secret_masked", Json{{"key", "hf_token"}}), Json(c.masked));
    }
    // A deleted secret gives null, whereas a stored empty one gave an empty string in the first
    // row.
    ASSERT_TRUE(ok("delete_secret", Json{{"key", "hf_token"}}).is_null());
    EXPECT_TRUE(ok("get_secret_masked", Json{{"key", "hf_token"}}).is_null());
}

TEST_F(SecretCommands, ReadsPreferTheKeychainAndFallBackOnItsErrors) {
    start(true);
    ASSERT_TRUE(manager_->fallback().set("supabase_session", "from-file"));
    // The keychain works but lacks the key, so the file answers. As soon as the keychain has a
    // value of its own, that value wins.
    EXPECT_EQ(ok("get_auth_session"), Json("from-file"));
    chain_->items["supabase_session"] = "from-keychain";
    EXPECT_EQ(ok("get_auth_session"), Json("from-keychain"));
    EXPECT_EQ(ok("get_secret_masked", Json{{"key", "supabase_session"}}), Json("from...hain"));

    // A keychain that cannot be read: the file answers the reads, has_secret reports it.
    chain_->fail_reads = true;
    EXPECT_EQ(ok("get_auth_session"), Json("from-file"));
    EXPECT_EQ(ok("get_secret_masked", Json{{"key", "supabase_session"}}), Json("from...file"));
    // has_secret does not fall back: it passes the keychain's error on, even though the file holds
    // the key.
    auto has = call("has_secret", Json{{"key", "supabase_session"}});
    EXPECT_FALSE(has.ok);
    EXPECT_EQ(has.value, Json("Keychain error: locked"));
}

TEST_F(SecretCommands, DeleteClearsBothStoresAndIgnoresTheKeychainsRefusal) {
    start(true);
    ASSERT_TRUE(manager_->fallback().set("hf_token", "only-in-file"));
    EXPECT_EQ(ok("has_secret", Json{{"key", "hf_token"}}), Json(true));
    // The keychain refuses to delete, yet the command succeeds and the file's copy is gone.
    chain_->fail_deletes = true;
    EXPECT_TRUE(ok("delete_secret", Json{{"key", "hf_token"}}).is_null());
    EXPECT_EQ(file_keys(), "");
    EXPECT_EQ(ok("has_secret", Json{{"key", "hf_token"}}), Json(false));
    // The switch must be off again, or the second half could not show that the keychain's item is
    // removed.
    chain_->fail_deletes = false;

    chain_->items["hf_token"] = "in-keychain";
    // An old copy in the file has to go as well; if it stayed, later reads would fall back to it
    // and the secret would seem to return.
    ASSERT_TRUE(manager_->fallback().set("hf_token", "stale"));
    EXPECT_TRUE(ok("delete_secret", Json{{"key", "hf_token"}}).is_null());
    EXPECT_TRUE(chain_->items.empty());
    EXPECT_EQ(file_keys(), "");
    EXPECT_TRUE(
        ok("delete_secret", Json{{"key", "supabase_session"}}).is_null());  // stored nowhere
}

TEST_F(SecretCommands, WithoutAKeychain) {
    start(false);
    // Starts before the first secret is passed in, so that the check at the end covers the log
    // lines of every call in this test.
    log::Capture capture;
    // The session is not written to the file when there is no keychain: the call fails and the
    // file stays empty. hf_token, further down, is allowed to go there.
    auto session = call("set_secret", Json{{"key", "supabase_session"}, {"value", "eyJ.secret"}});
    EXPECT_FALSE(session.ok);
    EXPECT_EQ(session.value, Json("keychain unavailable; critical secret not persisted"));
    EXPECT_EQ(file_keys(), "");
    EXPECT_TRUE(ok("get_auth_session").is_null());

    EXPECT_TRUE(ok("set_secret", Json{{"key", "hf_token"}, {"value", "hf_clear_value"}}).is_null());
    EXPECT_EQ(file_keys(), "hf_token");
    EXPECT_EQ(ok("list_secrets"), Json::parse(R"(["hf_token"])"));
    // With nowhere to move to, migration reports zero and must leave the file's secret where it
    // was.
    EXPECT_EQ(ok("migrate_secrets_to_keychain"), Json(0));
    EXPECT_EQ(file_keys(), "hf_token");
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("eyJ.secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("hf_clear_value"), std::string::npos) << line;
    }
    // None of these calls, the failed one included, may send an event to the window.
    EXPECT_TRUE(app_->events().events().empty());
}

TEST_F(SecretCommands, MigrationMovesTheFileIntoTheKeychain) {
    start(true);
    ASSERT_TRUE(manager_->fallback().set("hf_token", "hf_old"));
    // This key is outside the window's reach, but migration moves it too, hence the count of 2.
    // The listing afterwards still leaves it out.
    ASSERT_TRUE(manager_->fallback().set("internal_key", "kept-private"));
    EXPECT_EQ(ok("migrate_secrets_to_keychain"), Json(2));
    // The file is emptied by the move, so the has_secret below can only be answered by the
    // keychain.
    EXPECT_EQ(file_keys(), "");
    EXPECT_EQ(chain_->items["hf_token"], "hf_old");
    EXPECT_EQ(ok("has_secret", Json{{"key", "hf_token"}}), Json(true));
    EXPECT_EQ(ok("list_secrets"), Json::parse(R"(["hf_token"])"));
}

TEST_F(SecretCommands, ArgumentErrors) {
    start(false);
    auto missing = call("set_secret", Json{{"key", "hf_token"}});
    EXPECT_EQ(missing.value, Json("invalid args `value` for command `set_secret`: command "
                                  "set_secret missing required key value"));
    // A secret of the wrong type is refused without being echoed.
    for (const Json& value :
         {Json(918273645), Json(3.25), Json::array({"hf_in_array"}), Json(true)}) {
        SCOPED_TRACE(value.dump());
        auto r = call("set_secret", Json{{"key", "hf_token"}, {"value", value}});
        EXPECT_FALSE(r.ok);
        const auto text = r.value.get<std::string>();
        // Only the start of the message is fixed; what follows may name the type but must not
        // contain the value, as the next checks make sure.
        EXPECT_EQ(text.rfind("invalid args `value` for command `set_secret`: invalid type: ", 0),
                  0u)
            << text;
        EXPECT_EQ(text.find("918273645"), std::string::npos);
        EXPECT_EQ(text.find("3.25"), std::string::npos);
        EXPECT_EQ(text.find("hf_in_array"), std::string::npos);
    }
    // A key of the wrong type is refused as a bad argument, before the question of whether the
    // window may reach it.
    auto wrong = call("has_secret", Json{{"key", 7}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(
        wrong.value.get<std::string>().rfind("invalid args `key` for command `has_secret`: ", 0),
        0u);
}

}  // namespace
