// A tiny chat model downloaded from the mock HTTPS hub through download_hf_model (header read
// remotely, file fetched through a redirect to another host, verified, recorded) loads in the
// real llama-server through load_local_model and answers a chat completion with its key.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/hub_client.hpp"
#include "engine/installed.hpp"
#include "net/http_client.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
namespace ls = engine::llama_server;

TEST(ModelDownloadPeer, ADownloadedTinyModelLoadsInTheRealServer) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-download-peer");
    TinyModelOptions options;
    options.name = "tiny downloaded";
    const fs::path source = write_tiny_llama_model(tmp.path() / "source", options);
    ASSERT_FALSE(source.empty());
    const std::string bytes = util::read_regular_file(source, 256 << 20).value_or("");
    ASSERT_FALSE(bytes.empty());

    MockHub hub;
    hub.route("/o/tiny-GGUF/resolve/main/tiny-Q8_0.gguf",
              [&hub](const httplib::Request&, httplib::Response& res) {
                  res.status = 302;
                  res.set_header("Location", hub.other_host("/cdn/tiny.gguf"));
              });
    // Range reads of the header and the whole file, as the storage host serves them.
    hub.route("/cdn/tiny.gguf", [&bytes](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "application/octet-stream");
    });
    hub.json("/api/models/o/tiny-GGUF/tree/main",
             Json::array({{{"path", "tiny-Q8_0.gguf"},
                           {"size", bytes.size()},
                           {"lfs", {{"oid", util::sha256_hex(bytes)}, {"size", bytes.size()}}}}})
                 .dump());

    shell::HeadlessApp app(shell::Folders::under(tmp.path() / "app"), program_dispatch());
    // The engine settings a load applies are read from the database, as in the program.
    fs::create_directories(app.app().folders().app_data);
    auto db = database::Database::open(app.app().folders().app_data / "tavvel.db");
    ASSERT_TRUE(db) << db.error().message();
    app.app().manage<database::Database>(*db);
    app.app().manage<engine::hf_search::HubSettings>(
        std::make_shared<engine::hf_search::HubSettings>(
            engine::hf_search::HubSettings{hub.base_url(), hub.ca_file()}));
    auto chat = std::make_shared<ls::ChatEngineHandle>(app.app(), two_thread_chat_options());
    app.app().manage<ls::ChatEngineHandle>(chat);

    auto got =
        app.invoke("download_hf_model",
                   Json{{"repo", "o/tiny-GGUF"}, {"file", "tiny-Q8_0.gguf"}, {"license", "mit"}});
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["id"], "o__tiny-GGUF");
    EXPECT_EQ(got.value["role"], "chat");
    EXPECT_EQ(got.value["display_name"], "tiny downloaded");
    EXPECT_EQ(got.value["context_length"], options.context_length);
    EXPECT_EQ(got.value["sha256"], util::sha256_hex(bytes));
    // 2 blocks x 2 KV heads x (16 + 16) x 2 bytes, read back from the installed file.
    EXPECT_EQ(got.value["kv_bytes_per_token"], 256);
    const auto models = engine::models_dir(app.app());
    ASSERT_TRUE(models);
    const fs::path installed = *models / "o__tiny-GGUF" / "Q8_0.gguf";
    EXPECT_EQ(util::sha256_hex(util::read_regular_file(installed, 256 << 20).value_or("")),
              util::sha256_hex(bytes));

    auto loaded = app.invoke("load_local_model", Json{{"modelId", "o__tiny-GGUF"}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    EXPECT_EQ(loaded.value["id"], "o__tiny-GGUF");
    EXPECT_EQ(loaded.value["display_name"], "tiny downloaded");
    EXPECT_EQ(loaded.value["context_length"], options.context_length);
    const auto endpoint = chat->endpoint();
    ASSERT_TRUE(endpoint);
    const std::string request =
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2,"temperature":0})";
    auto reply = net::Client().send(endpoint->post("/v1/chat/completions").json_body(request));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);

    // Deleting the loaded model stops the server before its file goes.
    const pid_t pid = chat->server_pid().value_or(-1);
    ASSERT_GT(pid, 0);
    auto deleted = app.invoke("delete_model", Json{{"modelId", "o__tiny-GGUF"}, {"quant", "Q8_0"}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(fs::exists(installed.parent_path()));
    chat->shutdown();
}

}  // namespace
}  // namespace tavvel_test
