// The semantic-search switch through the headless bridge: reading it, the plain switch and
// the worker it starts or stops, the guarded enable with its model checks, registration
// and scheduling, and the disable that waits (bounded) for the job in hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/installed.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "runtime/runtime.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/embedding_mock.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace tavvel_lib::database;
using namespace std::chrono_literals;
namespace ep = tavvel_lib::services::embedding_providers;
using services::indexing_worker::IndexingWorker;
using services::indexing_worker::WaitKind;
using services::indexing_worker::WorkerHooks;

// Builds a whole headless app over a temporary folder, with a database file, a user config and a
// mock embedding server, and drives the switch by command name through call(). Results are read
// back from four places: the settings row, the emitted events, the captured log and the state of
// worker_. A test that touches the worker calls make_worker() first, so the app has one to start
// or stop. The worker's wait hook signals idle_, which tests wait on to know the loop has come to
// rest.
class SwitchCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resolving symlinks in the temporary path here leaves the test's own paths link-free, so
        // the only link in play is the one the last test makes on purpose.
        base_ = fs::canonical(dir_.path());
        root_ = base_ / "root";
        fs::create_directories(root_);
        db_ = tavvel_test::db::open_database(base_ / "tavvel.db");
        ASSERT_TRUE(db_);
        folders_ = shell::Folders::under(base_ / "app");
        config_ = std::make_shared<filesystem::TavvelConfig>(folders_.app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        app_ = std::make_unique<shell::HeadlessApp>(folders_, tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        app_->app().manage<filesystem::write_guard::WriteGuard>(
            std::make_shared<filesystem::write_guard::WriteGuard>());
        engine_ = std::make_shared<tavvel_test::FixedEndpointSource>(server_.endpoint());
        // Registered under the interface type, while engine_ keeps the concrete type so that a
        // test can call fail_with() on it later.
        app_->app().manage<ep::EmbeddingEndpointSource>(engine_);
        // Taken from the app itself, so the models a test installs land in the folder the commands
        // look in.
        models_ = *engine::models_dir(app_->app());
    }
    void TearDown() override {
        // Tests that never call make_worker() leave worker_ null. The stop comes first, so the
        // loop is told to end while the app still exists.
        if (worker_) worker_->stop();
        // Members are destroyed in reverse order of declaration, so without this reset idle_ and
        // worker_ would go before the app.
        app_.reset();
    }
    // Creates the worker and hands it to the app without starting it; starting is left to the
    // commands. The limit bounds how long a disable waits for the job in hand, and its five-minute
    // default is long enough that only the test passing 200ms runs into it.
    void make_worker(runtime::Duration run_lock_limit = 5min) {
        WorkerHooks hooks;
        hooks.run_lock_limit = run_lock_limit;
        // Replaces the loop's wait. It signals before waiting, so a test wakes as soon as the loop
        // rests and not when the pause is over. Both an empty queue and a paused worker count as
        // rest; other kinds of wait pass unannounced.
        hooks.wait = [this](IndexingWorker& w, WaitKind kind, runtime::Duration d) {
            if (kind == WaitKind::EmptyQueue || kind == WaitKind::Paused) idle_.notify();
            w.wait_interruptibly(d);
        };
        worker_ = std::make_shared<IndexingWorker>(hooks);
        app_->app().manage(worker_);
    }
    // The name matches the default model that the freshly opened database already lists, and the
    // Embedding role is what gets the record past the role check in enable_semantic_search.
    void install_default_model() {
        tavvel_test::install_model(
            models_,
            tavvel_test::sample_record("bge-m3", "Q8_0", engine::installed::ModelRole::Embedding),
            "GGUF", 64);
    }
    // Runs one or several statements. A failed ASSERT leaves only this helper, so the calling test
    // carries on, already marked as failed.
    void exec(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }
    // A failed query gives -1, which no test expects as a count, so the caller's comparison fails
    // as well. ASSERT cannot be used here because the function returns a value.
    int64_t count(const std::string& sql) {
        auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : -1;
    }
    // No row gives nullopt, which differs from a row holding any text, so tests can tell "never
    // written" from "written as false".
    std::optional<std::string> switch_row() {
        auto r = db_->with_conn([&](const Connection& c) {
            return c.query_optional<std::string>(
                "SELECT value FROM settings WHERE key = 'indexing_enabled'");
        });
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    // Deleting first leaves exactly one row for a value and none for nullopt, whatever an earlier
    // case or command stored.
    void set_switch(const std::optional<std::string>& value) {
        exec("DELETE FROM settings WHERE key = 'indexing_enabled'");
        if (value)
            exec("INSERT INTO settings (key, value) VALUES ('indexing_enabled', '" + *value + "')");
    }
    void configure(const std::vector<filesystem::WorkspaceRoot>& roots) {
        filesystem::UserConfig user;
        user.workspaces.roots = roots;
        ASSERT_TRUE(config_->save_user_config(user));
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // A response that unexpectedly succeeded becomes a readable text with its value, so the
    // comparison fails with a useful message where get<std::string>() could throw on a non-string
    // value.
    static std::string error_of(const shell::Response& r) {
        return r.ok ? "(no error: " + r.value.dump() + ")" : r.value.get<std::string>();
    }
    std::vector<Json> switch_events() {
        std::vector<Json> out;
        for (const auto& e : app_->events().named("indexing:settings-changed"))
            out.push_back(e.payload);
        return out;
    }
    // Matches on the end of the line, so whatever the logger puts in front of the message does not
    // matter.
    int log_count(const log::Capture& log, const std::string& line) {
        int n = 0;
        for (const auto& l : log.lines()) n += l.ends_with(line);
        return n;
    }

    // Declared first and so destroyed last: the folder outlives the database, the config and the
    // app that use it.
    tavvel_test::TempDir dir_{"tavvel-switch-cmd"};
    fs::path base_, root_, models_;
    shell::Folders folders_;
    tavvel_test::MockEmbeddingServer server_{1024};
    std::shared_ptr<tavvel_test::FixedEndpointSource> engine_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::unique_ptr<shell::HeadlessApp> app_;
    std::shared_ptr<IndexingWorker> worker_;
    runtime::Notifier idle_;
};

// Looks the names up in the program's command table without running them. The ASSERT on the entry
// guards the dereferences after it.
TEST_F(SwitchCommands, AreAsynchronousConfigurationCommands) {
    for (const char* name : {"get_indexing_enabled", "set_indexing_enabled",
                             "enable_semantic_search", "disable_semantic_search"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Configuration) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

// The comparison is exact: "TRUE" differs in case and "true " by one trailing space, and both read
// as off, as does a missing row. No worker is made here, so reading the switch does not depend on
// one.
TEST_F(SwitchCommands, TheSwitchIsOnOnlyForTheExactText) {
    struct Case {
        std::optional<std::string> row;
        bool on;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                           {"TRUE", false},
                                           {"1", false},
                                           {"true ", false},
                                           {"false", false},
                                           {"true", true}}) {
        SCOPED_TRACE(c.row.value_or("(no row)"));
        set_switch(c.row);
        auto r = call("get_indexing_enabled");
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json(c.on));
    }
}

TEST_F(SwitchCommands, SetStartsOneWorkerAndStopsIt) {
    make_worker();
    log::Capture log;
    for (int i = 0; i < 2; ++i) {
        auto r = call("set_indexing_enabled", Json{{"enabled", true}});
        ASSERT_TRUE(r.ok) << r.value;
        // Waiting after the first call makes sure the second one meets a loop that is already
        // running, which is the case under test.
        if (i == 0) {
            ASSERT_TRUE(idle_.wait_for(30s));
        }
    }
    EXPECT_EQ(switch_row(), "true");
    EXPECT_TRUE(worker_->is_running());
    EXPECT_EQ(log_count(log, "Indexing enabled by user, starting worker"), 1);
    EXPECT_EQ(log_count(log, "Indexing worker started"), 1);

    ASSERT_TRUE(call("set_indexing_enabled", Json{{"enabled", false}}).ok);
    EXPECT_FALSE(worker_->is_running());
    EXPECT_EQ(switch_row(), "false");
    EXPECT_EQ(log_count(log, "Indexing disabled by user, stopping worker"), 1);
    // Off while already stopped: the row and the event still follow.
    set_switch(std::nullopt);
    ASSERT_TRUE(call("set_indexing_enabled", Json{{"enabled", false}}).ok);
    // The row was cleared just before the call, so this value can only come from the second
    // disable.
    EXPECT_EQ(switch_row(), "false");
    EXPECT_EQ(log_count(log, "Indexing disabled by user, stopping worker"), 1);
    // Four accepted calls give four events, including the two that found the worker already in the
    // wanted state.
    EXPECT_EQ(switch_events(), (std::vector<Json>{true, true, false, false}));

    // The text "yes" is not converted to a boolean; the call fails on its arguments.
    auto bad = call("set_indexing_enabled", Json{{"enabled", "yes"}});
    EXPECT_NE(error_of(bad).find("invalid args `enabled`"), std::string::npos) << error_of(bad);
}

// The cases share one fixture and build on each other, so their order matters: the first needs an
// empty models folder, and each later one starts from what the earlier ones left behind.
TEST_F(SwitchCommands, EnableRefusesBeforeWritingAnything) {
    make_worker();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not downloaded", [] {},
         "embedding model 'bge-m3' is not downloaded — open Settings → Models"},
        {"not an embedding model",
         [this] {
             // The role argument is left out here, unlike in install_default_model(), and the
             // resulting record is not accepted as an embedding model.
             tavvel_test::install_model(models_, tavvel_test::sample_record("bge-m3", "Q8_0"),
                                        "GGUF", 64);
         },
         "model 'bge-m3' is not an embedding model"},
        {"installed but not answering",
         [this] {
             // Clears away the record of the previous case, so the model passes the download and
             // role checks and only the engine is left to fail. The engine goes on failing in the
             // next case, yet that one reports the missing default, which shows the default is
             // looked up first.
             fs::remove_all(models_ / "bge-m3");
             install_default_model();
             engine_->fail_with("spawn failed");
         },
         "The embedding model 'bge-m3' isn't ready. Download it in Settings → Models to enable "
         "semantic search."},
        {"no default model", [this] { exec("UPDATE embedding_models SET is_default = 0"); },
         "No default embedding model: Query returned no rows"},
    };
    set_switch("false");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto r = call("enable_semantic_search");
        EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(switch_row(), "false");
        EXPECT_FALSE(worker_->is_running());
    }
    EXPECT_TRUE(switch_events().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue"), 0);
}

TEST_F(SwitchCommands, EnableRegistersAndQueuesTheIndexedRootsOnce) {
    install_default_model();
    make_worker();
    // Paused, the loop claims nothing, so the queue stays as the command left it.
    worker_->pause();
    const fs::path plain = base_ / "plain";
    fs::create_directories(plain);
    tavvel_test::write_file(root_ / "no-id.md", "# Fresh\n\nSome text.\n");
    tavvel_test::write_file(root_ / "with-id.md", "---\nid: doc_000000000001\n---\n# Old\n\nx\n");
    tavvel_test::write_file(root_ / "a.playbook.md", "# Playbook\n\nrules\n");
    tavvel_test::write_file(plain / "skip.md", "# Elsewhere\n\ny\n");
    configure({{root_.string(), true}, {plain.string(), false}, {(base_ / "gone").string(), true}});

    auto first = call("enable_semantic_search");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value.dump(), R"({"model":"bge-m3","documentsScheduled":2})");
    EXPECT_EQ(switch_row(), "true");
    // A paused loop still signals idle_ through the Paused wait, so this returns although no job
    // is claimed.
    ASSERT_TRUE(idle_.wait_for(30s));
    EXPECT_TRUE(worker_->is_running());
    EXPECT_EQ(switch_events(), (std::vector<Json>{true}));
    // The file without an id got one, and the index knows it under that id.
    const auto minted = filesystem::frontmatter::read_frontmatter_id(root_ / "no-id.md");
    ASSERT_TRUE(minted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE id = '" + *minted + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE file_path LIKE '%skip.md'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk' AND "
                    "priority = 0 AND status = 'pending'"),
              2);

    // Both documents still have their pending chunk jobs, so the second call schedules 0 and the
    // queue stays at 2. It announces the switch again all the same.
    auto again = call("enable_semantic_search");
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value["documentsScheduled"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk'"), 2);
    EXPECT_EQ(switch_events(), (std::vector<Json>{true, true}));
}

// The file exists but its root is not flagged, so nothing is scheduled and the command still
// succeeds. The worker is not paused here; it comes to rest because the queue is empty.
TEST_F(SwitchCommands, EnableWithNoIndexedRootStillSwitchesOn) {
    install_default_model();
    make_worker();
    configure({{root_.string(), false}});
    tavvel_test::write_file(root_ / "a.md", "# A\n\ntext\n");
    auto r = call("enable_semantic_search");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(), R"({"model":"bge-m3","documentsScheduled":0})");
    EXPECT_EQ(switch_row(), "true");
    ASSERT_TRUE(idle_.wait_for(30s));
    EXPECT_TRUE(worker_->is_running());
}

// Holds an embedding reply back so that a job is in progress when the disable arrives. The first
// disable must switch off and still report an error; the second, after the job has ended, must
// succeed.
TEST_F(SwitchCommands, DisableKeepsTheIndexAndReportsAJobThatOutlastsItsWait) {
    install_default_model();
    // A short wait, so the job held below outlasts it.
    make_worker(200ms);
    // One document with one chunk and two jobs. The embed job, with priority 10, is the one that
    // reaches the server; the chunk job, with priority 0, must still be pending at the end, as
    // proof that disabling leaves the queue alone.
    tavvel_test::rows::seed_row(*db_, {"doc_a", "/w/a.md", "a.md", "h", "2024-01-01", "A"});
    exec(
        "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, start_offset, "
        "end_offset) VALUES (1, 'doc_a', 0, 'kept text', 'h', 0, 9);"
        "INSERT INTO indexing_queue (document_id, operation, priority) VALUES "
        "('doc_a', 'embed', 10), ('doc_a', 'chunk', 0);");
    runtime::Notifier arrived;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    // Announces the request, then holds the reply until the gate opens or 20 seconds pass, which
    // keeps the embed job in progress for as long as the test needs it.
    server_.set_handler([&, opened](const Json& request) {
        arrived.notify();
        (void)opened.wait_for(20s);
        return server_.vectors_reply(request);
    });
    // The plain switch is used because it schedules nothing, so the queue stays as seeded above.
    ASSERT_TRUE(call("set_indexing_enabled", Json{{"enabled", true}}).ok);
    // Without this wait the disable could run before the job was claimed, find nothing in hand and
    // succeed at once.
    ASSERT_TRUE(arrived.wait_for(30s));

    // The 200ms limit given to make_worker() appears in the message as 0.2 seconds. The error
    // reports only the unfinished wait: the row is already "false" and the worker no longer counts
    // as running.
    auto held = call("disable_semantic_search");
    EXPECT_EQ(error_of(held),
              "Semantic search is off, but the indexing job in progress did not finish within 0.2 "
              "seconds; it stops as soon as that job ends.");
    EXPECT_EQ(switch_row(), "false");
    EXPECT_FALSE(worker_->is_running());
    gate.set_value();

    // Once the job is done, the wait finds the worker idle and nothing was deleted.
    ASSERT_TRUE(app_->events().wait_for_count("indexing:stats", 1, 30000ms));
    auto done = call("disable_semantic_search");
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value, Json(nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
    // The embedding of the held job was stored although the switch went off while it ran: the job
    // in hand is finished, not dropped.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'chunk' AND "
                    "status = 'pending'"),
              1);
    // The middle event belongs to the disable that returned an error, so listeners hear of the
    // change even when the wait runs out.
    EXPECT_EQ(switch_events(), (std::vector<Json>{true, false, false}));
}

// Either thread may come first; both calls must succeed, and the log must show a single loop
// start.
TEST_F(SwitchCommands, TwoStartsAtOnceRunOneLoop) {
    make_worker();
    log::Capture log;
    auto a = std::async(std::launch::async, [&] {
        return call("set_indexing_enabled", Json{{"enabled", true}});
    });
    auto b = std::async(std::launch::async, [&] {
        return call("set_indexing_enabled", Json{{"enabled", true}});
    });
    // If this fails, the early return is still orderly: the destructor of a future from std::async
    // blocks until its thread has finished, so neither call outlives the locals.
    ASSERT_TRUE(a.get().ok);
    ASSERT_TRUE(b.get().ok);
    ASSERT_TRUE(idle_.wait_for(30s));
    EXPECT_TRUE(worker_->is_running());
    worker_->stop();
    ASSERT_TRUE(app_->events().wait_for_count("indexing:stats", 1, 30000ms));
    EXPECT_EQ(log_count(log, "Indexing worker started"), 1);
}

// The linked file has no front matter, just like no-id.md in the earlier test, so it would be
// given an id if the command treated it as a file of the root. The link must not make the command
// fail either.
TEST_F(SwitchCommands, EnableWritesNoIdIntoAFileReachedThroughALinkOutOfTheRoot) {
    install_default_model();
    make_worker();
    worker_->pause();
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    const std::string body = "# Outside\n\nnot ours\n";
    tavvel_test::write_file(outside / "o.md", body);
    fs::create_directory_symlink(outside, root_ / "link");
    configure({{root_.string(), true}});
    auto r = call("enable_semantic_search");
    ASSERT_TRUE(r.ok) << r.value;
    // Read in binary mode so that the comparison covers the exact bytes, with no newline
    // translation in between.
    std::ifstream in(outside / "o.md", std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, body);
}

}  // namespace
