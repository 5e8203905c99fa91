// The map run of a batch through the headless App: sections prepared from a real tavvel, run
// by the local provider against the fake inference server (statuses, finish reasons and the
// cancellation flag per call) and by the cloud provider against the HTTPS mock, with the two
// progress events in order, each cloud section carrying the shared head as one cacheable block.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "filesystem/config.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/llama_server_engine.hpp"
#include "services/execution/batch_progress.hpp"
#include "services/execution/map_prompt.hpp"
#include "services/execution/map_run.hpp"
#include "services/execution/pass0.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/recording_provider.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
namespace lse = providers::llama_server_engine;
namespace ex = services::execution;
using std::chrono::milliseconds;
using tavvel_test::read_file;
using tavvel_test::write_file;

// The id given to the progress object, which must come back as execution_id in the payload of both
// events.
constexpr const char* kRunId = "run-1";

// The first chunk has no heading path and the later ones have two levels, so both forms of the
// section suffix are covered. The last field is the size in tokens, at four bytes each and rounded
// up: "Clause 1 text." has 14 bytes, and (14 + 3) / 4 gives 4.
std::vector<ex::Chunk> chunks_of(std::size_t n) {
    std::vector<ex::Chunk> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string text = "Clause " + std::to_string(i + 1) + " text.";
        out.push_back({text,
                       i == 0 ? std::vector<std::string>{}
                              : std::vector<std::string>{"Deed", "Part " + std::to_string(i)},
                       static_cast<uint32_t>(i), static_cast<uint32_t>(n),
                       static_cast<uint32_t>((text.size() + 3) / 4)});
    }
    return out;
}

// The finish reason decides whether a reply counts: "stop" makes it an answer, while "length"
// makes the section fail even though the reply holds text.
std::string chat_reply(const std::string& content, const std::string& finish = "stop") {
    return Json{
        {"object", "chat.completion"},
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", finish}}})}}
        .dump();
}

// The fixture wires the app, an installed model, the two registries and a local provider whose
// server program is the fake one. SetUp stops at the first failed assertion, so later members may
// still be null when TearDown runs.
class MapRun : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        fs::create_directories(data);
        fs::create_directories(script_);
        auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
        record.context_length = 4096;
        tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);
        config_ = std::make_shared<filesystem::TavvelConfig>(tmp_.path() / "config");
        ASSERT_TRUE(config_->ensure_app_data());
        auto registry =
            tavvels::registry::TavvelRegistry::with_playbook_availability(*config_, true);
        ASSERT_TRUE(registry) << registry.error().message();
        tavvels_ = *registry;
        auto prompts = prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        ASSERT_TRUE(prompts) << prompts.error().message();
        prompts_ = *prompts;

        ls::ChatEngineOptions chat;
        chat.program = tavvel_test::bin_path("fake-llama-server");
        chat.spawn_timing = {milliseconds(10), milliseconds(2'000), milliseconds(15'000)};
        // An hour between ticks keeps the watchdog out of a test that lasts far less.
        chat.watchdog_tick = std::chrono::hours(1);
        // Fixed memory figures make the engine's decisions independent of the machine that runs
        // the test.
        chat.memory =
            std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48));
        // The fake server is told where the script folder is through its arguments. The tests
        // write status-N and reply-N there before a run and read request-N.json afterwards. The
        // lambda captures the fixture, so the handle must not start a server after the fixture is
        // gone.
        chat.adjust_spawn = [this](engine::sidecar::SpawnRequest& r) {
            r.args.insert(r.args.end(), {"--script", script_.string()});
        };
        // One handle is shared by the app, the local provider and the fixture. That is why
        // in_flight() on chat_ reports on the calls made through local_, and why shutting it down
        // in TearDown covers the server used by the run.
        chat_ = std::make_shared<ls::ChatEngineHandle>(app_.app(), chat);
        app_.app().manage<ls::ChatEngineHandle>(chat_);
        auto local = lse::LlamaServerEngine::create(chat_);
        ASSERT_TRUE(local) << local.error().full_message();
        local_ = std::shared_ptr<providers::LLMProvider>(std::move(*local));
    }
    void TearDown() override {
        // The check is needed because a failed assertion in SetUp can end it before chat_ is set,
        // and TearDown is still called then.
        if (chat_) chat_->shutdown();
    }

    // Sections are prepared through the real "summarize" tavvel and prompts. The function returns
    // a value, so it cannot use the ASSERT macros. A section that fails to prepare is reported and
    // left out, and callers must check the size before they match results by index.
    std::vector<ex::PreparedChunk> prepare(const std::vector<ex::Chunk>& chunks,
                                           const std::optional<std::string>& head, bool cacheable) {
        std::vector<ex::PreparedChunk> out;
        tavvels::types::ExecutionContext context;
        for (const ex::Chunk& c : chunks) {
            auto p = ex::prepare_map_chunk(*tavvels_, *prompts_, "summarize", context, c, head,
                                           cacheable, std::nullopt);
            EXPECT_TRUE(p) << p.error().message();
            if (p) out.push_back(std::move(*p));
        }
        return out;
    }

    // The order of these members matters: script_ and app_ are initialised from the path of tmp_,
    // which must exist before them. Members are destroyed in reverse order, so the folder also
    // outlives the app and the engine that use it.
    tavvel_test::TempDir tmp_{"tavvel-map-run"};
    fs::path script_ = tmp_.path() / "script";
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<tavvels::registry::TavvelRegistry> tavvels_;
    std::shared_ptr<prompts::PromptRegistry> prompts_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
    std::shared_ptr<providers::LLMProvider> local_;
};

// What the fake server does for one call. With an empty status no status file is written.
struct Scripted {
    std::string status;  // "" for 200
    std::string reply;
};

struct RunCase {
    const char* name;
    std::size_t sections;
    std::vector<Scripted> calls;
    // Counted from 0 over the calls of this case, so 1 stops the run during the second section.
    // Without a value the flag is never raised.
    std::optional<uint32_t> cancel_at;
    // Per section: whether it failed, and its answer or a part of its failure text.
    std::vector<std::pair<bool, std::string>> outcomes;
    // Two for each section with an outcome, plus one for a section that was started and then
    // dropped. The cancelled case expects 2 + 1 = 3.
    std::size_t events;
    bool cancelled;
};

// All cases share one fake server, whose numbering of calls goes on from case to case. The script
// files and the request files must follow that numbering.
TEST_F(MapRun, LocalSectionsRunInOrderWithTheirEvents) {
    const std::string error_body = R"({"error":{"code":500,"message":"slot 0 crashed"}})";
    // A failed section does not end the run: after the HTTP 500 in the first case the third
    // section still answers. Only the flag ends it early, and then the outcomes hold just the
    // sections finished before it.
    const std::vector<RunCase> cases = {
        {"the second of three fails with HTTP 500",
         3,
         {{"", chat_reply("one")}, {"500", error_body}, {"", chat_reply("three")}},
         std::nullopt,
         {{false, "one"}, {true, "slot 0 crashed"}, {false, "three"}},
         6,
         false},
        {"an answer stopped at the limit is a failed section",
         1,
         {{"", chat_reply("half an ans", "length")}},
         std::nullopt,
         {{true, std::string(ex::kSectionCutOff)}},
         2,
         false},
        // A Stop drops the answer of the section under way.
        {"the flag set while section 2 of 5 runs",
         5,
         {{"", chat_reply("a")}, {"", chat_reply("b")}, {"", chat_reply("c")}},
         1,
         {{false, "a"}},
         3,
         true},
    };
    // The number of the next server call over the whole test, not within a case.
    std::size_t call = 0;
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t first_call = call;
        // The files must be in place before the run starts. The cancelled case scripts three
        // replies for five sections, since the run is not meant to get past the second.
        for (const Scripted& s : c.calls) {
            const std::string n = std::to_string(call++);
            if (!s.status.empty()) write_file(script_ / ("status-" + n), s.status);
            write_file(script_ / ("reply-" + n), s.reply);
        }
        // Events of the previous case would otherwise be counted with those of this one.
        app_.events().clear();
        const auto prepared = prepare(chunks_of(c.sections), std::nullopt, false);
        // The size is checked here because outcomes are later matched to sections by index.
        ASSERT_EQ(prepared.size(), c.sections);
        std::atomic<bool> flag{false};
        // The flag goes up inside the call of the section named, while the server holds it.
        auto provider = std::make_shared<tavvel_test::RecordingProvider>(
            std::deque<Result<providers::CompletionResponse>>{}, local_);
        // The callback holds references to the case and the flag, both of which live until the end
        // of this loop pass. Comparing an empty cancel_at with a number is false, so those cases
        // run through.
        provider->on_call([&](std::size_t n) {
            if (c.cancel_at == n) flag.store(true);
        });
        ex::EventProgress progress(app_.app(), kRunId);
        const ex::BatchOutcome run =
            ex::run_batch(app_.app().runtime(), prepared, provider, progress, flag);
        // The next case is numbered after the sections that gave an outcome, not after the replies
        // that were written. The first case uses 0 to 2, the second uses 3 and the third starts at
        // 4.
        call = first_call + run.outcomes.size();

        EXPECT_EQ(run.cancelled, c.cancelled);
        ASSERT_EQ(run.outcomes.size(), c.outcomes.size());
        // The engine's own events (its model loading) are not the run's.
        std::vector<shell::RecordedEvent> recorded;
        for (auto& e : app_.events().events()) {
            if (e.name.starts_with("tavvels:")) recorded.push_back(std::move(e));
        }
        // The loop below reads entries 2 * i and 2 * i + 1, so a missing event must stop the test
        // here. In the cancelled case the third event is the start of the dropped section, which
        // has no result beside it.
        ASSERT_EQ(recorded.size(), c.events);
        for (std::size_t i = 0; i < run.outcomes.size(); ++i) {
            SCOPED_TRACE(i);
            const ex::ChunkOutcome& o = run.outcomes[i];
            EXPECT_EQ(o.index, i);
            EXPECT_EQ(o.total, c.sections);
            EXPECT_EQ(o.heading_path, chunks_of(c.sections)[i].heading_path);
            EXPECT_EQ(o.failed, c.outcomes[i].first);
            if (o.failed) {
                // A failure text may have more around the cause, so a part of it is enough. An
                // answer must match in full.
                EXPECT_NE(o.text.find(c.outcomes[i].second), std::string::npos) << o.text;
            } else {
                EXPECT_EQ(o.text, c.outcomes[i].second);
            }
            // The suffix numbers sections from 1 and names the path.
            const auto body = util::json::parse_strict(
                read_file(script_ / ("request-" + std::to_string(first_call + i) + ".json")));
            // The request file is found by the global call number. In the second case, whose only
            // section has index 0, it is request-3.json.
            ASSERT_TRUE(body);
            // The section text and its suffix are in the last message, so this holds whether or
            // not other messages come before it.
            const std::string user = (*body)["messages"].back()["content"].get<std::string>();
            EXPECT_NE(user.find("Clause " + std::to_string(i + 1) + " text."), std::string::npos);
            EXPECT_NE(user.find("section " + std::to_string(i + 1) + " of " +
                                std::to_string(c.sections) + " "),
                      std::string::npos)
                << user;
            // The first chunk has an empty heading path, and its prompt must leave the phrase out
            // altogether instead of naming an empty path.
            EXPECT_EQ(user.find("heading path") != std::string::npos, i > 0) << user;
            if (i > 0) EXPECT_NE(user.find("Deed › Part " + std::to_string(i)), std::string::npos);
            // Events count sections from 0, unlike the prompt, which counts from 1: the second of
            // three has index 1 here and "section 2 of 3" there.
            const Json base = {{"execution_id", kRunId}, {"index", i}, {"total", c.sections}};
            // Events come in pairs, the start of a section and then its result, with no other
            // section in between. Outcome i therefore owns the entries 2 * i and 2 * i + 1.
            EXPECT_EQ(recorded[2 * i].name, ex::kBatchProgressEvent);
            EXPECT_EQ(recorded[2 * i].payload, base);
            Json result = base;
            // The result event repeats the base fields and adds one key, which is "error" with the
            // failure text or "raw" with the answer. A listener can tell the two apart by the key
            // alone.
            result[o.failed ? "error" : "raw"] = o.text;
            EXPECT_EQ(recorded[2 * i + 1].name, ex::kBatchChunkResultEvent);
            EXPECT_EQ(recorded[2 * i + 1].payload.dump(), result.dump());
        }
        // No call may remain open after a run, and that includes the one cut short by the flag.
        EXPECT_EQ(chat_->in_flight(), 0u);
    }
}

TEST_F(MapRun, CloudSectionsCarryTheHeadAsOneEphemeralBlock) {
    // The route handler runs on a thread of the mock server, so the list of bodies needs a lock
    // for both writing and reading.
    std::mutex mutex;
    std::vector<std::string> bodies;
    tavvel_test::MockHub hub;
    hub.route("/api/llm/completion", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            bodies.push_back(req.body);
        }
        res.set_content(
            R"({"content":[{"type":"text","text":"ok"}],"model":"m","stop_reason":"end_turn"})",
            "application/json");
    });
    // The client is given the mock's own certificate file so that it can accept the HTTPS
    // connection.
    auto cloud = providers::cloud_proxy::CloudProxyProvider::create(
        hub.base_url(), "tok-test",
        providers::cloud_proxy::CloudProxyOptions{hub.ca_file().string()});
    ASSERT_TRUE(cloud) << cloud.error().message();
    std::shared_ptr<providers::LLMProvider> provider(std::move(*cloud));

    // The head is made from a ready digest, so no digest call reaches the hub and the three bodies
    // counted below all belong to sections.
    const auto head = ex::shared_head_for(*prompts_, "Fee: the price.");
    ASSERT_TRUE(head);
    const auto prepared = prepare(chunks_of(3), head, true);
    ASSERT_EQ(prepared.size(), 3u);
    std::atomic<bool> flag{false};
    ex::EventProgress progress(app_.app(), kRunId);
    const ex::BatchOutcome run =
        ex::run_batch(app_.app().runtime(), prepared, provider, progress, flag);
    ASSERT_EQ(run.outcomes.size(), 3u);

    // The summarize tavvel's system text, then the head, as one block the service may cache.
    const auto tavvel = tavvels_->render("summarize", tavvels::types::ExecutionContext{});
    // The expected text comes from the same registry and composing function as the run, so a new
    // wording of the tavvel does not break the test. The check of the shared_context block below
    // pins the head on its own.
    ASSERT_TRUE(tavvel && tavvel->system);
    const std::string system = ex::compose_map_system_head(tavvel->system, *head);
    EXPECT_NE(system.find("<shared_context>\nFee: the price.\n</shared_context>"),
              std::string::npos);
    // The tavvel's text and the head must share a single block. Comparing the dumped text below
    // also fixes the order of the keys.
    const Json expected = Json::array({Json{{"cache_control", {{"type", "ephemeral"}}},
                                            {"text", system},
                                            {"type", "text"}}});  // in byte order, as sent
    std::lock_guard lock(mutex);
    // One request per section. The count is checked first so that a missing call cannot pass as a
    // shorter loop.
    ASSERT_EQ(bodies.size(), 3u);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const auto json = util::json::parse_strict(bodies[i]);
        ASSERT_TRUE(json) << bodies[i];
        // The system part must be the same in each request, since a cached prefix can be reused
        // only if it does not change. Whatever differs between sections, such as their number,
        // belongs in the user message.
        EXPECT_EQ((*json)["system"].dump(), expected.dump()) << bodies[i];
        EXPECT_NE((*json)["messages"].back()["content"].get<std::string>().find(
                      "section " + std::to_string(i + 1) + " of 3"),
                  std::string::npos);
    }
}

}  // namespace
