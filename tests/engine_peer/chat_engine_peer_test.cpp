// The chat engine with the real llama-server beside the executable and tiny installed models:
// load, reuse, replace and unload with their status events, requests with the per-launch key,
// and a crash the watchdog recovers from.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/chat_engine.hpp"
#include "engine/installed.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/engine_events.hpp"
#include "support/llama_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
namespace inst = tavvel_lib::engine::installed;
using ls::EngineHealth;
using tavvel_lib::net::Client;

// Takes a ChatEngineHandle through loading, reuse, replacement, shutdown and a crash, and checks
// each step from three sides: what the handle reports, what the server answers over HTTP, and
// whether the old process is gone. A test first installs its models on disk and then loads them by
// id. The App passes the engine's status events to StatusEvents, and their texts are compared as
// whole strings with the ones built here, where a status without a model has no model key at all.
std::string status(const char* health, const std::string& model = {}) {
    tavvel_lib::Json j = tavvel_lib::Json::object();
    j["role"] = "chat";
    j["health"] = health;
    if (!model.empty()) j["model"] = model;
    return j.dump();
}

class ChatEnginePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        // Asked of the app, so that install writes to the folder the engine's own lookup is based
        // on.
        models = *tavvel_lib::engine::models_dir(app);
        engine = std::make_unique<ls::ChatEngineHandle>(app, two_thread_chat_options());
    }
    // The engine was built on the app and is shut down before it. It is null when SetUp ended
    // early.
    void TearDown() override {
        if (engine) engine->shutdown();
        app.shutdown();
    }

    // <models>/<id>/Q8_0.gguf, a tiny model of its own seed, and its record.
    void install(const std::string& id, uint32_t seed) {
        TinyModelOptions options;
        options.file_name = "Q8_0.gguf";
        options.name = id;
        options.seed = seed;
        const fs::path gguf = write_tiny_llama_model(models / id, options);
        // A failed ASSERT in this helper leaves only the helper, not the test, which then goes on
        // to its load.
        ASSERT_FALSE(gguf.empty());
        inst::ModelMetadata m;
        m.id = id;
        m.display_name = "Tiny " + id;
        m.quant = "Q8_0";
        // Taken from the file just written, so that the record and the file agree on the size.
        m.size_bytes = fs::file_size(gguf);
        m.context_length = 4096;
        m.param_billions = 0.01f;
        m.sha256 = std::string(64, '0');
        m.source_url = "https://huggingface.co/owner/" + id;
        m.license = "mit";
        m.downloaded_at = "2026-01-02T03:04:05Z";
        // The record lies beside the model file and shares its name up to the extension.
        ASSERT_TRUE(inst::write_metadata(models / id / "Q8_0.json", m));
    }

    // A short chat completion against the loaded server with its key: the HTTP status.
    long chat_status(const tavvel_lib::engine::sidecar::SidecarEndpoint& endpoint) {
        // Two tokens at temperature 0 keep the request short, since only the status matters.
        const std::string chat =
            R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2,"temperature":0})";
        auto reply = Client().send(endpoint.post("/v1/chat/completions").json_body(chat));
        // -1 means that no HTTP reply came at all, which keeps a dead server apart from one that
        // refuses with a status such as 401.
        return reply ? reply->status : -1;
    }

    // The folder and the event sink are declared before the app because its constructor takes
    // both.
    TempDir tmp{"tavvel-chat-peer"};
    std::shared_ptr<StatusEvents> events = std::make_shared<StatusEvents>();
    tavvel_lib::shell::App app{tavvel_lib::shell::Folders::under(tmp.path()), events,
                               std::make_shared<tavvel_lib::shell::ScriptedDialogs>()};
    fs::path models;
    std::unique_ptr<ls::ChatEngineHandle> engine;
};

TEST_F(ChatEnginePeer, LoadsReusesReplacesAndUnloads) {
    install("tiny-a", 42);
    install("tiny-b", 43);

    auto a = engine->load_model("tiny-a");
    ASSERT_TRUE(a) << a.error().full_message();
    const pid_t pid_a = engine->server_pid().value_or(-1);
    // Kept as a copy because it is used again after this server has been replaced.
    const auto endpoint_a = engine->endpoint();
    ASSERT_TRUE(endpoint_a);
    // The record says 4096, the file was trained on 2048: the server enforces 2048.
    EXPECT_EQ(a->context_length, 2048u);
    EXPECT_EQ(a->display_name, "Tiny tiny-a");
    EXPECT_EQ(a->base_url, endpoint_a->base_url);
    EXPECT_EQ(a->architecture, std::optional<std::string>("llama"));
    EXPECT_EQ(tavvel_lib::engine::local_engine::to_json(*a).dump(),
              R"({"id":"tiny-a","display_name":"Tiny tiny-a","context_length":2048,)"
              R"("param_billions":0.01,"base_url":")" +
                  endpoint_a->base_url + R"("})");
    EXPECT_EQ(chat_status(*endpoint_a), 200);
    // Same address, different key: the 401 shows that the server itself checks the key.
    auto stranger = *endpoint_a;
    stranger.key = tavvel_lib::engine::sidecar::make_key();
    EXPECT_EQ(chat_status(stranger), 401);

    auto again = engine->load_model("tiny-a");
    ASSERT_TRUE(again);
    // An equal description and an unchanged process id show that the second load started nothing.
    // The event list at the end agrees, with a single "starting" for tiny-a.
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(engine->server_pid(), pid_a);

    auto b = engine->load_model("tiny-b");
    ASSERT_TRUE(b) << b.error().full_message();
    // The old server must be gone by the time the load of the new model returns.
    EXPECT_TRUE(process_gone(pid_a));
    EXPECT_NE(b->base_url, a->base_url);
    EXPECT_EQ(chat_status(*engine->endpoint()), 200);
    EXPECT_EQ(chat_status(*endpoint_a), -1);  // nobody listens there any more
    const pid_t pid_b = engine->server_pid().value_or(-1);

    // TearDown calls shutdown once more, so a repeated call has to be allowed.
    engine->shutdown();
    EXPECT_TRUE(process_gone(pid_b));
    EXPECT_EQ(engine->health(), EngineHealth::Stopped);
    EXPECT_FALSE(engine->current());
    // The full history in order. Replacing tiny-a reports no "stopped" in between; that status
    // comes once, at the end, and names no model.
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("starting", "tiny-a"), status("ready", "tiny-a"),
                                        status("starting", "tiny-b"), status("ready", "tiny-b"),
                                        status("stopped")}));
}

TEST_F(ChatEnginePeer, ACrashedServerIsRestarted) {
    install("tiny-a", 42);
    ASSERT_TRUE(engine->load_model("tiny-a"));
    const pid_t pid = engine->server_pid().value_or(-1);
    // A missing process id was turned into -1 above, and kill with -1 reaches every process the
    // caller may signal, so the test must stop here.
    ASSERT_GT(pid, 0);
    // Drops the "starting" and "ready" of the load before the kill, so that the two events awaited
    // below belong to the crash.
    events->clear();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(events->wait_for_count(2, std::chrono::seconds(60)));
    // The recovery goes from "unhealthy" straight to "ready", without the "starting" that an
    // ordinary load reports.
    EXPECT_EQ(events->texts(),
              (std::vector<std::string>{status("unhealthy", "tiny-a"), status("ready", "tiny-a")}));
    ASSERT_TRUE(engine->endpoint());
    // A new process id together with a 200 shows that a fresh server took over and that the
    // endpoint now handed out leads to it.
    EXPECT_NE(engine->server_pid(), pid);
    EXPECT_EQ(chat_status(*engine->endpoint()), 200);
}

}  // namespace
}  // namespace tavvel_test
