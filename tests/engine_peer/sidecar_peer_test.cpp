// The sidecar with the real llama-server beside the executable: the chat engine's and the
// embedding engine's launch on tiny models, health, the enforced context, requests with and
// without the per-launch key, a kill that leaves no process; and start-up stopping a server
// that a killed owner left behind.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/gguf_meta.hpp"
#include "engine/launch_config.hpp"
#include "engine/program_location.hpp"
#include "engine/sidecar.hpp"
#include "lib/setup.hpp"
#include "net/http_client.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/owner_process.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace engine = tavvel_lib::engine;
namespace sc = tavvel_lib::engine::sidecar;
using engine::runtime_device::RuntimeDevice;
using nlohmann::json;
using tavvel_lib::net::Client;

// A malformed body gives a discarded value here, not an exception, because the last argument turns
// nlohmann's parse errors off.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

TEST(SidecarPeer, TheChatEngineStartsAnswersWithItsKeyAndIsKilled) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-sidecar-chat");
    const fs::path model = write_tiny_llama_model(tmp.path());
    ASSERT_FALSE(model.empty());

    // The launch configuration as the chat engine works it out: the catalogue says 4096, the
    // header's trained 2048 lowers it, and automatic sizing stays within it.
    auto header = engine::gguf_meta::read_local_metadata(model);
    ASSERT_TRUE(header) << header.error().full_message();
    const uint32_t model_max = engine::llama_server::resolve_model_max_ctx("tiny", 4096, *header);
    ASSERT_EQ(model_max, 2048u);
    const uint32_t context = engine::tuning::resolve_spawn_ctx("auto", model_max, 0.01f);
    sc::SpawnRequest request;
    request.args = engine::llama_server::chat_args(
        model, context, engine::tuning::cache_budget_mib(16.0f, 2.0f), RuntimeDevice::cpu(),
        header->architecture, {}, 2);
    request.label = "chat-engine";  // the program: llama-server beside the executable

    // Capturing starts before the spawn, so the search for the key at the end also covers what is
    // logged while the server starts.
    tavvel_lib::log::Capture log;
    auto running = sc::spawn(request);
    ASSERT_TRUE(running) << running.error().error.full_message();
    // The pid and the endpoint are taken out now because the kill consumes the handle, and the
    // checks after it still need both.
    const pid_t pid = running->pid();
    const sc::SidecarEndpoint endpoint = running->endpoint();
    EXPECT_EQ(process_arguments(pid).front(), engine::sidecar_program()->string());

    const Client client;
    // This asks the running server itself, so it closes the chain from the catalogue's 4096
    // through the header's 2048 to the argument passed at launch. A context lost on the way would
    // show here.
    EXPECT_EQ(sc::fetch_n_ctx(client, endpoint), 2048u);
    // Temperature 0 makes the choice of tokens greedy. The cap of 3 is the number the usage count
    // is compared with below; a reply that ended earlier would report fewer.
    const std::string chat =
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3,"temperature":0})";
    // endpoint.post() brings the launch key with it. The bare request further down, built from
    // base_url alone, gets 401 for lack of it.
    auto reply = client.send(endpoint.post("/v1/chat/completions").json_body(chat));
    ASSERT_TRUE(reply) << reply.error().full_message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json body = parse(reply->body);
    // With a JSON pointer and a default, a missing path shows up as a failed comparison and not as
    // an exception.
    EXPECT_EQ(body.value("/choices/0/message/role"_json_pointer, std::string()), "assistant");
    EXPECT_EQ(body.value("/usage/completion_tokens"_json_pointer, 0), 3) << reply->body;

    // Without the key, or with another, the server refuses; that is the restart message.
    sc::SidecarEndpoint stranger = endpoint;
    // Only the key differs from the accepted request: address, path and body stay the same, so the
    // 401 can come from nothing else.
    stranger.key = sc::make_key();
    auto refused = client.send(stranger.post("/v1/chat/completions").json_body(chat));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto bare = client.send(
        tavvel_lib::net::Request::post(endpoint.base_url + "/v1/chat/completions").json_body(chat));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    // The message is built from the label and the address alone; neither refused reply goes into
    // it.
    EXPECT_EQ(sc::rejected_error("chat-engine", endpoint.base_url).message(),
              "The local AI engine rejected the request. Restart Tavvel.");

    std::move(*running).kill("chat-engine");
    EXPECT_TRUE(process_gone(pid));
    // A refusal such as 401 still counts as a reply, as the checks above show. A false result
    // therefore means that no HTTP answer came at all.
    EXPECT_FALSE(client.send(tavvel_lib::net::Request::get(endpoint.base_url + "/health")));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(endpoint.key), std::string::npos) << line;
    }
}

TEST(SidecarPeer, TheEmbeddingEngineEmbedsWithTheTinyEncoder) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-sidecar-embed");
    const fs::path model = write_tiny_bert_model(tmp.path());
    ASSERT_FALSE(model.empty());
    auto header = engine::gguf_meta::read_local_metadata(model);
    ASSERT_TRUE(header) << header.error().full_message();
    const auto kind = engine::gguf_meta::classify(*header, "test/tiny-bge-embed");
    // Fatal, like the next check, because the optional embedding details are dereferenced from
    // here on.
    ASSERT_EQ(kind.kind, engine::gguf_meta::ModelClass::Kind::Embedding);
    ASSERT_TRUE(kind.embedding);
    EXPECT_EQ(kind.embedding->pooling, "mean");
    EXPECT_TRUE(kind.embedding->prefixes_known);  // "bge-" in the hint

    sc::SpawnRequest request;
    // The pooling comes from the classification and is not written out again, so the launch
    // depends on what was read from the model.
    request.args = engine::embedding_server::embed_args(
        model, kind.embedding->pooling, RuntimeDevice::cpu(),
        engine::tuning::embed_threads(engine::tuning::usable_cpus()));
    request.label = "embed-engine";
    auto running = sc::spawn(request);
    ASSERT_TRUE(running) << running.error().error.full_message();
    const pid_t pid = running->pid();

    const Client client;
    auto reply = client.send(running->endpoint()
                                 .post("/v1/embeddings")
                                 .json_body(R"({"input":["hello world","a second text"]})"));
    ASSERT_TRUE(reply) << reply.error().full_message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    // A reply without "data" becomes null, whose size is 0, so the size check stops the test
    // before data[0] and data[1] are indexed.
    const json data = parse(reply->body).value("data", json());
    ASSERT_EQ(data.size(), 2u) << reply->body;
    for (const json& item : data) {
        ASSERT_TRUE(item["embedding"].is_array());
        EXPECT_EQ(item["embedding"].size(), kind.embedding->dimensions);
    }
    // Two vectors of the right width could still ignore the text; different inputs must give
    // different values.
    EXPECT_NE(data[0]["embedding"], data[1]["embedding"]);

    std::move(*running).kill("embed-engine");
    EXPECT_TRUE(process_gone(pid));
}

TEST(SidecarPeer, StartUpStopsAServerThatAKilledOwnerLeftBehind) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-sidecar-orphan");
    const fs::path model = write_tiny_llama_model(tmp / "models");
    ASSERT_FALSE(model.empty());
    auto program = engine::sidecar_program();
    ASSERT_TRUE(program) << program.error().message();

    OwnerProcess owner(*program, {"-m", model.string(), "-c", "256", "-t", "1"});
    const pid_t server = owner.server_pid();
    // To POSIX kill(), zero and negative ids stand for groups of processes, so a failed start has
    // to end the test before the id is used.
    ASSERT_GT(server, 0);
    owner.kill_owner();
    // The server must outlive its owner. Were it already gone, start-up would have nothing to reap
    // and the last check would pass for the wrong reason.
    ASSERT_FALSE(process_gone(server));

    tavvel_lib::shell::HeadlessApp app(tavvel_lib::shell::Folders::under(tmp / "home"),
                                       program_dispatch());
    tavvel_lib::log::Capture log;
    ASSERT_TRUE(tavvel_lib::setup(app.app()));
    EXPECT_TRUE(
        log.contains("WARN [engine] reaping orphaned sidecar pid " + std::to_string(server)));
    // A stopped process can take a moment to disappear, so this waits for it and does not look
    // just once.
    EXPECT_TRUE(eventually([&] { return process_gone(server); }));
    // Cleans up when the checks above fail: they are EXPECTs, so the test still gets here and the
    // server does not outlive it.
    kill_process(server);
}

}  // namespace
}  // namespace tavvel_test
