// The workspace-root and settings-recovery commands through the headless bridge on real
// folders: what settings.yaml holds after each, what the watcher watches, and the index rows
// that removing a root or switching its indexing leaves (read back with the sqlite3 shell).

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "services/workspace/root_indexing.hpp"
#include "services/workspace/workspace_roots.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using database::Connection;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::UserConfig;
using filesystem::WorkspaceRoot;
using filesystem::watcher::FileWatcher;
using filesystem::watcher::WatcherHandle;
using filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Compared as a whole against the reply when add_workspace_root gets a path that was not noted in
// the write guard first. The wording is part of the check, so a change in the command has to be
// made here too.
constexpr const char* kNotDropped = "Add a folder from the Explorer, or drop it on the window.";
// Expected both alone and after kTooMany with one space between them, so it has to read as a
// sentence in either place.
constexpr const char* kNotWatched =
    "Folder added, but not watched: File watcher is unavailable this session. Restart the app "
    "to watch folders.";
// The limit itself is still accepted: 10000 counted files give no warning, 10001 give this one.
constexpr const char* kTooMany =
    "This folder contains over 10000 files. Performance may be affected.";

// Fills the folder with n empty files named f0 to f(n-1), creating missing parents. The files are
// empty because the tests that use it only count them.
void make_files(const fs::path& folder, std::size_t n) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < n; ++i) write_file(folder / ("f" + std::to_string(i)), "");
}

// The settings file and the database live as long as one test, while the application, watcher and
// write guard are replaced by each start(). A test can therefore prepare settings or rows, start a
// fresh program over them and read back what was persisted.
class WorkspaceRootCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // The commands store canonical paths, and the expected strings are built from base_. If
        // the temporary folder were reached through a link and base_ kept that spelling, the
        // comparisons of stored roots would fail.
        base_ = fs::canonical(tmp_.path());
        // The old value is copied before HOME is overwritten, because the pointer from getenv may
        // not stay valid after setenv. With HOME at base_, a root written as "~/a" means base_/a.
        if (const char* home = ::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", base_.c_str(), 1);
        folders_ = std::make_unique<shell::Folders>(shell::Folders::under(base_ / "app"));
        config_ = std::make_shared<TavvelConfig>(folders_->app_data);
        // The order matters here: the folders give the data path, that directory must exist before
        // the database is opened in it, and start() hands the open database and the configuration
        // to the application.
        ASSERT_TRUE(config_->ensure_app_data());
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        start(true);
    }
    void TearDown() override {
        // The application goes first, while HOME still points into the temporary folder, so
        // nothing it does on the way out can resolve "~" to the real home.
        app_.reset();
        // An empty optional means HOME was not set at all, which is restored with unsetenv and not
        // with an empty value.
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // A fresh program over the same files, with or without a file watcher.
    void start(bool with_watcher) {
        // The old application is destroyed before the fixture lets go of the watcher. The database
        // and configuration objects are handed on to the new one, so rows and settings survive a
        // restart.
        app_.reset();
        watcher_.reset();
        if (with_watcher) {
            auto w = FileWatcher::create({});
            ASSERT_TRUE(w) << w.error().message();
            watcher_ = *w;
        }
        // A new guard knows none of the earlier drops, so a folder has to be dropped again after
        // start() before it can be added.
        guard_ = std::make_shared<WriteGuard>();
        app_ = std::make_unique<shell::HeadlessApp>(*folders_, tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
        app_->app().manage<TavvelConfig>(config_);
        app_->app().manage<WriteGuard>(guard_);
        // The handle is registered in both cases and simply holds a null watcher when with_watcher
        // is false. That is how the tests play a session whose file watcher could not be created.
        app_->app().manage<WatcherHandle>(std::make_shared<WatcherHandle>(WatcherHandle{watcher_}));
    }
    fs::path folder(const std::string& rel) {
        fs::create_directories(base_ / rel);
        return base_ / rel;
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // A success gives a marker text with the value in it, so an unexpected success fails the
    // comparison and shows what came back. A failed response must carry a JSON string, as
    // get<std::string>() throws on other types.
    static std::string error_of(const shell::Response& r) {
        return r.ok ? "(no error: " + r.value.dump() + ")" : r.value.get<std::string>();
    }
    // Drops the folder on the window, then adds it.
    shell::Response add(const fs::path& path) {
        // The drop has to be noted before the call, and with the same spelling that is then sent
        // as "path". Without it the command answers kNotDropped.
        guard_->note_drop({path});
        return call("add_workspace_root", {{"path", path.string()}});
    }
    // Writes the settings directly, past the checks of the commands, and watches nothing. Tests
    // can plant roots this way that no command would accept, such as "/" or a folder that is gone.
    // All other user settings go back to their defaults, since the file is saved from a fresh
    // UserConfig.
    void set_roots(const std::vector<WorkspaceRoot>& roots) {
        UserConfig user;
        user.workspaces.roots = roots;
        ASSERT_TRUE(config_->save_user_config(user));
    }
    // A load failure is recorded but does not stop the test: the caller gets an empty list and
    // goes on.
    std::vector<WorkspaceRoot> roots() {
        auto user = config_->load_user_config();
        EXPECT_TRUE(user) << user.error().message();
        return user ? user->workspaces.roots : std::vector<WorkspaceRoot>{};
    }
    // The raw text, not the parsed settings, so that comparing before and after also catches a
    // refused command that rewrote the file with equal meaning.
    std::string settings_text() { return read_file(config_->config_path()); }
    // Reads 0 without a watcher, the same as for a watcher that watches nothing.
    std::size_t watches() { return watcher_ ? watcher_->watch_count() : 0; }
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        // In a helper like this ASSERT leaves only the helper. The test that called it goes on,
        // although it is already marked as failed.
        ASSERT_TRUE(r) << r.error().message();
    }
    // A document row with one chunk and its vector, embedded, and a job in every state.
    void seed(const std::string& id, const fs::path& path) {
        // All inserts run on one connection inside one with_conn call, and TRY returns at the
        // first error, which the ASSERT below then prints. The path is only stored as text, so the
        // file does not have to exist.
        auto r = db_->with_conn([&](const Connection& c) -> Status {
            TRY(tavvel_test::rows::insert_row(c, {id,
                                                  path.string(),
                                                  "n",
                                                  "h",
                                                  "2024-01-01T00:00:00+00:00",
                                                  "T",
                                                  {{"embed_status", "embedded"}}}));
            TRY(c.execute(
                "INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES "
                "(?1, 0, 'text', 'ch')",
                id));
            // Read straight after the chunk insert, because the next successful insert into a
            // rowid table on this connection would replace the value. The vector and its link row
            // are both keyed by it.
            const int64_t chunk = c.last_insert_rowid();
            // The vector needs 1024 floats to fit vec_chunks_1024. It is a named variable so that
            // the memory BlobView points at is still there while the statement runs.
            std::vector<float> v(1024, 0.5f);
            TRY(c.execute("INSERT INTO vec_chunks_1024 (chunk_id, embedding) VALUES (?1, ?2)",
                          chunk, database::BlobView(v)));
            TRY(c.execute(
                "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) VALUES (?1, 1, "
                "'vec_chunks_1024')",
                chunk));
            // The pending job is a "chunk" job and the other two are "embed" jobs. Since index_of
            // counts only pending and processing ones, a freshly seeded document reads live_jobs =
            // 2.
            for (const char* status : {"pending", "processing", "completed"}) {
                TRY(c.execute(
                    "INSERT INTO indexing_queue (document_id, operation, status) VALUES (?1, "
                    "?2, ?3)",
                    id, std::string(status) == "pending" ? "chunk" : "embed", status));
            }
            return ok();
        });
        ASSERT_TRUE(r) << r.error().message();
    }
    // One line per document: id, whether its row is there, its embed status, its chunks,
    // vectors and live jobs, read by the sqlite3 shell.
    Json index_of(const std::string& id) {
        // Scalar subqueries without an outer FROM give exactly one row even for an unknown id:
        // rows_ is then 0 and status null. The id is pasted into the SQL, so it must not contain a
        // quote. Embeddings are counted through a join with chunks, so a link row whose chunk is
        // gone does not show up here; leftover vectors need a count on their own table.
        const std::string sql =
            "SELECT (SELECT COUNT(*) FROM document_index WHERE id = '" + id +
            "') AS rows_, (SELECT embed_status FROM document_index WHERE id = '" + id +
            "') AS status, (SELECT COUNT(*) FROM chunks WHERE document_id = '" + id +
            "') AS chunks, (SELECT COUNT(*) FROM chunk_embeddings e JOIN chunks c ON c.id = "
            "e.chunk_id WHERE c.document_id = '" +
            id + "') AS embeddings, (SELECT COUNT(*) FROM indexing_queue WHERE document_id = '" +
            id + "' AND status IN ('pending', 'processing')) AS live_jobs";
        const Json rows = tavvel_test::db::sqlite_cli_json(config_->db_path(), sql);
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? Json() : rows[0];
    }
    // Waits for the background runs that switching indexing on started.
    bool runs_done() {
        // No such state means that no run was started, which counts as done. Otherwise the result
        // is that of a wait limited to 60 seconds, so callers must assert it before they read rows
        // or files.
        auto runs = app_->app().try_state<services::root_indexing::RootIndexingRuns>();
        return !runs || runs->wait_idle(std::chrono::seconds(60));
    }
    int64_t count(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        // On a query error the test is marked as failed and -1 returned, which no COUNT can equal.
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : -1;
    }

    // Declared first and so destroyed last: the application, watcher, database and configuration
    // are all released before the temporary folder object goes.
    tavvel_test::TempDir tmp_{"tavvel-roots"};
    fs::path base_;
    std::optional<std::string> old_home_;
    std::unique_ptr<shell::Folders> folders_;
    std::shared_ptr<TavvelConfig> config_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WriteGuard> guard_;
    std::shared_ptr<FileWatcher> watcher_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(WorkspaceRootCommands, AreAsyncConfigurationCommands) {
    for (const char* name :
         {"list_workspace_roots", "add_workspace_root", "pick_workspace_root",
          "remove_workspace_root", "reorder_workspace_roots", "toggle_root_indexing",
          "get_app_data_path", "get_config_recovery_state", "dismiss_config_recovery",
          "restore_config_backup"}) {
        // Looks only at the registration table and runs no command. The null check has to be an
        // ASSERT because the entry is dereferenced right after it.
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Configuration) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST_F(WorkspaceRootCommands, ADroppedFolderIsAddedCanonicalWatchedAndNotIndexed) {
    // Creates docs as well as docs/sub. The second level is there for the watch count: one added
    // root must give two watches.
    const fs::path docs = folder("docs/sub");
    const fs::path link = base_ / "docs-link";
    fs::create_directory_symlink(base_ / "docs", link);

    // Chosen in a dialog but never dropped: refused, nothing written.
    const std::string before = settings_text();
    // Calls the command directly and not through add(), so that no drop has been noted.
    auto refused = call("add_workspace_root", {{"path", (base_ / "docs").string()}});
    EXPECT_EQ(error_of(refused), kNotDropped);
    EXPECT_EQ(settings_text(), before);

    // Dropped through a link: the root is stored as the folder itself.
    auto added = add(link);
    ASSERT_TRUE(added.ok) << added.value;
    EXPECT_EQ(added.value, Json({{"warning", nullptr}}));
    EXPECT_EQ(roots(), (std::vector<WorkspaceRoot>{{(base_ / "docs").string(), false}}));
    EXPECT_EQ(watches(), 2u);  // docs and docs/sub

    auto listed = call("list_workspace_roots");
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value,
              Json::array({{{"path", (base_ / "docs").string()}, {"indexing", false}}}));
    // In an object sorted by key "indexing" would come before "path", so this also pins that the
    // reply keeps its fields in the order they were written.
    EXPECT_EQ(listed.value[0].begin().key(), "path");
    EXPECT_TRUE(fs::is_directory(docs));
}

TEST_F(WorkspaceRootCommands, ListShowsStoredPathsUnresolved) {
    // One path with "~" and one whose folder was never created: the listing must neither expand
    // the first nor leave out the second.
    set_roots({{"~/notes", true}, {(base_ / "gone").string(), false}});
    auto listed = call("list_workspace_roots");
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value,
              Json::array({{{"path", "~/notes"}, {"indexing", true}},
                           {{"path", (base_ / "gone").string()}, {"indexing", false}}}));
}

TEST_F(WorkspaceRootCommands, RefusalsOfANewRootNameThePathsAndChangeNothing) {
    const fs::path w = folder("w");
    // Only w is stored as a root. The folder inside it and the folder around it test the nesting
    // check in both directions.
    const fs::path inner = folder("w/a");
    const fs::path outer = base_;  // contains w
    write_file(base_ / "file.md", "x");
    // A link to a file, so the refusal can show that it names the resolved target file.md and not
    // the link that was chosen.
    fs::create_symlink(base_ / "file.md", base_ / "file-link");
    fs::create_directory_symlink(w, base_ / "w-link");
    set_roots({{w.string(), false}});
    const std::string before = settings_text();

    // The dialog gives back any folder; each answer must be refused with its text.
    const struct {
        // The spelling in the texts differs by refusal. "Root already exists" repeats the path as
        // the dialog gave it, with its trailing slash, link name or "." and ".." parts, while "not
        // a directory" names the link's target. The nesting text always puts the containing folder
        // last, so for base_ the new folder stands in the place of the "existing root".
        fs::path answer;
        std::string message;
    } cases[] = {
        {base_ / "missing", "Path does not exist: " + (base_ / "missing").string()},
        {base_ / "file-link", "Path is not a directory: " + (base_ / "file.md").string()},
        {w, "Root already exists: " + w.string()},
        {w / "", "Root already exists: " + w.string() + "/"},
        {base_ / "w-link", "Root already exists: " + (base_ / "w-link").string()},
        {base_ / "w" / "." / "a" / "..", "Root already exists: " + (w / "." / "a" / "..").string()},
        {inner, "Nested root: " + inner.string() + " is inside existing root " + w.string()},
        {outer, "Nested root: " + w.string() + " is inside existing root " + outer.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.string());
        // One answer is queued for the one dialog the next line opens, so no case sees the answer
        // of another.
        app_->dialogs().push_answer({c.answer});
        EXPECT_EQ(error_of(call("pick_workspace_root")), c.message);
        EXPECT_EQ(settings_text(), before);
    }
    // A dropped folder meets the same checks.
    EXPECT_EQ(error_of(add(inner)),
              "Nested root: " + inner.string() + " is inside existing root " + w.string());
    EXPECT_EQ(settings_text(), before);
    // set_roots watches nothing, so any watch counted here would have been left behind by a
    // refused folder.
    EXPECT_EQ(watches(), 0u);
}

TEST_F(WorkspaceRootCommands, PickShowsTheFolderDialogAndAddsWhatWasChosen) {
    const fs::path chosen = folder("picked");
    const std::string before = settings_text();
    // Cancelled: null, nothing changes.
    auto cancelled = call("pick_workspace_root");
    // No answer was queued, which the headless dialog reports as a cancelled choice. Cancelling is
    // a success with a null value, not an error.
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_TRUE(cancelled.value.is_null());
    EXPECT_EQ(settings_text(), before);
    // Taken before further dialogs are opened, so the list must hold exactly the one request of
    // the cancelled call.
    const auto asked = app_->dialogs().requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, shell::DialogRequest::Kind::PickFolder);
    EXPECT_EQ(asked[0].title, "Add a folder to the workspace");
    EXPECT_FALSE(asked[0].start_dir);

    // The reply names the path as the dialog gave it; the root is stored canonical.
    const fs::path as_given = chosen / ".";
    // The same folder with a "." at the end: the reply must repeat that spelling while
    // settings.yaml gets the path without it.
    app_->dialogs().push_answer({as_given});
    auto picked = call("pick_workspace_root");
    ASSERT_TRUE(picked.ok) << picked.value;
    EXPECT_EQ(picked.value, Json({{"path", as_given.string()}, {"warning", nullptr}}));
    EXPECT_EQ(picked.value.begin().key(), "path");
    EXPECT_EQ(roots(), (std::vector<WorkspaceRoot>{{chosen.string(), false}}));
    EXPECT_EQ(watches(), 1u);

    // A relative answer is no path the program can judge.
    app_->dialogs().push_answer({fs::path("relative/folder")});
    EXPECT_EQ(error_of(call("pick_workspace_root")),
              "Folder dialog returned a non-path target: the answer is not an absolute file path");
}

TEST_F(WorkspaceRootCommands, LargeFoldersAndAMissingWatcherAddWarnings) {
    const fs::path exact = base_ / "exact";
    // Together with deep/.hidden this makes exactly 10000 files, the largest number without a
    // warning. Anything else that was counted by mistake would tip the folder over the limit.
    make_files(exact, 9999);
    // Hidden files count; links, folders and special files do not.
    write_file(exact / "deep" / ".hidden", "");
    fs::create_symlink(exact / "f0", exact / "link-to-file");
    // Following this link would count deep/.hidden a second time and give 10001.
    fs::create_directory_symlink(exact / "deep", exact / "link-to-folder");
    fs::create_directories(exact / "empty" / "emptier");
    const fs::path over = base_ / "over";
    // 5000 and 5001 files make 10001, one over the limit. They sit at different depths and neither
    // branch is too large alone, so the count has to cover the whole tree.
    make_files(over / "a", 5000);
    make_files(over / "b" / "c", 5001);

    const struct {
        bool watcher;
        fs::path folder;
        // A JSON null stands for no warning. When both apply, the size warning comes first.
        Json warning;
    } cases[] = {
        {true, exact, nullptr},
        {true, over, kTooMany},
        {false, exact, kNotWatched},
        {false, over, std::string(kTooMany) + " " + kNotWatched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + (c.watcher ? " watched" : " unwatched"));
        // The same folders come up again in later cases and would be refused as existing roots if
        // the list were not emptied. start() then supplies the watcher of this case and a guard
        // without drops.
        set_roots({});
        start(c.watcher);
        auto r = add(c.folder);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json({{"warning", c.warning}}));
        // The root stays added whatever the warning.
        EXPECT_EQ(roots(), (std::vector<WorkspaceRoot>{{c.folder.string(), false}}));
    }
}

TEST_F(WorkspaceRootCommands, RemovingARootTakesOnlyItsOwnRowsWhenNamesDifferByCase) {
    // This test needs a file system that tells docs from Docs; otherwise both names would be one
    // folder and one set of files.
    const fs::path lower = folder("w/docs");
    const fs::path upper = folder("w/Docs");
    // "docs2" begins with "docs" but is not inside it, so matching rows by bare text prefix
    // without the separator would delete its document too.
    const fs::path longer = folder("w/docs2");
    write_file(lower / "a.md", "---\nid: doc_aaaaaaaaaaaa\n---\nA\n");
    set_roots({{lower.string(), true}, {upper.string(), true}, {longer.string(), true}});
    // set_roots only writes the file, so the watches are placed by hand. The count of both lets
    // the check below show that one root's watch went and the other's stayed.
    ASSERT_TRUE(watcher_->watch_path(lower));
    ASSERT_TRUE(watcher_->watch_path(upper));
    const std::size_t both = watches();
    seed("doc_lower1", lower / "a.md");
    // Neither this file nor those of the other two roots exist on disk. Removal is judged by the
    // path in the row alone.
    seed("doc_lower2", lower / "sub" / "b.md");
    seed("doc_upper1", upper / "a.md");
    seed("doc_longer", longer / "a.md");
    seed("doc_itself", lower);  // the folder's own path is not inside it

    // The trailing slash is deliberate: the argument must be resolved before it is compared with
    // the stored root.
    auto removed = call("remove_workspace_root", {{"path", lower.string() + "/"}});
    ASSERT_TRUE(removed.ok) << removed.value;
    EXPECT_TRUE(removed.value.is_null());
    EXPECT_EQ(roots(),
              (std::vector<WorkspaceRoot>{{upper.string(), true}, {longer.string(), true}}));
    EXPECT_LT(watches(), both);
    EXPECT_GT(watches(), 0u);

    const Json gone = {
        {"rows_", 0}, {"status", nullptr}, {"chunks", 0}, {"embeddings", 0}, {"live_jobs", 0}};
    // The state seed() leaves behind, unchanged: one row, one chunk, one linked vector, and the
    // pending and the processing job.
    const Json kept = {
        {"rows_", 1}, {"status", "embedded"}, {"chunks", 1}, {"embeddings", 1}, {"live_jobs", 2}};
    for (const char* id : {"doc_lower1", "doc_lower2"}) EXPECT_EQ(index_of(id), gone) << id;
    for (const char* id : {"doc_upper1", "doc_longer", "doc_itself"}) {
        EXPECT_EQ(index_of(id), kept) << id;
    }
    // Only the removed documents' vectors went; their finished jobs went with their rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks_1024"), 3);
    // Counts jobs of every status, so it also covers the completed ones that live_jobs in index_of
    // leaves out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE document_id LIKE 'doc_lower%'"), 0);
    // The files on disk are not touched.
    EXPECT_EQ(read_file(lower / "a.md"), "---\nid: doc_aaaaaaaaaaaa\n---\nA\n");
    // The stored total has to follow the deletion: five documents were seeded and two removed,
    // which leaves 3.
    EXPECT_EQ(count("SELECT value FROM indexing_stats WHERE key = 'total_documents'"), 3);
}

TEST_F(WorkspaceRootCommands, RemoveAndToggleRefuseWhatIsNoRoot) {
    const fs::path root = folder("root");
    const fs::path gone = folder("gone");
    const fs::path plain = folder("plain");
    set_roots({{root.string(), false}, {gone.string(), true}});
    // Removed after the settings were written, so this is a configured root that no longer
    // resolves. Both commands must fail on the path itself before they get to compare roots.
    fs::remove(gone);
    const std::string before = settings_text();
    const std::string resolve = "Failed to resolve path '";
    const struct {
        std::string path;
        std::string message;  // the whole text, or its start for the system's part
        // The end of a resolve error is the system's own wording and differs between platforms.
        // Only the start is compared, and the length check makes sure that some reason follows it.
        bool prefix;
    } cases[] = {
        {plain.string(), "Root not found: " + plain.string(), false},
        {gone.string(), resolve + gone.string() + "': ", true},
        {(base_ / "never").string(), resolve + (base_ / "never").string() + "': ", true},
        {"", resolve + "': ", true},
    };
    for (const char* command : {"remove_workspace_root", "toggle_root_indexing"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.path);
            const std::string error = error_of(call(command, {{"path", c.path}}));
            if (c.prefix) {
                EXPECT_EQ(error.substr(0, c.message.size()), c.message);
                EXPECT_GT(error.size(), c.message.size());
            } else {
                EXPECT_EQ(error, c.message);
            }
            EXPECT_EQ(settings_text(), before);
        }
    }
    // A missing key is refused while the arguments are read, with a text of its own, unlike the
    // empty path above, which reaches the command and fails to resolve.
    EXPECT_EQ(error_of(call("remove_workspace_root", Json::object())),
              "invalid args `path` for command `remove_workspace_root`: command "
              "remove_workspace_root missing required key path");
}

TEST_F(WorkspaceRootCommands, TogglingOnRegistersMintsAndQueuesTogglingOffClears) {
    const fs::path root = folder("ws");
    // Differs from ws only by case and is already indexed, so work on ws that ignored case would
    // disturb its rows. Like the docs/Docs test, this needs a case-sensitive file system.
    const fs::path twin = folder("WS");
    const fs::path outside = folder("outside");
    write_file(root / "with-id.md", "---\nid: doc_111111111111\n---\nOne\n");
    write_file(root / "sub" / "no-id.md", "# Two\n\nBody.\n");
    write_file(outside / "secret.md", "# Outside\n");
    fs::create_directory_symlink(outside, root / "out-link");
    // Special files under the root are never read as documents (nor waited on).
    ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
    // Reading /dev/zero never ends, and opening a pipe for reading blocks until a writer comes. A
    // scan that opened either one would hang here.
    fs::create_symlink("/dev/zero", root / "zero.md");
    set_roots({});
    // Adding through the command first makes ws a watched root like any the user adds. The
    // settings are then rewritten to bring in the twin, which is listed but not watched.
    ASSERT_TRUE(add(root).ok);
    set_roots({{root.string(), false}, {twin.string(), true}});
    seed("doc_twin00001", twin / "a.md");

    auto on = call("toggle_root_indexing", {{"path", root.string()}});
    ASSERT_TRUE(on.ok) << on.value;
    // The reply is the new state of the switch, not a mere sign of success.
    EXPECT_EQ(on.value, Json(true));
    EXPECT_EQ(roots(), (std::vector<WorkspaceRoot>{{root.string(), true}, {twin.string(), true}}));
    // The command answers before the files are registered, so rows and files may only be read
    // after this wait.
    ASSERT_TRUE(runs_done());

    // Both files are in the index, the one without an id got one written into it.
    const auto minted = filesystem::frontmatter::read_frontmatter_id(root / "sub" / "no-id.md");
    // Asserted because the id is dereferenced again at the end of the test.
    ASSERT_TRUE(minted);
    EXPECT_NE(read_file(root / "sub" / "no-id.md").find("# Two\n\nBody.\n"), std::string::npos);
    // The join gives one row per job, so two rows prove one job for each document. Sorting by path
    // puts sub/no-id.md before with-id.md, and the seeded twin is left out by its id.
    const Json rows = tavvel_test::db::sqlite_cli_json(
        config_->db_path(),
        "SELECT d.file_path, q.operation, q.priority, q.status FROM document_index d JOIN "
        "indexing_queue q ON q.document_id = d.id WHERE d.id != 'doc_twin00001' ORDER BY "
        "d.file_path");
    EXPECT_EQ(rows, Json::array({{{"file_path", (root / "sub" / "no-id.md").string()},
                                  {"operation", "chunk"},
                                  {"priority", 0},
                                  {"status", "pending"}},
                                 {{"file_path", (root / "with-id.md").string()},
                                  {"operation", "chunk"},
                                  {"priority", 0},
                                  {"status", "pending"}}}));
    // A file reached through a link out of the root is neither indexed nor written.
    EXPECT_EQ(read_file(outside / "secret.md"), "# Outside\n");
    // Leaving the file untouched is not enough: a file that could not be given an id might still
    // have been registered under some path with "secret" in it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE file_path LIKE '%secret%'"), 0);

    // Chunks and vectors arrive as the worker would make them; then indexing goes off.
    exec(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES "
        "('doc_111111111111', 0, 'One', 'c1');"
        "UPDATE document_index SET embed_status = 'embedded' WHERE id = 'doc_111111111111';");
    // There is no wait after this call. The rows are read as soon as it answers, so the clearing
    // must be finished by then.
    auto off = call("toggle_root_indexing", {{"path", root.string()}});
    ASSERT_TRUE(off.ok) << off.value;
    EXPECT_EQ(off.value, Json(false));
    EXPECT_EQ(roots()[0], (WorkspaceRoot{root.string(), false}));
    // Switching off differs from removing the root: the document row stays, with a null embed
    // status, while its chunks, vector links and live jobs are gone.
    const Json cleared = {
        {"rows_", 1}, {"status", nullptr}, {"chunks", 0}, {"embeddings", 0}, {"live_jobs", 0}};
    EXPECT_EQ(index_of("doc_111111111111"), cleared);
    // This document was still waiting in the queue, so it shows that a job not yet started is
    // cleared too.
    EXPECT_EQ(index_of(*minted), cleared);
    // The root whose name differs only by case keeps everything.
    EXPECT_EQ(index_of("doc_twin00001"), (Json{{"rows_", 1},
                                               {"status", "embedded"},
                                               {"chunks", 1},
                                               {"embeddings", 1},
                                               {"live_jobs", 2}}));
}

TEST_F(WorkspaceRootCommands, TogglingOnAnswersAtOnceAndRegistersInTheBackgroundWithProgress) {
    const fs::path root = folder("ws");
    for (int i = 0; i < 30; ++i) {
        write_file(root / ("n" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\n");
    }
    set_roots({{root.string(), false}});

    // The database stays locked until the command has answered (or 60 s pass): registering
    // the files cannot start before that, so only a command that leaves the work to the
    // background can answer.
    std::mutex mu;
    // mu guards the two flags below and cv announces changes to both: the thread sets holding, the
    // test sets answered.
    std::condition_variable cv;
    bool holding = false, answered = false;
    // Written by the locking thread and read only after it has been joined, so the test needs no
    // lock to read it.
    bool answered_while_held = false;
    // with_conn keeps the database for as long as its callback runs. Waiting on cv gives up mu but
    // not the database, so the test can set answered while registration stays shut out. If 60
    // seconds pass first, wait_for returns false, and that is what the test reports.
    std::thread locker([&] {
        (void)db_->with_conn([&](const Connection&) -> Status {
            std::unique_lock lock(mu);
            holding = true;
            cv.notify_all();
            answered_while_held =
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered; });
            return ok();
        });
    });
    {
        // The command must not be sent before the database is really held, or registration could
        // slip in first and the test would prove nothing.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
    }
    auto on = call("toggle_root_indexing", {{"path", root.string()}});
    {
        // The flag is changed under the mutex so that the waiting thread cannot miss it between
        // testing its condition and going to sleep.
        std::lock_guard lock(mu);
        answered = true;
        cv.notify_all();
    }
    // Joined before the reply is asserted: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the program.
    locker.join();
    ASSERT_TRUE(on.ok) << on.value;
    EXPECT_EQ(on.value, Json(true));
    EXPECT_TRUE(answered_while_held);
    EXPECT_EQ(roots(), (std::vector<WorkspaceRoot>{{root.string(), true}}));

    ASSERT_TRUE(runs_done());
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending'"), 30);
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(
            filesystem::frontmatter::read_frontmatter_id(root / ("n" + std::to_string(i) + ".md")));
    }
    // Progress went out as indexing:stats records; the last one counts every queued job.
    const auto stats = app_->events().named("indexing:stats");
    ASSERT_FALSE(stats.empty());
    const Json& last = stats.back().payload;
    // The default of -1 turns a missing key into a failed comparison instead of an exception.
    EXPECT_EQ(last.value("queuePending", int64_t{-1}), 30);
    for (const char* key :
         {"isRunning", "isPaused", "queuePending", "queueProcessing", "totalIndexed"}) {
        EXPECT_TRUE(last.contains(key)) << key;
    }
}

TEST_F(WorkspaceRootCommands, AHandWrittenRootOverTheWholeDiskIsNeitherListedNorSearched) {
    const fs::path notes = folder("notes");
    write_file(notes / "a.md", "findme here\n");
    // Written past the commands, as a user editing the file could do. notes lies below "/" as
    // well, so its file could be reached through both roots.
    set_roots({{"/", false}, {notes.string(), false}});
    const auto scan = call("scan_files_for_root", {{"rootPath", "/"}});
    EXPECT_EQ(error_of(scan),
              "The root of the file system cannot be a workspace folder: it would make every "
              "file on the disk writable.");
    EXPECT_FALSE(call("scan_directories_for_root", {{"rootPath", "/"}}).ok);
    const auto on = call("toggle_root_indexing", {{"path", "/"}});
    // Both commands must refuse with the same text. Comparing the two replies keeps them in step.
    EXPECT_EQ(error_of(on), error_of(scan));
    // The search reads the ordinary root only: a hit below "/" outside it would be another
    // copy of the same file seen through "/".
    const auto found = call("search_workspace_files", {{"query", "findme"}, {"limit", 10}});
    ASSERT_TRUE(found.ok) << found.value;
    ASSERT_EQ(found.value.size(), 1u);
    EXPECT_EQ(found.value[0]["filePath"], (notes / "a.md").string());
    EXPECT_EQ(roots().size(), 2u);  // the user's file is left as written
}

TEST_F(WorkspaceRootCommands, TheFileListingIsAnObjectThatCarriesItsCutNote) {
    const fs::path root = folder("ws");
    write_file(root / "a.md", "x");
    set_roots({{root.string(), false}});
    const auto listed = call("scan_files_for_root", {{"rootPath", root.string()}});
    ASSERT_TRUE(listed.ok) << listed.value;
    // Checked before the fields are read, since a bare array of files has no named members.
    ASSERT_TRUE(listed.value.is_object()) << listed.value;
    EXPECT_EQ(listed.value["files"].size(), 1u);
    EXPECT_TRUE(listed.value["note"].is_null());
}

TEST_F(WorkspaceRootCommands, ReorderNeedsEachRootOnceAndKeepsEntriesAsStored) {
    const fs::path a = folder("a");
    const fs::path b = folder("b");
    const fs::path c = folder("c");
    const fs::path d = folder("d");
    // The first root is stored with "~", which resolves to base_/a because SetUp points HOME at
    // base_. Requests can then name it by its full path.
    set_roots({{"~/a", true}, {b.string(), false}, {c.string(), true}});
    const std::string before = settings_text();
    const auto s = [](const fs::path& p) { return p.string(); };
    const struct {
        // The cases also pin the order of the checks. The length comes first, then the entries
        // from left to right: {d, a, a} fails on the unknown d before the repeated a is reached,
        // and {a, a, d} fails on the repetition. Paths are compared after resolving, so "~/b/" and
        // the full path of b count as a duplicate.
        std::vector<std::string> paths;
        std::string message;
    } cases[] = {
        {{s(a), s(b)}, "paths length 2 does not match existing roots count 3"},
        {{s(a), s(b), s(c), s(d)}, "paths length 4 does not match existing roots count 3"},
        {{s(a), s(b), s(a)}, "Duplicate path in reorder request: " + s(a)},
        {{s(a), "~/b/", s(b)}, "Duplicate path in reorder request: " + s(b)},
        {{s(a), s(d), s(c)}, "Path is not a registered workspace root: " + s(d)},
        {{s(d), s(a), s(a)}, "Path is not a registered workspace root: " + s(d)},
        {{s(a), s(a), s(d)}, "Duplicate path in reorder request: " + s(a)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.message);
        EXPECT_EQ(error_of(call("reorder_workspace_roots", {{"paths", cs.paths}})), cs.message);
        EXPECT_EQ(settings_text(), before);
    }
    const std::string missing = s(base_ / "missing");
    // rfind with position 0 finds the text only at the very start, so a result of 0 means "starts
    // with". The system's reason after the colon is left open.
    EXPECT_EQ(error_of(call("reorder_workspace_roots", {{"paths", {s(a), missing, s(c)}}}))
                  .rfind("Failed to resolve path '" + missing + "': ", 0),
              0u);

    // All three spellings differ in kind, yet the stored entries keep their own: c stays a full
    // path although "~/c" was sent, and "~/a" stays as the user wrote it. Each entry takes its
    // indexing flag along.
    auto done = call("reorder_workspace_roots", {{"paths", {"~/c", s(a), s(b) + "/"}}});
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_TRUE(done.value.is_null());
    EXPECT_EQ(roots(),
              (std::vector<WorkspaceRoot>{{c.string(), true}, {"~/a", true}, {b.string(), false}}));

    // A configured root that no longer resolves blocks every reorder.
    fs::remove(b);
    const std::string now = settings_text();
    // The request has the right length but repeats c. The error still names b, so the configured
    // roots are resolved before the requested paths are looked at for duplicates.
    EXPECT_EQ(error_of(call("reorder_workspace_roots", {{"paths", {s(c), s(a), s(c)}}}))
                  .rfind("Failed to resolve existing root '" + s(b) +
                             "': Failed to resolve path '" + s(b) + "': ",
                         0),
              0u);
    EXPECT_EQ(settings_text(), now);

    // Nothing to order: the empty list is saved again.
    set_roots({});
    EXPECT_TRUE(call("reorder_workspace_roots", {{"paths", Json::array()}}).ok);
    EXPECT_TRUE(roots().empty());
}

TEST_F(WorkspaceRootCommands, RootsAddedAtTheSameTimeAreAllKept) {
    constexpr int kCount = 8;
    std::vector<fs::path> added;
    for (int i = 0; i < kCount; ++i) {
        added.push_back(folder("many/" + std::to_string(i)));
        // All drops are noted before the first call, so the guard has to remember several folders
        // at once and the calls compete only over the settings.
        guard_->note_drop({added.back()});
    }
    std::latch done(kCount);
    // The callbacks may run on different threads, so the counter is atomic. It is raised before
    // the latch is counted down, which means the total is complete once the wait returns.
    std::atomic<int> failures{0};
    for (const auto& p : added) {
        app_->invoke_async("add_workspace_root", Json{{"path", p.string()}},
                           [&](shell::Response r) {
                               if (!r.ok) ++failures;
                               done.count_down();
                           });
    }
    // The callbacks hold references to the latch and the counter, so the test must not leave this
    // scope before all eight have reported.
    done.wait();
    EXPECT_EQ(failures.load(), 0);
    const auto stored = roots();
    // Each addition reads the list, extends it and saves it. If two of them overlapped, the later
    // save would drop the other's root and fewer than 8 would be stored.
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kCount));
    for (const auto& p : added) {
        // The order in which the calls finish is not fixed, so each root is searched for and not
        // compared by position.
        EXPECT_NE(std::find(stored.begin(), stored.end(), WorkspaceRoot{p.string(), false}),
                  stored.end())
            << p;
    }
    EXPECT_EQ(watches(), static_cast<std::size_t>(kCount));
}

// Each application has its own lock of index work on roots: one holding it (a registration
// chunk in hand) never holds up a switch-off in another application over other files.
TEST_F(WorkspaceRootCommands, AnotherApplicationsIndexWorkNeverHoldsUpASwitchOff) {
    // A second application in the same process, with its own data folder, database, settings and
    // guard. The root below appears only in its settings.
    const auto folders = shell::Folders::under(base_ / "other-app");
    auto config = std::make_shared<TavvelConfig>(folders.app_data);
    ASSERT_TRUE(config->ensure_app_data());
    auto db = tavvel_test::db::open_database(config->db_path());
    ASSERT_TRUE(db);
    shell::HeadlessApp other(folders, tavvel_test::program_dispatch());
    other.app().manage<Database>(db);
    other.app().manage<TavvelConfig>(config);
    other.app().manage<WriteGuard>(std::make_shared<WriteGuard>());
    const fs::path root = folder("other-ws");
    UserConfig user;
    user.workspaces.roots = {{root.string(), true}};
    ASSERT_TRUE(config->save_user_config(user));

    const auto mine = app_->app().state_or_new<services::workspace_roots::IndexWork>();
    // Takes the lock of the fixture's application for the length of the switch-off, standing in
    // for a registration at work there.
    std::unique_lock held(mine->mutex);
    auto off = std::async(std::launch::async, [&] {
        return other.invoke("toggle_root_indexing", Json{{"path", root.string()}});
    });
    // The time limit turns a wait on the wrong lock into a failed check instead of a hanging test.
    const bool answered = off.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Unlocked before the ASSERT that may leave the test. The future from std::async waits for its
    // task when destroyed, and it is destroyed before the lock, so a switch-off blocked on this
    // mutex would never finish.
    held.unlock();
    ASSERT_TRUE(answered) << "the switch-off waited for the other application's index work";
    const auto r = off.get();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json(false));
}

TEST_F(WorkspaceRootCommands, AppDataPathIsTheConfigurationFolder) {
    auto r = call("get_app_data_path");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json(config_->app_data().string()));
}

// A settings file whose editor section is broken but whose roots can be read: one indexed
// root, one plain, one whose folder is gone and one nested in the first.
class ConfigRecoveryCommands : public WorkspaceRootCommands {
  protected:
    void break_settings() {
        a_ = folder("ra");
        b_ = folder("rb");
        // The list opened after "editor:" is never closed, so the file as a whole is not valid
        // YAML and the roots have to be salvaged from the text after it. Only the first root
        // states its indexing; the others count as off.
        write_file(config_->config_path(),
                   "editor: [\n"
                   "workspaces:\n"
                   "  roots:\n"
                   "    - path: " +
                       a_.string() +
                       "\n"
                       "      indexing: true\n"
                       "    - path: " +
                       (base_ / "vanished").string() +
                       "\n"
                       "    - path: " +
                       b_.string() +
                       "\n"
                       "    - path: " +
                       (a_ / "inner").string() + "\n");
        // The nested folder must exist, so that the restore drops it for lying inside the first
        // root and not because it is missing.
        fs::create_directories(a_ / "inner");
        // The next read finds the file broken and keeps it aside.
        auto listed = call("list_workspace_roots");
        ASSERT_TRUE(listed.ok) << listed.value;
        // The broken file is not an error for the caller: the command succeeds with no roots, as
        // with default settings.
        EXPECT_EQ(listed.value, Json::array());
    }
    fs::path backup() const { return config_->backup_path(); }
    fs::path a_, b_;
};

TEST_F(ConfigRecoveryCommands, StateShowsThePendingBackupUntilDismissed) {
    auto none = call("get_config_recovery_state");
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_TRUE(none.value.is_null());
    break_settings();

    auto pending = call("get_config_recovery_state");
    ASSERT_TRUE(pending.ok) << pending.value;
    ASSERT_TRUE(pending.value.is_object()) << pending.value;
    EXPECT_EQ(pending.value["backup_path"], backup().string());
    // Counts every root that can be read from the backup, including the vanished and the nested
    // one. Those two are dropped only by the restore.
    EXPECT_EQ(pending.value["salvageable_roots"], 4);
    EXPECT_TRUE(pending.value["error"].is_string());
    EXPECT_EQ(pending.value.begin().key(), "backup_path");
    // Read now, because dismissing moves the file away. The copy proves that the renamed file
    // holds the same bytes.
    const std::string broken = read_file(backup());

    const std::string current = settings_text();
    auto dismissed = call("dismiss_config_recovery");
    ASSERT_TRUE(dismissed.ok) << dismissed.value;
    EXPECT_TRUE(dismissed.value.is_null());
    EXPECT_TRUE(call("get_config_recovery_state").value.is_null());
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(read_file(backup().string() + ".dismissed"), broken);
    EXPECT_EQ(settings_text(), current);
    // After a dismissal the kept file is no longer offered, although its contents are still on
    // disk under the new name.
    EXPECT_EQ(error_of(call("restore_config_backup")),
              "No settings recovery is pending, nothing to restore");
}

TEST_F(ConfigRecoveryCommands, RestoreRewatchesTheSalvagedRootsAndReportsTheDropped) {
    const struct {
        bool watcher;
        // The number in the second text counts restored folders, ra and rb, and not the four found
        // in the backup. The notice about indexing appears in both cases, since ra comes back with
        // indexing on.
        Json warning;
    } cases[] = {
        {true, "Restart the app to resume indexing for restored folders."},
        {false,
         "2 restored folder(s) are not watched until you restart the app. Restart the app to "
         "resume indexing for restored folders."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watcher ? "with a watcher" : "without a watcher");
        start(c.watcher);
        // A root added while the recovery was pending is replaced by the restore.
        break_settings();
        const fs::path later = folder("later");
        // Settings can still be changed while a recovery is pending, and this change must not
        // overwrite the backup that is restored below.
        ASSERT_TRUE(add(later).ok);
        const std::string broken = read_file(backup());

        auto restored = call("restore_config_backup");
        ASSERT_TRUE(restored.ok) << restored.value;
        const Json expected_roots = Json::array({{{"path", a_.string()}, {"indexing", true}},
                                                 {{"path", b_.string()}, {"indexing", false}}});
        EXPECT_EQ(restored.value["roots"], expected_roots);
        // The dropped roots come in file order: first the folder that no longer exists, then the
        // one nested in ra.
        EXPECT_EQ(restored.value["dropped_roots"],
                  Json::array({(base_ / "vanished").string(), (a_ / "inner").string()}));
        EXPECT_TRUE(restored.value["dropped_keys"].is_array());
        EXPECT_NE(std::find(restored.value["dropped_keys"].begin(),
                            restored.value["dropped_keys"].end(), Json("editor")),
                  restored.value["dropped_keys"].end())
            << restored.value["dropped_keys"];
        EXPECT_EQ(restored.value["warning"], c.warning);
        // Collected in iteration order, so the comparison checks the order of the reply's fields
        // as well as their names.
        std::vector<std::string> keys;
        for (auto it = restored.value.begin(); it != restored.value.end(); ++it) {
            keys.push_back(it.key());
        }
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"roots", "dropped_keys", "dropped_roots", "warning"}));

        EXPECT_EQ(roots(), (std::vector<WorkspaceRoot>{{a_.string(), true}, {b_.string(), false}}));
        EXPECT_TRUE(call("get_config_recovery_state").value.is_null());
        EXPECT_EQ(read_file(backup().string() + ".restored"), broken);
        if (c.watcher) {
            // ra, ra/inner and rb are watched; "later" is no root any more and is not.
            EXPECT_EQ(watches(), 3u);
        }
        // Clears the file of this round, so that the check in the next one cannot be met by a
        // leftover.
        fs::remove(backup().string() + ".restored");
    }
}

}  // namespace

// Switching indexing on gives each document its id and nothing else: every other value, and
// the way it is written, stays as the user wrote it.
// The block as the id writer frames it: "---", the YAML without trailing space, "---", one
// blank line, the body without its leading blank lines.
std::string block_as_framed(const std::string& text) {
    // Expects text that opens with a "---" line and has a closing one. The search starts at index
    // 3, just past the opening marks, so that it finds the closing line.
    const auto end = text.find("\n---", 3);
    const std::string yaml = text.substr(text.find('\n') + 1, end - text.find('\n') - 1);
    std::string trimmed = yaml;
    // Only line ends at the end of the YAML go; those inside stay. For crlf.md the cut leaves
    // "title: T\r\ntags: [a]\r", and the last "\r" is removed while the one after T is kept.
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n'))
        trimmed.pop_back();
    std::string rest = text.substr(text.find('\n', end + 1) + 1);
    return "---\n" + trimmed + "\n---\n\n" + rest;
}

TEST_F(WorkspaceRootCommands, SwitchingIndexingOnWritesOnlyTheIdIntoEachFile) {
    const fs::path root = folder("ws");
    // Each file holds something that parsing and writing the YAML again could change: flow lists,
    // a comment, a nested map in flow style or CRLF line ends. The last has no block at all.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"flow.md", "---\ntitle: Release\ntags: [release, process]\n---\n# Release\n"},
        {"comment.md",
         "---\n# the owner's note\nstatus: draft\nextra: {a: 1, b: [x]}\n---\nBody\n"},
        {"crlf.md", "---\r\ntitle: T\r\ntags: [a]\r\n---\r\nline\r\n"},
        {"none.md", "# No front matter\n\ntext\n"},
    };
    for (const auto& [name, text] : files) write_file(root / name, text);
    set_roots({{root.string(), false}});
    auto on = call("toggle_root_indexing", {{"path", root.string()}});
    ASSERT_TRUE(on.ok) << on.value;
    ASSERT_TRUE(runs_done());
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        const std::string now = read_file(root / name);
        const auto id = filesystem::frontmatter::read_frontmatter_id(root / name);
        ASSERT_TRUE(id) << now;
        // Taking the id line out gives back the block as it was, comments and flow lists
        // included; the framing is the id writer's (one blank line after the block). A file
        // without front matter gains a fresh block with its times.
        std::string without = now;
        // The id line may end either way, depending on the file, so both forms are tried and one
        // line at most is taken out. If neither is found, the text keeps its id and the comparison
        // below fails.
        for (const std::string line : {"id: " + *id + "\r\n", "id: " + *id + "\n"}) {
            if (auto at = without.find(line); at != std::string::npos) {
                without.erase(at, line.size());
                break;
            }
        }
        if (text.rfind("---", 0) != 0) {
            // The fresh block must begin with the id followed by the creation time, and the whole
            // old text must follow the closing line and one blank line unchanged.
            EXPECT_EQ(now.rfind("---\nid: " + *id + "\ncreated: ", 0), 0u) << now;
            EXPECT_TRUE(now.ends_with("\n---\n\n" + text)) << now;
        } else {
            // For crlf.md the expected text is "---\ntitle: T\r\ntags: [a]\n---\n\nline\r\n": the
            // frame uses plain line ends, while the inner line and the body keep theirs.
            EXPECT_EQ(without, block_as_framed(text)) << now;
        }
    }
}
