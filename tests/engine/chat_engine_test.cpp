// The chat engine against the fake server: load, reuse, replace and unload; lookups that
// fail before anything stops; the memory preflight; the spawn attempts and the context the
// server enforces; an unload that overtakes a load; the watchdog's recovery, its back-off and
// its final message; an out-of-memory death; the request guards, the accessors and the
// context a load would get.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "engine/chat_engine.hpp"
#include "engine/installed.hpp"
#include "engine/model_registry.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/engine_events.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
namespace inst = tavvel_lib::engine::installed;
namespace compat = tavvel_lib::engine::compat;
namespace rd = tavvel_lib::engine::runtime_device;
using ls::EngineHealth;
using std::chrono::milliseconds;
using tavvel_lib::Json;

// The user-facing text the engine must give when the server's output holds kLibraryLine. The spawn
// test matches it as the start of the error, the watchdog test as the whole error of the failed
// attempt.
const char* kMissingLibrary =
    "The local AI engine could not load its libraries. Reinstall Tavvel from the download page.";
// Handed to the fake server through --say, in the form of the macOS dynamic loader's message. A
// start that prints it and exits counts as having a known cause and is not retried.
const char* kLibraryLine = "dyld: Library not loaded: @rpath/libggml.dylib";

// Builds the expected event text with the keys in the order the engine writes them. An empty model
// or error leaves its key out, so status("unhealthy", "m1") matches only a report without an
// error, which is how a crash is first reported.
std::string status(const char* health, const std::string& model = {},
                   const std::string& error = {}) {
    Json j = Json::object();
    j["role"] = "chat";
    j["health"] = health;
    if (!model.empty()) j["model"] = model;
    if (!error.empty()) j["error"] = error;
    return j.dump();
}

// A machine whose memory the test sets.
class TestMemory : public compat::MemoryReader {
  public:
    void set_gib(double total, double available) {
        // The product is taken as a double before the cast, so a test can set fractions of a GiB.
        total_ = static_cast<uint64_t>(total * compat::kBytesPerGiB);
        available_ = static_cast<uint64_t>(available * compat::kBytesPerGiB);
    }
    uint64_t total_bytes() const override { return total_; }
    uint64_t available_bytes() const override { return available_; }

  private:
    // Atomic, because a test changes the values while the engine may read them from a thread of
    // its own. The defaults of 64 GiB in total and 48 GiB available leave ample room, so tests
    // that do not set memory are not refused.
    std::atomic<uint64_t> total_{64ull << 30};
    std::atomic<uint64_t> available_{48ull << 30};
};

// The value after `flag` in a process's first occurrence of it.
std::string argument_after(pid_t pid, const std::string& flag) {
    const auto args = process_arguments(pid);
    // Stopping one short of the end means that a flag in last place counts as having no value.
    // Taking the first match matters too: the fixture appends its extra arguments, so an added "-c
    // 1000" does not hide the -c the engine chose itself.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) return args[i + 1];
    }
    return {};
}

// Drives a real engine handle whose program is the fake server. The application, the event list
// and the memory reader last for the whole test, while make_engine() can replace the engine and
// reset its counters. Tests steer the fake server through extra, act inside a recovery pause
// through on_pause, and judge the result by events, log lines, counters and the process itself.
class ChatEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        models = *tavvel_lib::engine::models_dir(app);
        make_engine();
    }

    void TearDown() override {
        // The engine is shut down while the application is still running, and its handle is
        // released last.
        engine->shutdown();
        app.shutdown();
        engine.reset();
    }

    // Replaces the engine under test. The old one is shut down first, and that reports "stopped"
    // even with nothing loaded, so a test that compares whole event lists clears the events after
    // calling this.
    void make_engine(std::function<void(ls::ChatEngineOptions&)> tweak = {}) {
        if (engine) engine->shutdown();
        {
            std::lock_guard lock(mutex);
            // Start and pause numbers count per engine, so extra(1) is again the first start of
            // the new one.
            spawns = 0;
            pauses.clear();
        }
        ls::ChatEngineOptions options;
        options.program = bin_path("fake-llama-server");
        options.spawn_timing = {milliseconds(10), milliseconds(2'000), milliseconds(15'000)};
        // A short tick lets a crash be noticed almost at once. A test that needs the watchdog to
        // stay out of the way sets a long one.
        options.watchdog_tick = milliseconds(5);
        options.memory = memory;
        // Notes the delay and returns without sleeping, so the back-off of several seconds can be
        // checked in no time.
        options.pause = [this](milliseconds delay) {
            int n = 0;
            {
                std::lock_guard lock(mutex);
                pauses.push_back(delay);
                n = static_cast<int>(pauses.size());
            }
            // Called after the lock is released: the test's code may call spawn_count() or
            // pause_list(), which take the same mutex and would deadlock under it.
            if (on_pause) on_pause(n);
        };
        // Runs for every single start, retries included, so n numbers processes and not loads. The
        // additions go behind the engine's own arguments.
        options.adjust_spawn = [this](tavvel_lib::engine::sidecar::SpawnRequest& request) {
            int n = 0;
            {
                std::lock_guard lock(mutex);
                n = ++spawns;
            }
            // Lets the test find the processes of this fixture and no other.
            request.args.insert(request.args.end(), {"--test-marker", marker()});
            if (extra) {
                for (std::string& a : extra(n)) request.args.push_back(std::move(a));
            }
        };
        // Comes last so that a test can override any of the settings above, the hooks included.
        if (tweak) tweak(options);
        engine = std::make_unique<ls::ChatEngineHandle>(app, std::move(options));
    }

    // The temporary folder's name, which belongs to this fixture alone and so can pick its
    // processes out of those running on the machine.
    std::string marker() const { return tmp.path().filename().string(); }

    // Puts a model where the engine looks for it; this works before or after the engine is made. A
    // head that is not a GGUF header makes the engine rely on the record, whose context length is
    // the given one.
    fs::path install(const std::string& id, inst::ModelRole role = inst::ModelRole::Chat,
                     const std::string& head = gguf_header(), uint32_t context = 4096) {
        inst::ModelMetadata record = sample_record(id, "Q4_K_M", role);
        record.context_length = context;
        return install_model(models, record, head, 1 << 20);
    }

    int spawn_count() {
        std::lock_guard lock(mutex);
        return spawns;
    }
    std::vector<milliseconds> pause_list() {
        std::lock_guard lock(mutex);
        return pauses;
    }

    // Gives -1 when there is no server, so a test can tell that apart from a real process by
    // checking for a positive number.
    pid_t loaded_pid() { return engine->server_pid().value_or(-1); }

    TempDir tmp{"tavvel-chat-engine"};
    std::shared_ptr<StatusEvents> events = std::make_shared<StatusEvents>();
    tavvel_lib::shell::App app{tavvel_lib::shell::Folders::under(tmp.path()), events,
                               std::make_shared<tavvel_lib::shell::ScriptedDialogs>()};
    std::shared_ptr<TestMemory> memory = std::make_shared<TestMemory>();
    fs::path models;
    // Guards spawns and pauses, which the hooks change on the engine's threads while the test
    // reads them.
    std::mutex mutex;
    int spawns = 0;
    std::vector<milliseconds> pauses;
    // Extra arguments of the fake server at the n-th start of this engine (from 1).
    std::function<std::vector<std::string>(int)> extra;
    // Runs inside the n-th recovery pause (from 1).
    std::function<void(int)> on_pause;
    // Declared last and so destroyed first, while the hooks, the events and the application it
    // uses still exist.
    std::unique_ptr<ls::ChatEngineHandle> engine;
};

// Follows one engine through its whole life. The process's own command line is read as a check on
// what the engine says about itself, so the reply, the endpoint and the running server have to
// agree.
TEST_F(ChatEngine, LoadsReusesReplacesAndUnloads) {
    install("m1");
    // Without a readable header the record's context is the model's maximum.
    install("m2", inst::ModelRole::Chat, "no header", 16384);
    auto first = engine->load_model("m1");
    ASSERT_TRUE(first) << first.error().full_message();
    const pid_t pid1 = loaded_pid();
    ASSERT_GT(pid1, 0);
    const auto endpoint = engine->endpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(first->id, "m1");
    EXPECT_EQ(first->display_name, "Model m1");
    EXPECT_EQ(first->base_url, endpoint->base_url);
    EXPECT_EQ(first->base_url, "http://127.0.0.1:" + argument_after(pid1, "--port"));
    EXPECT_EQ(std::to_string(first->context_length), argument_after(pid1, "-c"));
    EXPECT_EQ(first->param_billions, 1.5f);
    EXPECT_EQ(first->architecture, std::optional<std::string>("llama"));
    EXPECT_EQ(engine->current(), first.value());
    EXPECT_EQ(engine->health(), EngineHealth::Ready);
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("starting", "m1"), status("ready", "m1")}));

    // The loaded, alive model comes back at once, even after its settings changed.
    const uint64_t generation = engine->load_generation();
    // A new setting does not touch the running server. It takes effect at the next start, which is
    // the load of m2 below.
    engine->set_context_setting("8192");
    auto again = engine->load_model("m1");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(loaded_pid(), pid1);
    // Handing back the loaded model is not a new load: generation, events and start count all stay
    // as they were.
    EXPECT_EQ(engine->load_generation(), generation);
    EXPECT_EQ(events->statuses().size(), 2u);
    EXPECT_EQ(spawn_count(), 1);

    auto second = engine->load_model("m2");
    ASSERT_TRUE(second) << second.error().full_message();
    EXPECT_TRUE(process_gone(pid1));
    EXPECT_NE(loaded_pid(), pid1);
    EXPECT_EQ(second->id, "m2");
    // The setting of 8192 lies below m2's maximum of 16384, so it is used unchanged.
    EXPECT_EQ(argument_after(loaded_pid(), "-c"), "8192");
    EXPECT_GT(engine->load_generation(), generation);
    const pid_t pid2 = loaded_pid();

    engine->shutdown();
    EXPECT_TRUE(process_gone(pid2));
    EXPECT_FALSE(engine->current());
    EXPECT_FALSE(engine->endpoint());
    EXPECT_EQ(engine->health(), EngineHealth::Stopped);
    // Replacing m1 by m2 reports no "stopped" in between; that word comes from the explicit unload
    // at the end.
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("starting", "m1"), status("ready", "m1"),
                                        status("starting", "m2"), status("ready", "m2"),
                                        status("stopped")}));
}

// Four loads of one model run against each other. Whichever goes first starts the server, and the
// others must find it loaded when their turn comes.
TEST_F(ChatEngine, LoadsAtOnceTakeTurnsAndShareOneServer) {
    install("m1");
    constexpr int kLoads = 4;
    std::vector<std::optional<tavvel_lib::Result<ls::LoadedModel>>> results(kLoads);
    std::vector<std::thread> loaders;
    for (int i = 0; i < kLoads; ++i) {
        // Each thread writes to its own slot of a vector that was sized beforehand, so the slots
        // need no lock. They are read after the joins.
        loaders.emplace_back([&, i] { results[i] = engine->load_model("m1"); });
    }
    for (auto& t : loaders) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r && *r) << (r ? r->error().full_message() : "no result");
        EXPECT_EQ(**r, engine->current().value());
    }
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("starting", "m1"), status("ready", "m1")}));
}

TEST_F(ChatEngine, AServerThatExitedIsLoadedAfresh) {
    install("m1");
    ASSERT_TRUE(engine->load_model("m1"));
    // With a tick of an hour the watchdog does not step in, so the load itself has to notice that
    // the server is dead. Making this engine also unloads the model loaded just before.
    make_engine([](ls::ChatEngineOptions& o) { o.watchdog_tick = std::chrono::hours(1); });
    events->clear();
    ASSERT_TRUE(engine->load_model("m1"));
    const pid_t pid = loaded_pid();
    ::kill(pid, SIGKILL);
    // health() notices the dead process, while snapshot() still holds the last status that was
    // reported. The two differ until somebody reports again.
    ASSERT_TRUE(eventually([&] { return engine->health() == EngineHealth::Unhealthy; }));
    // The watchdog has not looked yet: the report still says ready.
    EXPECT_EQ(engine->snapshot().health, EngineHealth::Ready);
    auto reloaded = engine->load_model("m1");
    ASSERT_TRUE(reloaded) << reloaded.error().full_message();
    EXPECT_NE(loaded_pid(), pid);
    // The second load goes straight from "ready" to "starting": no crash was reported, since the
    // watchdog had not looked.
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("starting", "m1"), status("ready", "m1"),
                                        status("starting", "m1"), status("ready", "m1")}));
}

TEST_F(ChatEngine, LookupFailuresLeaveTheLoadedModelRunning) {
    install("m1");
    install("embedder", inst::ModelRole::Embedding);
    ASSERT_TRUE(engine->load_model("m1"));
    const pid_t pid = loaded_pid();
    // Three ways to fail: a model that is not there, one with another role, and an id that differs
    // only in capitals.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"absent",
         "model 'absent' is not downloaded \xE2\x80\x94 open Settings \xE2\x86\x92 Models"},
        {"embedder", "model 'embedder' is not a chat model"},
        {"M1", "model 'M1' is not downloaded \xE2\x80\x94 open Settings \xE2\x86\x92 Models"},
    };
    for (const auto& [id, message] : cases) {
        auto r = engine->load_model(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message(), message);
    }
    // The same process still runs and no event was added to the two of the first load, so the
    // lookup comes before anything is stopped or announced.
    EXPECT_EQ(loaded_pid(), pid);
    EXPECT_FALSE(process_gone(pid));
    EXPECT_EQ(engine->current()->id, "m1");
    EXPECT_EQ(events->statuses().size(), 2u);
}

TEST_F(ChatEngine, APreflightRefusalStartsNoServerAndLeavesNoModel) {
    install("m1");
    install("m2");
    {
        // Tight memory only warns: the load goes ahead.
        memory->set_gib(64.0, 1.0);
        tavvel_lib::log::Capture log;
        ASSERT_TRUE(engine->load_model("m1"));
        EXPECT_TRUE(log.contains("[chat-engine] loading 'm1' with tight memory: needs about "));
        memory->set_gib(64.0, 48.0);
    }
    const pid_t pid = loaded_pid();
    // A total of 1.0 GB is below the 1.5 GB the weights need, so this load is refused. The earlier
    // case had plenty in total and little available, which only gave a warning.
    memory->set_gib(1.0, 1.0);
    auto refused = engine->load_model("m2");
    ASSERT_FALSE(refused);
    const std::string message =
        "This model needs about 1.5 GB of memory just to load its weights; this computer has "
        "1.0 GB. Choose a smaller model.";
    EXPECT_EQ(refused.error().message(), message);
    EXPECT_EQ(spawn_count(), 1);
    // Unlike a failed lookup, this refusal costs the loaded model: m1's server is gone, and the
    // start count of 1 shows that none took its place.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(engine->current());
    EXPECT_EQ(engine->health(), EngineHealth::Unhealthy);
    EXPECT_EQ(events->texts(), (std::vector<std::string>{
                                   status("starting", "m1"), status("ready", "m1"),
                                   status("starting", "m2"), status("unhealthy", "m2", message)}));
}

// One way for the starts of a single load to go. An attempt without an entry in extra runs
// normally, and spawns is the number of processes the engine should have started in total.
struct AttemptCase {
    const char* name;
    std::map<int, std::vector<std::string>> extra;  // by attempt
    bool loads;
    int spawns;
    std::string error_start;  // of the failure's message
    std::string log_line;
};

TEST_F(ChatEngine, SpawnAttemptsRetryOnlyFailuresWithoutACause) {
    install("m1");
    // The limit is three starts per load. In the first case start 1 exits and start 2 has no
    // entry, so the load succeeds after two. A cause recognised in the output ends the load after
    // one, because the same start would fail again.
    const std::vector<AttemptCase> cases = {
        {"a start that exits without a cause is tried again",
         {{1, {"--exit", "1"}}},
         true,
         2,
         "",
         "[chat-engine] spawn attempt 1/3 failed: sidecar exited before becoming healthy"},
        {"a missing library is not tried again",
         {{1, {"--say", kLibraryLine, "--exit", "1"}}},
         false,
         1,
         kMissingLibrary,
         "[chat-engine] spawn failed; not retrying: "},
        {"lack of memory is not tried again",
         {{1, {"--say", "failed to allocate buffer of size 1", "--exit", "1"}}},
         false,
         1,
         "Not enough memory to load this model (about ",
         "[chat-engine] spawn failed; not retrying: "},
        {"three failures give the third one's error",
         {{1, {"--say", "first", "--exit", "1"}},
          {2, {"--say", "second", "--exit", "1"}},
          {3, {"--say", "third", "--exit", "1"}}},
         false,
         3,
         "sidecar exited before becoming healthy: last output: ",
         "[chat-engine] spawn attempt 3/3 failed: "},
    };
    for (const AttemptCase& c : cases) {
        SCOPED_TRACE(c.name);
        extra = [&c](int n) {
            auto it = c.extra.find(n);
            return it == c.extra.end() ? std::vector<std::string>{} : it->second;
        };
        make_engine();
        events->clear();
        tavvel_lib::log::Capture log;
        auto r = engine->load_model("m1");
        // Whether the load succeeded is compared first, without ending the test, so the start
        // count and the log line are checked for a wrong outcome too.
        EXPECT_EQ(static_cast<bool>(r), c.loads);
        EXPECT_EQ(spawn_count(), c.spawns);
        EXPECT_TRUE(log.contains(c.log_line));
        if (c.loads) {
            EXPECT_EQ(events->texts().back(), status("ready", "m1"));
            continue;
        }
        if (r) continue;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the expected text.
        EXPECT_EQ(r.error().message().rfind(c.error_start, 0), 0u) << r.error().message();
        // The three starts print different words, so finding "third" proves that the last failure
        // is the one passed on.
        if (c.spawns == 3) {
            EXPECT_NE(r.error().message().find("third"), std::string::npos);
        }
        EXPECT_FALSE(engine->current());
        EXPECT_EQ(events->texts(),
                  (std::vector<std::string>{status("starting", "m1"),
                                            status("unhealthy", "m1", r.error().message())}));
    }
}

// The estimate a start is made with shows in the text of a start that ran out of memory.
TEST_F(ChatEngine, TheEstimateWeighsExpertsByFileSizeAndDenseModelsByParameters) {
    struct Case {
        const char* id;
        float params;
        std::optional<float> active;
        uint64_t size;
        bool header;
        const char* about;
        std::optional<float> loaded_active;
    };
    constexpr uint64_t kGiB = 1ull << 30;
    // The header's cache is 2048 bytes a token; the context is the record's 4096 tokens.
    const std::vector<Case> cases = {
        // 9 x 4.5 / 8 + 0.0078 + 1.5
        {"dense", 9.0f, std::nullopt, 10 * kGiB, true, "6.6", std::nullopt},
        // 10 + 0.0078 + 1.5
        {"experts", 30.0f, 3.0f, 10 * kGiB, true, "11.5", 3.0f},
        // without a header: 9 / 7 x 4 x 0.5 for the cache
        {"dense-guessed", 9.0f, std::nullopt, 10 * kGiB, false, "9.1", std::nullopt},
        // 10 + 3 / 7 x 4 x 0.5 + 1.5: the active count sizes the guessed cache
        {"experts-guessed", 30.0f, 3.0f, 10 * kGiB, false, "12.4", 3.0f},
        // the catalogue knows its active count (3.6): 12 + 0.0078 + 1.5
        {"gpt-oss-20b", 21.0f, std::nullopt, 12 * kGiB, true, "13.5", 3.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        inst::ModelMetadata record = sample_record(c.id, "Q4_K_M");
        record.param_billions = c.params;
        record.active_param_billions = c.active;
        record.size_bytes = c.size;
        install_model(models, record, c.header ? gguf_header() : "no header", 1 << 20);

        // This output is recognised as lack of memory, so the load fails after one start and its
        // message carries the estimate.
        extra = [](int) {
            return std::vector<std::string>{"--say", "failed to allocate buffer", "--exit", "1"};
        };
        auto r = engine->load_model(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  std::string("Not enough memory to load this model (about ") + c.about +
                      " GB needed). Close other apps, pick a smaller model, or lower the context "
                      "window in Settings \xE2\x86\x92 AI.");

        // The same model then loads normally, which shows the active count the engine settled on:
        // the record's own, the catalogue's, or none.
        extra = nullptr;
        auto loaded = engine->load_model(c.id);
        ASSERT_TRUE(loaded) << loaded.error().full_message();
        EXPECT_EQ(loaded->active_param_billions, c.loaded_active);
    }
}

TEST_F(ChatEngine, TheCacheBudgetFollowsTheMachine) {
    inst::ModelMetadata record = sample_record("dense", "Q4_K_M");
    record.param_billions = 9.0f;
    install_model(models, record, gguf_header(), 1 << 20);
    // (total - (estimate + 2) - max(0.3 x total, 4)) / 2, from 0.25 to 6 GiB, in MiB.
    const std::vector<std::pair<double, std::string>> cases = {
        {16.0, "1346"}, {12.0, "256"}, {128.0, "6144"}};
    // For 16 GiB: the estimate is 6.57, so 16 - 8.57 - 4.8 leaves 2.63, and half of that is 1.315
    // GiB or 1346 MiB. For 12 GiB the result is negative and is raised to 0.25 GiB, or 256 MiB.
    // For 128 GiB it is about 40.5 and is cut to 6 GiB, or 6144 MiB.
    for (const auto& [total, budget] : cases) {
        memory->set_gib(total, total);
        auto r = engine->load_model("dense");
        ASSERT_TRUE(r) << r.error().full_message();
        EXPECT_EQ(argument_after(loaded_pid(), "--cache-ram"), budget) << total;
        // Without this the next load would return the running server, still started with the
        // budget of the case before.
        engine->shutdown();
    }
}

TEST_F(ChatEngine, TheServerGetsAThreadCountFromTheMachineOrTheOptions) {
    install("dense");
    // Worked out with the engine's own functions, so the expectation holds whatever number of
    // processors the test machine has.
    const std::string machine = std::to_string(
        tavvel_lib::engine::tuning::chat_threads(tavvel_lib::engine::tuning::usable_cpus()));
    const std::pair<std::optional<uint32_t>, std::string> cases[] = {{std::nullopt, machine},
                                                                     {2u, "2"}};
    for (const auto& [threads, expected] : cases) {
        engine->shutdown();
        // The lambda takes its own copy of the loop's value. With no value set, the engine has to
        // choose the count itself.
        make_engine([threads = threads](ls::ChatEngineOptions& o) { o.threads = threads; });
        auto r = engine->load_model("dense");
        ASSERT_TRUE(r) << r.error().full_message();
        EXPECT_EQ(argument_after(loaded_pid(), "--threads"), expected);
        EXPECT_EQ(argument_after(loaded_pid(), "--threads-batch"), expected);
    }
}

TEST_F(ChatEngine, TheContextIsTheOneTheServerEnforces) {
    install("m1");
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::optional<uint32_t> reported;  // absent: the spawn context
        std::string warning;
    };
    // The added -c comes after the engine's own, and the fake server reports the added one.
    // argument_after() reads the first, so the test sees both the context that was asked for and
    // the one enforced. With --key-mismatch the query yields no context, and the engine keeps the
    // one it spawned with.
    const std::vector<Case> cases = {
        {"equal", {}, std::nullopt, ""},
        {"smaller", {"-c", "1000"}, 1000, "server enforces n_ctx 1000 (spawned -c "},
        {"larger", {"-c", "99999"}, 99999, "server enforces n_ctx 99999 (spawned -c "},
        {"no answer", {"--key-mismatch"}, std::nullopt, "/props returned no n_ctx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        extra = [&c](int) { return c.extra; };
        make_engine();
        tavvel_lib::log::Capture log;
        auto r = engine->load_model("m1");
        ASSERT_TRUE(r) << r.error().full_message();
        const std::string spawned = argument_after(loaded_pid(), "-c");
        // The enforced value wins in both directions, smaller or larger. The spawn value is used
        // when the server agrees or gives no answer.
        EXPECT_EQ(std::to_string(r->context_length),
                  c.reported ? std::to_string(*c.reported) : spawned);
        EXPECT_EQ(engine->current_chat_ctx(), r->context_length);
        if (c.warning.empty()) {
            // Agreement must be silent, so neither of the two warnings may appear.
            EXPECT_FALSE(log.contains("server enforces")) << c.name;
            EXPECT_FALSE(log.contains("/props returned no n_ctx")) << c.name;
        } else {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
}

TEST_F(ChatEngine, AnUnloadDuringALoadKillsTheServerTheLoadStarted) {
    install("m1");
    // The first server never becomes healthy, and the health wait would outlast the test: only
    // the unload can end it.
    make_engine([](ls::ChatEngineOptions& o) { o.spawn_timing.deadline = std::chrono::hours(1); });
    events->clear();
    // Just the first start hangs, so the load at the end of the test gets a working server.
    extra = [](int n) {
        return n == 1 ? std::vector<std::string>{"--healthy-after", "1000000000"}
                      : std::vector<std::string>{};
    };
    std::optional<tavvel_lib::Result<ls::LoadedModel>> result;
    std::thread loader([&] { result = engine->load_model("m1"); });
    std::vector<pid_t> racing;
    // Waits until the server process exists. An unload that came earlier could run before the load
    // had begun, and then there would be nothing to overtake.
    EXPECT_TRUE(eventually([&] {
        racing = processes_with_argument(marker());
        return !racing.empty();
    }));
    engine->shutdown();
    loader.join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "load superseded");
    ASSERT_EQ(racing.size(), 1u);
    EXPECT_TRUE(process_gone(racing[0]));
    EXPECT_TRUE(processes_with_argument(marker()).empty());
    EXPECT_FALSE(engine->current());
    // Killing the server looks like a start that failed without a cause, which would normally be
    // tried again. The count of 1 shows that an overtaken load stops there.
    EXPECT_EQ(spawn_count(), 1);
    // The overtaken load reports nothing of its own after "starting"; the last word belongs to the
    // unload.
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("starting", "m1"), status("stopped")}));

    // An unload is not the end: the next load works.
    auto next = engine->load_model("m1");
    ASSERT_TRUE(next) << next.error().full_message();
    EXPECT_EQ(events->texts().back(), status("ready", "m1"));
}

// Each recovery attempt is a whole start with its own three tries, so an attempt fails
// without a cause only after three failed starts.
TEST_F(ChatEngine, AnUnloadAfterTheServerBecameHealthyKillsItAtRegistration) {
    install("m1");
    // The fake server creates this file when the context query reaches it, which tells the test
    // how far the load has come.
    const fs::path asked = tmp / "props-asked";
    // The server is healthy, but the context query hangs until its time-out: the unload
    // comes while the load is past its start and not yet registered.
    make_engine([](ls::ChatEngineOptions& o) { o.props_timeout = milliseconds(1'500); });
    events->clear();
    extra = [&](int) { return std::vector<std::string>{"--hang-props", asked.string()}; };
    std::optional<tavvel_lib::Result<ls::LoadedModel>> result;
    std::thread loader([&] { result = engine->load_model("m1"); });
    // Once the file is there, the start has succeeded and the load is waiting for the answer. That
    // is the moment the unload has to hit.
    EXPECT_TRUE(eventually([&] { return fs::exists(asked); }));
    // Collected before the unload, because afterwards the process can no longer be found by its
    // arguments.
    const std::vector<pid_t> racing = processes_with_argument(marker());
    engine->shutdown();
    loader.join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "load superseded");
    ASSERT_EQ(racing.size(), 1u);
    EXPECT_TRUE(process_gone(racing[0]));
    EXPECT_FALSE(engine->current());
    EXPECT_FALSE(engine->endpoint());
    // No "ready" appears although the server was healthy: a load reports it after registering, and
    // this one finds itself overtaken there.
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("starting", "m1"), status("stopped")}));
}

struct RecoveryCase {
    const char* name;
    // Extra arguments by start (1 is the load); `failing_from` fails every start from then on.
    std::map<int, std::vector<std::string>> extra;
    // 0 turns this off. A value of 2 lets the load succeed and fails every start after it.
    int failing_from;
    std::vector<milliseconds> pauses;
    // Counts from the crash: one report of the death, one for each failed attempt, and one at the
    // end, either "ready" or the final message. Giving up after three attempts therefore makes 1 +
    // 3 + 1 = 5.
    std::size_t events_after_death;
    bool recovered;
    std::string log_line;
};

TEST_F(ChatEngine, TheWatchdogRestartsACrashedServerWithBackOff) {
    install("m1");
    // Start 1 is the load; the first attempt then has starts 2 to 4, the second 5 to 7 and the
    // third 8 to 10. Failing 2 and 3 is still repaired within the first attempt, while failing 2,
    // 3 and 4 moves the recovery on to the second, after a longer pause.
    const std::vector<RecoveryCase> cases = {
        {"at the first attempt",
         {},
         0,
         {milliseconds(250)},
         2,
         true,
         "[chat-engine] recovered 'm1' on attempt 1"},
        {"at the first attempt's third start",
         {{2, {"--exit", "1"}}, {3, {"--exit", "1"}}},
         0,
         {milliseconds(250)},
         2,
         true,
         "[chat-engine] recovered 'm1' on attempt 1"},
        {"at the second attempt",
         {{2, {"--exit", "1"}}, {3, {"--exit", "1"}}, {4, {"--say", "fourth", "--exit", "1"}}},
         0,
         {milliseconds(250), milliseconds(1000)},
         3,
         true,
         "[chat-engine] recovered 'm1' on attempt 2"},
        {"giving up after three attempts",
         {},
         2,
         {milliseconds(250), milliseconds(1000), milliseconds(5000)},
         5,
         false,
         "[chat-engine] recovery attempt 3 failed: sidecar exited before becoming healthy"},
        {"stopping at a missing library",
         {{2, {"--say", kLibraryLine, "--exit", "1"}}},
         0,
         {milliseconds(250)},
         3,
         false,
         "[chat-engine] recovery attempt 1 failed: "},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        extra = [&c](int n) {
            if (c.failing_from && n >= c.failing_from) {
                return std::vector<std::string>{"--say", "start " + std::to_string(n), "--exit",
                                                "1"};
            }
            auto it = c.extra.find(n);
            return it == c.extra.end() ? std::vector<std::string>{} : it->second;
        };
        make_engine();
        ASSERT_TRUE(engine->load_model("m1"));
        // Drops "starting" and "ready" from the load, so the numbers below count from the crash.
        events->clear();
        tavvel_lib::log::Capture log;
        const pid_t pid = loaded_pid();
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(events->wait_for_count(c.events_after_death)) << events->texts().size();
        // The log line may be written after the last event, so it is waited for separately before
        // the rest is compared.
        EXPECT_TRUE(eventually([&] { return log.contains(c.log_line); })) << c.log_line;
        const auto texts = events->texts();
        EXPECT_EQ(texts.size(), c.events_after_death);
        // The death itself is reported without an error text, since the recovery may still
        // succeed.
        EXPECT_EQ(texts.front(), status("unhealthy", "m1"));
        EXPECT_EQ(pause_list(), c.pauses);
        EXPECT_TRUE(log.contains("[chat-engine] sidecar for 'm1' died \xE2\x80\x94 recovering"));
        if (c.recovered) {
            EXPECT_EQ(texts.back(), status("ready", "m1"));
            EXPECT_TRUE(engine->current());
            EXPECT_NE(loaded_pid(), pid);
            EXPECT_FALSE(process_gone(loaded_pid()));
            continue;
        }
        // Each failed attempt reported its own error; the last report says it is over.
        const Json last_attempt = events->statuses()[texts.size() - 2];
        const std::string attempt_error = last_attempt.value("error", "");
        EXPECT_FALSE(attempt_error.empty());
        EXPECT_EQ(texts.back(), status("unhealthy", "m1",
                                       "The local model 'm1' crashed and could not be restarted. " +
                                           attempt_error));
        // Giving up also drops the model, so nothing is left that looks loaded.
        EXPECT_FALSE(engine->current());
        EXPECT_FALSE(engine->server_pid());
        if (c.failing_from) {
            EXPECT_EQ(spawn_count(), 10);  // the load and three attempts of three starts
            EXPECT_NE(attempt_error.find("start 10"), std::string::npos) << attempt_error;
        } else {
            EXPECT_EQ(attempt_error, kMissingLibrary);
            // The load and one start: the recognised cause ends the retries within the attempt and
            // the further attempts as well.
            EXPECT_EQ(spawn_count(), 2);
        }
    }
}

TEST_F(ChatEngine, AnOutOfMemoryDeathIsReportedAndNotRecovered) {
    install("m1");
    // The server prints this and keeps running, so the load succeeds. When it is killed later, the
    // engine finds the cause in the last output, as the signal itself names none.
    extra = [](int) { return std::vector<std::string>{"--say", "std::bad_alloc"}; };
    ASSERT_TRUE(engine->load_model("m1"));
    tavvel_lib::log::Capture log;
    ::kill(loaded_pid(), SIGKILL);
    // The third event is the report of the death, after "starting" and "ready".
    ASSERT_TRUE(events->wait_for_count(3));
    const Json report = events->statuses()[2];
    EXPECT_EQ(report.value("health", ""), "unhealthy");
    EXPECT_EQ(report.value("model", ""), "m1");
    const std::string error = report.value("error", "");
    EXPECT_EQ(error.rfind("The local AI engine ran out of memory while working (about ", 0), 0u)
        << error;
    EXPECT_TRUE(error.ends_with(
        " GB needed). Close other apps, pick a smaller model, or lower the context window in "
        "Settings \xE2\x86\x92 AI."))
        << error;
    EXPECT_FALSE(engine->current());
    EXPECT_FALSE(engine->endpoint());
    EXPECT_EQ(engine->health(), EngineHealth::Unhealthy);
    // No pause was taken, so no recovery attempt was begun.
    EXPECT_TRUE(pause_list().empty());
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_TRUE(log.contains(
        "[chat-engine] sidecar for 'm1' died (OutOfMemory); not recovering; last output: "));
    EXPECT_EQ(events->statuses().size(), 3u);
}

TEST_F(ChatEngine, ARecoveryEndsWhenTheModelFileIsGone) {
    install("m1");
    install("m2");
    ASSERT_TRUE(engine->load_model("m1"));
    events->clear();
    tavvel_lib::log::Capture log;
    // Has to happen before the kill, so that the recovery finds no model to start.
    fs::remove_all(models / "m1");
    ::kill(loaded_pid(), SIGKILL);
    EXPECT_TRUE(eventually(
        [&] { return log.contains("[chat-engine] recovery: model 'm1' no longer on disk"); }));
    // Just the death is reported. Ending this way adds no closing message, unlike giving up after
    // failed attempts.
    EXPECT_EQ(events->texts(), std::vector<std::string>{status("unhealthy", "m1")});
    // The dead server and its model stay until something replaces them.
    EXPECT_EQ(engine->health(), EngineHealth::Unhealthy);
    EXPECT_EQ(engine->current()->id, "m1");
    // The look for the file comes before the first pause, so a missing model costs no waiting.
    EXPECT_TRUE(pause_list().empty());
    EXPECT_EQ(spawn_count(), 1);
    auto next = engine->load_model("m2");
    ASSERT_TRUE(next) << next.error().full_message();
    EXPECT_EQ(engine->health(), EngineHealth::Ready);
}

TEST_F(ChatEngine, AnUnloadDuringARecoveryPauseEndsTheRecovery) {
    install("m1");
    // The real pause, far too long to sit out: only the unload can end it.
    make_engine([](ls::ChatEngineOptions& o) {
        // Clearing the hook puts the engine's own pause back in place, which an unload can
        // interrupt. The first delay is 1 ms so that the failing attempt comes quickly; the second
        // is an hour.
        o.pause = nullptr;
        o.recovery_backoff = {milliseconds(1), std::chrono::hours(1), std::chrono::hours(1)};
    });
    events->clear();
    extra = [](int n) {
        return n >= 2 ? std::vector<std::string>{"--exit", "1"} : std::vector<std::string>{};
    };
    ASSERT_TRUE(engine->load_model("m1"));
    tavvel_lib::log::Capture log;
    ::kill(loaded_pid(), SIGKILL);
    // The death, then the first attempt's failure: the recovery now sits in its second pause.
    ASSERT_TRUE(events->wait_for_count(4));
    engine->shutdown();
    EXPECT_TRUE(eventually([&] {
        return log.contains("[chat-engine] recovery for 'm1' superseded \xE2\x80\x94 aborting");
    }));
    const auto texts = events->texts();
    // Starting, ready, the death, the first attempt's failure and the unload. The overtaken
    // recovery adds no report after "stopped".
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[2], status("unhealthy", "m1"));
    EXPECT_EQ(texts[4], status("stopped"));
    EXPECT_EQ(spawn_count(), 4);  // the load and the first attempt's three starts
    // The recovery lets go of the load lock right after its last word.
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(engine->try_lock_loads()); }));
}

TEST_F(ChatEngine, AWaitingLoadFindsTheModelTheRecoveryRestarted) {
    install("m1");
    std::optional<tavvel_lib::Result<ls::LoadedModel>> waiting;
    std::thread loader;
    // The recovery holds the load lock through its pauses; a load that comes meanwhile waits
    // for it and then takes the recovered server as it is, starting none of its own.
    on_pause = [&](int n) {
        // Acts in the first pause only, so no more than one loader thread is started.
        if (n != 1) return;
        // The attempt to take the lock fails here because the recovery holds it during the pause.
        EXPECT_FALSE(engine->try_lock_loads());
        loader = std::thread([&] { waiting = engine->load_model("m1"); });
    };
    ASSERT_TRUE(engine->load_model("m1"));
    ::kill(loaded_pid(), SIGKILL);
    ASSERT_TRUE(events->wait_for_count(4));  // starting, ready, unhealthy, ready
    // The fourth event comes after the pause in which the thread was created, so there is a thread
    // to join by now.
    loader.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(*waiting) << waiting->error().full_message();
    // The load and the recovery each started one server; the waiting load added none.
    EXPECT_EQ(spawn_count(), 2);
    EXPECT_EQ((*waiting)->base_url, engine->endpoint()->base_url);
}

TEST_F(ChatEngine, RequestGuardsCountRequestsAndStampTheirEnd) {
    using Clock = std::chrono::steady_clock;
    // A clock of plain ticks that the test moves by hand. It is shared with the engine's option,
    // so it lives as long as either of them needs it.
    auto clock = std::make_shared<std::atomic<Clock::rep>>(1'000);
    auto at = [](Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); };
    make_engine(
        [clock, at](ls::ChatEngineOptions& o) { o.now = [clock, at] { return at(*clock); }; });
    // A new engine counts as used at the moment it is made, before any request.
    EXPECT_EQ(engine->last_used(), at(1'000));
    EXPECT_EQ(engine->in_flight(), 0u);

    struct Step {
        EngineHealth health;
        Clock::rep now;
        Clock::rep last_used;
    };
    // Starting and ready count as use and move the time; unhealthy and stopped do not. So the time
    // stays at 2000 when the clock reads 3000, and at 4000 when it reads 5000.
    for (const Step& s : std::vector<Step>{{EngineHealth::Starting, 2'000, 2'000},
                                           {EngineHealth::Unhealthy, 3'000, 2'000},
                                           {EngineHealth::Ready, 4'000, 4'000},
                                           {EngineHealth::Stopped, 5'000, 4'000}}) {
        *clock = s.now;
        engine->emit_status(s.health, "m1");
        EXPECT_EQ(engine->last_used(), at(s.last_used))
            << tavvel_lib::engine::local_engine::wire_name(s.health);
    }

    {
        ls::RequestGuard a = engine->begin_request();
        ls::RequestGuard b = engine->begin_request();
        EXPECT_EQ(engine->in_flight(), 2u);
        *clock = 7'000;
        { ls::RequestGuard moved = std::move(a); }
        // Moving a guard hands over its request. It ended once, with the inner block, at 7000, and
        // the emptied guard does not count again later.
        EXPECT_EQ(engine->in_flight(), 1u);
        EXPECT_EQ(engine->last_used(), at(7'000));
        *clock = 8'000;
        ls::RequestGuard c = engine->begin_request();
        // Before this line two requests run, those of b and c. The assignment ends c's own at 8000
        // and gives it b's, which leaves one.
        c = std::move(b);  // drops the request c held
        EXPECT_EQ(engine->in_flight(), 1u);
        EXPECT_EQ(engine->last_used(), at(8'000));
        *clock = 9'000;
    }
    // One request was still open, held by c, and it ended with the block at 9000. The emptied a
    // and b must not lower the count a second time.
    EXPECT_EQ(engine->in_flight(), 0u);
    EXPECT_EQ(engine->last_used(), at(9'000));
}

TEST_F(ChatEngine, NoServerOutlivesTheApplicationThatRanIt) {
    install("m1");
    // Kept outside the block, because the handle can no longer be asked once it is gone.
    pid_t pid = -1;
    {
        // The application shares the models folder; its handle is dropped without an unload.
        tavvel_lib::shell::App other(tavvel_lib::shell::Folders::under(tmp.path()), events,
                                     std::make_shared<tavvel_lib::shell::ScriptedDialogs>());
        ls::ChatEngineOptions options;
        options.program = bin_path("fake-llama-server");
        options.memory = memory;
        // Declared after the application and so destroyed before it. The server has to be gone
        // once both are, though shutdown() was not called on either.
        ls::ChatEngineHandle handle(other, options);
        ASSERT_TRUE(handle.load_model("m1"));
        pid = handle.server_pid().value_or(-1);
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(ChatEngine, AnUnloadWithNothingLoadedStillMovesOnAndReports) {
    const uint64_t before = engine->load_generation();
    engine->shutdown();
    // The generation moves by exactly one even with nothing to stop, so a load can tell that an
    // unload came in between.
    EXPECT_EQ(engine->load_generation(), before + 1);
    EXPECT_EQ(events->texts(), std::vector<std::string>{status("stopped")});
}

TEST_F(ChatEngine, SettersKeepTheirValuesAndADeviceNeverChangesTheArguments) {
    // The call returns false for each choice, also when the processor is set twice in a row, and
    // the value is kept all the same.
    for (const rd::RuntimeDevice& d :
         {rd::RuntimeDevice::automatic(), rd::RuntimeDevice::device("Metal", "Apple M2", "0"),
          rd::RuntimeDevice::cpu(), rd::RuntimeDevice::cpu()}) {
        EXPECT_FALSE(engine->set_runtime_device(d)) << rd::debug_text(d);
        EXPECT_EQ(engine->runtime_device(), d);
    }
    EXPECT_EQ(engine->context_setting(), "auto");
    engine->set_context_setting("12000");
    // The setting is kept as the text it was given as.
    EXPECT_EQ(engine->context_setting(), "12000");
    // Defaults of a new engine: an automatic context, unloading after 30 idle minutes and no
    // preferred model. Giving no limit is stored as no limit.
    EXPECT_EQ(engine->idle_limit(), std::optional<milliseconds>(std::chrono::minutes(30)));
    engine->set_idle_unload(std::nullopt);
    EXPECT_EQ(engine->idle_limit(), std::nullopt);
    EXPECT_EQ(engine->preferred_chat_model(), std::nullopt);
    engine->set_preferred_chat_model("m9");
    EXPECT_EQ(engine->preferred_chat_model(), std::optional<std::string>("m9"));
}

TEST_F(ChatEngine, TheReasoningPolicyFollowsTheLoadedArchitecture) {
    AttentionShape gpt_oss;
    gpt_oss.architecture = "gpt-oss";
    install("oss", inst::ModelRole::Chat, gguf_header(gpt_oss));
    install("plain");
    // A model whose header cannot be read still loads. Its architecture stays unknown, so it gets
    // the Strip policy, and the log says why.
    install("headless", inst::ModelRole::Chat, "not a GGUF header");
    using RR = tavvel_lib::engine::model_registry::ReasoningRoundtrip;
    // Strip is also the answer while nothing is loaded, both here and after the unload at the end.
    EXPECT_EQ(engine->current_reasoning_roundtrip(), RR::Strip);
    const std::vector<std::pair<std::string, RR>> cases = {
        {"oss", RR::ToolTurns}, {"plain", RR::Strip}, {"headless", RR::Strip}};
    for (const auto& [id, policy] : cases) {
        tavvel_lib::log::Capture log;
        auto r = engine->load_model(id);
        ASSERT_TRUE(r) << id << ": " << r.error().full_message();
        EXPECT_EQ(engine->current_reasoning_roundtrip(), policy) << id;
        // Compares two truth values, so the warning must appear for "headless" and must be absent
        // for the other two.
        EXPECT_EQ(log.contains("could not read GGUF header of 'headless'"), id == "headless");
    }
    engine->shutdown();
    EXPECT_EQ(engine->current_reasoning_roundtrip(), RR::Strip);
}

TEST_F(ChatEngine, ListsOnlyChatModels) {
    install("c1");
    install("e1", inst::ModelRole::Embedding);
    install("c2");
    auto listed = engine->list_models();
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& m : *listed) ids.push_back(m.metadata.id);
    // Sorted before comparing, so the test does not depend on the order of the listing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(ChatEngine, TheContextALoadWouldGet) {
    auto db = db::open_database(tmp / "tavvel.db");
    ASSERT_TRUE(db);
    // Stores one setting in the same database the engine is asked about. A failed write is
    // recorded as a test failure but leaves only this lambda.
    auto set = [&](const char* key, const std::string& value) {
        ASSERT_TRUE(db->with_conn([&](const auto& conn) {
            return tavvel_lib::database::upsert_setting(conn, key, value);
        }));
    };
    EXPECT_EQ(engine->effective_chat_ctx(*db), std::nullopt);  // nothing installed

    // Taken from the catalogue, so the test goes on working when the default model changes.
    const std::string fallback(tavvel_lib::engine::model_registry::default_chat_model_id());
    ASSERT_FALSE(fallback.empty());
    // The unreadable headers make each record's context the maximum. The two models have different
    // ones, so the number returned tells which model was chosen.
    install("other", inst::ModelRole::Chat, "no header", 6144);
    EXPECT_EQ(engine->effective_chat_ctx(*db), 6144u);  // the only one
    install(fallback, inst::ModelRole::Chat, "no header", 12288);
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"", 12288},         // no choice: the catalogue's default
        {"missing", 12288},  // a choice that is not installed
        {"other", 6144},
    };
    for (const auto& [choice, expected] : cases) {
        set("local_chat_model", choice);
        EXPECT_EQ(engine->effective_chat_ctx(*db), expected) << choice;
    }
    ASSERT_TRUE(engine->load_model("other"));
    set("local_chat_model", fallback);
    // The setting now names the model with 12288, but "other" is loaded, and its context is the
    // one returned: a running model goes before the stored choice.
    EXPECT_EQ(engine->effective_chat_ctx(*db), engine->current()->context_length);
}

}  // namespace
}  // namespace tavvel_test
