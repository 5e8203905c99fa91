// The collection, maintenance and import-commit commands end to end through the headless
// bridge, with the database read back through sqlite3; and the collection run by an
// unprivileged process over roots it cannot read, which must lose no row.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "convert/assets.hpp"
#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "services/import/staging.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace tavvel_lib::database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
using tavvel_test::db::TempDir;

// Seeds one row of document_index. `age` is an offset back from now, and the default makes a row
// that is fresh. The collection tests rely on it: rows of 31 days and more are old enough to be
// evicted, so a row that survives at that age was kept for another reason.
void insert_document(const Database& db, const std::string& id, const std::string& path,
                     const std::string& age = "-0 days") {
    // Both timestamps get the same value, so the row has one age whichever of the two columns a
    // reader goes by.
    const std::string when = tavvel_test::rows::database_time(db, age);
    tavvel_test::rows::seed_row(
        db, {id, path, "f", "h", "2024-01-01", "t", {{"created_at", when}, {"updated_at", when}}});
}

// The commands run against a real settings file and a real database below a temporary folder. The
// tests hold the same database, settings and guard objects as the app, so a change made through
// `config_` or `guard_` is seen by the next command.
class MaintenanceCommands : public ::testing::Test {
  protected:
    // The order matters: the data folder must exist before the database is opened in it, and the
    // three shared objects are handed to the app before a test invokes a command that looks them
    // up.
    void SetUp() override {
        config_ = std::make_shared<TavvelConfig>(dir_ / "appdata");
        ASSERT_TRUE(config_->ensure_app_data());
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        guard_ = std::make_shared<WriteGuard>();
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
        app_->app().manage<TavvelConfig>(config_);
        app_->app().manage<WriteGuard>(guard_);
        // The temporary folder may be reached through a symbolic link. Resolving it first gives
        // the configured root and the document paths built from it one spelling.
        ws_ = fs::canonical(dir_.path()) / "ws";
        fs::create_directories(ws_);
        filesystem::UserConfig user;
        user.workspaces.roots = {{ws_.string(), true}};
        ASSERT_TRUE(config_->save_user_config(user));
    }
    // Reads the ids through the sqlite3 program instead of `db_`, so what is compared is what was
    // committed to the file. The sort lets callers compare with a plain list.
    std::vector<std::string> document_ids() {
        std::vector<std::string> out;
        for (const Json& row : tavvel_test::db::sqlite_cli_json(
                 config_->db_path(), "SELECT id FROM document_index ORDER BY id"))
            out.push_back(row["id"].get<std::string>());
        return out;
    }
    // Returns the response unchecked, because one caller expects a refusal.
    shell::Response gc(const Json& args) { return app_->invoke("run_garbage_collection", args); }

    // Members are destroyed in reverse order: the app goes first, then the guard, database and
    // settings, and the folder they live in last.
    TempDir dir_;
    std::shared_ptr<TavvelConfig> config_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
    fs::path ws_;
};

TEST_F(MaintenanceCommands, AreInTheCommandTable) {
    const std::pair<const char*, Subsystem> commands[] = {
        {"run_garbage_collection", Subsystem::Workspace},
        {"get_database_stats", Subsystem::Workspace},
        {"check_database_integrity", Subsystem::Workspace},
        {"commit_import_assets", Subsystem::Import},
        {"convert_to_html_preview", Subsystem::Import},
    };
    for (const auto& [name, subsystem] : commands) {
        const auto* entry = tavvel_test::program_table().find(name);
        // An unknown name must stop the test here, since the next lines read through the pointer.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, subsystem) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

// Four rows are seeded for each state of the settings and the collection runs twice over them,
// first without and then with the file check. Unless the roots are known, a row whose file lies
// outside them, or is missing, has to stay.
TEST_F(MaintenanceCommands, CollectionTakesItsRootsFromTheSettingsUnlessTheyCannotBeTrusted) {
    enum class Settings { Readable, RecoveryPending, Unreadable };
    const struct {
        const char* name;
        // The state the settings are put in before the run; `outside_evicted` says whether
        // doc_outside is then expected to go. A null `warning` means the log is not examined.
        Settings settings;
        bool outside_evicted;
        const char* warning;
    } cases[] = {
        {"readable", Settings::Readable, true, nullptr},
        {"recovery pending", Settings::RecoveryPending, false,
         "GC command: settings recovery pending — skipping external eviction"},
        {"unreadable", Settings::Unreadable, false,
         "GC command: user config unreadable — skipping external eviction: "},
    };
    // The readable case has to come first: the unreadable one overwrites the settings file and
    // nothing restores it afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that survived the previous case would otherwise meet the same ids again and upset
        // the counts.
        auto cleared = db_->with_conn([](const Connection& conn) {
            return conn.execute_batch("DELETE FROM document_index");
        });
        ASSERT_TRUE(cleared);
        tavvel_test::write_file(ws_ / "here.md", "# h\n");
        // Old, but inside the root and present on disk, so it shows that age alone does not evict
        // a row.
        insert_document(*db_, "doc_here", (ws_ / "here.md").string(), "-90 days");
        // No file is written for this one, so it is stale; being inside the root, it can go by the
        // file check but not by eviction.
        insert_document(*db_, "doc_gone", (ws_ / "gone.md").string());
        const fs::path outside = dir_ / "elsewhere/out.md";
        tavvel_test::write_file(outside, "# o\n");
        // The file exists, so this row can go by eviction alone, and that needs known roots to
        // tell that it lies outside them.
        insert_document(*db_, "doc_outside", outside.string(), "-31 days");
        // Clears the pending recovery that an earlier case may have left in the shared settings
        // object.
        config_->set_recovery(std::nullopt);
        // A virtual path lies under no folder, so its eviction does not depend on the roots: it
        // goes in all three cases.
        insert_document(*db_, "doc_virtual", "virtual://9-9", "-31 days");
        if (c.settings == Settings::RecoveryPending) {
            config_->set_recovery(filesystem::ConfigRecoveryInfo{"b", "broken", 0});
        }
        if (c.settings == Settings::Unreadable) {
            // The unclosed bracket makes the file invalid YAML, so loading it fails.
            tavvel_test::write_file(config_->config_path(), "workspaces: [unclosed\n");
        }
        // Capturing has to begin before the run, or the warning would be missed.
        log::Capture capture;
        auto r = gc(Json{{"checkFiles", false}});
        ASSERT_TRUE(r.ok) << r.value;
        std::vector<std::string> keys;
        // The keys are taken in iteration order, so the comparison also holds the order in which
        // the report lists them.
        for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"orphanedChunksRemoved", "orphanedEmbeddingsRemoved",
                                            "staleIndexEntriesRemoved", "orphanedVectorsRemoved",
                                            "inactiveVecTablesDropped", "orphanedQueueJobsRemoved",
                                            "ephemeralDocsEvicted", "vacuumRun"}));
        // doc_gone has no file, but with `checkFiles` false the disk is not consulted and the row
        // stays.
        EXPECT_EQ(r.value["staleIndexEntriesRemoved"], 0);
        EXPECT_EQ(r.value["vacuumRun"], false);
        // Two are doc_outside and doc_virtual; one is doc_virtual alone.
        EXPECT_EQ(r.value["ephemeralDocsEvicted"], c.outside_evicted ? 2 : 1);
        // Kept in the order of the ids, as document_ids() returns them, so doc_outside can simply
        // be appended.
        std::vector<std::string> want = {"doc_gone", "doc_here"};
        if (!c.outside_evicted) want.push_back("doc_outside");
        EXPECT_EQ(document_ids(), want);
        if (c.warning) {
            EXPECT_TRUE(capture.contains(c.warning));
        }

        // The second run works on the rows the first one left, which is why `want` is carried on
        // and not rebuilt.
        auto checked = gc(Json{{"checkFiles", true}});
        ASSERT_TRUE(checked.ok) << checked.value;
        // Without roots a missing file cannot be told from a root that is away.
        const bool roots_known = c.settings == Settings::Readable;
        // The one stale row is doc_gone. With the settings pending or unreadable the same missing
        // file counts for nothing.
        EXPECT_EQ(checked.value["staleIndexEntriesRemoved"], roots_known ? 1 : 0);
        // doc_gone sorts first, so the front element is the one to take out.
        if (roots_known) want.erase(want.begin());
        EXPECT_EQ(document_ids(), want);
    }
    // `checkFiles` has no default: leaving it out is an error that names the key, not a run with
    // the check off.
    auto missing = gc(Json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("missing required key checkFiles"),
              std::string::npos)
        << missing.value;
}

TEST_F(MaintenanceCommands, ReportsCarryTheirKeys) {
    auto stats = app_->invoke("get_database_stats", Json::object());
    ASSERT_TRUE(stats.ok) << stats.value;
    std::vector<std::string> keys;
    for (auto it = stats.value.begin(); it != stats.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"documentCount", "chunkCount", "embeddingCount",
                                              "messageCount", "dbSizeBytes"}));
    EXPECT_EQ(stats.value["documentCount"], 0);
    // The empty database already takes space for its tables.
    EXPECT_GT(stats.value["dbSizeBytes"].get<int64_t>(), 0);

    // The row is seeded directly and nothing indexes it, so it must be reported as pending.
    // Pending work is not an issue: `hasIssues` stays false beside a count of 1.
    insert_document(*db_, "doc_a", (ws_ / "a.md").string());
    auto integrity = app_->invoke("check_database_integrity", Json::object());
    ASSERT_TRUE(integrity.ok) << integrity.value;
    // The whole object is compared, so an added or missing key fails the test as a wrong count
    // does.
    EXPECT_EQ(integrity.value, (Json{{"orphanedChunks", 0},
                                     {"orphanedEmbeddings", 0},
                                     {"pendingIndexing", 1},
                                     {"indexingErrors", 0},
                                     {"hasIssues", false}}));
    EXPECT_EQ(app_->invoke("get_database_stats", Json::object()).value["documentCount"], 1);
}

// Follows two staged imports: the first is committed beside a document in the workspace, the
// second has to outlive the refusals and is committed once its document's path has been allowed.
TEST_F(MaintenanceCommands, CommitImportAssetsPlacesStagedPicturesBesideTheSavedDocument) {
    const std::vector<uint8_t> bytes = {'p', 'n', 'g'};
    const convert::assets::ExtractedAsset pic{convert::assets::asset_file_name(bytes, "png"),
                                              bytes};
    // Stages the picture anew and returns the import id. A failure is recorded with EXPECT,
    // because ASSERT cannot be used in a function that returns a value; the empty id then makes
    // the later steps fail.
    auto stage = [&] {
        auto id = services::import::staging::stage(config_->app_data(), {pic}, {});
        EXPECT_TRUE(id);
        return id ? *id : std::string();
    };
    const fs::path doc = ws_ / "imported.md";
    tavvel_test::write_file(doc, "# i\n");
    // A sibling of the workspace folder, so no configured root covers it.
    const fs::path outside_dir = fs::canonical(dir_.path()) / "outside";
    const fs::path outside = outside_dir / "doc.md";
    tavvel_test::write_file(outside, "# o\n");

    const std::string id = stage();
    std::string spelled = id;
    // Upper case and surrounding blanks must still name the same import. The cast to unsigned char
    // is needed because toupper is undefined for negative values.
    for (char& ch : spelled) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto placed = app_->invoke("commit_import_assets",
                               Json{{"importId", "  " + spelled + "\t"}, {"mdPath", doc.string()}});
    ASSERT_TRUE(placed.ok) << placed.value;
    // The answer is the number of pictures placed.
    EXPECT_EQ(placed.value, 1);
    EXPECT_EQ(tavvel_test::read_file(ws_ / "assets" / pic.name), "png");
    // A successful commit uses up the staging folder, which is found under the id as it was
    // issued, not as it was spelled in the call.
    EXPECT_FALSE(fs::exists(services::import::staging::staging_dir(config_->app_data(), id)));

    const std::string other = stage();
    // The nil id has the right form and is refused all the same, with the message an ill-formed id
    // gets. The last case repeats `id`, whose staging the commit above removed.
    const struct {
        const char* name;
        std::string id;
        fs::path md;
        std::string error;
    } refused[] = {
        {"nil id", "00000000-0000-0000-0000-000000000000", doc, "Invalid import id"},
        {"not an id", "../../outside", doc, "Invalid import id"},
        {"outside the workspace", other, outside,
         std::string(filesystem::write_guard::kRefusalMessage)},
        {"staging gone", id, doc,
         "Could not place the document's images: import staging not found"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = app_->invoke("commit_import_assets",
                              Json{{"importId", c.id}, {"mdPath", c.md.string()}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.error);
    }
    // The refusal came before anything was written: no assets folder was made and the staged
    // pictures are still there for another try.
    EXPECT_FALSE(fs::exists(outside_dir / "assets"));
    EXPECT_TRUE(fs::exists(services::import::staging::staging_dir(config_->app_data(), other)));

    // A file the user chose outside the workspace may have its pictures, which become
    // writable for this run.
    guard_->allow_path(outside);
    auto granted = app_->invoke("commit_import_assets",
                                Json{{"importId", other}, {"mdPath", outside.string()}});
    ASSERT_TRUE(granted.ok) << granted.value;
    EXPECT_EQ(granted.value, 1);
    // Just the document was allowed above, so this permission for the picture must come from the
    // commit itself.
    EXPECT_TRUE(guard_->is_write_allowed(outside_dir / "assets" / pic.name, *config_));
}

// Changes the owner of everything below `dir` (the folder included).
void chown_tree(const fs::path& dir, uid_t uid, gid_t gid) {
    // lchown changes a symbolic link itself and not its target. The folder is done separately
    // because the iterator below yields what is inside it, not the folder.
    ASSERT_EQ(::lchown(dir.c_str(), uid, gid), 0) << dir;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

// Six rows, of which one may go: a file missing from a folder the run can read. The others are
// present, hidden by permissions or under a root that is away, and must survive.
TEST(CollectionFault, RootsAnUnprivilegedRunCannotReadLoseNoRow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the run to another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    // The setpriv arguments below spell the same number and must change with it.
    constexpr uid_t kNobody = 65534;
    TempDir base;
    // The other user has to pass through this folder to reach the data and the roots; otherwise
    // even the open root would be unreadable.
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const fs::path home = fs::canonical(base.path());
    const fs::path inv = home / "inv";
    const std::string invoke = tavvel_test::bin_path("tavvel-invoke");

    // A first start makes the data folder and the database.
    auto first = tavvel_test::run_process(
        invoke, {"--data-dir", inv.string(), "get_setting", R"({"key":"x"})"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const TavvelConfig config(inv / "data" / shell::kAppIdentifier);

    // Root one is readable, with a folder inside only root may enter; root two may not be
    // entered at all; root three is removed after it was configured.
    const fs::path open_root = home / "open", locked_root = home / "locked",
                   gone_root = home / "gone";
    // No file is made for missing.md in the open root or gone.md in the locked one, though both
    // get rows below.
    for (const fs::path& p : {open_root / "kept.md", open_root / "private" / "secret.md",
                              locked_root / "a.md", locked_root / "b.md", gone_root / "c.md"})
        tavvel_test::write_file(p, "# x\n");
    filesystem::UserConfig user;
    user.workspaces.roots = {
        {open_root.string(), true}, {locked_root.string(), true}, {gone_root.string(), true}};
    ASSERT_TRUE(config.save_user_config(user));
    {
        // The inner scope closes this connection before the files change owner and another process
        // opens the database.
        auto db = tavvel_test::db::open_database(config.db_path());
        ASSERT_TRUE(db);
        insert_document(*db, "doc_kept", (open_root / "kept.md").string());
        insert_document(*db, "doc_missing", (open_root / "missing.md").string());
        insert_document(*db, "doc_secret", (open_root / "private" / "secret.md").string(),
                        "-60 days");
        insert_document(*db, "doc_locked_a", (locked_root / "a.md").string(), "-60 days");
        // The file is really absent, but a run that may not enter the folder cannot know that, so
        // the row must stay.
        insert_document(*db, "doc_locked_gone", (locked_root / "gone.md").string());
        insert_document(*db, "doc_gone_root", (gone_root / "c.md").string(), "-60 days");
    }
    fs::remove_all(gone_root);
    // Still owned by root, so mode 0700 shuts the other user out. The roots are not given away,
    // unlike the data folder below.
    ASSERT_EQ(::chmod((open_root / "private").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(locked_root.c_str(), 0700), 0);
    // Comes after the settings and rows are written, so that the files root created in the data
    // folder belong to the user who must write them.
    chown_tree(inv, kNobody, kNobody);

    // setpriv gives up the user, the group and the supplementary groups before it starts the
    // command, so no right of root is left to open the locked folders.
    auto run = tavvel_test::run_process(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", invoke, "--data-dir", inv.string(),
         "run_garbage_collection", R"({"checkFiles":true})"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json stats = Json::parse(run.out);
    // The one removed is doc_missing.
    EXPECT_EQ(stats["staleIndexEntriesRemoved"], 1) << run.out;
    // Three of the rows are 60 days old, but each lies under a configured root, and being
    // unreadable or away does not put it outside.
    EXPECT_EQ(stats["ephemeralDocsEvicted"], 0) << run.out;

    const Json rows = tavvel_test::db::sqlite_cli_json(config.db_path(),
                                                       "SELECT id FROM document_index ORDER BY id");
    EXPECT_EQ(rows, (Json{{{"id", "doc_gone_root"}},
                          {{"id", "doc_kept"}},
                          {{"id", "doc_locked_a"}},
                          {{"id", "doc_locked_gone"}},
                          {{"id", "doc_secret"}}}));
}

}  // namespace
