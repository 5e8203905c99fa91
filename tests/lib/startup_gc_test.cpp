// The collection that runs once after start-up, on the app's runtime, over a real data
// folder: expired drafts and their staging, stale staging folders, then the database
// collection over the configured roots, with none while a settings recovery is pending.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "lib/startup_gc.hpp"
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
using namespace std::chrono_literals;
using database::Connection;

// Runs the start-up collection over a real database and real folders, seeded with rows and files
// whose ages lie on both sides of the limits, and checks what survives and what is logged. The
// fixture registers its own database and configuration on a headless app instead of running the
// setup. Tests seed first, then run the pass either through the runtime or by a direct call, and
// read the rows back from the database file. The last test uses the real program instead: one run
// creates the data folder, and a second, started after old data was planted, collects it.
class StartupGc : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = std::make_shared<filesystem::TavvelConfig>(dir_ / "appdata");
        // The folder has to exist before the database file can be opened inside it.
        ASSERT_TRUE(config_->ensure_app_data());
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        // The app's own folders lie under "app" while the registered configuration points to
        // "appdata", so the pass has to reach its data through the registered objects.
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<database::Database>(db_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        // Resolved up front, so that a temporary folder reached through a symbolic link does not
        // give the root and the seeded documents a second spelling.
        ws_ = fs::canonical(dir_.path()) / "ws";
        fs::create_directories(ws_);
        filesystem::UserConfig user;
        user.workspaces.roots = {{ws_.string(), true}};
        ASSERT_TRUE(config_->save_user_config(user));
    }
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }
    fs::path staged(const std::string& id, std::chrono::hours age) {
        const fs::path d = services::import::staging::staging_dir(config_->app_data(), id);
        tavvel_test::write_file(d / "img-0123456789ab.png", "x");
        // The age is set last because creating a file inside a folder renews the folder's own
        // modification time.
        fs::last_write_time(d, fs::file_time_type::clock::now() - age);
        return d;
    }
    // Runs the task on the runtime and waits (bounded) until it has finished.
    void run_scheduled() {
        std::promise<void> done;
        auto finished = done.get_future();
        // The callback fires when the pass has finished, so the checks that follow a run see its
        // complete result and not a half-done one.
        schedule_startup_gc(app_->app(), 0ms, [&done] { done.set_value(); });
        ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    }
    Json ids() {
        return tavvel_test::db::sqlite_cli_json(config_->db_path(),
                                                "SELECT id FROM document_index ORDER BY id");
    }
    // Gives each document one reason to stay or go. "doc_kept" is the oldest but lies in the root
    // and has its file, so age alone does not remove it. "doc_missing" lies in the root without a
    // file, "doc_outside" lies outside it and is 31 days old, and "doc_draft" belongs to a draft
    // closed 31 days ago.
    void seed() {
        tavvel_test::write_file(ws_ / "kept.md", "# k\n");
        struct Doc {
            std::string id, path, age;
        };
        const Doc docs[] = {
            {"doc_kept", (ws_ / "kept.md").string(), "-60 days"},
            {"doc_missing", (ws_ / "missing.md").string(), "+0 days"},
            {"doc_outside", (dir_ / "out.md").string(), "-31 days"},
            {"doc_draft", "virtual://closed", "+0 days"},
        };
        for (const auto& doc : docs) {
            const std::string when = tavvel_test::rows::database_time(*db_, doc.age);
            tavvel_test::rows::seed_row(*db_, {doc.id,
                                               doc.path,
                                               "f",
                                               "h",
                                               "x",
                                               "t",
                                               {{"updated_at", when}, {"created_at", when}}});
        }
        // The open draft has no closing time, so it never expires, and its import id keeps the
        // staging folder of that import in use.
        exec(
            "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
            "target_folder, content, closed_at, import_id) VALUES "
            "('virtual://closed', 't', '', 'md', '/', 'c', datetime('now', '-31 days'), '" +
            expired_ +
            "'),"
            "('virtual://open', 't', '', 'md', '/', 'c', NULL, '" +
            referenced_ + "');");
        // The outside document gets a real file, so its removal is owed to its place and age and
        // not to a missing file.
        tavvel_test::write_file(dir_ / "out.md", "# o\n");
    }

    tavvel_test::db::TempDir dir_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<database::Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
    fs::path ws_;
    // The first two ids are named by draft rows, so the fate of their folders follows the draft.
    // The last two appear in no row, which leaves the folder's age to decide.
    const std::string expired_ = "aaaaaaaa-1111-4111-8111-111111111111";
    const std::string referenced_ = "bbbbbbbb-1111-4111-8111-111111111111";
    const std::string stale_ = "cccccccc-1111-4111-8111-111111111111";
    const std::string fresh_ = "dddddddd-1111-4111-8111-111111111111";
};

TEST_F(StartupGc, OnePassTidiesDraftsStagingAndTheIndex) {
    seed();
    // Ages are chosen against the expected outcome: one hour is young, but that folder goes with
    // its draft; 40 days is old, but an open draft holds it. Without a draft, 31 days is too old
    // and 29 is not.
    const fs::path expired = staged(expired_, 1h), referenced = staged(referenced_, 24h * 40),
                   stale = staged(stale_, 24h * 31), fresh = staged(fresh_, 24h * 29);
    log::Capture capture;
    run_scheduled();

    EXPECT_EQ(ids(), (Json{{{"id", "doc_kept"}}}));
    EXPECT_EQ(tavvel_test::db::sqlite_cli_json(config_->db_path(),
                                               "SELECT virtual_path FROM draft_snapshots"),
              (Json{{{"virtual_path", "virtual://open"}}}));
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(referenced));
    EXPECT_TRUE(fs::exists(fresh));
    // Two folders disappear but only one is counted here: the other was removed together with its
    // expired draft.
    EXPECT_TRUE(capture.contains("Startup GC removed 1 stale import staging folder(s)"));
    // The 2 is the sum of one stale index entry, "doc_missing", and one evicted document,
    // "doc_outside". The row of the closed draft is gone as well but is not part of this count.
    EXPECT_TRUE(capture.contains(
        "Startup GC cleaned 2 items: GCStats { orphaned_chunks_removed: 0, "
        "orphaned_embeddings_removed: 0, stale_index_entries_removed: 1, "
        "orphaned_vectors_removed: 0, inactive_vec_tables_dropped: 0, "
        "orphaned_queue_jobs_removed: 0, ephemeral_docs_evicted: 1, vacuum_run: false }"));
}

TEST_F(StartupGc, APendingRecoveryLeavesOutsideDocumentsAlone) {
    seed();
    // The settings file is broken too; the pending recovery is what the warning names.
    tavvel_test::write_file(config_->config_path(), "workspaces: [unclosed\n");
    config_->set_recovery(filesystem::ConfigRecoveryInfo{"b", "broken", 0});
    log::Capture capture;
    run_scheduled();
    // Without roots neither eviction nor the missing-file check can be trusted.
    EXPECT_EQ(ids(),
              (Json{{{"id", "doc_kept"}}, {{"id", "doc_missing"}}, {{"id", "doc_outside"}}}));
    EXPECT_TRUE(
        capture.contains("Startup GC: settings recovery pending — skipping external eviction"));
    // Shows that the pending recovery is dealt with first: the broken file would otherwise have
    // been reported as unreadable.
    EXPECT_FALSE(capture.contains("user config unreadable"));
}

TEST_F(StartupGc, AnUnreadableSettingsFileGivesNoRoots) {
    seed();
    tavvel_test::write_file(config_->config_path(), "workspaces: [unclosed\n");
    log::Capture capture;
    // Called directly instead of being scheduled, so the pass is over when the call returns and no
    // wait is needed.
    run_startup_gc(app_->app());
    EXPECT_EQ(ids(),
              (Json{{{"id", "doc_kept"}}, {{"id", "doc_missing"}}, {{"id", "doc_outside"}}}));
    EXPECT_TRUE(
        capture.contains("Startup GC: user config unreadable — skipping external eviction: "));
}

// The program started without a display runs the pass by itself once start-up is over.
TEST(StartupGcInTheProgram, RunsOnceAfterStartUp) {
    tavvel_test::TempDir dir;
    // This run is there for its side effect: it creates the data folder and the database with its
    // tables, which the insert below needs.
    auto first = tavvel_test::run_process(
        tavvel_test::bin_path("tavvel-invoke"),
        {"--data-dir", dir.path().string(), "get_setting", R"({"key":"x"})"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const fs::path app_data = dir / "data/com.tavvel.app";
    const fs::path stale =
        services::import::staging::staging_dir(app_data, "eeeeeeee-1111-4111-8111-111111111111");
    tavvel_test::write_file(stale / "img-0123456789ab.png", "x");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 24h * 31);
    {
        // The inner block closes this connection before the program opens the same database.
        auto conn = tavvel_test::db::raw_connection(app_data / "tavvel.db");
        ASSERT_TRUE(conn.execute_batch(
            "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
            "target_folder, content, closed_at) VALUES ('virtual://old', 't', '', 'md', '/', "
            "'c', datetime('now', '-31 days'))"));
    }

    auto program = tavvel_test::start_headless_program(dir.path().string());
    ASSERT_TRUE(program.started());
    // The signal must wait for this line, or the program could be stopped before the pass has run.
    EXPECT_TRUE(program.wait_for_output("Startup GC removed 1 stale import staging folder(s)", 60s))
        << program.output();
    program.signal(SIGTERM);
    auto ended = program.finish(60s);
    // An exit code of 0 after SIGTERM means that the program handled the signal and ended by
    // itself.
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    EXPECT_NE(ended.out.find("GC: dropped 1 expired closed draft snapshots"), std::string::npos)
        << ended.out;
    // Checked after the process has ended, so nothing can still be changing the folder or the
    // database.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(tavvel_test::db::sqlite_cli_json(app_data / "tavvel.db",
                                               "SELECT COUNT(*) AS n FROM draft_snapshots"),
              (Json{{{"n", 0}}}));
}

}  // namespace
