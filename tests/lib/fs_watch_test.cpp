// The watcher, its poll task and the change dispatch together on a real workspace: file
// operations as a user or an editor makes them outside the program, the `fs:changes`
// batches they produce and the index rows that follow; lost events end in a rescan.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/fs_watch.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavvel_lib;
using database::Connection;
using database::Database;
using filesystem::watcher::FileWatcher;

// Builds a real workspace, database and app for each test, but leaves the watcher to start(), so a
// test can write files before anything watches. The poll task reports each batch through batches_
// and cv_, and wait_for rechecks its condition whenever that count moves.
class FsWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // Paths are compared as plain strings with events and index rows, so symbolic links in the
        // temporary path are resolved first. Otherwise the same file could appear under two
        // spellings.
        base_ = fs::canonical(tmp_.path());
        root_ = base_ / "ws";
        fs::create_directories(root_);
        const auto folders = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<filesystem::TavvelConfig>(folders.app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig user;
        // The true flag makes this an indexed root, which the chunk job expected in the first test
        // depends on.
        user.workspaces.roots.push_back({root_.string(), true});
        ASSERT_TRUE(config_->save_user_config(user));
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        app_ = std::make_unique<shell::HeadlessApp>(folders);
        // The poll task is handed the app and not these objects, so they have to be managed before
        // start() is called.
        app_->app().manage<Database>(db_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        app_->app().manage<filesystem::write_guard::WriteGuard>(
            std::make_shared<filesystem::write_guard::WriteGuard>());
    }
    // The poll task works on the app, and its callback uses mu_, cv_ and batches_, which are
    // declared after poll_ and so destroyed before it. Cancelling comes first for both reasons. A
    // test that never called start() cancels an empty handle here.
    void TearDown() override {
        poll_.cancel();
        app_.reset();
    }

    void start() {
        auto w = FileWatcher::create({root_});
        ASSERT_TRUE(w) << w.error().message();
        watcher_ = *w;
        // No first delay and a short period let the tests see their changes soon after making
        // them.
        FsPollOptions options;
        options.first_delay = 0ms;
        options.period = 50ms;
        options.after_batch = [this](const auto&) {
            std::lock_guard lock(mu_);
            ++batches_;
            cv_.notify_all();
        };
        poll_ = start_fs_poll(app_->app(), watcher_, options);
    }

    // Waits, batch by batch, until `done` holds; fails the test after a generous bound.
    void wait_for(const std::string& what, const std::function<bool()>& done) {
        std::unique_lock lock(mu_);
        // One deadline covers the whole call, so a further batch does not start the 30 seconds
        // again.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (true) {
            // The condition queries the database and walks the events, so it runs without the
            // lock. Holding mu_ here would block the poll task in after_batch.
            lock.unlock();
            const bool ok = done();
            lock.lock();
            if (ok) return;
            const int seen = batches_;
            if (!cv_.wait_until(lock, deadline, [&] { return batches_ != seen; })) break;
        }
        lock.unlock();
        // This failure is not fatal: the test body carries on after a timeout, so a value that a
        // wait was meant to fill may still be empty.
        ADD_FAILURE() << "never saw: " << what << "\nevents: " << all_changes().dump();
    }

    // Every change of every fs:changes event so far, in order.
    Json all_changes() const {
        // Flattening the batches, so that [A, B] and [C] become [A, B, C], keeps the checks
        // independent of how the changes were grouped.
        Json out = Json::array();
        for (const auto& e : app_->events().named("fs:changes")) {
            for (const auto& c : e.payload) out.push_back(c);
        }
        return out;
    }
    // Looks through everything since the app was made, not just since the last step, so a wait
    // needs a type, path and id that no earlier step has produced. Without an id any change of
    // that type and path matches; with one, a change that has no document_id does not.
    bool saw(const std::string& type, const fs::path& path,
             const std::optional<std::string>& id = std::nullopt) const {
        for (const auto& c : all_changes()) {
            if (c["change_type"] == type && c["path"] == path.string() &&
                (!id || c.value("document_id", std::string()) == *id)) {
                return true;
            }
        }
        return false;
    }
    // Gives nullopt both when the row is absent and when the query fails.
    std::optional<std::string> path_of(const std::string& id) const {
        auto r = db_->with_conn([&](const Connection& c) {
            return c.query_optional<std::string>(
                "SELECT file_path FROM document_index WHERE id = ?1", id);
        });
        return r ? *r : std::nullopt;
    }
    // A failed query gives -1, which no row count can equal.
    int64_t count(const std::string& sql) const {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        return r ? *r : -1;
    }

    // Declared first and so destroyed last, after the database and app that keep files in it.
    tavvel_test::TempDir tmp_{"tavvel-fswatch"};
    fs::path base_, root_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
    std::shared_ptr<FileWatcher> watcher_;
    runtime::TaskHandle poll_;
    std::mutex mu_;
    std::condition_variable cv_;
    int batches_ = 0;
};

// Follows one document through its whole life under a single id. Each step starts from the path
// the previous one left, and waits for its result so that the next operation does not overtake it.
TEST_F(FsWatch, FileOperationsOutsideTheProgramKeepTheIndexInStep) {
    start();
    const fs::path a = root_ / "a.md";
    tavvel_test::write_file(a, "First words.\n");
    std::string id;
    wait_for("a.md indexed", [&] {
        // The id is taken only once the file and the index row agree on it.
        auto disk = filesystem::frontmatter::read_frontmatter_id(a);
        if (!disk || path_of(*disk) != a.string()) return false;
        id = *disk;
        // Minting the id rewrote the file: that write comes back as a change of its own.
        return saw("created", a) && saw("created", a, id);
    });
    // Everything below is built on this id, so a first wait that timed out ends the test here.
    ASSERT_FALSE(id.empty());
    // Priority 5 marks work that came from a watched change; the jobs queued at launch are
    // expected with priority 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk' AND "
                    "priority = 5 AND document_id = '" +
                    id + "'"),
              1);

    // Written again: reported with its id.
    tavvel_test::write_file(a, "---\nid: " + id + "\n---\nSecond words.\n");
    wait_for("a.md modified", [&] { return saw("modified", a, id); });

    // Renamed, then moved into another folder.
    const fs::path b = root_ / "b.md";
    fs::rename(a, b);
    wait_for("a.md renamed", [&] { return saw("moved", b, id) && path_of(id) == b.string(); });
    // The folder is made and used at once, with no wait between. Only the row is checked for this
    // step, not the kind of change reported.
    fs::create_directories(root_ / "box");
    const fs::path boxed = root_ / "box" / "b.md";
    fs::rename(b, boxed);
    wait_for("b.md moved", [&] { return path_of(id) == boxed.string(); });

    // The whole folder moves and the row follows.
    const fs::path moved = root_ / "crate" / "b.md";
    // The change names the folder alone, yet the row of the file inside must go from box/b.md to
    // crate/b.md.
    fs::rename(root_ / "box", root_ / "crate");
    wait_for("folder moved",
             [&] { return saw("moved", root_ / "crate") && path_of(id) == moved.string(); });

    // An editor's save: a temporary file renamed onto the document.
    const fs::path temp = root_ / "crate" / "b.md.tmp";
    tavvel_test::write_file(temp, "---\nid: " + id + "\n---\nSaved by an editor.\n");
    fs::rename(temp, moved);
    // Replacing the document by a rename is reported as created, not modified, and still carries
    // the old id.
    wait_for("editor save", [&] { return saw("created", moved, id); });
    EXPECT_EQ(path_of(id), moved.string());
    // Checks the whole history, so the temporary file may not show up in any step.
    for (const auto& c : all_changes()) {
        EXPECT_EQ(c["path"].get<std::string>().find(".tmp"), std::string::npos) << c.dump();
    }

    // Deleted: the row goes.
    fs::remove(moved);
    wait_for("deleted", [&] { return saw("deleted", moved, id) && !path_of(id); });
    // An empty table also shows that no move or save left a second row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);
}

TEST_F(FsWatch, LostEventsEndInARescanThatFindsWhatWasMissed) {
    // Files the watcher never saw: written before it started.
    const fs::path missed = root_ / "deep" / "missed.md";
    tavvel_test::write_file(missed, "Written while nobody watched.\n");
    start();
    // Feeds the watcher an overflow error by hand, because a real overflow is hard to bring about
    // on demand. The poll task then has to find the file by scanning, as no event names it.
    watcher_->report(filesystem::watcher::NotifierError{"queue overflow", true, false});
    wait_for("missed.md indexed after the rescan", [&] {
        auto disk = filesystem::frontmatter::read_frontmatter_id(missed);
        return disk && path_of(*disk) == missed.string() && saw("created", missed);
    });
}

// Uses the program's own start function instead of start(), so the roots come from the saved user
// configuration.
TEST_F(FsWatch, StartUpGivesAnEmptyHandleOrAWatcher) {
    start_file_watcher(app_->app());
    auto handle = app_->app().try_state<filesystem::watcher::WatcherHandle>();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->watcher);
    // The watcher is managed twice, inside the handle and by its own type, and both must lead to
    // the same object.
    EXPECT_EQ(app_->app().try_state<FileWatcher>(), handle->watcher);
    EXPECT_GE(handle->watcher->watch_count(), 1u);
}

}  // namespace
