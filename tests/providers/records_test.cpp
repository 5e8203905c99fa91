// The provider records as the front end sends and receives them, and the conversation in
// the local server's message shape.

#include <gtest/gtest.h>

#include "providers/convert_messages.hpp"
#include "providers/records.hpp"
#include "util/log.hpp"

namespace {

using tavvel_lib::Json;
using namespace tavvel_lib::providers;
namespace json = tavvel_lib::util::json;

// The strict parse runs first and its error is passed on unchanged, so a test sees one kind of
// failure whether the text or a field is wrong.
tavvel_lib::Result<CompletionRequest> read_request(const char* text) {
    auto value = json::parse_strict(text);
    if (!value) return tl::unexpected(value.error());
    return CompletionRequest::from_json(*value);
}

TEST(CompletionRequest, ReadsItsKeysAndNamesWhatIsWrong) {
    // An unknown key is ignored, a null max_tokens counts as absent, and a missing workload_kind
    // falls back to BatchTransform.
    auto r = read_request(R"({"messages": [{"role": "user", "content": "hi"}],
                             "ui_only_flag": true, "max_tokens": null, "temperature": 0.5})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->base.workload_kind, WorkloadKind::BatchTransform);
    EXPECT_FALSE(r->base.max_tokens.has_value());
    EXPECT_FLOAT_EQ(*r->base.temperature, 0.5f);
    EXPECT_TRUE(r->messages[0].attachments.empty());

    // Records may also come as arrays, read by position: role, content, attachments for a message.
    // In the attachment 2 is the width and the last value the name. Both forms can mix in one
    // list: the first system block is an array, the second an object.
    r = read_request(
        R"({"messages": [["assistant", "x", [[null, "image/png", "AA==", 2, 3, "a.png"]]]],
                         "workload_kind": "AgentTurn", "system_blocks": [["s", "ephemeral"], {"text": "t"}],
                         "response_format": {"type": "json_object"}})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->base.workload_kind, WorkloadKind::AgentTurn);
    EXPECT_EQ(r->messages[0].attachments[0].width, 2u);
    EXPECT_EQ(r->messages[0].attachments[0].name, "a.png");
    EXPECT_EQ(r->base.system_blocks->at(0), (SystemBlock{"s", "ephemeral"}));
    EXPECT_EQ(r->base.system_blocks->at(1), (SystemBlock{"t", std::nullopt}));
    EXPECT_EQ(*r->base.response_format, Json({{"type", "json_object"}}));

    struct Bad {
        const char* text;
        // Null where the wording is not checked; such a row just has to fail.
        const char* message;
    };
    // Variant names must match in letter case and form. 4294967296 is 2^32, one more than a 32-bit
    // unsigned number holds. A message given as an array needs all three elements, although the
    // object form may omit attachments.
    const Bad bad[] = {
        {R"({"model": "x"})", "missing field `messages`"},
        {R"({"messages": [{"role": "user"}]})", "missing field `content`"},
        {R"({"messages": [], "workload_kind": "agent_turn"})",
         "unknown variant `agent_turn`, expected one of `ShortTurn`, `AgentTurn`, "
         "`BatchTransform`"},
        {R"({"messages": [], "workload_kind": "shortturn"})",
         "unknown variant `shortturn`, expected one of `ShortTurn`, `AgentTurn`, `BatchTransform`"},
        {R"({"messages": [], "max_tokens": 4294967296})", nullptr},
        {R"({"messages": [], "max_tokens": 1.5})", nullptr},
        {R"({"messages": [], "model": "a", "model": "b"})", "duplicate field `model`"},
        {R"({"messages": [["user"]]})",
         "invalid length 1, expected struct ChatMessage with 3 elements"},
    };
    for (const auto& b : bad) {
        const auto got = read_request(b.text);
        // ASSERT and not EXPECT, because error() may be read only once the result is known to hold
        // no value.
        ASSERT_FALSE(got.has_value()) << b.text;
        if (b.message) EXPECT_EQ(got.error().message(), b.message) << b.text;
    }
}

TEST(WorkloadKind, ReadsNamesSingleKeyMapsAndPositions) {
    EXPECT_EQ(read_workload_kind(Json("ShortTurn")), WorkloadKind::ShortTurn);
    EXPECT_EQ(read_workload_kind(Json{{"AgentTurn", nullptr}}), WorkloadKind::AgentTurn);
    // Positions count from 0, so 2 is the third name, BatchTransform, and 3 lies past the end. A
    // boolean is refused and not read as 1.
    EXPECT_EQ(read_workload_kind(Json(2)), WorkloadKind::BatchTransform);
    EXPECT_FALSE(read_workload_kind(Json(3)).has_value());
    EXPECT_FALSE(read_workload_kind(Json(-1)).has_value());
    EXPECT_FALSE(read_workload_kind(Json(true)).has_value());
}

TEST(CompletionResponse, WritesItsKeysInOrder) {
    CompletionResponse r{"text", "m", std::nullopt, std::nullopt};
    // The two absent members are treated differently: usage is written as null, stop_reason is
    // left out.
    EXPECT_EQ(r.to_json().dump(), R"({"content":"text","model":"m","usage":null})");
    // An absent cache count is left out while a present 0 is written, so cache_read_input_tokens
    // appears and cache_creation_input_tokens does not.
    r.usage = Usage{3, 4, std::nullopt, 0};
    r.stop_reason = "end_turn";
    EXPECT_EQ(
        r.to_json().dump(),
        R"({"content":"text","model":"m","usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":0},"stop_reason":"end_turn"})");
    EXPECT_EQ(Usage{}.to_json().size(), 2u);
    EXPECT_EQ((Usage{1, 2, 3, std::nullopt}).debug(),
              "Usage { input_tokens: 1, output_tokens: 2, cache_creation_input_tokens: Some(3), "
              "cache_read_input_tokens: None }");
}

ChatMessageWithTools msg(std::string role, std::vector<MessageContent> content) {
    return {std::move(role), std::move(content)};
}

TEST(ConvertMessagesOpenAi, LaysOutToolsReasoningAndImages) {
    const tavvel_lib::log::Capture log;
    tavvel_lib::log::set_quiet(true);
    using namespace content;
    struct Case {
        const char* label;
        std::vector<ChatMessageWithTools> messages;
        std::optional<std::string> system;
        // An index into messages; those after it are in the window. A tool-calling assistant
        // message at index 1 keeps its text and reasoning with boundary 0, loses its text with
        // boundary 1, and loses both without a boundary.
        std::optional<std::size_t> boundary;
        std::string want;  // the entries, each dumped, one per line
    };
    const auto tool_call = ToolUse{"I", "N", Json::object(), std::nullopt};
    const std::vector<ChatMessageWithTools> worked = {
        msg("user", {Text{"T"}}),
        msg("assistant", {Thinking{"R", std::nullopt}, Text{"A"}, tool_call}),
        msg("user", {ToolResult{"I", "X", std::nullopt, false}}),
    };
    // Besides the window, the rows fix these rules. Tool results become entries of their own,
    // placed before the text of their message. Text blocks are joined with a line feed, as in
    // "A\nB", reasoning blocks with nothing, as in "R1R2". A message with nothing to send, such as
    // the empty user one or a lone RedactedThinking, gives no entry.
    const Case cases[] = {
        {"empty with a system text", {}, "S", std::nullopt, R"({"content":"S","role":"system"})"},
        {"empty without", {}, std::nullopt, std::nullopt, ""},
        {"worked example in the window", worked, std::nullopt, 0,
         R"({"content":"T","role":"user"})"
         "\n"
         R"({"content":"A","reasoning_content":"R","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"N"},"id":"I","type":"function"}]})"
         "\n"
         R"({"content":"X","role":"tool","tool_call_id":"I"})"},
        {"worked example without a boundary", worked, std::nullopt, std::nullopt,
         R"({"content":"T","role":"user"})"
         "\n"
         R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"N"},"id":"I","type":"function"}]})"
         "\n"
         R"({"content":"X","role":"tool","tool_call_id":"I"})"},
        {"at the boundary the text is dropped",
         {msg("user", {Text{"T"}}), msg("assistant", {Text{"A"}, tool_call})},
         std::nullopt,
         1,
         R"({"content":"T","role":"user"})"
         "\n"
         R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"N"},"id":"I","type":"function"}]})"},
        {"in the window an empty text is left out",
         {msg("user", {}), msg("assistant", {Text{""}, Thinking{"R1", std::nullopt},
                                             Thinking{"R2", "sig"}, tool_call})},
         std::nullopt,
         0,
         R"({"reasoning_content":"R1R2","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"N"},"id":"I","type":"function"}]})"},
        {"results before the text of their message",
         {msg("user", {ToolResult{"a", "1", std::nullopt, true}, Text{"T"},
                       ToolResult{"b", "2", std::nullopt, false}})},
         std::nullopt,
         std::nullopt,
         R"({"content":"1","role":"tool","tool_call_id":"a"})"
         "\n"
         R"({"content":"2","role":"tool","tool_call_id":"b"})"
         "\n"
         R"({"content":"T","role":"user"})"},
        {"reasoning of a plain answer is never sent",
         {msg("assistant", {Thinking{"R", std::nullopt}, Text{"A"}, Text{"B"}})},
         std::nullopt,
         std::nullopt,
         R"({"content":"A\nB","role":"assistant"})"},
        {"a user's tool calls are an assistant entry outside the window",
         {msg("user", {Text{"t"}, tool_call})},
         std::nullopt,
         std::nullopt,
         R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"N"},"id":"I","type":"function"}]})"},
        {"images become placeholders",
         {msg("user",
              {Image{"image/png", "AAAA", {}, {}},
               ToolResult{"c", "seen", ToolResultImage{"image/jpeg", "BBBB", {}, {}}, false}}),
          msg("assistant", {RedactedThinking{"x"}})},
         std::nullopt,
         std::nullopt,
         R"({"content":"seen\n[attached image: image/jpeg]","role":"tool","tool_call_id":"c"})"
         "\n"
         R"({"content":"[attached image: image/png]","role":"user"})"},
    };
    for (const auto& c : cases) {
        std::string got;
        // The true asks for tool arguments as JSON text; the last checks of this test compare both
        // settings. dump() escapes a line feed inside a string, so the one added between entries
        // cannot be confused with content.
        for (const auto& e : convert_messages_openai(c.messages, c.system, true, c.boundary)) {
            if (!got.empty()) got += "\n";
            got += e.dump();
        }
        EXPECT_EQ(got, c.want) << c.label;
    }
    // The capture spans all rows, but the last row alone has images: one Image block and one image
    // inside a tool result.
    EXPECT_EQ(log.lines().size(), 2u);  // one warning per image block and per result image
    // The image data itself must stay out of the log; the placeholder sent in its place names just
    // the media type.
    EXPECT_EQ(log.contains("AAAA") || log.contains("BBBB"), false);

    const auto as_object = convert_messages_openai(
        {msg("assistant", {ToolUse{"I", "N", Json{{"text", "v"}}, std::nullopt}})}, std::nullopt,
        false, std::nullopt);
    EXPECT_EQ(as_object[0]["tool_calls"][0]["function"]["arguments"], Json({{"text", "v"}}));
    const auto as_text = convert_messages_openai(
        {msg("assistant", {ToolUse{"I", "N", Json{{"text", "v"}}, std::nullopt}})}, std::nullopt,
        true, std::nullopt);
    // Json built from a string literal is a JSON string and is not parsed, so this expects the
    // arguments as text, where the false above keeps them an object.
    EXPECT_EQ(as_text[0]["tool_calls"][0]["function"]["arguments"], Json(R"({"text":"v"})"));
}

}  // namespace
