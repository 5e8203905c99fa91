// The indexing start of launch: it follows the exact switch text, and with the switch on it
// repairs the embedding status, drops failed jobs, queues the indexed roots' work and runs
// the worker until it is stopped.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "lib/indexing_start.hpp"
#include "lib/setup.hpp"
#include "runtime/runtime.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace std::chrono_literals;
using database::Connection;
using services::indexing_worker::IndexingWorker;
using services::indexing_worker::WaitKind;
using services::indexing_worker::WorkerHooks;

// Gives each test a database, a configuration and a worker that is paused before it ever runs. The
// start can then do all its tidying and queueing while the jobs stay untouched for the test to
// count, and idle_ tells the test when the worker's loop has come to rest.
class IndexingStart : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::canonical(dir_.path());
        root_ = base_ / "root";
        fs::create_directories(root_);
        db_ = tavvel_test::db::open_database(base_ / "tavvel.db");
        ASSERT_TRUE(db_);
        auto folders = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<filesystem::TavvelConfig>(folders.app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        app_ = std::make_unique<shell::HeadlessApp>(folders, shell::Dispatch{});
        app_->app().manage(db_);
        app_->app().manage(config_);
        WorkerHooks hooks;
        // Takes the place of the worker's own waiting. The first paused wait means the loop is
        // running, so the test is told before the wait begins. The hook must still wait, or the
        // paused loop would spin, and it does so interruptibly so that stop() can end it.
        hooks.wait = [this](IndexingWorker& w, WaitKind kind, runtime::Duration d) {
            if (kind == WaitKind::Paused) idle_.notify();
            w.wait_interruptibly(d);
        };
        worker_ = std::make_shared<IndexingWorker>(hooks);
        // Paused, the loop claims nothing: the queue stays as the start left it.
        worker_->pause();
    }
    void TearDown() override {
        // The worker is stopped while the app and its managed database still exist. This also runs
        // after tests that never started the worker or have already stopped it.
        worker_->stop();
        app_.reset();
    }
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }
    // A failed query is reported as a test failure and gives -1, so it cannot pass for an empty
    // table.
    int64_t count(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : -1;
    }
    // Keeps the messages of the indexing start and drops other logging, so tests can compare the
    // exact list and its order. A new start-up message is checked only if it contains one of these
    // pieces.
    std::vector<std::string> info_lines(const log::Capture& log) {
        std::vector<std::string> out;
        for (const auto& l : log.lines()) {
            if (l.find("setting raw value") != std::string::npos ||
                l.find("Indexing ") != std::string::npos ||
                l.find("Repaired") != std::string::npos ||
                l.find("Cleaned up") != std::string::npos ||
                l.find("Scheduled") != std::string::npos)
                out.push_back(l);
        }
        return out;
    }

    tavvel_test::TempDir dir_{"tavvel-indexing-start"};
    fs::path base_, root_;
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::unique_ptr<shell::HeadlessApp> app_;
    std::shared_ptr<IndexingWorker> worker_;
    runtime::Notifier idle_;
};

// Only the exact text "true" turns indexing on: "True", "1" and a missing row all leave the worker
// stopped.
TEST_F(IndexingStart, DoesNotStartUnlessTheSwitchHoldsTrue) {
    // The jobs queued in each case belong to this document, so it is seeded first.
    tavvel_test::rows::seed_row(*db_, {"doc_x", "/w/x.md", "x.md", "h", "2024-01-01", "X"});
    struct Case {
        std::optional<std::string> row;
        // The log shows the stored value with its wrapper, so a missing row (None) can be told
        // from any text, as in Some("1").
        std::string raw;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "None"}, {"True", R"(Some("True"))"}, {"1", R"(Some("1"))"}}) {
        SCOPED_TRACE(c.raw);
        // Clears the value of the previous case, and leaves the first case with no row at all.
        exec("DELETE FROM settings WHERE key = 'indexing_enabled'");
        if (c.row)
            exec("INSERT INTO settings (key, value) VALUES ('indexing_enabled', '" + *c.row + "')");
        // Each case adds one failed job and none is removed, so the three cases must leave three
        // at the end.
        exec(
            "INSERT INTO indexing_queue (document_id, operation, status) VALUES "
            "('doc_x', 'chunk', 'failed')");
        log::Capture log;
        // Called directly on the test's thread, which works because the start returns at once when
        // the switch is off. With it on, the call would last as long as the worker.
        run_indexing_start(app_->app(), worker_);
        EXPECT_FALSE(worker_->is_running());
        EXPECT_EQ(info_lines(log), (std::vector<std::string>{
                                       "INFO indexing_enabled setting raw value: " + c.raw,
                                       "INFO Indexing disabled (default), worker not started"}));
    }
    // Nothing was tidied either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'failed'"), 3);
}

TEST_F(IndexingStart, WithTheSwitchOnTidiesQueuesAndRunsTheWorker) {
    filesystem::UserConfig user;
    const fs::path plain = base_ / "plain";
    fs::create_directories(plain);
    // Only the first root is flagged for indexing; documents in the second must get no jobs.
    user.workspaces.roots = {{root_.string(), true}, {plain.string(), false}};
    ASSERT_TRUE(config_->save_user_config(user));
    const std::string r = root_.string();
    exec("INSERT INTO settings (key, value) VALUES ('indexing_enabled', 'true');");
    // Each document covers one case: all chunks embedded, one of two embedded, no chunks yet, in a
    // root that is not indexed, and in a sibling folder. The last path starts with the same text
    // as the root ("root" and "rootx"), so matching by bare text prefix would wrongly take it in.
    const std::pair<std::string, std::string> docs[] = {
        {"doc_full", r + "/full.md"},  {"doc_half", r + "/half.md"},
        {"doc_new", r + "/new.md"},    {"doc_out", plain.string() + "/out.md"},
        {"doc_near", r + "x/near.md"},
    };
    for (const auto& [id, path] : docs) {
        // Every status starts as null, so an 'embedded' found later was set by the repair.
        tavvel_test::rows::seed_row(
            *db_, {id, path, "", "h", "2024-01-01", "T", {{"embed_status", nullptr}}});
    }
    // Chunks 1 and 2 belong to doc_full, 3 and 4 to doc_half. The default model has vectors for 1,
    // 2 and 3, so chunk 4 is the gap. Counting the other model's vector for chunk 3 as well would
    // give doc_half two vectors for two chunks. Its completed job is there to show that finished
    // work is kept and does not hold back a new embed job.
    exec(
        "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, start_offset, "
        "end_offset) VALUES (1, 'doc_full', 0, 'a', 'h', 0, 1), (2, 'doc_full', 1, 'b', 'h', 1, 2),"
        "(3, 'doc_half', 0, 'c', 'h', 0, 1), (4, 'doc_half', 1, 'd', 'h', 1, 2);"
        "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) SELECT c, m.id, "
        "'vec_chunks_1024' FROM (SELECT 1 AS c UNION SELECT 2 UNION SELECT 3) JOIN "
        "embedding_models m WHERE m.is_default = 1;"
        // A second model's vector must not make a half-embedded document look whole.
        "INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) SELECT 3, id, "
        "'vec_chunks_768' FROM embedding_models WHERE is_default = 0;"
        "INSERT INTO indexing_queue (document_id, operation, status) VALUES "
        "('doc_full', 'chunk', 'failed'), ('doc_half', 'chunk', 'completed');");

    log::Capture log;
    // The start does not return while the worker runs, so it gets a thread of its own.
    auto task = std::async(std::launch::async, [&] { run_indexing_start(app_->app(), worker_); });
    // Once the paused loop waits, the queueing is over and no job has been claimed, so the counts
    // below hold still.
    ASSERT_TRUE(idle_.wait_for(30s));
    EXPECT_TRUE(worker_->is_running());
    // The list fixes the order of the steps as well as the counts: doc_full repaired, its failed
    // job dropped, doc_new queued for chunking and doc_half for embedding, and only then the
    // worker.
    EXPECT_EQ(
        info_lines(log),
        (std::vector<std::string>{
            R"(INFO indexing_enabled setting raw value: Some("true"))",
            "INFO Indexing enabled, starting background worker",
            "INFO Repaired embed_status for 1 fully-embedded documents",
            "INFO Cleaned up 1 failed jobs from queue", "INFO Scheduled 1 chunk jobs on startup",
            "INFO Scheduled 1 embed jobs on startup", "INFO Indexing worker started"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE embed_status = 'embedded'"), 1);
    // Shows that the one repaired row is doc_full and not the half-embedded document.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE id = 'doc_full' AND "
                    "embed_status = 'embedded'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'failed'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'completed'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending' AND "
                    "operation = 'chunk' AND document_id = 'doc_new' AND priority = 0"),
              1);
    // The embed job must name the default model, the one that lacks a vector for chunk 4.
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending' AND "
                    "operation = 'embed' AND document_id = 'doc_half' AND priority = 0 AND "
                    "model_id = (SELECT id FROM embedding_models WHERE is_default = 1)"),
              1);
    // Two in total rules out jobs for doc_full, for the root that is not indexed and for the
    // sibling folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending'"), 2);

    // The task lasts as long as the worker does.
    worker_->stop();
    ASSERT_EQ(task.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(worker_->is_running());
}

// No switch is stored here, so the scheduled start ends without running the worker and the
// callback can follow.
TEST_F(IndexingStart, TheScheduledTaskRunsAfterItsDelay) {
    runtime::Notifier done;
    (void)schedule_indexing_start(app_->app(), worker_, 0ms, [&] { done.notify(); });
    ASSERT_TRUE(done.wait_for(30s));
    EXPECT_FALSE(worker_->is_running());
}

// Goes through the whole setup instead of the fixture: the worker must be managed by then but not
// yet running, since starting it is a separate step.
TEST(IndexingStartAtLaunch, SetupManagesAnIdleWorker) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    // Capturing has to begin before setup, which writes the line looked for below.
    log::Capture capture;
    ASSERT_TRUE(setup(h.app()));
    auto worker = h.app().try_state<IndexingWorker>();
    ASSERT_NE(worker, nullptr);
    EXPECT_FALSE(worker->is_running());
    EXPECT_TRUE(capture.contains("Indexing worker initialized"));
    // Asks through the command as well, so the answer the page gets is checked against the
    // worker's own state.
    auto status = h.invoke("get_worker_status");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value["isRunning"], false);
}

}  // namespace
