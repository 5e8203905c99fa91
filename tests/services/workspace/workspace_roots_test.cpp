// The root operations below the commands: the file count of a new root (what counts, where
// it stops), the forms of a path that name a root already configured, and the ids below a
// folder.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/config.hpp"
#include "services/workspace/root_indexing.hpp"
#include "services/workspace/workspace_root.hpp"
#include "services/workspace/workspace_roots.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using services::root_indexing::CancelFlag;
using services::root_indexing::RootIndexingRuns;
using services::workspace_roots::add_root_inner;
using services::workspace_roots::count_regular_files;
using services::workspace_roots::document_ids_under;
using tavvel_test::write_file;

// HOME is moved to the temporary folder, so the `~` forms of a path resolve inside it and not in
// the home of whoever runs the tests. The variable belongs to the whole process and must be put
// back.
class WorkspaceRoots : public tavvel_test::workspace::WorkspaceTest {
  protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        log::set_quiet(true);
        // The value is copied because setenv may invalidate the pointer from getenv. The optional
        // keeps an unset HOME apart from an empty one, so TearDown can remove the variable again.
        if (const char* home = ::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", base_.c_str(), 1);
    }
    void TearDown() override {
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    std::optional<std::string> old_home_;
    services::workspace_roots::IndexWork work_;
};

TEST_F(WorkspaceRoots, TheFileCountTakesRegularFilesOnlyAndStopsPastTheLimit) {
    const fs::path tree = base_ / "tree";
    for (int i = 0; i < 5; ++i) write_file(tree / ("a" + std::to_string(i)), "");
    write_file(tree / ".hidden", "");
    write_file(tree / "x" / "y" / "z" / "deep", "");
    write_file(tree / "more" / "inside", "");
    fs::create_symlink(tree / "a0", tree / "file-link");
    fs::create_directory_symlink(base_, tree / "loop-link");  // followed, it would loop
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    // With eight regular files in the tree the result is the smaller of 8 and limit + 1. A result
    // above the limit thus means too many, without telling how many there are.
    const struct {
        std::size_t limit;
        std::size_t expected;
    } cases[] = {
        {100, 8},  // five, the hidden one and the two deeper ones
        {8, 8},    // exactly at the limit: the whole tree
        {7, 8},    // one past the limit: the walk stops there
        {3, 4},   {0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_regular_files(tree, c.limit), c.expected) << c.limit;
    }
    EXPECT_EQ(count_regular_files(base_ / "missing", 10), 0u);
}

TEST_F(WorkspaceRoots, EveryFormOfAConfiguredRootIsTheSameRoot) {
    const fs::path w = base_ / "w";
    fs::create_directories(w / "a");
    fs::create_directory_symlink(w, base_ / "w-link");
    filesystem::UserConfig user;
    // The root is saved switched off, so a root that is off still blocks a second entry.
    user.workspaces.roots = {{w.string(), false}};
    ASSERT_TRUE(config_->save_user_config(user));
    for (const std::string& form : {std::string("~/w"), std::string("~/w/"), std::string("~/~/w"),
                                    (base_ / "w-link").string(), w.string() + "/a/.."}) {
        auto r = add_root_inner(*config_, nullptr, form);
        ASSERT_FALSE(r) << form;
        // The message repeats the form as it was given and not the resolved path.
        EXPECT_EQ(r.error().message(), "Root already exists: " + form);
    }
    EXPECT_EQ(config_->load_user_config()->workspaces.roots.size(), 1u);
}

TEST_F(WorkspaceRoots, IdsUnderAFolderAreThoseStrictlyInsideIt) {
    const fs::path ws = base_ / "ws";
    // No files are made for these rows, so the answer has to come from the indexed paths alone.
    // Three rows would slip through a looser match: the folder itself, a name that merely begins
    // with `ws`, and the same name in capitals, which SQLite's LIKE would accept by default.
    const struct {
        const char* id;
        fs::path path;
    } rows[] = {
        {"doc_in0000001", ws / "a.md"},
        {"doc_in0000002", ws / "sub" / "b.md"},
        {"doc_self00001", ws},
        {"doc_sibling01", base_ / "wsx" / "c.md"},
        {"doc_upper0001", base_ / "WS" / "d.md"},
        {"doc_percent01", base_ / "w%" / "e.md"},
    };
    for (const auto& r : rows) index_row(r.id, r.path);
    for (const std::string& folder : {ws.string(), ws.string() + "/", ws.string() + "//"}) {
        auto ids = document_ids_under(*db_, folder);
        ASSERT_TRUE(ids) << ids.error().message();
        std::sort(ids->begin(), ids->end());
        EXPECT_EQ(*ids, (std::vector<std::string>{"doc_in0000001", "doc_in0000002"})) << folder;
    }
    // `%` is a wildcard in LIKE. Taken as one, `w%` would also match the rows under ws and wsx, so
    // the single id shows that it is read literally.
    auto wild = document_ids_under(*db_, (base_ / "w%").string());
    ASSERT_TRUE(wild);
    EXPECT_EQ(*wild, (std::vector<std::string>{"doc_percent01"}));
}

TEST_F(WorkspaceRoots, FoldersThatWouldOpenTheDiskOrTheAppDataAreRefusedAsRoots) {
    filesystem::UserConfig none;
    // SetUp saved a configured root; it is cleared so that the empty list at the end shows that no
    // refused folder was added.
    ASSERT_TRUE(config_->save_user_config(none));
    const fs::path data = fs::canonical(config_->app_data());
    fs::create_directories(data / "inside");
    fs::create_directory_symlink("/", base_ / "to-slash");
    const std::string in_data = "The folder " + (data / "inside").string() +
                                " is the app's own data folder or lies inside it, so it cannot "
                                "be a workspace folder.";
    // Three rules meet here: the file system root, system folders with what lies below them, and a
    // folder that is, lies in or contains the app data folder. Links are followed first, so
    // to-slash gets the same answer as `/`.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/",
         "The root of the file system cannot be a workspace folder: it would make every file on "
         "the disk writable."},
        {(base_ / "to-slash").string(),
         "The root of the file system cannot be a workspace folder: it would make every file on "
         "the disk writable."},
        {"/proc",
         "The folder /proc belongs to the system folder /proc, which cannot be part of the "
         "workspace."},
        {"/proc/self",  // a link; judged by the folder it leads to
         "The folder " + fs::canonical("/proc/self").string() +
             " belongs to the system folder /proc, which cannot be part of the workspace."},
        {"/sys/kernel",
         "The folder /sys/kernel belongs to the system folder /sys, which cannot be part of the "
         "workspace."},
        {"/dev",
         "The folder /dev belongs to the system folder /dev, which cannot be part of the "
         "workspace."},
        {data.string(), "The folder " + data.string() +
                            " is the app's own data folder or lies inside it, so it cannot be a "
                            "workspace folder."},
        {(data / "inside").string(), in_data},
        {base_.string(), "The folder " + base_.string() +
                             " contains the app's own data folder, so it cannot be a workspace "
                             "folder."},
    };
    for (const auto& c : cases) {
        auto r = add_root_inner(*config_, nullptr, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.message) << c.path;
    }
    EXPECT_TRUE(config_->load_user_config()->workspaces.roots.empty());
    // A sibling of the data folder is an ordinary folder.
    fs::create_directories(base_ / "notes");
    // Sharing a parent with the data folder is no reason for refusal, as neither contains the
    // other.
    EXPECT_TRUE(add_root_inner(*config_, nullptr, (base_ / "notes").string()));
}

TEST_F(WorkspaceRoots, AHandWrittenForbiddenRootIsNotHonouredButCanBeSwitchedOffAndRemoved) {
    filesystem::UserConfig user;
    // Saving the settings does not check the roots, so a forbidden entry can be there already and
    // its use has to be checked separately.
    user.workspaces.roots = {{"/", true}, {config_->app_data().string(), false}};
    ASSERT_TRUE(config_->save_user_config(user));
    const std::string before = tavvel_test::read_file(config_->config_path());
    const std::string slash =
        "The root of the file system cannot be a workspace folder: it would make every file on "
        "the disk writable.";
    auto gate = services::workspace_files::validate_workspace_root(*config_, "/");
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().message(), slash);
    auto data_gate =
        services::workspace_files::validate_workspace_root(*config_, config_->app_data().string());
    ASSERT_FALSE(data_gate);
    // The settings file is the user's: nothing above rewrote it.
    EXPECT_EQ(tavvel_test::read_file(config_->config_path()), before);

    // This entry is off, so the toggle would switch it on and is refused with the text of the gate
    // above. The next call finds `/` on and may switch it off; the returned value is the new
    // state.
    auto on = services::workspace_roots::toggle_root_inner(*config_, *db_, work_,
                                                           config_->app_data().string());
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), data_gate.error().message());
    auto off = services::workspace_roots::toggle_root_inner(*config_, *db_, work_, "/");
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_FALSE(*off);
    EXPECT_TRUE(services::workspace_roots::remove_root_inner(*config_, *db_, work_, nullptr, "/"));
    EXPECT_EQ(config_->load_user_config()->workspaces.roots.size(), 1u);
}

TEST_F(WorkspaceRoots, RemovingAnOuterRootKeepsTheRowsOfARootNestedInIt) {
    const fs::path outer = base_ / "a";
    const fs::path inner = outer / "b";
    fs::create_directories(inner);
    filesystem::UserConfig user;
    user.workspaces.roots = {{outer.string(), true}, {inner.string(), true}};
    ASSERT_TRUE(config_->save_user_config(user));
    index_row("doc_outer00001", outer / "x.md");
    index_row("doc_inner00001", inner / "y.md");
    index_row("doc_inner00002", inner / "deep" / "z.md");
    index_row("doc_besideb001", outer / "bc" / "w.md");  // /a/bc is not inside /a/b

    // Switching the outer root off leaves the nested root's documents to its own switch.
    exec("UPDATE document_index SET embed_status = 'embedded'");
    ASSERT_TRUE(
        services::workspace_roots::toggle_root_inner(*config_, *db_, work_, outer.string()));
    // x.md and bc/w.md lose the mark, while the two rows under b keep it. The second count shows
    // that the two left over are those.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE embed_status = 'embedded'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE embed_status = 'embedded' AND id "
                    "LIKE 'doc_inner%'"),
              2);

    ASSERT_TRUE(services::workspace_roots::remove_root_inner(*config_, *db_, work_, nullptr,
                                                             outer.string()));
    auto left = document_ids_under(*db_, base_.string());
    ASSERT_TRUE(left);
    std::sort(left->begin(), left->end());
    EXPECT_EQ(*left, (std::vector<std::string>{"doc_inner00001", "doc_inner00002"}));

    // Removing the nested root while the outer one stays keeps its rows: they are the outer's.
    user.workspaces.roots = {{outer.string(), true}, {inner.string(), true}};
    // The outer root is written back, since the removal above took it out of the settings; the two
    // inner rows are still in the index.
    ASSERT_TRUE(config_->save_user_config(user));
    ASSERT_TRUE(services::workspace_roots::remove_root_inner(*config_, *db_, work_, nullptr,
                                                             inner.string()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE id LIKE 'doc_inner%'"), 2);
}

// Runs posted to threads of the test's own, joined at the end.
struct TestPool {
    std::mutex mu;
    std::vector<std::thread> threads;
    // Each task gets its own thread, so posting does not wait for the task. The function holds a
    // pointer to the pool, which must therefore outlive the runs that use it.
    RootIndexingRuns::Post post() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mu);
            threads.emplace_back(std::move(task));
        };
    }
    ~TestPool() {
        // The threads are taken out under the lock but joined without it: a task that posts
        // another one needs `mu`, and holding it here would make the two wait for each other.
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mu);
            all.swap(threads);
        }
        for (auto& t : all) t.join();
    }
};

// A run that holds until released or cancelled, and says which.
struct HeldRun {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool released = false;
    // Empty until the run ends, so a run that did not get that far differs from one that ended
    // without a cancel.
    std::optional<bool> saw_cancel;
    RootIndexingRuns::Work work() {
        return [this](const CancelFlag& cancelled) {
            std::unique_lock lock(mu);
            started = true;
            cv.notify_all();
            // The 30 seconds keep a broken cancel from hanging the test. After a timeout with
            // neither condition met, saw_cancel becomes false.
            cv.wait_for(lock, std::chrono::seconds(30),
                        [&] { return released || cancelled.load(); });
            saw_cancel = cancelled.load();
            cv.notify_all();
        };
    }
    bool wait_started() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; });
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    // The flag is polled by a real run; this one looks again when woken.
    void wake() {
        // Setting the flag does not notify `cv`, so a sleeping run would not look at it before the
        // timeout. Taking `mu` first means the run is either asleep and gets the notice, or has
        // yet to test the condition.
        std::lock_guard lock(mu);
        cv.notify_all();
    }
};

TEST_F(WorkspaceRoots, SwitchingOffOrRemovingARootCancelsTheRunInHand) {
    const fs::path ws = base_ / "big";
    fs::create_directories(ws);
    filesystem::UserConfig user;
    user.workspaces.roots = {{ws.string(), true}, {root_.string(), true}};
    ASSERT_TRUE(config_->save_user_config(user));
    for (const char* how : {"off", "remove"}) {
        SCOPED_TRACE(how);
        TestPool pool;
        auto runs = RootIndexingRuns::create(pool.post());
        HeldRun held, other;
        runs->start(ws, held.work());
        runs->start(root_, other.work());  // queued behind, for another root
        // Without this wait the cancel might reach the run before it began, and saw_cancel would
        // be left empty.
        ASSERT_TRUE(held.wait_started());
        if (std::string(how) == "off") {
            auto off = services::workspace_roots::toggle_root_inner(*config_, *db_, work_,
                                                                    ws.string(), runs.get());
            ASSERT_TRUE(off) << off.error().message();
            EXPECT_FALSE(*off);
        } else {
            ASSERT_TRUE(services::workspace_roots::remove_root_inner(*config_, *db_, work_, nullptr,
                                                                     ws.string(), runs.get()));
        }
        held.wake();
        // `released` stays set, so it does not matter whether this run has begun: when it does, it
        // passes its wait at once.
        other.release();
        ASSERT_TRUE(runs->wait_idle(std::chrono::seconds(30)));
        // The cancel is bound to the root: the run for the folder that was switched off or removed
        // sees it, while the queued run for the other root ends normally.
        EXPECT_EQ(held.saw_cancel, std::optional<bool>(true));
        EXPECT_EQ(other.saw_cancel, std::optional<bool>(false));
        EXPECT_EQ(runs->active(), 0u);
        // The call above changed the saved roots, and the next pass needs both of them on again.
        user.workspaces.roots = {{ws.string(), true}, {root_.string(), true}};
        ASSERT_TRUE(config_->save_user_config(user));
    }
}

TEST_F(WorkspaceRoots, ARunRegistersChunkByChunkAndStopsWhenCancelled) {
    namespace wr = services::workspace_roots;
    // With the file added below there are kIndexingChunkFiles + 21 files, which makes one full
    // chunk and one of 21.
    const std::size_t files = wr::kIndexingChunkFiles + 20;
    for (std::size_t i = 0; i < files; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "doc_%012zx", i);
        put("f" + std::to_string(i) + ".md", "---\nid: " + std::string(id) + "\n---\nBody\n");
    }
    put("fresh.md", "# No id yet\n");
    auto config = std::make_shared<filesystem::TavvelConfig>(base_ / "data");
    for (const bool cancel_after_first : {true, false}) {
        SCOPED_TRACE(cancel_after_first);
        // Both tables are emptied so the second pass registers the files from nothing; the files
        // themselves stay on disk as the first pass left them.
        exec("DELETE FROM indexing_queue; DELETE FROM document_index;");
        CancelFlag cancelled{false};
        std::vector<int64_t> queued_at_report;
        wr::RunContext ctx{
            db_,
            config,
            guard_,
            [&] {
                // The queue is counted before the flag is set, so the numbers show what was stored
                // at the moment of each report. Cancelling from inside the report means the run
                // meets the flag before its next chunk.
                queued_at_report.push_back(count("SELECT COUNT(*) FROM indexing_queue"));
                if (cancel_after_first) cancelled.store(true);
            },
            {}};
        const auto out = wr::index_root_documents(ctx, work_, root_, cancelled);
        EXPECT_EQ(out.cancelled, cancel_after_first);
        if (cancel_after_first) {
            // The first chunk went in whole, in its one transaction, and nothing after it.
            EXPECT_EQ(queued_at_report, (std::vector<int64_t>{int64_t(wr::kIndexingChunkFiles)}));
            EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"),
                      int64_t(wr::kIndexingChunkFiles));
        } else {
            ASSERT_EQ(queued_at_report.size(), 3u);  // two chunks, then the rows below the root
            EXPECT_EQ(queued_at_report[0], int64_t(wr::kIndexingChunkFiles));
            // By the last report the 21 files of the second chunk are queued too, and the rows
            // below the root have added no further entries.
            EXPECT_EQ(queued_at_report[2], int64_t(files + 1));
            EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), int64_t(files + 1));
            EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk' AND "
                            "priority = 0 AND status = 'pending'"),
                      int64_t(files + 1));
            EXPECT_TRUE(disk_id(root_ / "fresh.md"));
        }
    }
}

}  // namespace
