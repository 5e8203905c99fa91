// The settings-table rows end to end: `get_setting` and `set_setting` through the headless
// bridge, and the statements behind the indexing switch.

#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "database/database.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/program.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;

// Writes and reads settings through the app and compares them with what the table itself holds.
// The get and set helpers take the path the front end takes, while row runs SQL on the same
// database, so a test can see the stored form as well as the answer. The last test adds the
// functions that turn indexing on and off and shows that they share one row with the plain
// settings commands.
class SettingsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        // The app gets the same database object the tests hold, so changes made on either side are
        // seen at once by the other.
        app_->app().manage<Database>(db_);
    }
    shell::Response get(const Json& key) { return app_->invoke("get_setting", Json{{"key", key}}); }
    shell::Response set(const Json& key, const Json& value) {
        return app_->invoke("set_setting", Json{{"key", key}, {"value", value}});
    }
    // Returns one value as text. Queries for numbers append || '' so that SQLite yields a string.
    // A failing query returns its message after "error: ", so the comparison in the test fails and
    // shows why.
    std::string row(const std::string& sql) {
        auto r =
            db_->with_conn([&](const Connection& c) { return c.query_value<std::string>(sql); });
        return r ? *r : "error: " + r.error().message();
    }

    TempDir dir_;
    std::shared_ptr<Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

// Both are asynchronous, though they belong to the same subsystem as the synchronous secret
// commands.
TEST_F(SettingsCommands, AreInTheCommandTable) {
    for (const char* name : {"get_setting", "set_setting"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Configuration);
        EXPECT_EQ(entry->mode, CommandMode::Async);
    }
}

// A caller must be able to tell a key that was never written, which reads as null, from one that
// holds an empty string.
TEST_F(SettingsCommands, AbsentKeyIsNullNotEmpty) {
    auto r = get("never_written");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());

    auto w = set("blank", "");
    ASSERT_TRUE(w.ok) << w.value;
    EXPECT_TRUE(w.value.is_null());
    auto blank = get("blank");
    ASSERT_TRUE(blank.ok);
    EXPECT_EQ(blank.value, Json(""));
}

TEST_F(SettingsCommands, KeysAndValuesAreStoredAsGiven) {
    // Quotes, semicolons and whole SQL statements must come back unchanged, and even the empty
    // string is a valid key. "TRUE" is not normalised for the indexing key either.
    const std::pair<std::string, std::string> cases[] = {
        {"user_instructions", "Answer in Polish.\nCite clauses."},
        {"quote'key", "it's \"quoted\""},
        {"semi;colon", "a; b; c"},
        {"x'); DROP TABLE settings; --", "'); DELETE FROM settings; --"},
        {"", "empty key"},
        {"unicode", "zażółć gęślą jaźń ✓"},
        {"indexing_enabled", "TRUE"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        auto w = set(key, value);
        ASSERT_TRUE(w.ok) << w.value;
        auto r = get(key);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json(value));
    }
    // Every pair is still there: nothing was read as SQL.
    EXPECT_EQ(row("SELECT COUNT(*) || '' FROM settings WHERE key NOT IN ('active_vec_table', "
                  "'migration_doc_identity_v1_markers_cleared')"),
              std::to_string(std::size(cases)));
}

TEST_F(SettingsCommands, WritingTwiceKeepsOneRowAndRefreshesItsTime) {
    ASSERT_TRUE(set("a", "1").ok);
    // Moves the row's time back to the year 2000. Without this, two writes within the same second
    // could carry equal times and the refresh would not show.
    ASSERT_TRUE(db_->with_conn([](const Connection& c) {
        return c.execute_batch(
            "UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'a'");
    }));
    ASSERT_TRUE(set("a", "2").ok);
    EXPECT_EQ(row("SELECT COUNT(*) || '' FROM settings WHERE key = 'a'"), "1");
    EXPECT_EQ(row("SELECT value FROM settings WHERE key = 'a'"), "2");
    EXPECT_EQ(
        row("SELECT (updated_at > '2000-01-01 00:00:00') || '' FROM settings WHERE key = 'a'"),
        "1");
    // datetime() returns its argument unchanged only when it already has the form "2000-01-01
    // 00:00:00", so this fixes the format in which the time is stored.
    EXPECT_EQ(row("SELECT (updated_at = datetime(updated_at)) || '' FROM settings WHERE key = 'a'"),
              "1");
}

// A missing argument and one of the wrong type have different messages, and null counts as a wrong
// type and not as missing.
TEST_F(SettingsCommands, ArgumentErrors) {
    const struct {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"get_setting", Json::object(),
         "invalid args `key` for command `get_setting`: command get_setting missing required key "
         "key"},
        {"get_setting", Json{{"key", 5}},
         "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a "
         "string"},
        {"set_setting", Json{{"key", "k"}},
         "invalid args `value` for command `set_setting`: command set_setting missing required key "
         "value"},
        {"set_setting", Json{{"key", "k"}, {"value", nullptr}},
         "invalid args `value` for command `set_setting`: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = app_->invoke(c.command, c.args);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json(c.error));
    }
    // A refused write must not leave a row behind.
    EXPECT_EQ(row("SELECT COUNT(*) || '' FROM settings WHERE key = 'k'"), "0");
}

TEST_F(SettingsCommands, DatabaseErrorsReachTheFrontEnd) {
    // Dropping the table makes both commands fail inside SQLite; its message has to arrive
    // unchanged, with nothing put before it.
    ASSERT_TRUE(
        db_->with_conn([](const Connection& c) { return c.execute_batch("DROP TABLE settings"); }));
    auto r = get("x");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("no such table: settings"));
    auto w = set("x", "y");
    ASSERT_FALSE(w.ok);
    EXPECT_EQ(w.value, Json("no such table: settings"));
}

// A record without the database is a fault of its construction, never a command's answer.
TEST(SettingsCommandsWithoutDatabaseDeathTest, AreAFaultOfTheRecord) {
    // In this style the child process starts the test program afresh and runs just this test,
    // instead of going on from a fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    shell::HeadlessApp app(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    // The app is built without a registered database. The text is matched against what the dying
    // process writes to its error output.
    EXPECT_DEATH((void)app.invoke("get_setting", Json{{"key", "x"}}),
                 "a command reaches only services its record holds");
}

TEST_F(SettingsCommands, IndexingSwitch) {
    using namespace commands::settings;
    EXPECT_FALSE(get_indexing_enabled(*db_).value());  // a new database is off
    // Only the exact text "true" means on. Other letter case, "1" and a trailing space all read as
    // off, and none of them is an error.
    const std::pair<const char*, bool> stored[] = {
        {"TRUE", false}, {"1", false},   {"true ", false},
        {"", false},     {"true", true}, {"false", false},
    };
    for (const auto& [text, on] : stored) {
        ASSERT_TRUE(set("indexing_enabled", text).ok);
        EXPECT_EQ(get_indexing_enabled(*db_).value(), on) << '"' << text << '"';
    }
    // From here the switch is written by its own functions and read back both as a bool and as the
    // stored text, so the two forms cannot drift apart.
    ASSERT_TRUE(set_indexing_enabled(*db_, true));
    EXPECT_TRUE(get_indexing_enabled(*db_).value());
    EXPECT_EQ(get("indexing_enabled").value, Json("true"));
    ASSERT_TRUE(set_indexing_enabled(*db_, false));
    EXPECT_EQ(get("indexing_enabled").value, Json("false"));
    // The semantic search functions act on the same switch, so indexing follows them on and off.
    ASSERT_TRUE(store_semantic_search_enabled(*db_));
    EXPECT_TRUE(get_indexing_enabled(*db_).value());
    ASSERT_TRUE(store_semantic_search_disabled(*db_));
    EXPECT_FALSE(get_indexing_enabled(*db_).value());
    // Ten writes by four different routes have left a single row, so each of them replaces the
    // value and does not add another.
    EXPECT_EQ(row("SELECT COUNT(*) || '' FROM settings WHERE key = 'indexing_enabled'"), "1");
}

}  // namespace
