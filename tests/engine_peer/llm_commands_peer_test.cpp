// The `chat` command on the local engine against the real llama-server with a tiny model:
// the reply is a CompletionResponse, and an output type's format is one the server takes.
// The tiny model's words are random, so these check the wiring, not the text.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/installed.hpp"
#include "filesystem/config.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
using tavvel_lib::Json;

// Each test gets its own headless app, with the tiny model installed in the app's data folder and
// the engine, database and registries handed to the app through manage. The test then invokes the
// command by name, as a caller of the app would, and inspects the JSON that comes back. The
// fixture keeps its own pointer to the engine so that it can check for leftover requests and shut
// the engine down. Everything must be managed before the first invoke.
class LlmCommandsPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        tavvel_lib::log::set_quiet(true);
        auto& app = headless.app();
        // The model goes under the app's own folder, while the database and its config live under
        // the separate "data" directory.
        auto installed = install_tiny_chat_model(app.folders().app_data);
        ASSERT_TRUE(installed) << installed.error().message();

        ASSERT_TRUE(config->ensure_app_data());
        auto db = tavvel_lib::database::Database::open(config->db_path());
        ASSERT_TRUE(db) << db.error().message();
        auto tavvels = tavvel_lib::tavvels::registry::TavvelRegistry::with_playbook_availability(
            *config, true);
        ASSERT_TRUE(tavvels) << tavvels.error().message();
        engine = std::make_shared<ls::ChatEngineHandle>(app, two_thread_chat_options());
        app.manage<ls::ChatEngineHandle>(engine);
        app.manage<tavvel_lib::database::Database>(*db);
        app.manage<tavvel_lib::tavvels::registry::TavvelRegistry>(*tavvels);
        app.manage_new<tavvel_lib::cancellation::CancelRegistry>();
    }
    // TearDown also runs when SetUp stopped at a failed assertion, and the engine may not exist by
    // then.
    void TearDown() override {
        if (engine) engine->shutdown();
    }

    // Members are built in this order and destroyed in reverse: the app and the config take their
    // paths from tmp, so it must come first.
    TempDir tmp{"tavvel-llm-commands-peer"};
    tavvel_lib::shell::HeadlessApp headless{tavvel_lib::shell::Folders::under(tmp.path() / "app"),
                                            program_dispatch()};
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config =
        std::make_shared<tavvel_lib::filesystem::TavvelConfig>(tmp.path() / "data");
    std::shared_ptr<ls::ChatEngineHandle> engine;
};

TEST_F(LlmCommandsPeer, ChatOnTheLocalEngineAnswersACompletionResponse) {
    const Json request = {
        {"messages", Json::array({Json{{"role", "user"}, {"content", "Say hello."}}})},
        {"system", "Answer briefly."},
        {"max_tokens", 8},
        {"temperature", 0.0},
        {"workload_kind", "ShortTurn"}};
    // Both cases send the same request; the output type is added beside it in the command's
    // arguments, not inside it.
    const struct {
        const char* label;
        Json extra;
        bool json_object;
    } cases[] = {
        {"as sent", Json::object(), false},
        // The computed traffic-light format is an object's schema, which the server holds the
        // model to.
        {"with an output type", {{"outputType", "traffic_light"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json args = c.extra;
        args["provider"] = "Local";
        args["request"] = request;
        args["cancelId"] = "peer-1";
        const auto r = headless.invoke("chat", args, {}, std::chrono::seconds(300));
        ASSERT_TRUE(r.ok) << r.value;
        const Json& v = r.value;
        ASSERT_TRUE(v.is_object()) << v;
        // The keys are collected in the order they appear, so the comparisons below fix the field
        // order and also reject any extra field.
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        // Random words may or may not end before the eight-token limit, so both shapes of reply
        // are accepted.
        if (v.contains("stop_reason")) {
            EXPECT_EQ(keys, (std::vector<std::string>{"content", "model", "usage", "stop_reason"}));
            // Only a reply cut at the limit carries one on the local engine.
            EXPECT_EQ(v["stop_reason"], "max_tokens");
        } else {
            EXPECT_EQ(keys, (std::vector<std::string>{"content", "model", "usage"}));
        }
        EXPECT_TRUE(v["content"].is_string());
        EXPECT_EQ(v["model"], kTinyChatModelId);
        ASSERT_TRUE(v["usage"].is_object()) << v;
        EXPECT_GT(v["usage"]["input_tokens"].get<uint32_t>(), 0u);
        EXPECT_LE(v["usage"]["output_tokens"].get<uint32_t>(), 8u);
        // A reply cut at eight tokens is rarely complete JSON, so only its first character is
        // checked. An empty reply passes.
        if (c.json_object && !v["content"].get<std::string>().empty())
            EXPECT_EQ(v["content"].get<std::string>().rfind("{", 0), 0u) << v["content"];
    }
    // Both calls have returned, so neither may still be counted as running.
    EXPECT_EQ(engine->in_flight(), 0u);
}

}  // namespace
}  // namespace tavvel_test
