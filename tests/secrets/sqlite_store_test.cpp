// The fallback file: its table and Base64 rows, the owner-only modes, and what it refuses to
// open.

#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "secrets/sql_helpers.hpp"
#include "secrets/sqlite_store.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

using namespace tavvel_lib;
using tavvel_lib::secrets::SqliteSecretStore;
using tavvel_test::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string cell(const fs::path& db, const std::string& sql) {
    return tavvel_test::sql_cell(db, sql);
}

class SqliteStore : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = SqliteSecretStore::open(path_);
        ASSERT_TRUE(s) << s.error().full_message();
        store_ = std::move(*s);
    }
    TempDir dir_;
    fs::path path_ = dir_ / "config/tavvel/secrets.db";
    std::unique_ptr<SqliteSecretStore> store_;
};

TEST_F(SqliteStore, ValuesRoundTripAsBase64Rows) {
    const std::string values[] = {
        "hf_abcdefghijklmnop",    "",
        "zażółć gęślą jaźń ✓",    std::string("nul\0inside", 10),
        std::string(100000, 'x'), "'); DROP TABLE secrets; --",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.substr(0, 20));
        ASSERT_TRUE(store_->set("k", value));
        auto got = store_->get("k");
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, value);
        EXPECT_EQ(cell(path_, "SELECT value FROM secrets WHERE key = 'k'"),
                  util::base64_encode(value));
    }
    EXPECT_EQ(cell(path_, "SELECT COUNT(*) FROM secrets"), "1");
}

TEST_F(SqliteStore, SecondStoreKeepsCreatedAndRenewsUpdated) {
    ASSERT_TRUE(store_->set("hf_token", "one"));
    cell(path_,
         "UPDATE secrets SET created_at = '2000-01-01 00:00:00', "
         "updated_at = '2000-01-01 00:00:00'");
    ASSERT_TRUE(store_->set("hf_token", "two"));
    EXPECT_EQ(cell(path_, "SELECT COUNT(*) FROM secrets"), "1");
    EXPECT_EQ(cell(path_, "SELECT created_at FROM secrets"), "2000-01-01 00:00:00");
    EXPECT_EQ(cell(path_, "SELECT updated_at > '2000-01-01 00:00:00' FROM secrets"), "1");
    EXPECT_EQ(**store_->get("hf_token"), "two");
}

TEST_F(SqliteStore, UnreadableRowsAreErrorsWithoutTheirContent) {
    const struct {
        const char* stored;
        const char* error;
    } cases[] = {
        {"not base64!", "Failed to decode secret"},
        {"QR==", "Failed to decode secret"},  // bits under the padding
        {"QQ", "Failed to decode secret"},    // padding missing
        {"/w==", "Invalid UTF-8 in secret"},  // the single byte 0xFF
        {"wMA=", "Invalid UTF-8 in secret"},  // an overlong form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        cell(path_, std::string("INSERT OR REPLACE INTO secrets (key, value) VALUES ('bad', '") +
                        c.stored + "')");
        auto got = store_->get("bad");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_EQ(got.error().full_message().find(c.stored), std::string::npos);
    }
}

TEST_F(SqliteStore, MissingKeysAndListing) {
    auto none = store_->get("absent");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(*store_->exists("absent"));
    EXPECT_TRUE(store_->remove("absent"));

    for (const char* key : {"beta", "Alpha", "alpha", "_x", "Zed"})
        ASSERT_TRUE(store_->set(key, "v"));
    EXPECT_TRUE(*store_->exists("beta"));
    EXPECT_EQ(*store_->list(), (std::vector<std::string>{"Alpha", "Zed", "_x", "alpha", "beta"}));
    ASSERT_TRUE(store_->remove("beta"));
    EXPECT_FALSE(*store_->exists("beta"));
    EXPECT_EQ(store_->list()->size(), 4u);
}

TEST_F(SqliteStore, FileAndFolderAreOwnerOnlyAndTightenedAgain) {
    EXPECT_EQ(mode_of(path_), 0600);
    EXPECT_EQ(mode_of(path_.parent_path()), 0700);
    EXPECT_EQ(cell(path_, "SELECT name FROM sqlite_master WHERE type = 'table'"), "secrets");

    store_.reset();
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0755), 0);
    auto again = SqliteSecretStore::open(path_);
    ASSERT_TRUE(again) << again.error().full_message();
    EXPECT_EQ(mode_of(path_), 0600);
    EXPECT_EQ(mode_of(path_.parent_path()), 0700);
}

TEST_F(SqliteStore, WritesFromTwoConnectionsAtOnceAllLand) {
    auto other = SqliteSecretStore::open(path_);
    ASSERT_TRUE(other);
    constexpr int kEach = 50;
    std::latch start(2);
    auto writer = [&](SqliteSecretStore& s, const std::string& prefix) {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.set(prefix + std::to_string(i), "v"));
    };
    std::thread a(writer, std::ref(*store_), "a");
    std::thread b(writer, std::ref(**other), "b");
    a.join();
    b.join();
    EXPECT_EQ(store_->list()->size(), 2u * kEach);
}

TEST(SqliteStoreOpen, RefusesWhatIsNoRegularFile) {
    TempDir dir;
    const fs::path target = dir / "elsewhere.db";
    tavvel_test::write_file(target, "untouched");

    const fs::path link = dir / "link/secrets.db";
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);

    const fs::path folder = dir / "folder/secrets.db";
    fs::create_directories(folder);

    const fs::path fifo = dir / "fifo/secrets.db";
    fs::create_directories(fifo.parent_path());
    tavvel_test::NamedPipe pipe(fifo);

    for (const auto& p : {link, folder, fifo}) {
        SCOPED_TRACE(p.string());
        auto s = SqliteSecretStore::open(p);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "Failed to open secrets database: " + p.string());
    }
    EXPECT_EQ(tavvel_test::read_file(target), "untouched");
}

TEST(SqliteStoreOpen, ALinkedFolderIsFollowedAndTightened) {
    TempDir dir;
    fs::create_directories(dir / "dotfiles/tavvel");
    fs::create_directories(dir / "config");
    fs::create_symlink(dir / "dotfiles/tavvel", dir / "config/tavvel");
    auto s = SqliteSecretStore::open(dir / "config/tavvel/secrets.db");
    ASSERT_TRUE(s) << s.error().full_message();
    EXPECT_TRUE(fs::is_regular_file(dir / "dotfiles/tavvel/secrets.db"));
    EXPECT_EQ(mode_of(dir / "dotfiles/tavvel"), 0700);
}

TEST(SqliteStoreOpen, DefaultPlace) {
    shell::Folders folders;
    folders.user_config = "/cfg";
    folders.home = "/home/u";
    EXPECT_EQ(*secrets::default_secrets_path(folders), fs::path("/cfg/tavvel/secrets.db"));
    folders.user_config.clear();
    EXPECT_EQ(*secrets::default_secrets_path(folders),
              fs::path("/home/u/.config/tavvel/secrets.db"));
    folders.home.clear();
    auto none = secrets::default_secrets_path(folders);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Could not determine config directory");
}

}  // namespace
