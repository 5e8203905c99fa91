// The engine control commands through the headless bridge, over both engines on the fake
// server: choosing, loading and unloading the chat model with the status events that follow,
// the warm-up's choice of model, the status record, and applying changed settings.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/engine_control.hpp"
#include "commands/settings.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "engine/embedding_server.hpp"
#include "engine/installed.hpp"
#include "engine/model_registry.hpp"
#include "lib/command_table.hpp"
#include "providers/llama_server_engine.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
namespace installed = engine::installed;
using std::chrono::milliseconds;

// Longest wait for status events sent by a background load; reaching it fails the test through
// await_statuses.
constexpr auto kBound = std::chrono::seconds(30);
constexpr const char* kStatus = "local-engine:status";

// Each test gets its own fixture object, so the temporary folder, database, app and both engines
// are new every time. Commands are run by name through app_, while db_, chat_ and embed_ point at
// the same objects the app manages, letting a test compare what a command answered with what it
// changed.
class EngineCommands : public ::testing::Test {
  protected:
    // The order matters: the data folder has to exist before the database file is opened inside
    // it, and the database and both engine handles must be managed by the app before a test
    // invokes a command that works on them.
    EngineCommands() {
        const fs::path data = app_.app().folders().app_data;
        fs::create_directories(data);
        auto opened = database::Database::open(data / "tavvel.db");
        EXPECT_TRUE(opened) << opened.error().message();
        db_ = *opened;
        app_.app().manage<database::Database>(db_);

        ls::ChatEngineOptions chat;
        chat.program = bin_path("fake-llama-server");
        chat.spawn_timing = {milliseconds(10), milliseconds(2'000), milliseconds(15'000)};
        chat.watchdog_tick = std::chrono::hours(1);  // no recovery behind the tests' backs
        // Fixed memory figures replace the machine's own, so the outcome of a load does not depend
        // on where the tests run.
        chat.memory =
            std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48));
        // Runs for the chat engine's server starts and captures the fixture, so it must not be
        // called once spawned_ or its mutex is gone. The arguments are recorded before the failure
        // flag is added, which keeps the flag out of spawned_.
        chat.adjust_spawn = [this](engine::sidecar::SpawnRequest& r) {
            {
                // A start can come from a background load while the test thread reads spawned_,
                // hence the lock, held only for the copy.
                std::lock_guard lock(spawned_mutex_);
                spawned_.push_back(r.args);
            }
            // Makes the fake server exit instead of serving, which the engine reports as a sidecar
            // that exited before becoming healthy. The flag is read at each start, so a test can
            // load one model normally and then make the next start fail.
            if (fail_starts_) r.args.insert(r.args.end(), {"--exit", "1"});
        };
        chat_ = std::make_shared<ls::ChatEngineHandle>(app_.app(), chat);
        app_.app().manage<ls::ChatEngineHandle>(chat_);

        engine::embedding_server::EngineOptions embed;
        // This engine gets no adjust_spawn hook, so fail_starts_ and spawned_ concern the chat
        // engine alone.
        embed.program = bin_path("fake-llama-server");
        embed_ = std::make_shared<engine::embedding_server::EmbeddingEngineHandle>(
            app_.app().borrowed(), embed);
        app_.app().manage<engine::embedding_server::EmbeddingEngineHandle>(embed_);
    }
    // Stops both servers while every member is still alive. The app was given the same handles
    // and, being declared earlier, is destroyed after spawned_ and its mutex, which the spawn hook
    // uses.
    ~EngineCommands() override {
        chat_->shutdown();
        embed_->shutdown();
    }

    fs::path models() { return app_.app().folders().app_data / "models"; }
    // Puts a model into the app's models folder without any download. The context argument becomes
    // the model's maximum, so tests that ask for a larger window than the default 4096 must pass a
    // higher one, such as 32768.
    void install(const std::string& id, installed::ModelRole role = installed::ModelRole::Chat,
                 uint32_t context = 4096) {
        auto record = sample_record(id, "Q4_K_M", role);
        record.context_length = context;
        // No readable header: the record's context is the model's maximum.
        install_model(models(), record, "not a header", 1 << 20);
    }
    // Goes through the command rather than the database, so it stores the value the way the front
    // end would. An ASSERT in a helper returns from the helper only; the calling test is marked
    // failed but carries on.
    void set(const std::string& key, const std::string& value) {
        auto r = app_.invoke("set_setting", Json{{"key", key}, {"value", value}});
        ASSERT_TRUE(r.ok) << r.value;
    }
    // A key that is not stored and a read that fails both come back as nullopt, so comparing with
    // a string fails in either case.
    std::optional<std::string> setting(const std::string& key) {
        auto v = db_->get_setting_opt(key);
        return v ? *v : std::nullopt;
    }
    shell::Response invoke(const std::string& name, const Json& args = Json::object()) {
        return app_.invoke(name, args);
    }
    // The value given to `flag` in the last server start, if any.
    std::optional<std::string> last_spawn_value(const std::string& flag) {
        std::lock_guard lock(spawned_mutex_);
        if (spawned_.empty()) return std::nullopt;
        const auto& args = spawned_.back();
        // Stopping one short of the end means a flag in last place, with no value after it, gives
        // nullopt. With {"-m", "x", "-c", "4096"} and "-c", the match is at index 2 and index 3 is
        // returned.
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == flag) return args[i + 1];
        return std::nullopt;
    }
    // Gives each payload as its JSON text, so a comparison also catches an extra field, a missing
    // one or a changed field order.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : app_.events().named(kStatus)) out.push_back(e.payload.dump());
        return out;
    }
    // Waits for the n-th status event since the last clear.
    void await_statuses(std::size_t n) {
        // On a timeout the message lists the events that did arrive, which shows how far the load
        // got.
        ASSERT_TRUE(app_.events().wait_for_count(kStatus, n, kBound))
            << ::testing::PrintToString(statuses());
    }
    Json status() {
        auto r = invoke("local_engine_status");
        // EXPECT is used because ASSERT macros can only appear in functions returning void.
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }

    // Declared first so that it is destroyed last: the app's folders, the database and the
    // installed models all lie under it.
    TempDir tmp_{"tavvel-engine-commands"};
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path()), program_dispatch()};
    std::shared_ptr<database::Database> db_;
    // Atomic because the test thread sets it while a background load may be reading it in the
    // spawn hook.
    std::atomic<bool> fail_starts_{false};
    // The arguments of every server the chat engine started, in order.
    std::vector<std::vector<std::string>> spawned_;
    std::mutex spawned_mutex_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
    std::shared_ptr<engine::embedding_server::EmbeddingEngineHandle> embed_;
};

// Looks each name up in the program's own command table, so a command that is dropped, renamed or
// registered under another subsystem or mode fails here by name.
TEST(EngineCommandTable, AllEightAreAsyncCommandsOfTheEngine) {
    for (const char* name : {"set_local_chat_model", "load_local_model", "unload_local_model",
                             "warm_local_engine", "local_engine_status", "apply_local_idle_unload",
                             "apply_local_context_window", "apply_local_runtime_device"}) {
        const auto* entry = program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Engine) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

// The command answers null without waiting for the server. The setting and the handle's preference
// are checked straight after it, so both must be in place before it returns; only the load is
// waited for.
TEST_F(EngineCommands, ChoosingAModelStoresItAndLoadsItInTheBackground) {
    install("m1");
    auto r = invoke("set_local_chat_model", Json{{"modelId", "m1"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(setting("local_chat_model"), "m1");
    EXPECT_EQ(chat_->preferred_chat_model(), "m1");
    // A successful load gives two events, starting and then ready; waiting for both also makes
    // sure the server is up before its pid is read below.
    await_statuses(2);
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{R"({"role":"chat","health":"starting","model":"m1"})",
                                        R"({"role":"chat","health":"ready","model":"m1"})"}));
    EXPECT_EQ(status()["preferred_model"], (Json{{"id", "m1"}, {"display_name", "Model m1"}}));

    // Clearing the choice unloads nothing.
    const pid_t pid = chat_->server_pid().value_or(-1);
    r = invoke("set_local_chat_model", Json{{"modelId", nullptr}});
    ASSERT_TRUE(r.ok) << r.value;
    // The key is still stored after clearing, since setting() would give nullopt for a missing
    // one, while the handle holds no preference at all.
    EXPECT_EQ(setting("local_chat_model"), "");
    EXPECT_EQ(chat_->preferred_chat_model(), std::nullopt);
    const Json after = status();
    EXPECT_TRUE(after["preferred_model"].is_null());
    EXPECT_EQ(after["health"], "ready");
    EXPECT_EQ(after["current_model"]["id"], "m1");
    EXPECT_EQ(chat_->server_pid(), pid);
}

// Both refusals must come before anything is stored, loaded or announced. A model is loaded and a
// choice stored first, so that there is something a refused command could wrongly disturb.
TEST_F(EngineCommands, ARefusedChoiceChangesNothing) {
    install("m1");
    install("embedder", installed::ModelRole::Embedding);
    ASSERT_TRUE(invoke("load_local_model", Json{{"modelId", "m1"}}).ok);
    set("local_chat_model", "m1");
    const pid_t pid = chat_->server_pid().value_or(-1);
    // Drops the events of the load above, so the empty list at the end proves that neither refusal
    // sent one.
    app_.events().clear();
    struct Case {
        std::string id;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{{"absent", "model 'absent' is not downloaded"},
                                           {"embedder", "model 'embedder' is not a chat model"}}) {
        auto r = invoke("set_local_chat_model", Json{{"modelId", c.id}});
        EXPECT_FALSE(r.ok) << c.id;
        EXPECT_EQ(r.value, c.error);
        EXPECT_EQ(setting("local_chat_model"), "m1");
        EXPECT_EQ(chat_->server_pid(), pid);
    }
    EXPECT_EQ(chat_->preferred_chat_model(), std::nullopt);  // never set through the handle
    EXPECT_TRUE(statuses().empty());
}

// Unlike choosing a model, loading answers only when the server is running, so the reply can carry
// its address and the tests need not wait for events.
TEST_F(EngineCommands, LoadReusesTheLiveModelAndUnloadStopsIt) {
    install("m1");
    auto first = invoke("load_local_model", Json{{"modelId", "m1"}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["id"], "m1");
    EXPECT_EQ(first.value["display_name"], "Model m1");
    EXPECT_EQ(first.value["context_length"], 4096);
    EXPECT_EQ(first.value["base_url"], chat_->endpoint()->base_url);
    // Counted rather than cleared, so that the second load can be shown to add nothing.
    const auto events = statuses().size();

    auto again = invoke("load_local_model", Json{{"modelId", "m1"}});
    ASSERT_TRUE(again.ok) << again.value;
    // The whole record is compared, base_url included, so a second server at another address would
    // be noticed.
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(statuses().size(), events);  // no event for a model already running

    auto missing = invoke("load_local_model", Json{{"modelId", "nope"}});
    EXPECT_FALSE(missing.ok);
    // The escaped bytes are the UTF-8 forms of a long dash and a right arrow.
    EXPECT_EQ(missing.value,
              "model 'nope' is not downloaded \xE2\x80\x94 open Settings \xE2\x86\x92 Models");
    // A load that fails because the model is not installed leaves the running one in place, unlike
    // a failed start, which leaves nothing loaded.
    EXPECT_EQ(status()["current_model"], first.value);

    const pid_t pid = chat_->server_pid().value_or(-1);
    app_.events().clear();
    auto unloaded = invoke("unload_local_model");
    ASSERT_TRUE(unloaded.ok) << unloaded.value;
    EXPECT_TRUE(unloaded.value.is_null());
    EXPECT_TRUE(process_gone(pid));
    // The stopped event has no model field, unlike starting and ready.
    EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"role":"chat","health":"stopped"})"}));
}

TEST_F(EngineCommands, TheStatusRecordNamesEveryFieldInOrder) {
    install("m1");
    install("m2");
    install("embedder", installed::ModelRole::Embedding);
    const auto path = [&](const std::string& id) {
        return (models() / id / "Q4_K_M.gguf").string();
    };
    // The expected list entry for an installed chat model. Its figures have to agree with what
    // install() records, so a change to the sample record or the default context must be repeated
    // here.
    auto listed = [&](const std::string& id) {
        return Json{{"id", id},
                    {"display_name", "Model " + id},
                    {"quant", "Q4_K_M"},
                    {"size_bytes", 1234},
                    {"context_length", 4096},
                    {"param_billions", 1.5},
                    {"downloaded", true},
                    {"path", path(id)}};
    };
    const Json idle = status();
    std::vector<std::string> keys;
    // Walking the object gives the keys in the order it holds them, so this comparison fixes the
    // order as well as the names.
    for (const auto& [key, value] : idle.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"backend", "health", "current_model", "capabilities",
                                              "models", "preferred_model", "last_error"}));
    EXPECT_EQ(idle["backend"], "llamacpp");
    EXPECT_EQ(idle["health"], "stopped");
    for (const char* key : {"current_model", "capabilities", "preferred_model", "last_error"})
        EXPECT_TRUE(idle[key].is_null()) << key;
    // Three models are installed but two are listed: the embedding model is left out.
    ASSERT_EQ(idle["models"].size(), 2u);
    // Listing order is the folder's; compare as a set.
    for (const auto& m : idle["models"]) {
        const std::string id = m["id"];
        EXPECT_EQ(m, listed(id)) << id;
    }

    auto loaded = invoke("load_local_model", Json{{"modelId", "m2"}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    set("local_chat_model", "m1");
    // The loaded model is m2 and the stored choice is m1, so a record that mixed up the two would
    // show. The choice was only written to the settings, never given to the handle, so
    // preferred_model has to come from the stored value.
    const Json ready = status();
    EXPECT_EQ(ready["health"], "ready");
    EXPECT_EQ(ready["current_model"], loaded.value);
    EXPECT_EQ(ready["capabilities"].dump(),
              R"({"supports_tools":true,"supports_thinking":false,"context_length":4096})");
    EXPECT_EQ(ready["preferred_model"], (Json{{"id", "m1"}, {"display_name", "Model m1"}}));
    EXPECT_TRUE(ready["last_error"].is_null());

    // A failed load: unhealthy with its error, nothing loaded.
    fail_starts_ = true;
    // m2 is still running at this point. Switching to m1 gives it up before the new server is
    // known to work, so after the failure the record shows no current model rather than m2.
    auto failed = invoke("load_local_model", Json{{"modelId", "m1"}});
    ASSERT_FALSE(failed.ok);
    const Json broken = status();
    EXPECT_EQ(broken["health"], "unhealthy");
    EXPECT_EQ(broken["last_error"], failed.value);
    EXPECT_TRUE(broken["current_model"].is_null());
    EXPECT_TRUE(broken["capabilities"].is_null());
}

// Covers the path from stored setting to running server; the order of preference itself is tested
// without an engine in WarmUpChoice below.
TEST_F(EngineCommands, TheWarmUpLoadsTheModelTheSettingsResolveTo) {
    const std::string fallback = std::string(engine::model_registry::default_chat_model_id());
    ASSERT_FALSE(fallback.empty());
    // A second installed model makes a wrong pick visible; with the default alone, every case
    // would load the same one.
    install("aaa-first");
    install(fallback);
    struct Case {
        std::string name;
        std::optional<std::string> preferred;
        std::string loads;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"no choice: the catalogue's default", std::nullopt, fallback, false},
        {"a choice no longer installed: the default", "gone", fallback, true},
        {"an installed choice", "aaa-first", "aaa-first", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must begin with nothing running. A model left loaded would rank above the
        // default in the choice, and one that is already running sends no events, so the wait for
        // two would time out.
        chat_->shutdown();
        set("local_chat_model", c.preferred.value_or(""));
        app_.events().clear();
        log::Capture log;
        auto r = invoke("warm_local_engine");
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_TRUE(r.value.is_null());
        // The choice reaches the handle even when that model is not installed: in the second case
        // it holds "gone" although the default is what loads.
        EXPECT_EQ(chat_->preferred_chat_model(), c.preferred);  // hydrated before the load
        await_statuses(2);
        // Index 1 is the second event, the ready one, and it names the model that was really
        // started.
        EXPECT_EQ(app_.events().named(kStatus)[1].payload,
                  (Json{{"role", "chat"}, {"health", "ready"}, {"model", c.loads}}));
        // Checked in every case, so the two that do not warn also prove that the line stays out of
        // the log.
        EXPECT_EQ(
            log.contains("WARN [llama] preferred chat model 'gone' is not installed \xE2\x80\x94 "
                         "falling back"),
            c.warns);
    }
}

// The cases show how the text becomes a limit: "0" turns unloading off, spaces around a number are
// ignored, and 10081 is not accepted and gives 30 minutes instead of being cut down to some
// maximum.
TEST_F(EngineCommands, ApplyingTheIdleLimitReadsTheSetting) {
    struct Case {
        std::string value;
        std::optional<milliseconds> limit;
    };
    for (const Case& c : std::vector<Case>{{"0", std::nullopt},
                                           {" 45 ", std::chrono::minutes(45)},
                                           {"10081", std::chrono::minutes(30)},
                                           {"1", std::chrono::minutes(1)}}) {
        set("local_idle_unload_minutes", c.value);
        auto r = invoke("apply_local_idle_unload");
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(chat_->idle_limit(), c.limit) << c.value;
    }
}

// Follows one handle through four states in turn: no model, the same window, a new window and a
// failing restart. Each step relies on the server and setting left by the one before.
TEST_F(EngineCommands, ApplyingTheContextWindowRestartsOnlyWhenItChanges) {
    // Without a model: only the handle's setting changes.
    set("local_context_window_mode", "manual");
    set("local_context_window_value", "8192");
    auto r = invoke("apply_local_context_window");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(chat_->context_setting(), "8192");

    install("big", installed::ModelRole::Chat, 32768);
    auto loaded = invoke("load_local_model", Json{{"modelId", "big"}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    // The model allows 32768, so 8192 is the setting at work and not the model's own limit.
    EXPECT_EQ(loaded.value["context_length"], 8192);
    const pid_t pid = chat_->server_pid().value_or(-1);
    {
        log::Capture log;
        r = invoke("apply_local_context_window");
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_TRUE(log.contains(
            "INFO [chat-engine] context window unchanged (8192) \xE2\x80\x94 skipping reload"));
        EXPECT_EQ(chat_->server_pid(), pid);
    }
    set("local_context_window_value", "12288");
    // Leaves only the restart's events to compare. Replacing the server sends starting and ready,
    // with no stopped event between them.
    app_.events().clear();
    r = invoke("apply_local_context_window");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(chat_->current_chat_ctx(), 12288u);
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{R"({"role":"chat","health":"starting","model":"big"})",
                                        R"({"role":"chat","health":"ready","model":"big"})"}));

    // A restart that fails hands its error to the front end.
    set("local_context_window_value", "16384");
    // 16384 differs from the running 12288 and is within the model's maximum, so a restart is
    // really attempted and meets the failing start. An unchanged value would have been skipped and
    // reported as a success.
    fail_starts_ = true;
    r = invoke("apply_local_context_window");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "sidecar exited before becoming healthy");
}

// A fresh start: the settings were stored by an earlier run and nothing has applied them to
// the engine since.
TEST_F(EngineCommands, LoadingAModelStartsItWithTheStoredContextWindow) {
    install("big", installed::ModelRole::Chat, 32768);
    struct Case {
        const char* mode;
        const char* value;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{"manual", "4096", 4096}, {"manual", "12288", 12288}}) {
        // Written straight to the database, with no apply command afterwards, so the load itself
        // has to pick the window up.
        ASSERT_TRUE(commands::settings::set_setting(*db_, "local_context_window_mode", c.mode));
        ASSERT_TRUE(commands::settings::set_setting(*db_, "local_context_window_value", c.value));
        auto loaded = invoke("load_local_model", Json{{"modelId", "big"}});
        ASSERT_TRUE(loaded.ok) << loaded.value;
        // Checks the argument the server was started with as well as the reported length, since a
        // reply could name the right window while the server ran with another.
        EXPECT_EQ(last_spawn_value("-c"), std::to_string(c.expected)) << c.value;
        EXPECT_EQ(loaded.value["context_length"], c.expected) << c.value;
        // Without this the second case would find the model already loaded, and the check for a
        // start with 12288 would not begin from a stopped engine.
        chat_->shutdown();
    }
}

// Both engines need a live server first, as an unchanged pid is the proof that nothing was
// restarted.
TEST_F(EngineCommands, ApplyingTheDeviceStoresItForBothEnginesWithoutARestart) {
    install("m1");
    install("embedder", installed::ModelRole::Embedding);
    ASSERT_TRUE(invoke("load_local_model", Json{{"modelId", "m1"}}).ok);
    // Loaded through the handle, since the load command deals with chat models.
    ASSERT_TRUE(embed_->ensure_loaded("embedder"));
    const pid_t chat_pid = chat_->server_pid().value_or(-1);
    const pid_t embed_pid = embed_->server_pid().value_or(-1);
    set("local_runtime_device", "auto");
    auto r = invoke("apply_local_runtime_device");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    const auto automatic = engine::runtime_device::RuntimeDevice::automatic();
    EXPECT_EQ(chat_->runtime_device(), automatic);
    EXPECT_EQ(embed_->runtime_device(), automatic);
    // The offload arguments are the same for every device, so nothing restarts.
    EXPECT_EQ(chat_->server_pid(), chat_pid);
    EXPECT_EQ(embed_->server_pid(), embed_pid);
}

TEST_F(EngineCommands, AWarmUpWithNoChatModelOnlyFails) {
    install("embedder", installed::ModelRole::Embedding);
    // Called directly to see the error, because the command started below succeeds in the same
    // situation: its failure happens in the background and is not handed to the caller.
    auto warmed = commands::local_engine::warm_up(chat_);
    ASSERT_FALSE(warmed);
    EXPECT_EQ(warmed.error().message(),
              "no chat model is downloaded \xE2\x80\x94 open Settings \xE2\x86\x92 Models to "
              "download one");
    // No status event is sent when there is no model to start, so the front end sees no starting
    // state that would never end.
    EXPECT_TRUE(statuses().empty());
    auto r = invoke("warm_local_engine");
    EXPECT_TRUE(r.ok) << r.value;
}

// Tests the choice as a plain function of its four inputs, with no engine or files. The fixture's
// warm-up test starts with nothing loaded, so the rank of a loaded model is covered here alone.
TEST(WarmUpChoice, PrefersTheChoiceThenTheLoadedThenTheDefaultThenTheFirst) {
    using providers::llama_server_engine::resolve_chat_model_id;
    struct Case {
        std::optional<std::string> preferred, loaded;
        std::vector<std::string> installed;
        std::string fallback;
        std::optional<std::string> pick;
    };
    // Each row isolates one rule. In the second, "gone" is not installed, so the loaded "a" wins
    // over the default "b". In the third nothing is installed, so even a default gives no pick. In
    // the fifth the default "d" is not installed either, which leaves the first in the list, "a".
    const std::vector<Case> cases = {
        {"b", "a", {"a", "b"}, "a", "b"},
        {"gone", "a", {"a", "b"}, "b", "a"},
        {std::nullopt, std::nullopt, {}, "d", std::nullopt},
        {std::nullopt, std::nullopt, {"a", "d"}, "d", "d"},
        {std::nullopt, std::nullopt, {"a", "b"}, "d", "a"},
        {std::nullopt, std::nullopt, {"a", "b"}, "", "a"},
        {"gone", std::nullopt, {"x"}, "", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_chat_model_id(c.preferred, c.loaded, c.installed, c.fallback), c.pick)
            << c.preferred.value_or("-") << " " << c.loaded.value_or("-");
    }
}

}  // namespace
}  // namespace tavvel_test
