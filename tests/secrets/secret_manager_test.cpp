// The manager's choice between the keychain and the fallback file: where each write lands,
// the session key that never reaches the file, listing, migration, and a log that names keys
// but never values.

#include <gtest/gtest.h>

#include "secrets/fake_keychain.hpp"
#include "secrets/secret_manager.hpp"
#include "secrets/sql_helpers.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using tavvel_lib::secrets::SecretManager;
using tavvel_lib::secrets::SqliteSecretStore;
using tavvel_test::FakeKeychain;
namespace fs = std::filesystem;

constexpr const char* kValue = "hf_SeCrEtVaLuE0123456789";

class Manager : public ::testing::Test {
  protected:
    std::unique_ptr<SecretManager> make(bool with_keychain) {
        auto fallback = SqliteSecretStore::open(path_);
        EXPECT_TRUE(fallback);
        std::unique_ptr<secrets::SecretStore> keychain;
        if (with_keychain) keychain = std::make_unique<FakeKeychain>(chain_);
        return std::make_unique<SecretManager>(std::move(keychain), std::move(*fallback));
    }
    std::string rows() {
        return tavvel_test::sql_cell(
            path_, "SELECT group_concat(key) FROM (SELECT key FROM secrets ORDER BY key)");
    }

    tavvel_test::TempDir dir_;
    fs::path path_ = dir_ / "tavvel/secrets.db";
    std::shared_ptr<FakeKeychain::Shared> chain_ = std::make_shared<FakeKeychain::Shared>();
};

TEST_F(Manager, WhereEachWriteLands) {
    const struct {
        const char* name;
        bool keychain;
        bool keychain_refuses;
        const char* key;
        bool succeeds;
        bool in_keychain;
        bool in_file;
    } cases[] = {
        {"keychain takes it", true, false, "hf_token", true, true, false},
        {"keychain takes the session", true, false, "supabase_session", true, true, false},
        {"keychain refuses: file", true, true, "hf_token", true, false, true},
        {"keychain refuses the session: nowhere", true, true, "supabase_session", false, false,
         false},
        {"no keychain: file", false, false, "hf_token", true, false, true},
        {"no keychain, the session: nowhere", false, false, "supabase_session", false, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        chain_->items.clear();
        chain_->fail_writes = c.keychain_refuses;
        auto m = make(c.keychain);
        log::Capture capture;
        auto r = m->set(c.key, kValue);
        EXPECT_EQ(bool(r), c.succeeds);
        if (!r) {
            EXPECT_EQ(r.error().message(), "keychain unavailable; critical secret not persisted");
        }
        EXPECT_EQ(chain_->items.count(c.key) == 1, c.in_keychain);
        EXPECT_EQ(rows(), c.in_file ? c.key : "");
        for (const auto& line : capture.lines())
            EXPECT_EQ(line.find(kValue), std::string::npos) << line;
    }
}

TEST_F(Manager, RefusedSessionLeavesTheFileAsItWas) {
    auto m = make(false);
    ASSERT_TRUE(m->set("hf_token", "old"));
    const std::string before = tavvel_test::read_file(path_);
    log::Capture capture;
    auto r = m->set("supabase_session", kValue);
    ASSERT_FALSE(r);
    EXPECT_EQ(tavvel_test::read_file(path_), before);
    EXPECT_TRUE(capture.contains("refusing to persist critical secret 'supabase_session'"));
}

TEST_F(Manager, KeychainWriteRemovesTheClearCopy) {
    {
        auto without = make(false);
        ASSERT_TRUE(without->set("hf_token", "from-the-file-era"));
    }
    ASSERT_EQ(rows(), "hf_token");
    auto m = make(true);
    ASSERT_TRUE(m->set("hf_token", kValue));
    EXPECT_EQ(chain_->items["hf_token"], kValue);
    EXPECT_EQ(rows(), "");
}

TEST_F(Manager, ListJoinsBothStoresSortedOnce) {
    auto m = make(true);
    chain_->items = {{"hf_token", "a"}, {"Zeta", "b"}};
    ASSERT_TRUE(m->fallback().set("hf_token", "stale"));
    ASSERT_TRUE(m->fallback().set("alpha", "c"));
    EXPECT_EQ(m->list(), (std::vector<std::string>{"Zeta", "alpha", "hf_token"}));

    chain_->fail_reads = true;  // a store that cannot list adds nothing
    EXPECT_EQ(m->list(), (std::vector<std::string>{"alpha", "hf_token"}));
}

TEST_F(Manager, MigrationMovesRowsAndKeepsWhatFailed) {
    auto none = make(false);
    ASSERT_TRUE(none->set("hf_token", "a"));
    EXPECT_EQ(*none->migrate_to_keychain(), 0u);
    EXPECT_EQ(rows(), "hf_token");
    none.reset();

    auto m = make(true);
    ASSERT_TRUE(m->fallback().set("other", "b"));
    ASSERT_TRUE(m->fallback().set("refused", "c"));
    chain_->refused_keys = {"refused"};
    log::Capture capture;
    auto moved = m->migrate_to_keychain();
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 2u);
    EXPECT_EQ(chain_->items,
              (std::map<std::string, std::string>{{"hf_token", "a"}, {"other", "b"}}));
    EXPECT_EQ(rows(), "refused");
    EXPECT_TRUE(capture.contains("Migrated 2 secrets to keychain"));
    // Run again: only what is still in the file is tried.
    EXPECT_EQ(*m->migrate_to_keychain(), 0u);
    EXPECT_EQ(rows(), "refused");
}

TEST(ManagerCreate, UnusableFallbackFailsCreation) {
    tavvel_test::TempDir dir;
    fs::create_directories(dir / "tavvel/secrets.db");
    auto m = SecretManager::create(dir / "tavvel/secrets.db");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "Failed to open secrets database: " + (dir / "tavvel/secrets.db").string());
}

}  // namespace
