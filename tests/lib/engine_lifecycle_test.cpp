// The engines in the program's life: start-up creates both with the stored idle limit and
// device, exit stops both servers, and the program without a window stops them on a
// termination signal and ends with 0.

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "engine/embedding_server.hpp"
#include "engine/installed.hpp"
#include "lib/run_events.hpp"
#include "lib/setup.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace ls = engine::llama_server;
namespace es = engine::embedding_server;
using engine::runtime_device::RuntimeDevice;

// Caps each single wait on the child program in the signal test. It is used twice per signal, once
// for start-up and once for the exit, so the two add up.
constexpr std::chrono::seconds kBound{60};

TEST(EngineStartup, BothEnginesStartWithTheStoredIdleLimitAndDevice) {
    // All three runs share this folder, so settings stored by one run are still there for the
    // next. The run that expects the defaults must therefore stay first, while nothing is stored
    // yet.
    TempDir dir("tavvel-engine-startup");
    struct Run {
        std::optional<std::string> idle, device;  // stored before this start
        // Empty means no idle limit at all, which is what a stored "0" gives. It does not mean
        // that the default applies.
        std::optional<std::chrono::milliseconds> limit;
        RuntimeDevice expected_device;
    };
    // With nothing stored the limit is 30 minutes and the device is the CPU. A stored "90" is read
    // as minutes, and "auto" replaces the CPU default.
    const std::vector<Run> runs = {
        {std::nullopt, std::nullopt, std::chrono::minutes(30), RuntimeDevice::cpu()},
        {"0", "auto", std::nullopt, RuntimeDevice::automatic()},
        {"90", "cpu", std::chrono::minutes(90), RuntimeDevice::cpu()},
    };
    for (const auto& run : runs) {
        // A new app for each run makes the engines take their values from the database again, not
        // from the state of an earlier start.
        shell::HeadlessApp h(shell::Folders::under(dir.path()), program_dispatch());
        if (run.idle || run.device) {
            // The previous start made the database; the settings are stored in it as the
            // settings commands would.
            auto db = database::Database::open(h.app().folders().app_data / "tavvel.db");
            ASSERT_TRUE(db) << db.error().message();
            // A failed write leaves the lambda early through TRY, and its error then fails the
            // assertion.
            ASSERT_TRUE((*db)->with_conn([&](const database::Connection& conn) -> Status {
                if (run.idle)
                    TRY(database::upsert_setting(conn, "local_idle_unload_minutes", *run.idle));
                if (run.device)
                    TRY(database::upsert_setting(conn, "local_runtime_device", *run.device));
                return ok();
            }));
        }
        // The settings have to be stored before this call, because the engines receive the limit
        // and device during start-up.
        ASSERT_TRUE(setup(h.app()));
        auto chat = h.app().try_state<ls::ChatEngineHandle>();
        auto embed = h.app().try_state<es::EmbeddingEngineHandle>();
        ASSERT_TRUE(chat);
        ASSERT_TRUE(embed);
        EXPECT_EQ(chat->idle_limit(), run.limit);
        EXPECT_EQ(chat->runtime_device(), run.expected_device);
        EXPECT_EQ(embed->runtime_device(), run.expected_device);
        EXPECT_EQ(chat->server_pid(), std::nullopt);  // nothing runs before it is asked for
        EXPECT_EQ(embed->server_pid(), std::nullopt);
    }
}

TEST(EngineExit, AnExitRequestStopsBothServers) {
    TempDir dir("tavvel-engine-exit");
    shell::HeadlessApp h(shell::Folders::under(dir.path()), program_dispatch());
    const auto models = h.app().folders().app_data / "models";
    install_model(models, sample_record("chat-model", "Q4_K_M"), gguf_header(), 1 << 20);
    install_model(models,
                  sample_record("embed-model", "Q8_0", engine::installed::ModelRole::Embedding),
                  "GGUF", 4096);
    // Fixed memory figures keep the loads from depending on the machine that runs the test.
    h.app().manage<engine::compat::MemoryReader>(
        std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48)));
    ls::ChatEngineOptions chat_options;
    chat_options.program = bin_path("fake-llama-server");
    chat_options.memory =
        std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48));
    auto chat = std::make_shared<ls::ChatEngineHandle>(h.app(), chat_options);
    h.app().manage<ls::ChatEngineHandle>(chat);
    es::EngineOptions embed_options;
    embed_options.program = bin_path("fake-llama-server");
    auto embed = std::make_shared<es::EmbeddingEngineHandle>(h.app().borrowed(), embed_options);
    h.app().manage<es::EmbeddingEngineHandle>(embed);

    ASSERT_TRUE(chat->load_model("chat-model"));
    ASSERT_TRUE(embed->ensure_loaded("embed-model"));
    // Both pids are read before the exit, since afterwards the check has to be made on the
    // processes themselves and not on what the handles say.
    const pid_t chat_pid = chat->server_pid().value_or(-1);
    const pid_t embed_pid = embed->server_pid().value_or(-1);
    // Drops whatever the loading reported, so the count below covers the exit alone.
    h.events().clear();
    on_exit_requested(h.app());
    EXPECT_TRUE(process_gone(chat_pid));
    EXPECT_TRUE(process_gone(embed_pid));
    const auto statuses = h.events().named("local-engine:status");
    // Two servers stop but one status event is expected, the one for the chat role.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload.dump(), R"({"role":"chat","health":"stopped"})");
}

TEST(EngineExit, TheProgramWithoutAWindowQuitsOnEachTerminationSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir("tavvel-engine-signal");
        auto p = start_headless_program(dir.path().string());
        // The signal goes out only after start-up has finished, so it meets a running program and
        // not one still in setup.
        ASSERT_TRUE(p.wait_for_output("Start-up complete", kBound)) << p.output();
        p.signal(sig);
        const auto result = p.finish(kBound);
        // Left unhandled, each of these signals would kill the process, so a normal end with 0
        // shows that the program caught it.
        EXPECT_EQ(result.exit_code, 0) << sig << ": " << result.out;
        EXPECT_NE(result.out.find("received; stopping sidecars before exit"), std::string::npos)
            << result.out;
    }
}

}  // namespace
}  // namespace tavvel_test
