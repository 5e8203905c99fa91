// The agent turn against a scripted model: every ending with its exact status, text and key
// order (tool passes that stop for the user, thinking, validation answers, repeated failures,
// empty and cut answers, context overflows, the forced final call, cancellation), what each
// request carried, and the cost row of every paid call.

#include "services/chat/document_chat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "database/indexing_switch.hpp"
#include "filesystem/config.hpp"
#include "prompts/registry.hpp"
#include "services/chat/step_rules.hpp"
#include "services/chat/turn_budget.hpp"
#include "services/chat/turn_preparation.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/program.hpp"
#include "support/scripted_chat_provider.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::services::chat;
namespace fs = std::filesystem;
namespace content = providers::content;
using providers::ProviderType;
using tavvel_test::ScriptedChatProvider;
using types::ChatWithToolsResponse;
using types::TextMutation;

constexpr const char* kContract =
    "# Contract\n\nThe seller delivers.\nA penalty of 5% applies.\nPayment is due.\n";

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

Json search(const std::string& query) { return Json{{"query", query}}; }

class DocumentChat : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        ws_ = fs::canonical(tmp_.path()) / "ws";
        fs::create_directories(ws_);
        tavvel_test::write_file(ws_ / "contract.md", kContract);
        config_ = std::make_shared<filesystem::TavvelConfig>(tmp_.path() / "data");
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({ws_.string(), true});
        ASSERT_TRUE(config_->save_user_config(user));
        app_.app().manage(config_);
        db_ = tavvel_test::db::open_database(tmp_.path() / "tavvel.db");
        ASSERT_TRUE(database::indexing_switch::write(*db_, false));
        auto prompts = prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        ASSERT_TRUE(prompts) << prompts.error().message();
        prompts_ = *prompts;
        cancel_ = std::make_shared<std::atomic<bool>>(false);
    }

    DocumentChatRequest request(std::string message = "Check the penalty.",
                                ProviderType type = ProviderType::Local) {
        DocumentChatRequest r{app_.app()};
        r.provider = provider_;
        r.provider_type = type;
        r.document = {"doc_a", "Contract", "No summary available.", kContract, {}};
        r.message = std::move(message);
        r.database = db_;
        r.prompts = prompts_;
        r.file_path = (ws_ / "contract.md").string();
        r.owning_root = ws_;
        r.cancel = cancel_;
        return r;
    }

    ChatWithToolsResponse run(DocumentChatRequest r) {
        auto reply = execute_document_chat(std::move(r));
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? *reply : ChatWithToolsResponse{};
    }
    ChatWithToolsResponse run() { return run(request()); }

    int64_t cost_rows() {
        auto n = db_->with_conn([](const database::Connection& conn) {
            return conn.query_value<int64_t>("SELECT COUNT(*) FROM request_cost_log");
        });
        EXPECT_TRUE(n);
        return n ? *n : -1;
    }

    // The tool results of the last message of request `n`.
    std::vector<content::ToolResult> results_sent(std::size_t n) {
        std::vector<content::ToolResult> out;
        const auto requests = provider_->requests();
        if (n >= requests.size() || requests[n].messages.empty()) return out;
        for (const auto& block : requests[n].messages.back().content) {
            if (const auto* r = std::get_if<content::ToolResult>(&block)) out.push_back(*r);
        }
        return out;
    }

    tavvel_test::TempDir tmp_{"tavvel-document-chat"};
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    fs::path ws_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<prompts::PromptRegistry> prompts_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<ScriptedChatProvider> provider_ = std::make_shared<ScriptedChatProvider>();
};

TEST_F(DocumentChat, ASearchThenAnEditStopsForTheReview) {
    provider_->push(ScriptedChatProvider::answer(
        {ScriptedChatProvider::tool_use("t1", "search_document", search("penalty"))}, "tool_use"));
    const Json edit{
        {"operations",
         Json::array({Json{{"action", "replace"}, {"find", "5%"}, {"replace", "7%"}}})}};
    provider_->push(ScriptedChatProvider::answer(
        {content::Text{"Raising it."}, ScriptedChatProvider::tool_use("t2", "edit_document", edit)},
        "tool_use"));

    const auto reply = run();
    EXPECT_EQ(reply.status, "waiting_for_user");
    EXPECT_EQ(reply.content, "Raising it.");
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0].tool_name, "search_document");
    EXPECT_FALSE(reply.tool_calls[0].is_error);
    EXPECT_EQ(reply.tool_calls[1].tool_name, "edit_document");
    EXPECT_EQ(reply.tool_calls[1].input, edit);
    // "5%" stands 46 UTF-16 units into the document, after the heading and the first sentence.
    EXPECT_EQ(reply.mutations,
              (std::vector<TextMutation>{
                  {.edit = TextMutation::Replace{"5%", "7%"}, .at = TextMutation::Span{46, 48}}}));
    ASSERT_TRUE(reply.pending_data);
    EXPECT_TRUE(reply.pending_data->starts_with(R"(EDIT_REVIEW:{"editCount":1,"summary":)"))
        << *reply.pending_data;
    EXPECT_EQ("AGENT_STOP:" + *reply.pending_data, reply.tool_calls[1].output);
    EXPECT_EQ(reply.model, "scripted-default");
    EXPECT_EQ(keys_of(reply.to_json()),
              (std::vector<std::string>{"content", "tool_calls", "model", "mutations", "status",
                                        "pending_data"}));

    // The search's result went to the model with the second request; the edit's did not.
    ASSERT_EQ(provider_->calls(), 2u);
    const auto sent = results_sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tool_use_id, "t1");
    EXPECT_NE(sent[0].content.find("penalty"), std::string::npos);
    EXPECT_EQ(sent[0].content, reply.tool_calls[0].output);
    const auto requests = provider_->requests();
    EXPECT_EQ(requests[0].turn_start, requests[0].messages.size() - 1);
    EXPECT_EQ(requests[1].turn_start, requests[0].turn_start);
    EXPECT_EQ(requests[0].base.workload_kind, providers::WorkloadKind::AgentTurn);
    EXPECT_FALSE(requests[0].tools.empty());
    EXPECT_EQ(cost_rows(), 2);
}

// The sections the prompt texts and the section builders share are tagged by one of them.
TEST_F(DocumentChat, EachSectionOfTheSystemTextIsTaggedOnce) {
    auto tavvels = tavvels::registry::TavvelRegistry::with_playbook_availability(*config_, true);
    ASSERT_TRUE(tavvels) << tavvels.error().message();
    provider_->push(ScriptedChatProvider::text("Read."));
    auto r = request();
    r.tavvels = *tavvels;
    (void)run(std::move(r));
    ASSERT_EQ(provider_->calls(), 1u);
    const auto system = provider_->requests()[0].base.system;
    ASSERT_TRUE(system);
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = system->find(needle); at != std::string::npos;
             at = system->find(needle, at + 1))
            ++n;
        return n;
    };
    for (const char* tag : {"available_tavvels", "tools_overview", "memory_bootstrap"}) {
        EXPECT_EQ(count("<" + std::string(tag) + ">"), 1u) << tag << "\n" << *system;
        EXPECT_EQ(count("</" + std::string(tag) + ">"), 1u) << tag;
    }
    // The listing and the overview are there, inside their tags.
    EXPECT_NE(system->find("<available_tavvels>\nUse execute_tavvel tool with these Tavvel IDs:"),
              std::string::npos);
    EXPECT_NE(system->find("<memory_bootstrap>\nThis document has no memory yet."),
              std::string::npos);
}

// The cost rows are written beside the turn, yet it answers only once all of them are in: here
// another connection holds the write lock from the first call until both calls were made.
TEST_F(DocumentChat, TheTurnAnswersOnceItsCostRowsAreWritten) {
    provider_->push(ScriptedChatProvider::answer(
        {ScriptedChatProvider::tool_use("t1", "search_document", search("penalty"))}, "tool_use"));
    provider_->push(ScriptedChatProvider::text("Found it."));
    provider_->hold(0);
    auto turn = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(provider_->wait_held());
    auto other = database::Connection::open(tmp_.path() / "tavvel.db");
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    provider_->release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (provider_->calls() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(provider_->calls(), 2u);
    ASSERT_TRUE(other->execute_batch("COMMIT"));
    const auto reply = turn.get();
    EXPECT_EQ(reply.status, "complete");
    // Read beside the program's own connection, which a pending write would hold: only rows
    // already committed count.
    auto rows = other->query_value<int64_t>("SELECT COUNT(*) FROM request_cost_log");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, 2);
}

TEST_F(DocumentChat, AFinalAnswerReportsItsThinking) {
    provider_->push(ScriptedChatProvider::answer({content::Thinking{"weighing", std::nullopt},
                                                  content::Thinking{"settled", std::nullopt},
                                                  content::Text{"The penalty is 5%."}}));
    const auto reply = run();
    EXPECT_EQ(reply.status, "complete");
    EXPECT_EQ(reply.content, "The penalty is 5%.");
    EXPECT_EQ(reply.thinking, "weighing\nsettled");
    EXPECT_EQ(keys_of(reply.to_json()),
              (std::vector<std::string>{"content", "thinking", "tool_calls", "model", "mutations",
                                        "status"}));
}

TEST_F(DocumentChat, BrokenArgumentsAreAnsweredWhileTheOtherCallRuns) {
    content::ToolUse unreadable{"t3", "search_document", Json::object(),
                                "The model's arguments for the tool 'search_document' could not "
                                "be read, so the tool was not run."};
    provider_->push(ScriptedChatProvider::answer(
        {ScriptedChatProvider::tool_use("t1", "search_document", Json{{"query", 5}}),
         ScriptedChatProvider::tool_use("t2", "search_document", search("seller")), unreadable},
        "tool_use"));
    provider_->push(ScriptedChatProvider::text("The seller delivers."));

    const auto reply = run();
    EXPECT_EQ(reply.status, "complete");
    EXPECT_EQ(reply.content, "The seller delivers.");
    ASSERT_EQ(reply.tool_calls.size(), 3u);
    EXPECT_TRUE(reply.tool_calls[0].is_error);
    EXPECT_TRUE(reply.tool_calls[0].output.starts_with(
        "Invalid input for 'search_document'. Errors:\n- /query: "))
        << reply.tool_calls[0].output;
    EXPECT_EQ(reply.tool_calls[0].input, (Json{{"query", 5}}));
    EXPECT_FALSE(reply.tool_calls[1].is_error);
    EXPECT_TRUE(reply.tool_calls[2].is_error);
    EXPECT_EQ(reply.tool_calls[2].output, *unreadable.input_error);

    const auto sent = results_sent(1);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].tool_use_id, "t1");
    EXPECT_TRUE(sent[0].is_error);
    EXPECT_FALSE(sent[1].is_error);
    EXPECT_NE(sent[1].content.find("seller"), std::string::npos);
    EXPECT_TRUE(sent[2].is_error);
}

// The reply record keeps why each call failed for the core; its JSON and what the model read
// stay as they were.
TEST_F(DocumentChat, TheReplyRecordTellsFailuresApart) {
    using tavvel_lib::services::chat::types::ToolFailure;
    provider_->push(ScriptedChatProvider::answer(
        {ScriptedChatProvider::tool_use("t1", "search_document", Json{{"query", 5}}),
         ScriptedChatProvider::tool_use("t2", "view_image", Json{{"path", "nowhere.png"}}),
         ScriptedChatProvider::tool_use("t3", "search_document", search("seller"))},
        "tool_use"));
    provider_->push(ScriptedChatProvider::text("The seller delivers."));

    const auto reply = run();
    ASSERT_EQ(reply.tool_calls.size(), 3u);
    EXPECT_EQ(reply.tool_calls[0].failure, ToolFailure::BadArguments);
    EXPECT_TRUE(reply.tool_calls[1].is_error) << reply.tool_calls[1].output;
    EXPECT_EQ(reply.tool_calls[1].failure, ToolFailure::Refused);
    EXPECT_FALSE(reply.tool_calls[2].failure.has_value());
    for (const auto& call : reply.tool_calls)
        EXPECT_EQ(keys_of(call.to_json()),
                  (std::vector<std::string>{"tool_name", "input", "output", "is_error"}));
}

TEST_F(DocumentChat, ThreeFailingPassesEndTheTurn) {
    struct Case {
        const char* text;
        std::string content;
    };
    const std::string note(kRepeatedToolErrors);
    for (const Case& c : {Case{"", note}, Case{"Let me look.", "Let me look.\n\n---\n" + note}}) {
        SCOPED_TRACE(c.text);
        provider_ = std::make_shared<ScriptedChatProvider>();
        for (int i = 0; i < 3; ++i) {
            std::vector<ScriptedChatProvider::Block> blocks;
            if (*c.text) blocks.push_back(content::Text{c.text});
            blocks.push_back(ScriptedChatProvider::tool_use("t" + std::to_string(i),
                                                            "search_document", Json::object()));
            provider_->push(ScriptedChatProvider::answer(blocks, "tool_use"));
        }
        provider_->push(ScriptedChatProvider::text("never asked"));
        const auto reply = run();
        EXPECT_EQ(reply.status, "error");
        EXPECT_EQ(reply.content, c.content);
        EXPECT_EQ(reply.tool_calls.size(), 3u);
        EXPECT_EQ(provider_->calls(), 3u);
    }
}

TEST_F(DocumentChat, TwoEmptyAnswersEndTheTurn) {
    provider_->push(ScriptedChatProvider::text("  "));
    provider_->push(ScriptedChatProvider::answer({content::Thinking{"only this", std::nullopt}}));
    const auto reply = run();
    EXPECT_EQ(reply.status, "error");
    EXPECT_EQ(reply.content, kEmptyTwiceText);
    EXPECT_EQ(reply.empty_retries, 1u);
    EXPECT_FALSE(reply.thinking);
    EXPECT_EQ(keys_of(reply.to_json()),
              (std::vector<std::string>{"content", "tool_calls", "model", "mutations", "status",
                                        "empty_retries"}));
    const auto requests = provider_->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& nudge = requests[1].messages.back();
    EXPECT_EQ(nudge.role, "user");
    ASSERT_EQ(nudge.content.size(), 1u);
    EXPECT_EQ(std::get<content::Text>(nudge.content[0]).text, kEmptyNudge);
}

TEST_F(DocumentChat, ACutAnswerIsRetriedWithALargerBudgetThenEndsCut) {
    provider_->push(ScriptedChatProvider::text("Part one", "max_tokens"));
    provider_->push(ScriptedChatProvider::text("Part one and two", "max_tokens"));
    const auto reply = run();
    EXPECT_EQ(reply.status, "complete");
    EXPECT_EQ(reply.content, with_cut_off_note("Part one and two"));
    EXPECT_FALSE(reply.thinking);
    const auto requests = provider_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GT(*requests[1].base.max_tokens, *requests[0].base.max_tokens);
    EXPECT_EQ(cost_rows(), 2);
}

TEST_F(DocumentChat, ACutAnswerFollowedByAFailedRetryEndsWithTheCutText) {
    struct Case {
        const char* error;
        bool fails_call;
    };
    for (const Case& c :
         {Case{"The engine stopped.", false},
          Case{"The cloud refused the request (HTTP 429 Too Many Requests).", true}}) {
        SCOPED_TRACE(c.error);
        provider_ = std::make_shared<ScriptedChatProvider>();
        provider_->push(ScriptedChatProvider::text("Half an answer", "max_tokens"));
        provider_->push(ScriptedChatProvider::error(c.error));
        auto reply = execute_document_chat(request());
        if (c.fails_call) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message(), c.error);
        } else {
            ASSERT_TRUE(reply) << reply.error().message();
            EXPECT_EQ(reply->status, "complete");
            EXPECT_EQ(reply->content, with_cut_off_note("Half an answer"));
        }
    }
}

TEST_F(DocumentChat, AnOverflowEvictsOneToolResultAndRetriesOnce) {
    const std::string overflow = "exceed_context_size_error: the request exceeds the context";
    struct Case {
        const char* name;
        bool retry_answers;
    };
    for (const Case& c : {Case{"retry answers", true}, Case{"retry overflows too", false}}) {
        SCOPED_TRACE(c.name);
        provider_ = std::make_shared<ScriptedChatProvider>();
        provider_->push(ScriptedChatProvider::answer(
            {ScriptedChatProvider::tool_use("t1", "search_document", search("penalty"))},
            "tool_use"));
        provider_->push(ScriptedChatProvider::error(overflow));
        provider_->push(c.retry_answers ? ScriptedChatProvider::text("It is 5%.")
                                        : ScriptedChatProvider::error(overflow));
        const auto reply = run();
        const auto requests = provider_->requests();
        ASSERT_EQ(requests.size(), 3u);
        // The retry carries the evicted result in place of the search's text.
        const auto before = results_sent(1);
        const auto after = results_sent(2);
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(before[0].content, kEvictedResult);
        EXPECT_EQ(after[0].content, kEvictedResult);
        if (c.retry_answers) {
            EXPECT_EQ(reply.status, "complete");
            EXPECT_EQ(reply.content, "It is 5%.");
        } else {
            EXPECT_EQ(reply.status, "error");
            EXPECT_EQ(reply.content, kOverflowText);
            EXPECT_EQ(reply.tool_calls.size(), 1u);
        }
    }
    // Nothing to evict: the overflow ends the turn at once.
    provider_ = std::make_shared<ScriptedChatProvider>();
    provider_->push(ScriptedChatProvider::error(overflow));
    const auto reply = run();
    EXPECT_EQ(reply.status, "error");
    EXPECT_EQ(reply.content, kOverflowText);
    EXPECT_EQ(provider_->calls(), 1u);
}

TEST_F(DocumentChat, TheBudgetEndsInAFinalCallWithoutTools) {
    // 200 KB: 50,000 tokens, k = 12, so 12 + 8 iterations.
    std::string big(kContract);
    while (big.size() < 200'000) big += "Another line of the contract follows here.\n";
    big.resize(200'000);
    EXPECT_EQ(iteration_budget(ProviderType::Local, big.size()), 20u);
    EXPECT_EQ(iteration_budget(ProviderType::Local, 1'000'000), 40u);
    EXPECT_EQ(iteration_budget(ProviderType::Cloud, 1'000'000), 10u);

    struct Case {
        const char* name;
        ScriptedChatProvider::Step final_step;
        const char* status;
        std::string content;
    };
    const std::string overflow = "exceed_context_size_error: too long";
    const Case cases[] = {
        {"answers", ScriptedChatProvider::text("Summed up."), "complete", "Summed up."},
        {"answers blank", ScriptedChatProvider::text(" "), "complete", std::string(kToolLimitText)},
        {"overflows", ScriptedChatProvider::error(overflow), "error", std::string(kOverflowText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider_ = std::make_shared<ScriptedChatProvider>();
        const int64_t rows_before = cost_rows();
        for (int i = 0; i < 20; ++i) {
            provider_->push(ScriptedChatProvider::answer(
                {ScriptedChatProvider::tool_use("t" + std::to_string(i), "search_document",
                                                search("penalty"))},
                "tool_use"));
        }
        provider_->push(c.final_step);
        auto r = request();
        r.document.content = big;
        const auto reply = run(std::move(r));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content, c.content);
        EXPECT_FALSE(reply.thinking);
        EXPECT_EQ(reply.tool_calls.size(), 20u);
        const auto requests = provider_->requests();
        ASSERT_EQ(requests.size(), 21u);
        EXPECT_FALSE(requests[19].tools.empty());
        EXPECT_TRUE(requests[20].tools.empty());
        // The final-answer prompt joins the last user message, after the tool results.
        const auto& last = requests[20].messages.back();
        EXPECT_EQ(last.role, "user");
        EXPECT_TRUE(std::holds_alternative<content::Text>(last.content.back()));
        // Every call that answered is a row, the final one included.
        EXPECT_EQ(cost_rows() - rows_before, c.final_step ? 21 : 20);
    }
}

TEST_F(DocumentChat, AChoicePromptAmidThreeCallsRunsThemAllAndWaits) {
    const Json prompt{
        {"prompts",
         Json::array({Json{{"id", "q1"},
                           {"question", "Which penalty?"},
                           {"type", "choice"},
                           {"options", Json::array({Json{{"value", "5"}, {"label", "5%"}},
                                                    Json{{"value", "7"}, {"label", "7%"}}})}}})}};
    provider_->push(ScriptedChatProvider::answer(
        {ScriptedChatProvider::tool_use("t1", "search_document", search("penalty")),
         ScriptedChatProvider::tool_use("t2", "prompt_user", prompt),
         ScriptedChatProvider::tool_use("t3", "search_document", search("seller"))},
        "tool_use"));
    const auto reply = run();
    EXPECT_EQ(reply.status, "waiting_for_user");
    EXPECT_EQ(reply.content, "Done.");
    ASSERT_EQ(reply.tool_calls.size(), 3u);
    for (const auto& call : reply.tool_calls) EXPECT_FALSE(call.is_error) << call.output;
    ASSERT_TRUE(reply.pending_data);
    EXPECT_TRUE(reply.pending_data->starts_with("CHOICE_RESULT:")) << *reply.pending_data;
    EXPECT_EQ("AGENT_STOP:" + *reply.pending_data, reply.tool_calls[1].output);
    EXPECT_EQ(provider_->calls(), 1u);
}

TEST_F(DocumentChat, ACancelDuringAHeldReplyLetsItsToolsRunThenStops) {
    struct Case {
        const char* name;
        bool asks_for_tools;
    };
    for (const Case& c : {Case{"tools", true}, Case{"final", false}}) {
        SCOPED_TRACE(c.name);
        provider_ = std::make_shared<ScriptedChatProvider>();
        cancel_->store(false);
        const Json edit{{"operations",
                         Json::array({Json{{"action", "delete"}, {"find", "Payment is due.\n"}}})}};
        if (c.asks_for_tools) {
            provider_->push(ScriptedChatProvider::answer(
                {ScriptedChatProvider::tool_use("t1", "search_document", search("penalty"))},
                "tool_use"));
        } else {
            provider_->push(ScriptedChatProvider::text("Here it is."));
        }
        provider_->push(ScriptedChatProvider::text("never asked"));
        provider_->hold(0);
        auto turn = std::async(std::launch::async, [&] { return run(); });
        ASSERT_TRUE(provider_->wait_held());
        cancel_->store(true);
        provider_->release();
        const auto reply = turn.get();
        EXPECT_EQ(provider_->calls(), 1u);
        if (c.asks_for_tools) {
            EXPECT_EQ(reply.status, "cancelled");
            EXPECT_EQ(reply.content, "");
            EXPECT_TRUE(reply.cancelled);
            EXPECT_EQ(reply.tool_calls.size(), 1u);
            EXPECT_EQ(keys_of(reply.to_json()),
                      (std::vector<std::string>{"content", "tool_calls", "model", "mutations",
                                                "status", "cancelled"}));
        } else {
            EXPECT_EQ(reply.status, "complete");
            EXPECT_EQ(reply.content, "Here it is.");
        }
    }
}

}  // namespace
