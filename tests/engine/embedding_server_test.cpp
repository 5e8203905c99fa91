// The embedding engine against the fake server: reuse and replacement, the checks that leave a
// running server alone, a dead server restarted, the memory preflight, the spawn attempts, and
// a shutdown that lands while a load is starting its server.

#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/compat.hpp"
#include "engine/embedding_server.hpp"
#include "engine/installed.hpp"
#include "engine/launch_config.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/engine_events.hpp"
#include "support/installed_models.hpp"
#include "support/owner_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace es = tavvel_lib::engine::embedding_server;
namespace installed = tavvel_lib::engine::installed;
using installed::ModelRole;

// Returns the flag and the argument after it, or an empty list when the flag is absent or stands
// last. Callers compare the whole pair, so a missing flag fails the check just as a wrong value
// does. If a flag is given twice, the first one is the one returned.
std::vector<std::string> arguments_after(pid_t pid, const std::string& flag) {
    const auto args = process_arguments(pid);
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end() || it + 1 == args.end()) return {};
    return {it, it + 2};
}

// A program standing in for llama-server: a shell script around the fake server, so a test
// can add arguments to every start or fail the first one.
fs::path write_script(const fs::path& dir, const std::string& body) {
    // The name is fixed, so a second call with the same folder overwrites the first script. The
    // retry test relies on this: it writes one script per case, after the previous case's engine
    // has been shut down.
    const fs::path script = dir / "server.sh";
    // The body goes in verbatim after the interpreter line. Paths inside it are not quoted, so the
    // callers' paths must hold no spaces or shell characters.
    write_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// Counts matching lines, not matches: a line holding the text twice counts once. Tests use it on
// "spawning sidecar" to learn how many servers were started while the capture was alive.
int count_lines(const tavvel_lib::log::Capture& log, const std::string& part) {
    const auto lines = log.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

// Gives every test its own folder tree, a headless app on top of it and a fixed memory reading.
// Tests install models first and then build an engine on the borrowed app. The engine is a local
// of the test, so it is gone before the app and the folder are.
class EmbeddingEngine : public ::testing::Test {
  protected:
    // The memory reader is put in place here, before a test can build an engine, so the preflight
    // sees 64 GiB in total and 32 GiB free and does not get in the way of tests about other
    // things.
    EmbeddingEngine()
        : app_(tavvel_lib::shell::Folders::under(tmp_.path())),
          models_(tmp_.path() / "data" / tavvel_lib::shell::kAppIdentifier / "models") {
        // Plenty of memory, whatever this machine has.
        app_.app().manage<tavvel_lib::engine::compat::MemoryReader>(
            std::make_shared<tavvel_lib::engine::compat::FixedMemory>(
                tavvel_lib::engine::compat::FixedMemory::gib(64, 32)));
    }

    // Puts a model on disk as if it had been downloaded. Passing std::nullopt for the pooling
    // leaves it out of the record, which is different from the default argument "mean".
    void install(const std::string& id, ModelRole role = ModelRole::Embedding,
                 std::optional<std::string> pooling = "mean") {
        auto record = sample_record(id, "Q8_0", role);
        record.pooling = std::move(pooling);
        install_model(models_, record, "GGUF", 4096);
    }

    // Options for a quick start: a probe every 20 ms notices a healthy server soon, while the 20 s
    // deadline leaves room for a busy machine. With no program given, the fake server is run
    // directly instead of through a script.
    es::EngineOptions fake(std::optional<fs::path> program = std::nullopt) {
        es::EngineOptions o;
        o.program = program ? *program : fs::path(bin_path("fake-llama-server"));
        o.timing.probe_interval = std::chrono::milliseconds(20);
        o.timing.deadline = std::chrono::seconds(20);
        return o;
    }

    // Declaration order matters: app_ and models_ are both initialised from tmp_.path(), so tmp_
    // has to come first. Destruction runs the other way, so the folder outlives the app that uses
    // it.
    TempDir tmp_{"tavvel-embed-engine"};
    tavvel_lib::shell::HeadlessApp app_;
    fs::path models_;
};

TEST_F(EmbeddingEngine, TheSameModelReusesItsServerAndAnotherReplacesIt) {
    install("bge-small", ModelRole::Embedding, std::nullopt);  // no pooling: "mean"
    install("e5-base", ModelRole::Embedding, "cls");
    es::EmbeddingEngineHandle engine(app_.app().borrowed(), fake());
    tavvel_lib::log::Capture log;

    auto first = engine.ensure_loaded("bge-small");
    ASSERT_TRUE(first) << first.error().full_message();
    // The -1 stands for "no server", so the check below stops the test before a meaningless pid
    // reaches the process helpers.
    const pid_t pid = engine.server_pid().value_or(-1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(arguments_after(pid, "--pooling"), (std::vector<std::string>{"--pooling", "mean"}));
    // A thread count of its own, never one per core.
    const uint32_t threads =
        tavvel_lib::engine::tuning::embed_threads(tavvel_lib::engine::tuning::usable_cpus());
    // The expected count comes from the same tuning functions on this machine, so the check holds
    // whatever the number of CPUs.
    EXPECT_EQ(arguments_after(pid, "--threads"),
              (std::vector<std::string>{"--threads", std::to_string(threads)}));
    EXPECT_TRUE(
        log.contains("INFO [embed-engine] loaded embedding model 'bge-small' (pooling "
                     "mean)"));

    auto again = engine.ensure_loaded("bge-small");
    ASSERT_TRUE(again) << again.error().full_message();
    // The address, key and pid must all be unchanged, and the log must still show one start.
    // Together they rule out a quiet restart behind the same model id.
    EXPECT_EQ(again->base_url, first->base_url);
    EXPECT_EQ(again->key, first->key);
    EXPECT_EQ(engine.server_pid(), pid);
    EXPECT_EQ(count_lines(log, "spawning sidecar"), 1);

    auto other = engine.ensure_loaded("e5-base");
    ASSERT_TRUE(other) << other.error().full_message();
    // The old server must have ended by the time the new model is loaded; two servers side by side
    // would hold memory for both models.
    EXPECT_TRUE(process_gone(pid));
    const pid_t next = engine.server_pid().value_or(-1);
    ASSERT_GT(next, 0);
    EXPECT_NE(next, pid);
    EXPECT_EQ(engine.model_id(), "e5-base");
    EXPECT_EQ(arguments_after(next, "--pooling"), (std::vector<std::string>{"--pooling", "cls"}));

    engine.shutdown();
    EXPECT_TRUE(process_gone(next));
    EXPECT_EQ(engine.model_id(), std::nullopt);
    EXPECT_FALSE(engine.serving());
    engine.shutdown();  // nothing left to stop
}

// The id and the role have to be checked before the running server is touched. If the engine
// stopped the old server first, a mistyped id would cost the user a working model.
TEST_F(EmbeddingEngine, ARefusedModelLeavesTheRunningServerServing) {
    install("bge-small");
    install("chatty", ModelRole::Chat);
    es::EmbeddingEngineHandle engine(app_.app().borrowed(), fake());
    ASSERT_TRUE(engine.ensure_loaded("bge-small"));
    const pid_t pid = engine.server_pid().value_or(-1);

    struct Case {
        std::string id;
        std::string message;
    };
    // The escapes are the UTF-8 bytes of a long dash and a right arrow. A space follows each
    // sequence, which matters because a hex escape swallows every hex digit after it. The last id
    // is the installed one short of a letter, so a lookup by prefix would wrongly accept it.
    const std::vector<Case> cases = {
        {"missing",
         "embedding model 'missing' is not downloaded \xE2\x80\x94 open Settings "
         "\xE2\x86\x92 Models"},
        {"chatty", "model 'chatty' is not an embedding model"},
        {"bge-smal",
         "embedding model 'bge-smal' is not downloaded \xE2\x80\x94 open Settings "
         "\xE2\x86\x92 Models"},
    };
    for (const auto& c : cases) {
        auto r = engine.ensure_loaded(c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(engine.model_id(), "bge-small") << c.id;
        // The same pid shows that the server was kept, not stopped and started again after the
        // refusal.
        EXPECT_EQ(engine.server_pid(), pid) << c.id;
        EXPECT_FALSE(process_gone(pid)) << c.id;
    }
    engine.shutdown();
}

TEST_F(EmbeddingEngine, AServerThatDiedIsStartedAgainByTheNextRequest) {
    install("bge-small");
    es::EmbeddingEngineHandle engine(app_.app().borrowed(), fake());
    ASSERT_TRUE(engine.ensure_loaded("bge-small"));
    const pid_t pid = engine.server_pid().value_or(-1);
    // The process is killed from outside, without telling the engine, so the engine has to find
    // out by itself.
    kill_process(pid);
    // The engine may take a moment to notice the death, so the test polls. Asking for the model
    // before that would test a different situation from the one meant here.
    ASSERT_TRUE(eventually([&] { return !engine.serving(); }));

    auto r = engine.ensure_loaded("bge-small");
    ASSERT_TRUE(r) << r.error().full_message();
    const pid_t next = engine.server_pid().value_or(-1);
    // A different pid proves that the request did not hand back the dead server, even though the
    // model id is the same as before.
    EXPECT_NE(next, pid);
    EXPECT_FALSE(process_gone(next));
    EXPECT_TRUE(engine.serving());
    engine.shutdown();
}

// Does not use the fixture, whose ample memory reading would make all three verdicts alike. Each
// case builds its own folder, app and engine around its own two figures.
TEST(EmbeddingEnginePreflight, RefusesOrWarnsBeforeAnyStart) {
    namespace compat = tavvel_lib::engine::compat;
    struct Case {
        std::string name;
        double total_gb, available_gb;
        compat::PreflightVerdict::Kind kind;
    };
    const std::vector<Case> cases = {
        {"too small a machine", 3.0, 3.0, compat::PreflightVerdict::Kind::Refuse},
        {"little memory free", 16.0, 1.0, compat::PreflightVerdict::Kind::Tight},
        {"plenty", 16.0, 12.0, compat::PreflightVerdict::Kind::Fine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the check directly to get the verdict text, which the engine must then log word
        // for word. The kind is asserted first, so a shift in the thresholds shows up here and not
        // as a puzzling engine failure.
        const auto verdict = compat::preflight_memory(2.0f, 2.0f, c.total_gb, c.available_gb);
        ASSERT_EQ(verdict.kind, c.kind);
        TempDir tmp("tavvel-embed-preflight");
        tavvel_lib::shell::HeadlessApp app(tavvel_lib::shell::Folders::under(tmp.path()));
        app.app().manage<compat::MemoryReader>(std::make_shared<compat::FixedMemory>(
            compat::FixedMemory::gib(c.total_gb, c.available_gb)));
        install_model(tmp.path() / "data" / tavvel_lib::shell::kAppIdentifier / "models",
                      sample_record("bge-small", "Q8_0", ModelRole::Embedding), "GGUF", 4096);
        es::EngineOptions options;
        options.program = bin_path("fake-llama-server");
        es::EmbeddingEngineHandle engine(app.app().borrowed(), options);
        tavvel_lib::log::Capture log;
        auto r = engine.ensure_loaded("bge-small");
        const bool refused = c.kind == compat::PreflightVerdict::Kind::Refuse;
        // Tight memory is a warning and the load goes on; Refuse is the one verdict that stops it,
        // and it does so before a process is started, hence the count of zero.
        EXPECT_EQ(static_cast<bool>(r), !refused);
        EXPECT_EQ(count_lines(log, "spawning sidecar"), refused ? 0 : 1);
        // Compares with a bool instead of just expecting the line, so the cases that are not
        // refused also prove that the line is absent. The warning below is checked the same way.
        EXPECT_EQ(
            log.contains("ERROR [embed-engine] refusing to load 'bge-small': " + verdict.text),
            refused);
        EXPECT_EQ(log.contains("WARN [embed-engine] loading 'bge-small' with tight memory: " +
                               verdict.text),
                  c.kind == compat::PreflightVerdict::Kind::Tight);
        if (refused) {
            EXPECT_EQ(r.error().message(), verdict.text);
        }
        engine.shutdown();
    }
}

// An exit without a known cause may be passing trouble and is tried up to three times. A
// recognised cause, such as a missing library, would fail the same way again, so one attempt has
// to be enough.
TEST_F(EmbeddingEngine, SpawnAttemptsRetryOnlyFailuresWithoutAKnownCause) {
    install("bge-small");
    const std::string fake_server = bin_path("fake-llama-server");
    struct Case {
        std::string name;
        std::string script;
        bool loads;
        int attempts;  // "spawning sidecar" lines
        std::vector<std::string> lines;
        std::string message;  // when it does not load
    };
    // A marker file carries the memory from one attempt to the next, since each attempt is a new
    // process. The first run creates it and exits with 1; the second finds it and starts the real
    // fake server.
    const std::string once = (tmp_.path() / "failed-once").string();
    // Each script ends in exec, so the server takes over the shell's process and the pid the
    // engine holds is the server's own. "$@" passes on the arguments the engine gave.
    const std::vector<Case> cases = {
        {"first fails, second starts",
         "if [ ! -e " + once + " ]; then touch " + once + "; exec " + fake_server +
             " --exit 1 \"$@\"; fi\nexec " + fake_server + " \"$@\"",
         true,
         2,
         {"WARN [embed-engine] spawn attempt 1/3 failed: sidecar exited before becoming healthy",
          "INFO [embed-engine] loaded embedding model 'bge-small'"},
         ""},
        {"always fails without a cause",
         "exec " + fake_server + " --exit 1 \"$@\"",
         false,
         3,
         {"WARN [embed-engine] spawn attempt 1/3 failed: sidecar exited before becoming healthy",
          "WARN [embed-engine] spawn attempt 2/3 failed: sidecar exited before becoming healthy",
          "WARN [embed-engine] spawn attempt 3/3 failed: sidecar exited before becoming healthy"},
         "sidecar exited before becoming healthy"},
        {"a missing library is not retried",
         "exec " + fake_server +
             " --say 'error while loading shared libraries: libggml.so' --exit 127 \"$@\"",
         false,
         1,
         {"WARN [embed-engine] spawn failed; not retrying: The local AI engine could not load "
          "its libraries."},
         "The local AI engine could not load its libraries. Reinstall Tavvel from the download "
         "page."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the marker so that no case depends on what an earlier one left behind. Removing a
        // file that does not exist is not an error.
        fs::remove(once);
        es::EmbeddingEngineHandle engine(app_.app().borrowed(),
                                         fake(write_script(tmp_.path(), c.script)));
        tavvel_lib::log::Capture log;
        auto r = engine.ensure_loaded("bge-small");
        EXPECT_EQ(static_cast<bool>(r), c.loads);
        if (!r) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_EQ(count_lines(log, "spawning sidecar"), c.attempts);
        for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_EQ(engine.serving(), c.loads);
        engine.shutdown();
    }
}

TEST_F(EmbeddingEngine, AShutdownDuringALoadKillsTheServerItWasStarting) {
    install("bge-small");
    // The shutdown lands after the server is healthy and before the load registers it: the
    // moment a quitting program would otherwise leave it running. The latches order the two.
    auto options = fake();
    std::latch spawning(1);
    std::latch shut(1);
    pid_t started = -1;
    // Runs on the loader thread and holds it there until the shutdown is done. It captures locals
    // by reference, so they are declared before the engine and the thread. The pid is stored
    // before the count down, which makes it visible to the waiting test.
    options.on_spawned = [&](pid_t pid) {
        started = pid;
        spawning.count_down();
        shut.wait();
    };
    es::EmbeddingEngineHandle engine(app_.app().borrowed(), options);
    tavvel_lib::log::Capture log;
    // Written by the loader thread, so it may be read only after the join.
    tavvel_lib::Result<tavvel_lib::engine::sidecar::SidecarEndpoint> result;
    std::thread loader([&] { result = engine.ensure_loaded("bge-small"); });
    spawning.wait();
    // The load is still stuck in the hook at this point, and the latch that frees it opens on the
    // next line. A shutdown that waited for the load to finish would therefore hang here for good.
    engine.shutdown();
    shut.count_down();
    loader.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "load superseded");
    ASSERT_GT(started, 0);
    EXPECT_TRUE(process_gone(started));
    EXPECT_FALSE(engine.serving());
    EXPECT_EQ(engine.model_id(), std::nullopt);
    EXPECT_TRUE(log.contains(
        "INFO [embed-engine] load superseded during spawn \xE2\x80\x94 killing new sidecar"));

    // The engine still works afterwards.
    es::EmbeddingEngineHandle plain(app_.app().borrowed(), fake());
    // This engine has no hook. Running the hook a second time would count the first latch below
    // zero, which std::latch does not allow.
    ASSERT_TRUE(plain.ensure_loaded("bge-small"));
    plain.shutdown();
}

TEST_F(EmbeddingEngine, AShutdownDuringTheHealthWaitEndsTheWaitAndTheServer) {
    install("bge-small");
    // A server that never becomes healthy: without the shutdown the load would wait an hour.
    const std::string marker = tmp_.path().filename().string();
    // The marker is passed on as an argument so that the process can be found from outside: the
    // load never gets as far as registering a server whose pid could be asked for.
    auto options =
        fake(write_script(tmp_.path(), "exec " + bin_path("fake-llama-server") +
                                           " --hang-health --test-marker " + marker + " \"$@\""));
    options.timing.deadline = std::chrono::hours(1);
    es::EmbeddingEngineHandle engine(app_.app().borrowed(), options);
    tavvel_lib::Result<tavvel_lib::engine::sidecar::SidecarEndpoint> result;
    std::thread loader([&] { result = engine.ensure_loaded("bge-small"); });
    std::vector<pid_t> started;
    // The shutdown must land during the health wait, so the test first waits until the process
    // exists. The list is filled anew on each poll and keeps the pids of the last one.
    ASSERT_TRUE(eventually([&] {
        started = processes_with_argument(marker);
        return !started.empty();
    }));
    // Has to come before the join, because it is what ends the load; the other way round the join
    // would last as long as the deadline.
    engine.shutdown();
    loader.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "load superseded");
    for (pid_t pid : started) EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(engine.serving());
}

TEST_F(EmbeddingEngine, ConcurrentRequestsForOneModelShareOneServer) {
    install("bge-small");
    es::EmbeddingEngineHandle engine(app_.app().borrowed(), fake());
    tavvel_lib::log::Capture log;
    constexpr int kCallers = 4;
    // The latch lets go when the fourth caller arrives, so the requests start nearly together and
    // truly compete instead of running one after another.
    std::latch go(kCallers);
    std::vector<std::string> urls(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own slot of a vector sized beforehand, so no lock is needed.
        callers.emplace_back([&, i] {
            go.arrive_and_wait();
            auto r = engine.ensure_loaded("bge-small");
            if (r) urls[i] = r->base_url;
        });
    }
    for (auto& t : callers) t.join();
    // Equal addresses alone would also hold if all four loads had failed and left their strings
    // empty; the check below rules that out.
    for (const auto& u : urls) EXPECT_EQ(u, urls[0]);
    EXPECT_FALSE(urls[0].empty());
    EXPECT_EQ(count_lines(log, "spawning sidecar"), 1);
    engine.shutdown();
}

// Choosing a device and applying it are separate steps: setting it leaves the running server
// alone, the reload stops that server without starting another, and the next request starts the
// new one.
TEST_F(EmbeddingEngine, ADeviceReloadStopsTheServerAndTheNextRequestStartsOne) {
    install("bge-small");
    es::EmbeddingEngineHandle engine(app_.app().borrowed(), fake());
    EXPECT_EQ(engine.runtime_device(), tavvel_lib::engine::runtime_device::RuntimeDevice::cpu());
    ASSERT_TRUE(engine.ensure_loaded("bge-small"));
    const pid_t pid = engine.server_pid().value_or(-1);
    engine.set_runtime_device(tavvel_lib::engine::runtime_device::RuntimeDevice::automatic());
    EXPECT_EQ(engine.server_pid(), pid);  // the device applies to the next start
    ASSERT_TRUE(engine.reload_for_runtime_device());
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(engine.model_id(), std::nullopt);
    ASSERT_TRUE(engine.ensure_loaded("bge-small"));
    EXPECT_NE(engine.server_pid(), pid);
    engine.shutdown();
}

TEST_F(EmbeddingEngine, TheServerEndsWithTheEngine) {
    install("bge-small");
    // Declared outside the block so that the process can still be checked once both handles are
    // gone. There is no shutdown call here: letting go of the last handle has to end the server.
    pid_t pid = -1;
    {
        es::EmbeddingEngineHandle engine(app_.app().borrowed(), fake());
        ASSERT_TRUE(engine.ensure_loaded("bge-small"));
        pid = engine.server_pid().value_or(-1);
        es::EmbeddingEngineHandle copy = engine;  // copies share the one engine
        EXPECT_EQ(copy.server_pid(), pid);
    }
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tavvel_test
