// The worker controls through the headless bridge: the start follows the indexing switch and
// never makes a second loop, stop, pause and resume show in the status, the queue counts.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
using namespace std::chrono_literals;
using services::indexing_worker::IndexingWorker;
using services::indexing_worker::WaitKind;
using services::indexing_worker::WorkerHooks;

// The app and the test share one database and one worker: the app is handed them as managed
// objects, while the test keeps its own pointers to set the switch and to stop the loop. Each test
// has its own folder and so starts with an empty queue.
class WorkerCommands : public ::testing::Test {
  protected:
    WorkerCommands() {
        app = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir.path()),
                                                   program_dispatch());
        db = db::open_database(dir.path() / "tavvel.db");
        app->app().manage(db);
        WorkerHooks hooks;
        // The loop comes through this hook when it has to wait. An empty queue is signalled first
        // and then waited out as usual, so a test can block until the loop has found nothing to do
        // instead of sleeping for a guessed time.
        hooks.wait = [this](IndexingWorker& w, WaitKind kind, runtime::Duration d) {
            if (kind == WaitKind::EmptyQueue) idle.notify();
            w.wait_interruptibly(d);
        };
        worker = std::make_shared<IndexingWorker>(hooks);
        app->app().manage(worker);
    }
    ~WorkerCommands() override {
        // The hook holds `this` and touches `idle`, which is destroyed before the other members.
        // The loop therefore has to be told to stop, and the app taken down, while the fixture is
        // still whole.
        worker->stop();
        app.reset();
    }

    Json call(const std::string& name) {
        auto r = app->invoke(name);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    void set_switch(const std::optional<std::string>& value) {
        auto st = db->with_conn([&](const database::Connection& c) -> Status {
            // Deleting first makes this a replacement: a new value never meets the old row, and
            // `std::nullopt` leaves no row at all.
            TRY(c.execute("DELETE FROM settings WHERE key = 'indexing_enabled'"));
            if (value)
                TRY(c.execute("INSERT INTO settings (key, value) VALUES ('indexing_enabled', ?1)",
                              *value));
            return ok();
        });
        ASSERT_TRUE(st) << st.error().message();
    }
    std::string status() { return call("get_worker_status").dump(); }

    TempDir dir;
    std::unique_ptr<shell::HeadlessApp> app;
    std::shared_ptr<database::Database> db;
    std::shared_ptr<IndexingWorker> worker;
    runtime::Notifier idle;
};

TEST_F(WorkerCommands, StartIsSkippedUnlessTheSwitchHoldsTrue) {
    // The match is exact: a missing row, `TRUE` and `1` leave the loop off just as `false` does.
    // The command answers null either way, so the status is what tells a skipped start from a real
    // one.
    for (const auto& value : std::vector<std::optional<std::string>>{
             std::nullopt, std::string("false"), std::string("TRUE"), std::string("1")}) {
        SCOPED_TRACE(value.value_or("(no row)"));
        set_switch(value);
        EXPECT_EQ(call("start_indexing_worker"), Json(nullptr));
        EXPECT_FALSE(idle.wait_for(0s));
        EXPECT_EQ(status(), R"({"isRunning":false,"isPaused":false,"currentJobId":0})");
    }
}

TEST_F(WorkerCommands, StartRunsOneLoopAndTheControlsShowInTheStatus) {
    set_switch("true");
    log::Capture log;
    EXPECT_EQ(call("start_indexing_worker"), Json(nullptr));
    // Once the queue has been found empty the loop is surely running, so the second start meets a
    // live loop and not one still coming up.
    ASSERT_TRUE(idle.wait_for(30s));
    EXPECT_EQ(call("start_indexing_worker"), Json(nullptr));
    EXPECT_EQ(status(), R"({"isRunning":true,"isPaused":false,"currentJobId":0})");

    EXPECT_EQ(call("pause_indexing_worker"), Json(nullptr));
    EXPECT_EQ(status(), R"({"isRunning":true,"isPaused":true,"currentJobId":0})");
    EXPECT_EQ(call("resume_indexing_worker"), Json(nullptr));
    EXPECT_EQ(status(), R"({"isRunning":true,"isPaused":false,"currentJobId":0})");

    EXPECT_EQ(call("stop_indexing_worker"), Json(nullptr));
    EXPECT_EQ(status(), R"({"isRunning":false,"isPaused":false,"currentJobId":0})");
    ASSERT_TRUE(app->events().wait_for("indexing:stats", 30000ms));
    const auto final_stats = app->events().named("indexing:stats").back().payload;
    EXPECT_EQ(final_stats.dump(),
              R"({"isRunning":false,"isPaused":false,"queuePending":0,"queueProcessing":0,)"
              R"("totalIndexed":0})");
    // Both starts answer null, so the log has to show that one loop was made: each matching line
    // adds 1, and two loops would give 2.
    int started = 0;
    for (const auto& l : log.lines()) started += l.ends_with("Indexing worker started");
    EXPECT_EQ(started, 1);
}

// The program's exit joins the runtime with the loop still wanted: the loop must end by
// itself, not hold the exit.
TEST_F(WorkerCommands, AnExitWithTheLoopRunningEndsTheLoop) {
    // Built without hooks, this worker does its own waiting, and its app can be destroyed while
    // the fixture's app stays. The test keeps a pointer to the worker to question it after that
    // app is gone.
    auto plain = std::make_shared<IndexingWorker>();
    auto other = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir.path() / "other"),
                                                      program_dispatch());
    other->app().manage(db);
    other->app().manage(plain);
    set_switch("true");
    // A job that fails, so the loop is in its back-off when the exit comes.
    auto st = db->with_conn([](const database::Connection& c) -> Status {
        TRY(tavvel_test::rows::insert_row(
            c, {"doc_x", "/w/x.md", "x.md", "h", "2024-01-01T00:00:00Z", "X"}));
        TRY(
            c.execute("INSERT INTO indexing_queue (document_id, operation) VALUES ('doc_x', "
                      "'bogus')"));
        return ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    auto r = other->invoke("start_indexing_worker");
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_TRUE(other->events().wait_for_count("indexing:progress", 2, 30000ms));
    EXPECT_TRUE(plain->is_running());
    // Destroying the app on another thread lets the test check that it is done within 60 seconds.
    auto gone = std::async(std::launch::async, [&] { other.reset(); });
    ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(plain->is_running());
}

TEST_F(WorkerCommands, QueueStatsCountTheJobsByStatus) {
    auto st = db->with_conn([](const database::Connection& c) -> Status {
        for (const char* id : {"doc_a", "doc_b"})
            TRY(tavvel_test::rows::insert_row(c, {id, "/w/" + std::string(id) + ".md", "a.md", "h",
                                                  "2024-01-01T00:00:00Z", "A"}));
        return ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(services::indexing_queue::enqueue_document(*db, "doc_a", "chunk", 10));
    ASSERT_TRUE(services::indexing_queue::enqueue_document(*db, "doc_b", "chunk", 10));
    // Taking one of the two jobs moves it from pending to processing, which gives the 1 and 1
    // below. The outer check is for the call, the inner one for a job having been there.
    auto claimed = services::indexing_queue::dequeue_next(*db);
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ(call("get_queue_stats").dump(),
              R"({"pending":1,"processing":1,"completed":0,"failed":0})");
}

}  // namespace
}  // namespace tavvel_test
