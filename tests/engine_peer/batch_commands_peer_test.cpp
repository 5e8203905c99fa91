// The batch commands against the real llama-server with the tiny chat model, through the
// bridge: the estimate sizes its sections with the ratio the server's own /tokenize gives,
// and a run over three sections reports each with a progress and a result event, in order,
// leaving no request of the engine in flight. The model's words are random, so what is
// checked is the wiring, not the answers.

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "engine/chat_engine.hpp"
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

constexpr uint32_t kContext = 8192;

class BatchCommandsPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        tavvel_lib::log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        ASSERT_TRUE(install_tiny_chat_model(data, kContext));
        auto db = tavvel_lib::database::Database::open(data / "tavvel.db");
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        auto st =
            db_->with_conn([](const tavvel_lib::database::Connection& c) -> tavvel_lib::Status {
                TRY(tavvel_lib::database::upsert_setting(c, "local_context_window_mode", "manual"));
                TRY(tavvel_lib::database::upsert_setting(c, "local_context_window_value",
                                                         std::to_string(kContext)));
                return tavvel_lib::ok();
            });
        ASSERT_TRUE(st) << st.error().message();
        auto& app = app_.app();
        app.manage<tavvel_lib::database::Database>(db_);
        config_ = std::make_shared<tavvel_lib::filesystem::TavvelConfig>(tmp_.path() / "config");
        ASSERT_TRUE(config_->ensure_app_data());
        fs::create_directories(config_->app_data() / "tavvels");
        std::ofstream(config_->app_data() / "tavvels" / "brief.yaml")
            << "id: brief\nname: Brief\ndescription: d\noutput:\n  type: text\nparams:\n  "
               "mode: fast\n  max_tokens: 64\n  temperature: 0\ntemplate: \"Sum up: "
               "{{content}}\"\n";
        auto registry = tavvel_lib::tavvels::registry::TavvelRegistry::with_playbook_availability(
            *config_, true);
        ASSERT_TRUE(registry) << registry.error().message();
        app.manage<tavvel_lib::tavvels::registry::TavvelRegistry>(*registry);
        auto prompts = tavvel_lib::prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        ASSERT_TRUE(prompts) << prompts.error().message();
        app.manage<tavvel_lib::prompts::PromptRegistry>(*prompts);
        app.manage_new<tavvel_lib::cancellation::CancelRegistry>();
        chat_ = std::make_shared<ls::ChatEngineHandle>(app, two_thread_chat_options());
        app.manage<ls::ChatEngineHandle>(chat_);
    }
    void TearDown() override {
        if (chat_) chat_->shutdown();
    }

    TempDir tmp_{"tavvel-batch-commands-peer"};
    tavvel_lib::shell::HeadlessApp app_{tavvel_lib::shell::Folders::under(tmp_.path() / "app"),
                                        program_dispatch()};
    std::shared_ptr<tavvel_lib::database::Database> db_;
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
};

TEST_F(BatchCommandsPeer, TheEstimateMeasuresOnTheServerAndARunReportsEachSection) {
    // Three clauses, each more than half of the section target the window leaves.
    std::string text;
    for (int i = 1; i <= 3; ++i) {
        text += "## Clause " + std::to_string(i) + "\n\n";
        for (int k = 0; text.size() < static_cast<std::size_t>(i) * 19'000; ++k)
            text += "The Supplier shall deliver item " + std::to_string(i * 1000 + k) +
                    " within thirty days of the written order. ";
        text += "\n\n";
    }
    const auto estimate =
        app_.invoke("estimate_tavvel_execution", Json{{"tavvelId", "brief"},
                                                      {"contentBytes", text.size()},
                                                      {"provider", "local"},
                                                      {"stepsCount", 1},
                                                      {"contentSample", text}});
    ASSERT_TRUE(estimate.ok) << estimate.value.dump();

    // The server's own count of the same sample gives the ratio the target was made with:
    // ceil(tokens x 1050 / ceil(bytes / 4)), and floor((8192 - 64) x 1000 / ratio) less the
    // 2 tokens of "Sum up: " and the 100 of every call.
    const auto endpoint = chat_->endpoint();
    ASSERT_TRUE(endpoint);
    httplib::Client client(endpoint->base_url);
    client.set_bearer_token_auth(endpoint->key);
    const auto reply = client.Post("/tokenize", Json{{"content", text}}.dump(), "application/json");
    ASSERT_TRUE(reply && reply->status == 200);
    const uint64_t tokens = Json::parse(reply->body)["tokens"].size();
    const uint64_t quarter = (text.size() + 3) / 4;
    const uint64_t ratio = std::max<uint64_t>((tokens * 1050 + quarter - 1) / quarter, 1000);
    EXPECT_NE(ratio, 1700u);
    const uint64_t target = (kContext - 64) * 1000 / ratio - 102;
    EXPECT_EQ(estimate.value["chunk_target_tokens"], target) << estimate.value.dump();
    EXPECT_EQ(estimate.value["execution_available"], true);

    app_.events().clear();
    const auto run = app_.invoke("execute_tavvel_batch",
                                 Json{{"executionId", "peer"},
                                      {"tavvelId", "brief"},
                                      {"context", {{"content", text}}},
                                      {"provider", "local"}},
                                 {}, std::chrono::minutes(10));
    // Random weights may never end a section before its 64 tokens: then every section failed
    // and the merge has nothing to merge. Either way each section was reported.
    if (!run.ok)
        EXPECT_EQ(run.value, "Every section failed to produce a usable result — nothing to merge.");
    std::vector<std::pair<std::string, uint32_t>> events;
    for (const auto& e : app_.events().events())
        if (e.name.starts_with("tavvels:batch_"))
            events.emplace_back(e.name, e.payload["index"].get<uint32_t>());
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"tavvels:batch_progress", 0}, {"tavvels:batch_chunk_result", 0},
        {"tavvels:batch_progress", 1}, {"tavvels:batch_chunk_result", 1},
        {"tavvels:batch_progress", 2}, {"tavvels:batch_chunk_result", 2}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(chat_->in_flight(), 0u);
}

}  // namespace
}  // namespace tavvel_test
