// The one read-modify-write of a front matter: writers in two processes take turns on one
// file and lose nothing, the folder lock waits no longer than its bound, and a link swapped
// while the writes run never takes one out of the root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "filesystem/beneath.hpp"
#include "filesystem/config.hpp"
#include "filesystem/folder_lock.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "filesystem/write_guard.hpp"
#include "fs_test_support.hpp"
#include "support/forked_children.hpp"
#include "support/link_flipper.hpp"
#include "util/yaml.hpp"

namespace {
namespace fs = std::filesystem;
namespace fm = tavvel_lib::filesystem::frontmatter;
namespace yaml = tavvel_lib::util::yaml;
using tavvel_lib::Result;
using tavvel_lib::filesystem::FolderLock;
using tavvel_lib::filesystem::TavvelConfig;
using tavvel_lib::filesystem::UserConfig;
using tavvel_lib::filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;

constexpr int kChanges = 200;

// The value of the top-level key `key` of the file's block; 0 when it has none.
int64_t count_in(const std::string& text, const std::string& key) {
    const auto bounds = fm::frontmatter_bounds(text);
    if (!bounds) return -1;
    auto node = yaml::parse(bounds->yaml);
    if (!node || !node->is_mapping()) return -1;
    const yaml::Node* value = node->find(key);
    return value && value->is_int() ? value->as_int() : 0;
}

// Adds one to the count under `key`, every other byte of the file kept.
fm::FrontmatterChange count_up(const std::string& key) {
    return [key](const fm::ReadDocument& doc) -> Result<std::optional<std::string>> {
        const auto bounds = fm::frontmatter_bounds(doc.text);
        if (!bounds) return tavvel_lib::fail(std::string("no block"));
        const yaml::Node before = TRY(yaml::parse(bounds->yaml));
        yaml::Node after = before;
        const yaml::Node* now = before.find(key);
        after.set(key, yaml::Node::integer((now ? now->as_int() : 0) + 1));
        return std::optional<std::string>(TRY(fm::edit_frontmatter(doc.text, before, after)));
    };
}

// Documents live in dir(), the workspace root; a second folder lies outside every root.
class FrontmatterUpdateTest : public tavvel_test::FilesTest {
  protected:
    FrontmatterUpdateTest() : home_("tavvel-update-home"), outside_("tavvel-update-outside") {}
    void SetUp() override {
        FilesTest::SetUp();
        config_.emplace(home_.path() / "com.tavvel.app");
        ASSERT_TRUE(config_->ensure_app_data());
        UserConfig c;
        c.workspaces.roots = {{dir().string(), true}};
        ASSERT_TRUE(config_->save_user_config(c));
    }
    fm::WriteScope scope() const { return {guard_, *config_}; }
    fs::path outside() const { return fs::canonical(outside_.path()); }

    tavvel_test::TempDir home_, outside_;
    std::optional<TavvelConfig> config_;
    WriteGuard guard_;
};

// Two processes each add one to their own key of one file, 200 times: both counts are whole
// at the end, and the rest of the file is as it was.
TEST_F(FrontmatterUpdateTest, TwoProcessesChangingDifferentKeysLoseNoChange) {
    const std::string head = "---\n# counts\nid: doc_shared\n";
    const fs::path p = write("counted.md", head + "---\nBody.\n");
    tavvel_test::ForkedChildren children;
    for (const std::string key : {"alpha", "beta"}) {
        ASSERT_TRUE(children.spawn([&, key] {
            for (int i = 0; i < kChanges; ++i) {
                if (!fm::update_frontmatter(p, scope(), count_up(key))) return 1;
            }
            return 0;
        }));
    }
    std::string report;
    EXPECT_TRUE(children.finish(std::chrono::seconds(240), report)) << report;
    const std::string after = read_file(p);
    EXPECT_EQ(count_in(after, "alpha"), kChanges) << after;
    EXPECT_EQ(count_in(after, "beta"), kChanges) << after;
    EXPECT_TRUE(after.starts_with(head)) << after;
    EXPECT_TRUE(after.ends_with("\n---\nBody.\n")) << after;
    EXPECT_EQ(names(), std::set<std::string>{"counted.md"});
}

// While one writer holds the folder, another (a thread here, or another process) waits at
// most its bound and says why it stopped; the holder may take the lock again (the replace
// inside a change), and once it lets go the others get it.
TEST_F(FrontmatterUpdateTest, TheFolderLockWaitsOnlyItsBound) {
    const auto folder = tavvel_lib::filesystem::beneath::open_dir_path(dir());
    ASSERT_TRUE(folder);
    const auto try_lock = [&] {
        return FolderLock::take(folder->get(), std::chrono::milliseconds(100));
    };
    // Forked before the lock is taken, so that the child shares none of it.
    tavvel_test::ForkedChildren refused_child;
    ASSERT_TRUE(refused_child.spawn([&] {
        auto busy = try_lock();
        return !busy && busy.error().message() == tavvel_lib::filesystem::kFolderBusyMessage ? 0
                                                                                             : 1;
    }));
    std::string report;
    {
        auto held = FolderLock::take(folder->get());
        ASSERT_TRUE(held);
        EXPECT_TRUE(FolderLock::take(folder->get(), std::chrono::milliseconds(0)));
        std::optional<Result<FolderLock>> other;
        std::thread([&] { other.emplace(try_lock()); }).join();
        ASSERT_TRUE(other && !*other);
        EXPECT_EQ(other->error().message(), tavvel_lib::filesystem::kFolderBusyMessage);
        EXPECT_TRUE(other->error().is(tavvel_lib::ErrorKind::TimedOut));
        EXPECT_TRUE(refused_child.finish(std::chrono::seconds(120), report)) << report;
    }
    tavvel_test::ForkedChildren later_child;
    ASSERT_TRUE(later_child.spawn([&] { return try_lock() ? 0 : 1; }));
    EXPECT_TRUE(later_child.finish(std::chrono::seconds(120), report)) << report;
    bool later = false;
    std::thread([&] { later = try_lock().has_value(); }).join();  // released where it was taken
    EXPECT_TRUE(later);
}

// A folder link in the root flips between a folder in the root and one outside it while 200
// updates run through it: nothing outside changes, and each update lands in the root's file
// or is refused, in a sentence, before anything is read.
TEST_F(FrontmatterUpdateTest, AFolderLinkFlippedDuringTheUpdatesNeverLeadsOutOfTheRoot) {
    const std::string original = "---\nid: doc_flip\n---\nBody.\n";
    const fs::path inside = write("real/doc.md", original).parent_path();
    tavvel_test::write_file(outside() / "doc.md", original);
    const fs::path link = dir() / "sub";
    fs::create_directory_symlink(inside, link);

    tavvel_test::LinkFlipper flipper(link, inside, outside(), /*folders=*/true);
    const int flips_before = flipper.flips();
    int landed = 0;
    int refused = 0;
    for (int i = 0; i < kChanges; ++i) {
        SCOPED_TRACE("update " + std::to_string(i));
        auto done = fm::update_frontmatter(link / "doc.md", scope(), count_up("n"));
        if (done) {
            ++landed;
            EXPECT_EQ(count_in(read_file(inside / "doc.md"), "n"), landed);
        } else {
            ++refused;
            EXPECT_EQ(done.error().step, fm::UpdateStep::Resolve);
            EXPECT_TRUE(done.error().error.message().ends_with("."))
                << done.error().error.message();
        }
        ASSERT_EQ(read_file(outside() / "doc.md"), original);
    }
    const int flips_during = flipper.flips() - flips_before;
    flipper.stop();
    EXPECT_GT(flips_during, 0);
    EXPECT_GT(landed, 0);
    EXPECT_EQ(landed + refused, kChanges);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(outside())) left.insert(e.path().filename());
    EXPECT_EQ(left, std::set<std::string>{"doc.md"});
    RecordProperty("landed", std::to_string(landed));
}

}  // namespace
