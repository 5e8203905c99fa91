// How the agent loop reads a model call: the class of a response, the results that stop the
// loop, the provider failures it recognises, and the texts it builds.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "providers/cloud_proxy.hpp"
#include "services/chat/step_rules.hpp"
#include "support/database_support.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib::services::chat;
using tavvel_lib::Error;
using tavvel_lib::Json;
using tavvel_lib::providers::MessageContent;
namespace content = tavvel_lib::providers::content;
using tavvel_lib::providers::cloud_proxy::parse_cloud_error;

TEST(StepRules, ClassifyStep) {
    const content::Thinking thought{"hmm", "sig"};
    const content::Text blank{" \n\t "};
    struct Case {
        std::vector<MessageContent> blocks;
        std::optional<std::string_view> stop;
        StepKind kind;
    };
    const Case cases[] = {
        {{thought}, "end_turn", StepKind::Empty},
        {{thought}, "max_tokens", StepKind::CutAtLimit},
        {{content::ToolUse{"u", "read_document", Json::object(), {}}},
         "tool_use",
         StepKind::Content},
        {{content::Text{"answer"}}, "model_context_window_exceeded", StepKind::ContextWindowFull},
        {{content::Text{"answer"}}, "refusal", StepKind::Refusal},
        {{content::Text{"answer"}}, "Max_Tokens", StepKind::Content},
        {{content::Text{"answer"}}, std::nullopt, StepKind::Content},
        {{blank, content::RedactedThinking{"x"}, thought}, std::nullopt, StepKind::Empty},
        {{blank, content::Image{"image/png", "AAAA", {}, {}}}, std::nullopt, StepKind::Content},
        {{content::ToolResult{"t", "", {}, false}}, std::nullopt, StepKind::Content},
        {{}, std::nullopt, StepKind::Empty},
        {{}, "refusal", StepKind::Refusal},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(classify_step(cases[i].blocks, cases[i].stop), cases[i].kind) << "row " << i;
    }
}

TEST(StepRules, ProviderErrorsOfTheLandedProviders) {
    struct Case {
        std::string name;
        Error error;
        bool overflow, account;
    };
    const Case cases[] = {
        {"cloud 401", Error(parse_cloud_error(401, R"({"code":"AUTH","error":"Sign in again"})")),
         false, true},
        {"cloud 402", Error(parse_cloud_error(402, R"({"error":"No credit"})")), false, true},
        {"cloud 403", Error(parse_cloud_error(403, R"({"code":"X"})")), false, true},
        {"cloud 429", Error(parse_cloud_error(429, R"({"error":"Slow down"})")), false, true},
        {"cloud 500", Error(parse_cloud_error(500, R"({"error":"Oops"})")), false, false},
        {"cloud 401 without JSON", Error(parse_cloud_error(401, "<html>Sign in</html>")), false,
         true},
        {"cloud 429 with nothing said", Error(parse_cloud_error(429, "")), false, true},
        {"cloud 404", Error(parse_cloud_error(404, R"({"error":"(HTTP 4"})")), false, false},
        {"the local engine's refusal, wrapped",
         Error("The model call failed",
               Error("local engine error 400 Bad Request: "
                     R"({"error":{"code":400,"type":"exceed_context_size_error"}})")),
         true, false},
        {"another local error", Error("local engine error 500: slot busy"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_context_overflow(c.error), c.overflow)
            << c.name << ": " << c.error.full_message();
        EXPECT_EQ(is_account_error(c.error), c.account) << c.name << ": " << c.error.full_message();
    }
}

TEST(StepRules, CutOffNoteAndTextOf) {
    EXPECT_EQ(kCutOffNote.size(), 86u);
    const std::pair<std::string, std::string> notes[] = {
        {" \n \t\n", std::string(kCutOffNote)},
        {"", std::string(kCutOffNote)},
        {"Partial answer\n", "Partial answer\n\n" + std::string(kCutOffNote)},
        {"  Keeps its start  \n\n", "  Keeps its start\n\n" + std::string(kCutOffNote)},
    };
    for (const auto& [text, want] : notes) EXPECT_EQ(with_cut_off_note(text), want) << text;

    const std::vector<MessageContent> blocks = {
        content::Thinking{"not shown", {}}, content::Text{"one"},
        content::ToolUse{"u", "read_document", Json::object(), {}}, content::Text{""},
        content::Text{"two"}};
    EXPECT_EQ(text_of(blocks), "one\n\ntwo");
    EXPECT_EQ(text_of({content::Thinking{"x", {}}}), "");
    EXPECT_EQ(text_of({}), "");
}

TEST(StepRules, UserInstructions) {
    tavvel_lib::log::set_quiet(true);
    tavvel_test::TempDir dir;
    auto db = tavvel_test::db::open_database(dir / "tavvel.db");
    ASSERT_TRUE(db);
    EXPECT_EQ(read_user_instructions(nullptr), std::nullopt);
    EXPECT_EQ(read_user_instructions(db.get()), std::nullopt);  // no row
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  Answer in short sentences.\n", "Answer in short sentences."},
        {" \n\t ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [stored, want] : cases) {
        ASSERT_TRUE(db->with_conn([&](const tavvel_lib::database::Connection& c) {
            return tavvel_lib::database::upsert_setting(c, "user_instructions", stored);
        }));
        EXPECT_EQ(read_user_instructions(db.get()), want) << stored;
    }
    // A failing read is logged and gives nothing.
    ASSERT_TRUE(db->with_conn([](const tavvel_lib::database::Connection& c) {
        return c.execute_batch("DROP TABLE settings");
    }));
    tavvel_lib::log::Capture capture;
    EXPECT_EQ(read_user_instructions(db.get()), std::nullopt);
    EXPECT_TRUE(capture.contains("[Chat] Failed to read user instructions setting: "))
        << testing::PrintToString(capture.lines());
}

}  // namespace
