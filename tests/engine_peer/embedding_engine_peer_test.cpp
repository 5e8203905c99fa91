// The embedding engine with the real llama-server and the tiny BERT encoder installed as an
// embedding model: the endpoint it hands out embeds with the per-launch key, a second request
// reuses the server, and a shutdown leaves no process.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/embedding_server.hpp"
#include "engine/installed.hpp"
#include "net/http_client.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/llama_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace installed = tavvel_lib::engine::installed;
using nlohmann::json;

// Installs the encoder by hand, then takes one engine through its whole life: load, use, a refused
// key, a second load and a shutdown. The pid and base URL from the first load are what the later
// steps are compared with.
TEST(EmbeddingEnginePeer, EmbedsThroughTheEndpointItHandsOutAndStopsItsServer) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-embed-peer");
    tavvel_lib::shell::HeadlessApp app(tavvel_lib::shell::Folders::under(tmp.path()));
    // The folder carries the model id that ensure_loaded is given, and the weights and their
    // record share the name Q8_0. These names have to change together.
    const fs::path folder = app.app().folders().app_data / "models" / "tiny-bge";
    TinyBertOptions options;
    options.file_name = "Q8_0.gguf";
    const fs::path model = write_tiny_bert_model(folder, options);
    ASSERT_FALSE(model.empty());
    auto record = sample_record("tiny-bge", "Q8_0", installed::ModelRole::Embedding);
    // Size and dimensions are taken from the file and options just used, so the record describes
    // the model that is really there.
    record.size_bytes = fs::file_size(model);
    record.dimensions = options.embedding_length;
    ASSERT_TRUE(installed::write_metadata(folder / "Q8_0.json", record));

    tavvel_lib::engine::embedding_server::EmbeddingEngineHandle engine(app.app().borrowed());
    auto endpoint = engine.ensure_loaded("tiny-bge");
    ASSERT_TRUE(endpoint) << endpoint.error().full_message();
    // A missing pid becomes -1 and fails the next check, so process_gone is not asked about a
    // process that never was.
    const pid_t pid = engine.server_pid().value_or(-1);
    ASSERT_GT(pid, 0);

    const tavvel_lib::net::Client client;
    const std::string body = R"({"input":["a contract clause","the weather today"]})";
    auto reply = client.send(endpoint->post("/v1/embeddings").json_body(body));
    ASSERT_TRUE(reply) << reply.error().full_message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json data = json::parse(reply->body, nullptr, false).value("data", json());
    ASSERT_EQ(data.size(), 2u) << reply->body;
    for (const json& item : data) EXPECT_EQ(item["embedding"].size(), options.embedding_length);
    // Two unlike texts must give unlike vectors; a server that answered with one constant vector
    // would pass the size checks alone.
    EXPECT_NE(data[0]["embedding"], data[1]["embedding"]);

    // Another key is refused: the server is ours alone.
    tavvel_lib::engine::sidecar::SidecarEndpoint other = *endpoint;
    // Only the key differs from the working endpoint; the address stays the same, so the 401 comes
    // from the key check.
    other.key = std::string(other.key.size(), '0');
    auto refused = client.send(other.post("/v1/embeddings").json_body(body));
    // The refusal is an ordinary HTTP reply, so the Result holds a value and the status tells the
    // outcome.
    ASSERT_TRUE(refused) << refused.error().full_message();
    EXPECT_EQ(refused->status, 401);

    // The same address and the same pid together show that no second server was started.
    auto again = engine.ensure_loaded("tiny-bge");
    ASSERT_TRUE(again) << again.error().full_message();
    EXPECT_EQ(again->base_url, endpoint->base_url);
    EXPECT_EQ(engine.server_pid(), pid);

    engine.shutdown();
    EXPECT_TRUE(process_gone(pid));
    // With the process gone nothing answers at the old address, so here the Result itself has to
    // fail, unlike the 401 above.
    EXPECT_FALSE(client.send(tavvel_lib::net::Request::get(endpoint->base_url + "/health")));
}

}  // namespace
}  // namespace tavvel_test
