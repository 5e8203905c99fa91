// A batch against the real llama-server with the tiny chat model: three sections of a text
// tavvel run one after another with their events, then one merge call. The tiny model's words
// are random, so what is checked is the wiring: the events in order, the one merge request
// after them, and a merged result (kept whole or marked cut off).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "prompts/registry.hpp"
#include "providers/llama_server_engine.hpp"
#include "services/execution/batch_progress.hpp"
#include "services/execution/batch_reduce.hpp"
#include "services/execution/map_prompt.hpp"
#include "services/execution/map_run.hpp"
#include "services/execution/section_splitter.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/program.hpp"
#include "support/recording_provider.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
namespace lse = tavvel_lib::providers::llama_server_engine;
namespace ex = tavvel_lib::services::execution;
using tavvel_lib::Json;

// Drives the batch services directly, one stage feeding the next: chunk_document cuts a text,
// prepare_map_chunk turns each section into a request, run_batch sends them and emits the events,
// and reduce_batch_result merges the outcomes. A RecordingProvider sits between these services and
// the engine, so the test can count and read the requests. The fixture must have the model, the
// registries and the engine ready before the first stage. The window size below serves both the
// installed model and the merge budget, which keeps the two in agreement.
constexpr uint32_t kContext = 8192;

class BatchPeer : public ::testing::Test {
  protected:
    // A failed ASSERT leaves SetUp at once, and the members set after it stay null.
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        tavvel_lib::log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        ASSERT_TRUE(install_tiny_chat_model(data, kContext));
        auto db = tavvel_lib::database::Database::open(data / "tavvel.db");
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        app_.app().manage<tavvel_lib::database::Database>(db_);
        config_ = std::make_shared<tavvel_lib::filesystem::TavvelConfig>(tmp_.path() / "config");
        ASSERT_TRUE(config_->ensure_app_data());
        auto registry = tavvel_lib::tavvels::registry::TavvelRegistry::with_playbook_availability(
            *config_, true);
        ASSERT_TRUE(registry) << registry.error().message();
        // The same registry is kept here and registered in the app, so a tavvel created through
        // the bridge is the one the test later looks up directly.
        registry_ = *registry;
        app_.app().manage<tavvel_lib::tavvels::registry::TavvelRegistry>(registry_);
        app_.app().manage<tavvel_lib::filesystem::TavvelConfig>(config_);
        auto prompts = tavvel_lib::prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        ASSERT_TRUE(prompts) << prompts.error().message();
        // Not registered in the app: the test hands the prompts to the map and merge steps itself.
        prompts_ = *prompts;
        chat_ = std::make_shared<ls::ChatEngineHandle>(app_.app(), two_thread_chat_options());
        app_.app().manage<ls::ChatEngineHandle>(chat_);
    }
    void TearDown() override {
        // chat_ is null when SetUp ended before making the engine.
        if (chat_) chat_->shutdown();
    }

    // Declared first because the app's folders lie under it. Members are destroyed in reverse
    // order, so the folder outlives everything that uses it.
    TempDir tmp_{"tavvel-batch-peer"};
    tavvel_lib::shell::HeadlessApp app_{tavvel_lib::shell::Folders::under(tmp_.path() / "app"),
                                        program_dispatch()};
    std::shared_ptr<tavvel_lib::database::Database> db_;
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<tavvel_lib::tavvels::registry::TavvelRegistry> registry_;
    std::shared_ptr<tavvel_lib::prompts::PromptRegistry> prompts_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
};

TEST_F(BatchPeer, ThreeSectionsThenOneMerge) {
    std::string text;
    for (int i = 1; i <= 3; ++i) {
        text += "## Clause " + std::to_string(i) + "\n\n";
        // Twelve sentences of 77 bytes, the heading and the blank lines make 939 bytes a clause,
        // roughly 235 tokens at four bytes each. That is over half of 400, so two clauses do not
        // fit into one section. The item numbers run from 100 to 111, 200 to 211 and 300 to 311,
        // so no sentence occurs twice.
        for (int k = 0; k < 12; ++k)
            text += "The Supplier shall deliver item " + std::to_string(i * 100 + k) +
                    " within thirty days of the written order. ";
        text += "\n\n";
    }
    // One section per clause: each clause is larger than half the target.
    const auto chunks = ex::chunk_document(text, 400);
    // The event count, the indexes and the "3/3" label below all rest on exactly three sections.
    ASSERT_EQ(chunks.size(), 3u);

    // Unconstrained text from random weights may not parse as the chat format once it runs
    // long: a text tavvel whose answers stay short.
    auto made = app_.invoke(
        "create_tavvel",
        Json{{"tavvel",
              Json::parse(
                  R"({"id":"brief","name":"Brief","template":"Sum up: {{content}}",)"
                  R"("output":{"type":"text"},"params":{"max_tokens":16,"temperature":0}})")}});
    ASSERT_TRUE(made.ok) << made.value;

    auto created = lse::LlamaServerEngine::create(chat_);
    ASSERT_TRUE(created) << created.error().full_message();
    // The queue of scripted replies is empty and the real engine is passed along, so the answers
    // come from the server while the requests are recorded.
    auto provider = std::make_shared<RecordingProvider>(
        std::deque<tavvel_lib::Result<tavvel_lib::providers::CompletionResponse>>{},
        std::shared_ptr<tavvel_lib::providers::LLMProvider>(std::move(*created)));

    // Random weights seldom end free text; a short closed answer lets every section finish.
    const Json short_answer = {
        {"json_schema",
         {{"name", "short"}, {"schema", {{"enum", {"ok", "fine"}}, {"type", "string"}}}}},
        {"type", "json_schema"}};
    // Filled in the order of the sections, which the indexes of the events and outcomes are later
    // compared with.
    std::vector<ex::PreparedChunk> prepared;
    for (const ex::Chunk& c : chunks) {
        tavvel_lib::tavvels::types::ExecutionContext context;
        // The closed answer format goes into the section requests only; the merge request is
        // checked below to carry none.
        auto p = ex::prepare_map_chunk(*registry_, *prompts_, "brief", context, c, std::nullopt,
                                       false, short_answer);
        ASSERT_TRUE(p) << p.error().message();
        prepared.push_back(std::move(*p));
    }
    // Stays false throughout, so a run reported as cancelled would be an error.
    std::atomic<bool> cancelled{false};
    ex::EventProgress progress(app_.app(), "peer-run");
    const ex::BatchOutcome run =
        ex::run_batch(app_.app().runtime(), prepared, provider, progress, cancelled);
    ASSERT_FALSE(run.cancelled);
    ASSERT_EQ(run.outcomes.size(), 3u);
    // Other events the app may have recorded, such as the engine's status, would upset the count
    // of six, so only names with this prefix are kept.
    std::vector<tavvel_lib::shell::RecordedEvent> events;
    for (auto& e : app_.events().events()) {
        if (e.name.starts_with("tavvels:")) events.push_back(std::move(e));
    }
    ASSERT_EQ(events.size(), 6u);
    // Each section owns two neighbouring places: section 2 has its progress at 4 and its result at
    // 5. Sections that overlapped would break this alternation.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[2 * i].name, ex::kBatchProgressEvent);
        EXPECT_EQ(events[2 * i].payload["index"], i);
        EXPECT_EQ(events[2 * i + 1].name, ex::kBatchChunkResultEvent);
        EXPECT_EQ(events[2 * i + 1].payload["index"], i);
        EXPECT_EQ(events[2 * i + 1].payload["total"], 3u);
        EXPECT_FALSE(run.outcomes[i].failed) << run.outcomes[i].text;
    }
    // Counted before the merge, so that a fourth request further down can only come from the
    // merge.
    ASSERT_EQ(provider->requests().size(), 3u);

    const auto tavvel = registry_->get("brief");
    ASSERT_TRUE(tavvel);
    // The budget is worked out from the whole window and the 16 reply tokens the tavvel was
    // created with, read back from the registry.
    const uint32_t budget = ex::reduce_budget(tavvel_lib::providers::ProviderType::Local, kContext,
                                              tavvel->params.max_tokens);
    // Uses the same provider as the sections, which puts the merge request at the end of the same
    // list.
    const ex::ReduceModel model{app_.app().runtime(), provider, *prompts_};
    const auto reduced = ex::reduce_batch_result(model, *tavvel, run.outcomes, budget, false);
    ASSERT_TRUE(reduced) << reduced.error().message();
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 4u);
    // The label carries the section's number, the total and its heading, so finding the last one
    // shows that the third outcome reached the merge prompt under its own title.
    EXPECT_NE(requests.back().messages.at(0).content.find("[Section 3/3: Clause 3]"),
              std::string::npos);
    EXPECT_FALSE(requests.back().base.response_format);
    // The merge is free text from random weights and may run into its limit, so either some
    // content or the cut-off mark is accepted.
    EXPECT_TRUE(!reduced->content.empty() || reduced->cut_off);
    EXPECT_TRUE(reduced->failed.empty());
    // A request still counted here would mean that the engine was not told of its end.
    EXPECT_EQ(chat_->in_flight(), 0u);
}

}  // namespace
}  // namespace tavvel_test
