// The file watcher: the path filter, the merge of raw events into settled changes (with
// time given), and the real notifier on real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "filesystem/inotify_tree.hpp"
#include "filesystem/watch_filter.hpp"
#include "filesystem/watcher.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavvel_lib::filesystem::watcher::FileChange;
using tavvel_lib::filesystem::watcher::FileChangeType;
using tavvel_lib::filesystem::watcher::FileWatcher;
using tavvel_lib::filesystem::watcher::InotifyTree;
using tavvel_lib::filesystem::watcher::is_watched_path;
using tavvel_lib::filesystem::watcher::NotifierError;
using tavvel_lib::filesystem::watcher::NotifierItem;
using tavvel_lib::filesystem::watcher::PendingChanges;
using tavvel_lib::filesystem::watcher::RawEvent;
using tavvel_lib::filesystem::watcher::RawKind;
using tavvel_lib::filesystem::watcher::wire_name;

// Feeds paths, raw events and real file operations to the watcher code and compares what comes out
// with expected changes. The PendingChanges tests record and settle at invented times, so their
// timing is exact and nothing sleeps. The WatcherTest fixture uses a temporary folder: a test
// prepares files, starts a watcher, changes the disk and polls until an awaited change arrives.
// Absence can't be awaited, so several tests write a last file as a marker and treat what has not
// come by then as unreported. The overflow test goes below FileWatcher and gives InotifyTree its
// own handler.
TEST(WatchFilter, DropsToolFoldersLitterAndSwapFiles) {
    struct Case {
        const char* path;
        bool watched;
    };
    // Names are matched whole and case counts: .gitignore and .github pass although they begin
    // with .git, 49130 passes beside 4913, and A.TMP passes beside a.md.tmp. A part that is not
    // UTF-8 is skipped on its own, so the .git after \xff still drops its path.
    const Case cases[] = {
        {"/w/notes/a.md", true},
        {"/w/.git/HEAD", false},
        {"/w/app/node_modules/x/readme.md", false},
        {"/w/.config/tavvel/settings.yaml", false},
        {"/w/.gitignore", true},
        {"/w/.github/a.md", true},
        {"/w/.DS_Store", false},
        {"/w/Thumbs.db", false},
        {"/w/4913", false},
        {"/w/49130", true},
        {"/w/a.md~", false},
        {"/w/~", false},
        {"/w/.a.md.swp", false},
        {"/w/.a.md.swo", false},
        {"/w/.a.md.swx", false},
        {"/w/a.md.tmp", false},
        {"/w/.tmp", false},
        {"/w/tmp", true},
        {"/w/a.tmp.md", true},
        {"/w/A.TMP", true},
        // Not UTF-8: never compared, so kept.
        {"/w/\xff.swp", true},
        {"/w/\xff/.git/x", false},
        {"/", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_watched_path(c.path), c.watched) << c.path;
    }
}

// Raw events at given milliseconds, then a settle at a given millisecond.
struct Step {
    int at_ms;
    RawKind kind;
    // A Renamed event with two paths holds source, then target. With one path it is half a rename,
    // and nothing in the event says which half.
    std::vector<fs::path> paths;
};

struct Expected {
    std::string path;
    FileChangeType type;
    std::string from = "";
};

// Plays the steps into a fresh PendingChanges and settles once. The `existing` set stands in for
// the disk when settle() asks whether a path is there. The result is sorted by path, so the
// expected rows of a case must be listed in that order too.
std::vector<FileChange> run(const std::vector<Step>& steps, int settle_ms,
                            const std::set<std::string>& existing = {}) {
    const auto t0 = PendingChanges::Clock::time_point{} + 1h;
    PendingChanges pending;
    for (const auto& s : steps) {
        pending.record(RawEvent{s.kind, s.paths}, t0 + std::chrono::milliseconds(s.at_ms));
    }
    auto out = pending.settle(t0 + std::chrono::milliseconds(settle_ms),
                              [&](const fs::path& p) { return existing.count(p.string()) > 0; });
    std::sort(out.begin(), out.end(),
              [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
    return out;
}

void expect_changes(const std::vector<FileChange>& got, const std::vector<Expected>& want,
                    const std::string& label) {
    // The sizes must agree before got[i] is read below. ASSERT_EQ leaves only this function, so
    // the caller's loop goes on to its next case.
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].path.string(), want[i].path) << label;
        EXPECT_EQ(wire_name(got[i].change_type), wire_name(want[i].type)) << label;
        EXPECT_EQ(got[i].from ? got[i].from->string() : "", want[i].from) << label;
        EXPECT_FALSE(got[i].document_id.has_value()) << label;
    }
}

TEST(PendingChanges, MergesBurstsIntoOneChangePerPath) {
    using K = RawKind;
    using T = FileChangeType;
    struct Case {
        const char* label;
        std::vector<Step> steps;
        int settle_ms;
        std::set<std::string> existing;
        std::vector<Expected> want;
    };
    // Each write restarts the quiet half second. The last one is at 800, so the path settles at
    // 1300, and at 1299 it is still one millisecond short.
    const std::vector<Step> five_writes = {{0, K::DataModified, {"/w/a.md"}},
                                           {200, K::DataModified, {"/w/a.md"}},
                                           {400, K::DataModified, {"/w/a.md"}},
                                           {600, K::DataModified, {"/w/a.md"}},
                                           {800, K::DataModified, {"/w/a.md"}}};
    // Later events do not simply replace earlier ones. A write after a create stays Created, and a
    // write after a whole rename stays Moved with its source. Create then delete still reports
    // Deleted; the two don't cancel out. Half a rename is decided by the disk at settle time,
    // Created if the path exists and Deleted if not, even after a later write; a later removal
    // gives Deleted though the disk has the path. A rename from a filtered name, such as a.md.tmp
    // to a.md, is Created on the target, not Moved.
    const Case cases[] = {
        {"writes still settling", five_writes, 1299, {}, {}},
        {"writes settled", five_writes, 1300, {}, {{"/w/a.md", T::Modified}}},
        {"created then written",
         {{0, K::Created, {"/w/a.md"}}, {100, K::DataModified, {"/w/a.md"}}},
         600,
         {},
         {{"/w/a.md", T::Created}}},
        {"created then deleted",
         {{0, K::Created, {"/w/a.md"}}, {100, K::Removed, {"/w/a.md"}}},
         600,
         {},
         {{"/w/a.md", T::Deleted}}},
        {"deleted then created",
         {{0, K::Removed, {"/w/a.md"}}, {100, K::Created, {"/w/a.md"}}},
         600,
         {},
         {{"/w/a.md", T::Created}}},
        {"deleted then written",
         {{0, K::Removed, {"/w/a.md"}}, {100, K::DataModified, {"/w/a.md"}}},
         600,
         {},
         {{"/w/a.md", T::Modified}}},
        {"rename seen as two halves",
         {{0, K::Renamed, {"/w/old.md"}}, {0, K::Renamed, {"/w/new.md"}}},
         500,
         {"/w/new.md"},
         {{"/w/new.md", T::Created}, {"/w/old.md", T::Deleted}}},
        {"rename seen whole, then written",
         {{0, K::Renamed, {"/w/old.md", "/w/new.md"}}, {100, K::DataModified, {"/w/new.md"}}},
         600,
         {},
         {{"/w/new.md", T::Moved, "/w/old.md"}}},
        {"editor save through a temporary name",
         {{0, K::Created, {"/w/a.md.tmp"}},
          {10, K::DataModified, {"/w/a.md.tmp"}},
          {20, K::Renamed, {"/w/a.md.tmp", "/w/a.md"}}},
         520,
         {"/w/a.md"},
         {{"/w/a.md", T::Created}}},
        {"half a rename, then written, waits for the disk",
         {{0, K::Renamed, {"/w/a.md"}}, {100, K::DataModified, {"/w/a.md"}}},
         600,
         {},
         {{"/w/a.md", T::Deleted}}},
        {"half a rename, then deleted",
         {{0, K::Renamed, {"/w/a.md"}}, {100, K::Removed, {"/w/a.md"}}},
         600,
         {"/w/a.md"},
         {{"/w/a.md", T::Deleted}}},
        {"a move overtaken by half a rename",
         {{0, K::Renamed, {"/w/x.md", "/w/a.md"}}, {100, K::Renamed, {"/w/a.md"}}},
         600,
         {},
         {{"/w/a.md", T::Deleted}}},
        {"metadata only", {{0, K::MetadataModified, {"/w/a.md"}}}, 600, {}, {}},
        {"filtered paths",
         {{0, K::Created, {"/w/.git/index"}},
          {0, K::DataModified, {"/w/node_modules/m/a.md"}},
          {0, K::Created, {"/w/.DS_Store"}},
          {0, K::Created, {"/w/4913"}},
          {0, K::Removed, {"/w/a.md~"}},
          {0, K::DataModified, {"/w/.a.md.swp"}}},
         600,
         {},
         {}},
        {"one event for two paths",
         {{0, K::Created, {"/w/a.md", "/w/b.md"}}},
         500,
         {},
         {{"/w/a.md", T::Created}, {"/w/b.md", T::Created}}},
        {"only the quiet paths settle",
         {{0, K::Created, {"/w/a.md"}}, {300, K::Created, {"/w/b.md"}}},
         600,
         {},
         {{"/w/a.md", T::Created}}},
    };
    for (const auto& c : cases) {
        expect_changes(run(c.steps, c.settle_ms, c.existing), c.want, c.label);
    }
}

TEST(PendingChanges, SettledEntriesLeaveTheMap) {
    const auto t0 = PendingChanges::Clock::time_point{} + 1h;
    PendingChanges pending;
    pending.record(RawEvent{RawKind::Created, {"/w/a.md"}}, t0);
    // With a.md at 0 and b.md at 400, the settle at 500 takes only a.md. At 600 b.md has been
    // quiet for 200 ms and stays; at 900 it has reached 500 and leaves.
    pending.record(RawEvent{RawKind::Created, {"/w/b.md"}}, t0 + 400ms);
    const auto none = [](const fs::path&) { return false; };
    EXPECT_EQ(pending.settle(t0 + 500ms, none).size(), 1u);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.settle(t0 + 600ms, none).empty());
    EXPECT_EQ(pending.settle(t0 + 900ms, none).size(), 1u);
    EXPECT_EQ(pending.size(), 0u);
}

// The real notifier. Changes are collected until `done` holds or ten seconds pass.
class WatcherTest : public ::testing::Test {
  protected:
    WatcherTest() : tmp_("tavvel-watch") {}
    void SetUp() override {
        tavvel_lib::log::set_quiet(true);
        // Canonical, because reported paths are compared with these for equality, and a temporary
        // folder reached through a link would have two spellings.
        root_ = fs::canonical(tmp_.path()) / "ws";
        outside_ = fs::canonical(tmp_.path()) / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }

    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    // Polls like the poll task does, until `done` holds for everything seen so far.
    static std::vector<FileChange> collect(
        FileWatcher& w, const std::function<bool(const std::vector<FileChange>&)>& done) {
        std::vector<FileChange> seen;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // done() is asked before the first poll too, with an empty list. At the deadline the loop
        // returns what it has without failing, so the caller's own expectations must report what
        // is missing.
        while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            for (auto& c : w.poll_changes()) seen.push_back(std::move(c));
        }
        return seen;
    }
    // Until a change for `path` has been seen.
    static std::vector<FileChange> collect_until(FileWatcher& w, const fs::path& path) {
        return collect(w, [&](const std::vector<FileChange>& seen) {
            return std::any_of(seen.begin(), seen.end(),
                               [&](const FileChange& c) { return c.path == path; });
        });
    }
    // Turns changes into lines such as "moved b/moving.md from a/moving.md". The set drops order
    // and repeats, so a test can state an exact outcome whichever poll brought each change, but it
    // can't see a change reported twice.
    static std::set<std::string> described(const std::vector<FileChange>& changes,
                                           const fs::path& base) {
        std::set<std::string> out;
        for (const auto& c : changes) {
            std::string line = std::string(wire_name(c.change_type)) + " " +
                               c.path.lexically_relative(base).string();
            if (c.from) line += " from " + c.from->lexically_relative(base).string();
            out.insert(line);
        }
        return out;
    }

    std::shared_ptr<FileWatcher> make(const std::vector<fs::path>& roots) {
        auto w = FileWatcher::create(roots);
        EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
        return *w;
    }

    tavvel_test::TempDir tmp_;
    fs::path root_;
    fs::path outside_;
};

TEST_F(WatcherTest, FileOperationsSettleIntoTheirChanges) {
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    write(root_ / "keep.md", "x");
    write(root_ / "gone.md", "x");
    write(root_ / "a" / "moving.md", "x");
    write(root_ / "doc.md", "old");
    write(outside_ / "incoming.md", "x");
    write(root_ / "leaving.md", "x");
    auto w = make({root_});

    write(root_ / "new.md", "one");
    write(root_ / "new.md", "two");
    write(root_ / "keep.md", "edited");
    fs::remove(root_ / "gone.md");
    fs::rename(root_ / "a" / "moving.md", root_ / "b" / "moving.md");
    // An editor's save: a temporary file renamed onto the document.
    write(root_ / "doc.md.tmp", "new");
    // The source name is filtered out, so no move is reported. doc.md existed before and was only
    // replaced, yet the expected line is "created doc.md".
    fs::rename(root_ / "doc.md.tmp", root_ / "doc.md");
    // Only the arriving half of this rename is inside the root, and the file exists at settle
    // time, hence "created". The next line is the mirror case: the leaving half is seen, the path
    // is gone, hence "deleted".
    fs::rename(outside_ / "incoming.md", root_ / "incoming.md");
    fs::rename(root_ / "leaving.md", outside_ / "leaving.md");
    // Things that say nothing: permissions, a timestamp, ignored folders and names.
    fs::permissions(root_ / "keep.md", fs::perms::owner_all);
    fs::last_write_time(root_ / "b", fs::file_time_type::clock::now() - 1h);
    fs::create_directories(root_ / ".git");
    write(root_ / ".git" / "index", "x");
    write(root_ / "4913", "");
    // Written last, so its quiet period ends no earlier than those above. Once it is seen the rest
    // has settled as well, and a missing line means an unreported change.
    write(root_ / "z-last.md", "sentinel");

    const auto seen = collect_until(*w, root_ / "z-last.md");
    EXPECT_EQ(described(seen, root_), (std::set<std::string>{
                                          "created new.md",
                                          "modified keep.md",
                                          "deleted gone.md",
                                          "moved b/moving.md from a/moving.md",
                                          "created doc.md",
                                          "created incoming.md",
                                          "deleted leaving.md",
                                          "created z-last.md",
                                      }));
}

// A kernel watch is tied to the folder, not to its name, so the watcher has to keep its paths in
// step: rewritten below a renamed folder, dropped for one that left the root, and added for one
// that appeared.
TEST_F(WatcherTest, FoldersKeepTheirWatchesWhenMovedAndNewFoldersGetThem) {
    fs::create_directories(root_ / "old" / "deep");
    write(root_ / "old" / "deep" / "x.md", "x");
    auto w = make({root_});

    fs::rename(root_ / "old", root_ / "renamed");
    (void)collect_until(*w, root_ / "renamed");
    // A folder moved out, once watched, is no longer reported under its old path.
    fs::create_directories(root_ / "out");
    (void)collect_until(*w, root_ / "out");
    fs::rename(root_ / "out", outside_ / "out");
    write(root_ / "renamed" / "deep" / "x.md", "edited");
    // Files written at once into a folder that has just appeared are not missed.
    fs::create_directories(root_ / "fresh" / "sub");
    // By the time fresh gets its watch, sub and f.md may already exist and send no more events, so
    // f.md is sure to be reported only if a new folder's contents are looked through as well.
    write(root_ / "fresh" / "sub" / "f.md", "x");
    const auto seen = collect(*w, [&](const std::vector<FileChange>& s) {
        return described(s, root_).count("created fresh/sub/f.md") &&
               described(s, root_).count("modified renamed/deep/x.md");
    });
    const auto lines = described(seen, root_);
    EXPECT_TRUE(lines.count("modified renamed/deep/x.md")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines.count("created fresh/sub/f.md")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines.count("created fresh")) << ::testing::PrintToString(lines);

    // Written through the folder's new place outside the root. A watch left behind would report it
    // under the old path as out/after.md, so the loop below searches for the bare name.
    write(outside_ / "out" / "after.md", "x");
    write(root_ / "z-last.md", "x");
    const auto later = described(collect_until(*w, root_ / "z-last.md"), root_);
    for (const auto& line : later) {
        EXPECT_EQ(line.find("after.md"), std::string::npos) << line;
    }
}

TEST_F(WatcherTest, RootsAreAddedAndRemovedWhileRunning) {
    write(tmp_.path() / "a-file", "x");
    const tavvel_lib::log::Capture log;
    auto w = make({tmp_.path() / "a-file", tmp_.path() / "missing", outside_});
    EXPECT_TRUE(log.contains("Skipping non-directory watch path: "));
    EXPECT_EQ(w->watch_count(), 1u);

    ASSERT_TRUE(w->watch_path(root_).has_value());
    write(root_ / "one.md", "x");
    EXPECT_EQ(described(collect_until(*w, root_ / "one.md"), root_),
              (std::set<std::string>{"created one.md"}));

    ASSERT_TRUE(w->unwatch_path(root_).has_value());
    ASSERT_TRUE(w->unwatch_path(tmp_.path() / "never-watched").has_value());
    EXPECT_TRUE(log.contains("unwatch skipped — path was not registered: "));
    // Must stay unreported now. The later file in outside_, which is still watched, shows that
    // events keep coming and marks the end of the wait.
    write(root_ / "two.md", "x");
    write(outside_ / "sentinel.md", "x");
    EXPECT_EQ(described(collect_until(*w, outside_ / "sentinel.md"), tmp_.path()),
              (std::set<std::string>{"created outside/sentinel.md"}));

    // Unlike the root list at creation, where a missing folder is skipped, a single watch_path()
    // call returns the failure.
    const auto refused = w->watch_path(tmp_.path() / "missing");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message().rfind("Failed to watch \"", 0), 0u)
        << refused.error().message();
}

TEST_F(WatcherTest, AnEmptyRootListStillGivesAWorkingWatcher) {
    auto w = make({});
    EXPECT_TRUE(w->poll_changes().empty());
    ASSERT_TRUE(w->watch_path(root_).has_value());
    write(root_ / "a.md", "x");
    EXPECT_EQ(described(collect_until(*w, root_ / "a.md"), root_),
              (std::set<std::string>{"created a.md"}));
    EXPECT_TRUE(w->take_rescan_roots().empty());
}

TEST_F(WatcherTest, LinksAreNotFollowedIntoOtherFolders) {
    fs::create_directories(outside_ / "linked");
    fs::create_directory_symlink(outside_ / "linked", root_ / "link");
    fs::create_directory_symlink(root_, root_ / "loop");
    auto w = make({root_});
    EXPECT_EQ(w->watch_count(), 1u);
    // Would appear as link/x.md if the link had been followed; the exact set below allows only the
    // marker.
    write(outside_ / "linked" / "x.md", "x");
    write(root_ / "z-last.md", "x");
    EXPECT_EQ(described(collect_until(*w, root_ / "z-last.md"), root_),
              (std::set<std::string>{"created z-last.md"}));
}

// The quiet half second counts from when an event came, not from the poll that drained it:
// the first poll after the quiet period finds the change settled, and says when what is
// still pending will be.
TEST_F(WatcherTest, TheQuietPeriodCountsFromTheEventNotFromThePoll) {
    using tavvel_lib::filesystem::watcher::PendingChanges;
    using tavvel_lib::filesystem::watcher::RawEvent;
    using tavvel_lib::filesystem::watcher::RawKind;
    auto w = make({root_});
    EXPECT_FALSE(w->all_settled_at());
    w->report(RawEvent{RawKind::Created, {root_ / "early.md"}});
    // After this early.md is at least 600 ms old, past its 500. Counted from the poll below, its
    // age would be 0 and that poll would return nothing.
    std::this_thread::sleep_for(PendingChanges::kQuietPeriod + 100ms);
    // Taken before late.md is reported, so its event time lies between this moment and the later
    // now(). Adding the quiet period to both gives the two bounds checked at the end.
    const auto before = PendingChanges::Clock::now();
    w->report(RawEvent{RawKind::Created, {root_ / "late.md"}});
    const auto first = w->poll_changes();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, root_ / "early.md");
    const auto settled = w->all_settled_at();
    ASSERT_TRUE(settled);
    EXPECT_GE(*settled, before + PendingChanges::kQuietPeriod);
    EXPECT_LE(*settled, PendingChanges::Clock::now() + PendingChanges::kQuietPeriod);
}

// A handler held still while events pile up: the kernel's queue overflows, the notifier
// says so, and folders made meanwhile are watched afterwards.
TEST_F(WatcherTest, AnOverflowIsReportedAndMissedFoldersAreWatched) {
    // Shared with the handler, which runs on another thread; mu guards the four flags. They are
    // declared before the tree whose handler refers to them, so they are destroyed after it.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool blocked = false;
    bool overflow = false;
    bool inside = false;
    const fs::path inside_path = root_ / "made-while-lost" / "inside.md";
    auto tree = InotifyTree::create([&](NotifierItem item) {
        std::unique_lock lock(mu);
        // Holds only the first item. wait_for gives up mu while it waits, so the test can look at
        // the flags, but the handler doesn't return and the queue is not emptied. The 30 second
        // limit lets it go even if the test stops before setting release.
        if (!blocked) {
            blocked = true;
            cv.notify_all();
            cv.wait_for(lock, 30s, [&] { return release; });
        }
        if (const auto* e = std::get_if<NotifierError>(&item)) {
            overflow = overflow || (e->overflow && !e->fatal);
        } else if (const auto* e = std::get_if<RawEvent>(&item)) {
            inside = inside || (!e->paths.empty() && e->paths[0] == inside_path);
        }
        cv.notify_all();
    });
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE((*tree)->watch(root_).has_value());

    write(root_ / "first.md", "x");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked; }));
    }
    // The default queue holds 16384 events; each file here makes at least two.
    for (int i = 0; i < 12000; ++i) write(root_ / ("f" + std::to_string(i)), "x");
    // With two events each, 12000 files make 24000, beyond the 16384 the queue holds. This folder
    // is made after them, so its own event can't be counted on.
    fs::create_directories(root_ / "made-while-lost");
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return overflow; }));
    }
    // Written only after the overflow is known. With the folder's creation event lost, this file
    // is reported only if the folder got its watch some other way.
    write(inside_path, "x");
    // Declared after the tree and so unlocked before the tree is destroyed, which lets a handler
    // call still waiting for mu finish.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return inside; }));
}

}  // namespace
