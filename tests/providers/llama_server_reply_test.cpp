// Reading the local server's replies: reasoning in every dialect, tool calls from the
// server and from text, the JSON repair, usage and stop reasons.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "providers/llama_server_reply.hpp"
#include "util/log.hpp"

namespace {

using tavvel_lib::Json;
using namespace tavvel_lib::providers;
using namespace tavvel_lib::providers::llama_server_engine;

Json reply_with(Json message) {
    return Json{{"choices", Json::array({Json{{"message", std::move(message)}}})}};
}
Json reply_content(const std::string& content) { return reply_with(Json{{"content", content}}); }

// The split goes beyond matched tags. Text before a closing tag counts as reasoning even without
// an opening tag. An unclosed opening tag counts when nothing but white space precedes it. Several
// blocks are joined with nothing between, so R1 and R2 give "R1R2" and the text around them "AB".
TEST(SplitThink, FindsReasoningInEveryDialect) {
    struct Case {
        const char* label;
        std::string content;
        std::string visible;
        // nullopt and an empty string differ here: empty or blank reasoning, as in "</think>A" or
        // "<think>  </think>A", must come back as nullopt.
        std::optional<std::string> reasoning;
    };
    const Case cases[] = {
        {"no tags: kept as written", "  plain answer ", "  plain answer ", std::nullopt},
        {"empty", "", "", std::nullopt},
        {"a whole block", "<think>R</think>A", "A", "R"},
        {"opening tag written by the template", "R</think>A", "A", "R"},
        {"cut off before the closing tag", "<think>R", "", "R"},
        {"cut off after white space", "  \n<think>R", "", "R"},
        {"two blocks around text", "<think>R1</think>A<think>R2</think>B", "AB", "R1R2"},
        {"an unclosed block after text stays visible", "A <think>R", "A <think>R", std::nullopt},
        {"blank reasoning is none", "<think>  </think>A", "A", std::nullopt},
        {"reasoning kept untrimmed", "<think> R \n</think> A ", "A", " R \n"},
        {"closing tag only", "</think>A", "A", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto [visible, reasoning] = split_think(c.content);
        // Trimming depends on the tags. Without them "  plain answer " keeps its spaces; once a
        // block is taken out, " A " becomes "A", while the reasoning " R \n" keeps its own white
        // space.
        EXPECT_EQ(visible, c.visible) << c.label;
        EXPECT_EQ(reasoning, c.reasoning) << c.label;
    }
}

TEST(ParseOpenAiMessage, ServerReasoningWinsAndBlankTextIsNone) {
    // Both sources are present. The server's "S" is taken as the reasoning and the tag's "R" is
    // discarded, yet the block still has to be cut from the content, leaving "A".
    auto parsed = parse_openai_message(
        reply_with(Json{{"reasoning_content", "S"}, {"content", "<think>R</think>A"}}));
    EXPECT_EQ(parsed.reasoning, "S");
    EXPECT_EQ(parsed.texts, std::vector<std::string>{"A"});

    parsed =
        parse_openai_message(reply_with(Json{{"reasoning_content", " "}, {"content", " \n "}}));
    EXPECT_FALSE(parsed.reasoning.has_value());
    EXPECT_TRUE(parsed.texts.empty());

    // Each value breaks the expected shape at a deeper level: null, an array for the object, no
    // choices, a number for the choice, a number for the content. The parser must answer with an
    // empty result and not throw.
    for (const Json& odd :
         {Json(), Json::array(), Json{{"choices", Json::array()}},
          Json{{"choices", Json::array({1})}}, reply_with(Json{{"content", 5}})}) {
        parsed = parse_openai_message(odd);
        EXPECT_TRUE(parsed.texts.empty() && parsed.tool_calls.empty() && !parsed.reasoning)
            << odd.dump();
    }
}

TEST(ParseOpenAiMessage, ToolCallArgumentsAreReadRepairedOrRefused) {
    const tavvel_lib::log::Capture log;
    tavvel_lib::log::set_quiet(true);
    const Json calls = Json::array({
        Json{{"function", Json{{"name", "count"}, {"arguments", R"({"n": 3,})"}}}},
        Json{{"function", Json{{"name", "obj"}, {"arguments", Json{{"a", 1}}}}}},
        Json{{"function", Json{{"arguments", "{}"}}}},  // no name: skipped
        Json{{"function", Json{{"name", "none"}}}},
        Json{{"function", Json{{"name", "broken"}, {"arguments", "not json at all"}}}},
        Json{{"id", "server-id"},
             {"function", Json{{"name", "ok"}, {"arguments", R"({"x":"y"})"}}}},
    });
    const auto parsed = parse_openai_message(reply_with(Json{{"tool_calls", calls}}));
    // Six entries go in and the nameless one is dropped, so results after it sit one place lower:
    // "none" is entry 3 but result 2. The ASSERT ends the test before an index could run past the
    // end.
    ASSERT_EQ(parsed.tool_calls.size(), 5u);
    // The trailing comma in {"n": 3,} is mended, and a mended call carries no error. The
    // parentheses around the braces keep the macro from splitting its argument at the comma.
    EXPECT_EQ(parsed.tool_calls[0].input, Json({{"n", 3}}));
    EXPECT_FALSE(parsed.tool_calls[0].input_error);
    EXPECT_EQ(parsed.tool_calls[1].input, Json({{"a", 1}}));
    EXPECT_EQ(parsed.tool_calls[2].name, "none");
    // Absent arguments count as a call without parameters: an empty object and no error. The
    // unreadable ones below give the same empty object, so input_error is what tells the two
    // apart.
    EXPECT_EQ(parsed.tool_calls[2].input, Json::object());
    EXPECT_FALSE(parsed.tool_calls[2].input_error);
    // Unreadable arguments are an error on the call, never an empty edit run on a guess.
    EXPECT_EQ(parsed.tool_calls[3].input, Json::object());
    ASSERT_TRUE(parsed.tool_calls[3].input_error);
    EXPECT_NE(parsed.tool_calls[3].input_error->find("'broken'"), std::string::npos);
    EXPECT_EQ(parsed.tool_calls[4].input, Json({{"x", "y"}}));

    EXPECT_TRUE(log.contains("[llama] malformed JSON in tool call \"count\": "));
    EXPECT_TRUE(log.contains("[llama] no arguments for tool call \"none\""));
    EXPECT_TRUE(
        log.contains("[llama] JSON repair failed for tool \"broken\": \"not json at all\""));

    // The ids must not come from the server: "server-id" is also nine characters long but has
    // characters outside the hexadecimal set, so passing it through would fail the pattern.
    // regex_match compares the whole string, so a longer id fails too.
    std::set<std::string> ids;
    const std::regex shape("[0-9a-f]{9}");
    for (const auto& c : parsed.tool_calls) {
        EXPECT_TRUE(std::regex_match(c.id, shape)) << c.id;
        ids.insert(c.id);
    }
    EXPECT_EQ(ids.size(), parsed.tool_calls.size());
}

TEST(TryRepairJson, MendsSmallFaultsAndLeavesStringsAlone) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<Json> want;
    };
    // Text before the first brace is thrown away. Missing closers are added from the inside out,
    // so {"a": [1, 2 gains ] and then }. A backslash that starts no valid escape is dropped while
    // its letter stays. Single quotes are exchanged when the text has no double quote. A string
    // left open is refused, not closed.
    const Case cases[] = {
        {"trailing comma", R"({"n": 1,})", Json{{"n", 1}}},
        {"trailing comma in an array", R"(  junk {"a": [1, 2, ], } )", Json{{"a", {1, 2}}}},
        {"single quotes without any double quote", "{'a': 'b'}", Json{{"a", "b"}}},
        {"cut off inside an array", R"({"a": [1, 2)", Json{{"a", {1, 2}}}},
        {"invalid escape", R"({"p": "C:\qdir"})", Json{{"p", "C:qdir"}}},
        // An escaped backslash before a letter is a valid pair, kept whole.
        {"escaped backslash", "{\"p\": \"a\\\\q\",}", Json{{"p", "a\\q"}}},
        // A comma before a closing bracket inside a string is text, not a fault.
        {"comma inside a string", R"({"s": "a,}", "t": 1,})", Json{{"s", "a,}"}, {"t", 1}}},
        {"no brace", "[1, 2]", std::nullopt},
        {"a string left open", R"({"a": "b)", std::nullopt},
        {"hopeless", "{{{:::", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(try_repair_json(c.text), c.want) << c.label;
    }
}

TEST(TryRepairJson, DeepInputEndsWithoutACrash) {
    // An array cut off this way is mended when shallow, as above, but 200,000 open brackets must
    // give nullopt. Code that descends one call per level could use up the stack at this depth.
    const std::string deep = "{\"a\":" + std::string(200000, '[');
    EXPECT_FALSE(try_repair_json(deep).has_value());
}

TEST(AssembleChat, BlocksStopReasonAndToolCallsFromText) {
    tavvel_lib::log::set_quiet(true);
    struct Case {
        const char* label;
        Json reply;
        std::vector<std::string> kinds;
        std::string stop;
        // An empty name marks a row without a tool call; tool_input is then not compared and needs
        // no value.
        std::string tool_name = "";
        Json tool_input = Json();
    };
    // A call is recovered from text when a name comes with arguments or parameters; a name alone
    // stays text. A call from the server's own list takes precedence, so "b" is the one call and
    // "a" from the text is not added.
    const Case cases[] = {
        {"reasoning then text",
         reply_content("<think>R</think>A"),
         {"thinking", "text"},
         "end_turn"},
        {"cut-off reasoning alone", reply_content("<think>R"), {"thinking"}, "end_turn"},
        {"tool-call tag",
         reply_content(
             R"(I will. <tool_call> {"name": "get_outline", "arguments": {}} </tool_call>)"),
         {"text", "tool_use"},
         "tool_use",
         "get_outline",
         Json::object()},
        {"fenced block",
         reply_content("```json\n{\"name\": \"search\", \"arguments\": {\"q\": \"x\"}}\n```"),
         {"text", "tool_use"},
         "tool_use",
         "search",
         Json{{"q", "x"}}},
        {"bare object with parameters and a trailing comma",
         reply_content(R"(call {"name": "read", "parameters": {"id": 2},})"),
         {"text", "tool_use"},
         "tool_use",
         "read",
         Json{{"id", 2}}},
        {"a name alone is no tool call", reply_content(R"({"name": "x"})"), {"text"}, "end_turn"},
        {"server tool calls win over text",
         reply_with(
             Json{{"content", R"(<tool_call>{"name": "a", "arguments": {}}</tool_call>)"},
                  {"tool_calls",
                   Json::array({Json{{"function", Json{{"name", "b"}, {"arguments", "{}"}}}}})}}),
         {"text", "tool_use"},
         "tool_use",
         "b",
         Json::object()},
        {"nothing at all", Json::object(), {}, "end_turn"},
    };
    for (const auto& c : cases) {
        const ChatResponse r = assemble_chat_response(c.reply, "model-a");
        std::vector<std::string> kinds;
        for (const auto& b : r.content) kinds.emplace_back(wire_type_name(b));
        EXPECT_EQ(kinds, c.kinds) << c.label;
        EXPECT_EQ(r.stop_reason, c.stop) << c.label;
        EXPECT_EQ(r.model, "model-a");
        if (!c.tool_name.empty()) {
            const auto& use = std::get<content::ToolUse>(r.content.back());
            EXPECT_EQ(use.name, c.tool_name) << c.label;
            EXPECT_EQ(use.input, c.tool_input) << c.label;
        }
    }
    // The text block keeps the whole text beside the recovered call.
    const ChatResponse r = assemble_chat_response(
        reply_content(R"(<tool_call>{"name": "get_outline", "arguments": {}}</tool_call>)"), "m");
    EXPECT_EQ(std::get<content::Text>(r.content[0]).text,
              R"(<tool_call>{"name": "get_outline", "arguments": {}}</tool_call>)");
}

// The chat's cut-off handling (a retry with a larger budget, then the note) reads the stop
// reason alone; a cut tool call is never run.
TEST(AssembleChat, AReplyCutAtTheTokenLimitSaysSo) {
    // One call serves two rows: with "length" the reply ends in max_tokens, with "tool_calls" in
    // tool_use. The limit wins over the presence of a call.
    const Json call = Json::array({Json{{"function", Json{{"name", "t"}, {"arguments", "{}"}}}}});
    const struct {
        const char* label;
        Json message;
        Json finish;  // null: no finish_reason member
        std::string stop;
    } cases[] = {
        {"cut text", Json{{"content", "Half an ans"}}, "length", "max_tokens"},
        {"cut beside a tool call", Json{{"content", "x"}, {"tool_calls", call}}, "length",
         "max_tokens"},
        {"cut tool call in the text", Json{{"content", R"(<tool_call>{"name": "t", "arg)"}},
         "length", "max_tokens"},
        {"whole text", Json{{"content", "Done."}}, "stop", "end_turn"},
        {"whole tool call", Json{{"content", "x"}, {"tool_calls", call}}, "tool_calls", "tool_use"},
        {"no finish reason", Json{{"content", "Done."}}, nullptr, "end_turn"},
        {"a finish reason that is no text", Json{{"content", "Done."}}, 7, "end_turn"},
    };
    for (const auto& c : cases) {
        Json choice = Json{{"message", c.message}};
        // finish_reason belongs to the choice, next to the message. Null leaves the member out, so
        // that row tests an absent key, not a null value.
        if (!c.finish.is_null()) choice["finish_reason"] = c.finish;
        const ChatResponse r =
            assemble_chat_response(Json{{"choices", Json::array({choice})}}, "m1");
        EXPECT_EQ(r.stop_reason, c.stop) << c.label;
    }
}

TEST(AssembleComplete, AReplyCutAtTheTokenLimitSaysSo) {
    const struct {
        Json finish;  // null: no finish_reason member
        // Of these rows "length" alone gives a stop reason. The others give nullopt, where the
        // chat response says end_turn for "stop" or a missing reason.
        std::optional<std::string> stop;
    } cases[] = {
        {"length", "max_tokens"}, {"stop", std::nullopt}, {"tool_calls", std::nullopt},
        {nullptr, std::nullopt},  {7, std::nullopt},
    };
    for (const auto& c : cases) {
        Json choice = Json{{"message", Json{{"content", "Some text"}}}};
        if (!c.finish.is_null()) choice["finish_reason"] = c.finish;
        const CompletionResponse r =
            assemble_completion_response(Json{{"choices", Json::array({choice})}}, "m1");
        EXPECT_EQ(r.content, "Some text");
        EXPECT_EQ(r.stop_reason, c.stop) << c.finish;
    }
}

TEST(AssembleComplete, DropsToolCallsAndReasoning) {
    const tavvel_lib::log::Capture log;
    // The level is set before the call and put back before the first check, because a failing
    // ASSERT returns from the test at once and would otherwise leave Debug on for later tests.
    tavvel_lib::log::set_level(tavvel_lib::log::Level::Debug);
    const Json reply = Json{
        {"choices",
         Json::array({Json{
             {"message", Json{{"content", nullptr},
                              {"tool_calls",
                               Json::array({Json{
                                   {"function", Json{{"name", "t"}, {"arguments", "{}"}}}}})}}}}})},
        {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 5}}}};
    const CompletionResponse r = assemble_completion_response(reply, "m1");
    tavvel_lib::log::set_level(tavvel_lib::log::Level::Info);
    EXPECT_EQ(r.content, "");
    EXPECT_FALSE(r.stop_reason.has_value());
    ASSERT_TRUE(r.usage.has_value());
    EXPECT_EQ(r.usage->input_tokens, 12u);
    EXPECT_EQ(r.usage->output_tokens, 5u);
    EXPECT_TRUE(log.contains("[llama] complete() dropped 1 tool call(s) from 'm1'"));
    EXPECT_EQ(assemble_completion_response(reply_content("<think>R</think>A"), "m").content, "A");
}

TEST(ReadUsage, TakesOnlyNonNegativeWholeNumbers) {
    struct Case {
        Json reply;
        std::optional<Usage> want;
    };
    // A missing usage member gives nullopt, but a member of the wrong type gives zero counts. 1.5
    // and -1 are each read as 0. 4294967297 is 2^32 + 1, and its low 32 bits leave 1.
    const Case cases[] = {
        {Json::object(), std::nullopt},
        {Json{{"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 5}}}}, Usage{12, 5}},
        {Json{{"usage", Json{{"prompt_tokens", 1.5}, {"completion_tokens", -1}}}}, Usage{0, 0}},
        {Json{{"usage", "odd"}}, Usage{0, 0}},
        {Json{{"usage", Json{{"prompt_tokens", 4294967297ULL}}}}, Usage{1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_usage(c.reply), c.want) << c.reply.dump();
}

// A tool call's name and arguments come from the server: in the log they stay on their line.
TEST(ParseOpenAiMessage, ToolCallTextsCannotForgeALogLine) {
    const tavvel_lib::log::Capture log;
    tavvel_lib::log::set_quiet(true);
    // Holds a line feed, a carriage return and an escape character, which begins a terminal
    // control sequence. Written raw, the line feed would start a second log line that looks like
    // an entry of its own.
    const std::string forged = "x\nERROR [llama] forged\r\x1b[2K";
    const Json calls = Json::array({
        Json{{"function", Json{{"name", forged}, {"arguments", "not json\nERROR forged too"}}}},
        Json{{"function", Json{{"name", forged}}}},
    });
    const auto parsed = parse_openai_message(reply_with(Json{{"tool_calls", calls}}));
    ASSERT_EQ(parsed.tool_calls.size(), 2u);
    const auto lines = log.lines();
    // Two calls must leave at least three lines, so at least one of them logs more than once. The
    // bound also keeps the loop below from passing on an empty log.
    EXPECT_GE(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    }
    EXPECT_TRUE(log.contains(R"(tool call "x\nERROR [llama] forged\r\u{1b}[2K")"));
}

}  // namespace
