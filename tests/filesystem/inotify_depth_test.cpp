// How deep a watch of the inotify tree goes: a whole tree, or one folder alone whose new
// subfolders are reported as entries and never watched themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <variant>
#include <vector>

#include "filesystem/inotify_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavvel_lib::filesystem::watcher::InotifyTree;
using tavvel_lib::filesystem::watcher::NotifierItem;
using tavvel_lib::filesystem::watcher::RawEvent;

TEST(InotifyDepth, AFolderWatchedAloneNeverWatchesItsSubfolders) {
    struct Case {
        InotifyTree::Depth depth;
        bool inner_reported;
        std::size_t watches;
    };
    // For a tree the three watches are the root, `old`, which exists beforehand, and `new`, which
    // is made while watching. For a folder there is just the root.
    const Case cases[] = {{InotifyTree::Depth::Tree, true, 3},
                          {InotifyTree::Depth::Folder, false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth == InotifyTree::Depth::Tree ? "tree" : "folder");
        tavvel_test::TempDir dir("tavvel-inotify-depth");
        const fs::path root = fs::canonical(dir.path());
        fs::create_directories(root / "old");
        std::mutex mu;
        std::condition_variable cv;
        std::vector<fs::path> seen;
        // The callback uses the lock, the condition and the list by reference, so they are
        // declared before the tree and outlive it.
        auto tree = InotifyTree::create([&](NotifierItem item) {
            std::lock_guard lock(mu);
            if (const auto* e = std::get_if<RawEvent>(&item)) {
                for (const auto& p : e->paths) seen.push_back(p);
            }
            cv.notify_all();
        });
        ASSERT_TRUE(tree);
        ASSERT_TRUE((*tree)->watch(root, c.depth));
        // The list is searched before any waiting, so a path reported earlier counts as well.
        // After 30 seconds without it the result is false.
        auto wait_for = [&](const fs::path& p) {
            std::unique_lock lock(mu);
            return cv.wait_for(
                lock, 30s, [&] { return std::find(seen.begin(), seen.end(), p) != seen.end(); });
        };
        fs::create_directories(root / "new");
        ASSERT_TRUE(wait_for(root / "new"));
        tavvel_test::write_file(root / "new" / "inner", "x");
        tavvel_test::write_file(root / "old" / "inner", "x");
        // Written last, and in the root, which is watched at both depths. inotify delivers events
        // in order, so once the marker is seen, a report of the inner files would have come
        // already; without it, their absence would prove nothing.
        tavvel_test::write_file(root / "marker", "m");
        ASSERT_TRUE(wait_for(root / "marker"));
        if (c.inner_reported) {
            EXPECT_TRUE(wait_for(root / "new" / "inner"));
            EXPECT_TRUE(wait_for(root / "old" / "inner"));
        } else {
            // The callback may still be adding paths, so the list is read under the lock.
            std::lock_guard lock(mu);
            EXPECT_EQ(std::find(seen.begin(), seen.end(), root / "new" / "inner"), seen.end());
            EXPECT_EQ(std::find(seen.begin(), seen.end(), root / "old" / "inner"), seen.end());
        }
        EXPECT_EQ((*tree)->watch_count(), c.watches);
        tree->reset();
    }
}

}  // namespace
