// The local provider against the real llama-server with a tiny model: a completion, a chat
// with tools through the reply reader, and a grammar made from a JSON Schema that the server
// takes. The tiny model's words are random, so these check the wiring, not the text.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/chat_engine.hpp"
#include "engine/installed.hpp"
#include "providers/llama_server_engine.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/engine_events.hpp"
#include "support/llama_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/schema/gbnf.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
namespace inst = tavvel_lib::engine::installed;
namespace lse = tavvel_lib::providers::llama_server_engine;
namespace prov = tavvel_lib::providers;
using tavvel_lib::Json;

class LlamaProviderPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        const fs::path models = *tavvel_lib::engine::models_dir(app);
        TinyModelOptions options;
        options.file_name = "Q8_0.gguf";
        options.name = "tiny";
        const fs::path gguf = write_tiny_llama_model(models / "tiny", options);
        ASSERT_FALSE(gguf.empty());
        inst::ModelMetadata m;
        m.id = "tiny";
        m.display_name = "Tiny";
        m.quant = "Q8_0";
        m.size_bytes = fs::file_size(gguf);
        m.context_length = 2048;
        m.param_billions = 0.01f;
        m.sha256 = std::string(64, '0');
        m.source_url = "https://huggingface.co/owner/tiny";
        m.license = "mit";
        m.downloaded_at = "2026-01-02T03:04:05Z";
        ASSERT_TRUE(inst::write_metadata(models / "tiny" / "Q8_0.json", m));
        engine = std::make_shared<ls::ChatEngineHandle>(app, two_thread_chat_options());
        auto made = lse::LlamaServerEngine::create(engine);
        ASSERT_TRUE(made);
        provider = std::move(*made);
    }
    void TearDown() override {
        if (engine) engine->shutdown();
        app.shutdown();
    }

    TempDir tmp{"tavvel-llama-provider-peer"};
    std::shared_ptr<StatusEvents> events = std::make_shared<StatusEvents>();
    tavvel_lib::shell::App app{tavvel_lib::shell::Folders::under(tmp.path()), events,
                               std::make_shared<tavvel_lib::shell::ScriptedDialogs>()};
    std::shared_ptr<ls::ChatEngineHandle> engine;
    std::unique_ptr<lse::LlamaServerEngine> provider;
};

TEST_F(LlamaProviderPeer, CompletesChatsWithToolsAndTakesAGrammarFromASchema) {
    prov::CompletionRequest completion;
    completion.base.system = "Answer briefly.";
    completion.base.max_tokens = 8;
    completion.base.temperature = 0.0f;
    completion.base.workload_kind = prov::WorkloadKind::ShortTurn;
    completion.messages.push_back({"user", "Say hello.", {}});
    auto done = provider->complete(completion);
    ASSERT_TRUE(done) << done.error().full_message();
    EXPECT_EQ(done->model, "tiny");
    ASSERT_TRUE(done->usage);
    EXPECT_GT(done->usage->input_tokens, 0u);
    EXPECT_GT(done->usage->output_tokens, 0u);
    EXPECT_LE(done->usage->output_tokens, 8u);

    // A tool call round trip: the reply reader turns whatever came back into blocks whose
    // stop reason agrees with them, or says the reply was cut at its 16 tokens.
    prov::ChatRequest chat;
    chat.base.max_tokens = 16;
    chat.base.workload_kind = prov::WorkloadKind::AgentTurn;
    chat.messages.push_back({"user", {prov::content::Text{"Read a.md."}}});
    chat.messages.push_back(
        {"assistant",
         {prov::content::ToolUse{"call1", "read_file", Json{{"path", "a.md"}}, std::nullopt}}});
    chat.messages.push_back(
        {"user", {prov::content::ToolResult{"call1", "# A\nbody", std::nullopt, false}}});
    chat.tools.push_back({"read_file", "Reads a file of the workspace.",
                          Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},)"
                                      R"("required":["path"]})")});
    chat.base.temperature = 0.0f;
    auto answered = provider->chat(chat);
    if (!answered) {
        // The server parses the model's text for tool calls itself, and random weights may
        // write something its chat format cannot read: then its refusal must come back
        // in the server's words, as a status error.
        EXPECT_NE(answered.error().message().find("(500 Internal Server Error: "),
                  std::string::npos)
            << answered.error().full_message();
        EXPECT_NE(answered.error().message().find("format"), std::string::npos)
            << answered.error().message();
    } else {
        bool any_tool_use = false;
        for (const auto& block : answered->content) {
            any_tool_use = any_tool_use || std::holds_alternative<prov::content::ToolUse>(block);
        }
        if (answered->stop_reason == "max_tokens") {
            ASSERT_TRUE(answered->usage);
            EXPECT_EQ(answered->usage->output_tokens, 16u);
        } else {
            EXPECT_EQ(answered->stop_reason,
                      std::optional<std::string>(any_tool_use ? "tool_use" : "end_turn"));
        }
    }

    // The grammar made from this schema must be one the server sets up: no retry.
    const Json schema = Json::parse(
        R"({"type":"object","properties":{"verdict":{"type":"string","enum":["yes","no"]},)"
        R"("score":{"type":"integer"}},"required":["verdict","score"],)"
        R"("additionalProperties":false})");
    ASSERT_TRUE(tavvel_lib::tavvels::gbnf::json_schema_to_gbnf(schema));
    completion.base.max_tokens = 48;
    completion.base.response_format =
        Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "v"}, {"schema", schema}}}};
    tavvel_lib::log::Capture capture;
    auto constrained = provider->complete(completion);
    ASSERT_TRUE(constrained) << constrained.error().full_message();
    EXPECT_FALSE(capture.contains("retrying once without grammar"));
    // Cut short by max_tokens or not, the text is a prefix the grammar allows.
    EXPECT_EQ(constrained->content.rfind("{", 0), 0u) << constrained->content;
}

}  // namespace
}  // namespace tavvel_test
