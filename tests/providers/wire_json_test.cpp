// The wire text of request bodies: the direct writer against the library's own writing of a
// sorted copy, and the kept conversation against a fresh conversion on every call.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/convert_messages.hpp"
#include "providers/wire_json.hpp"
#include "providers/wire_messages.hpp"

namespace {

using tavvel_lib::Json;
using namespace tavvel_lib::providers;
using namespace tavvel_lib::providers::content;

// The expected text: keys are sorted first, then dumped without whitespace. The replace handler
// writes U+FFFD for bytes that are not valid UTF-8, where the library's default would throw, so
// the broken strings below have an expected text too.
std::string reference(const Json& value, bool ascii_only) {
    return sorted_keys(value).dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

TEST(WireJson, WritesWhatTheLibraryWritesOfASortedCopy) {
    std::string controls;
    // Starts at 0, so the string holds a NUL byte as well; appending one char at a time keeps it,
    // where a C string would end there.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const Json nested = Json::parse(
        R"({"z":[{"b":1,"a":[true,false,null]},{}],"a":{"y":-0.5,"x":1e300,"\u00e9":"v"},"m":[]})");
    // Escapes, valid and broken UTF-8 in values and in keys, keys given out of order, empty
    // containers, and awkward numbers: 18446744073709551615 is the largest unsigned 64-bit value,
    // and 0.1f widened to double is not 0.1, so a writer that narrows or rounds differently is
    // caught.
    const Json cases[] = {
        Json(controls + "\"\\/\x7f end"),
        Json("caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94"),
        Json("broken \xC3 here \xFF and \xE2\x80 there"),
        Json::object({{"\xC3\xA9t\xC3\xA9", 1}, {"\x7f", 2}, {"a\n", 3}, {"B", 4}, {"a", 5}}),
        Json::object({{"k", Json::object({{"\xFF", "x"}})}}),
        nested,
        Json::array({1, -2, 3.25, 0.1f, 18446744073709551615ull, Json::object(), Json::array()}),
        Json(""),
        Json(nullptr),
    };
    for (const Json& value : cases) {
        for (const bool ascii_only : {false, true}) {
            // On failure the value is printed as ASCII with replacement, so that showing a broken
            // case does not itself throw.
            EXPECT_EQ(compact_sorted(value, ascii_only), reference(value, ascii_only))
                << value.dump(-1, ' ', true, Json::error_handler_t::replace);
        }
    }
}

TEST(WireJson, AMemberGivenAsTextTakesItsPlaceInKeyOrder) {
    // The number under messages must vanish from the output, since the given text takes over that
    // member, between max_tokens and model. A name the body lacks, such as tools below, is
    // inserted instead; it sorts after stream and so comes last.
    const Json body = {{"stream", false}, {"model", "m"}, {"max_tokens", 5}, {"messages", 0}};
    EXPECT_EQ(compact_sorted_with(body, "messages", R"([{"role":"user"}])", false),
              R"({"max_tokens":5,"messages":[{"role":"user"}],"model":"m","stream":false})");
    // With no other member, the text must come out without a stray comma.
    EXPECT_EQ(compact_sorted_with(Json::object(), "a", "1", false), R"({"a":1})");
    // Several: each in its place, replacing the member of its name.
    EXPECT_EQ(compact_sorted_with(body, {{"tools", "[]"}, {"messages", "[1]"}}, false),
              R"({"max_tokens":5,"messages":[1],"model":"m","stream":false,"tools":[]})");
}

ChatMessageWithTools msg(std::string role, std::vector<MessageContent> content) {
    return {std::move(role), std::move(content)};
}

// Builds the expected array anew on each call. The true passed here and the one passed to write
// below must stay alike, or the two sides would be asked for different things.
std::string fresh(const std::vector<ChatMessageWithTools>& messages,
                  const std::optional<std::string>& system, std::optional<std::size_t> boundary) {
    Json array = Json::array();
    for (Json& entry : convert_messages_openai(messages, system, true, boundary))
        array.push_back(std::move(entry));
    return reference(array, false);
}

// A turn as the agent sends it: the conversation grows, an earlier message changes (an
// eviction), the reasoning boundary moves, the system text changes, the conversation shrinks.
TEST(WireMessages, EveryCallWritesWhatAFreshConversionWrites) {
    const auto call = [](const char* id) {
        return ToolUse{id, "search_document", Json{{"query", "penalty"}}, std::nullopt};
    };
    std::vector<ChatMessageWithTools> conversation = {msg("user", {Text{"Check \"it\".\n"}})};
    // Each step edits the conversation the earlier ones left, so their order matters. After the
    // second tool pass it holds five messages: index 2 carries the result for c1, which the
    // eviction rewrites, and boundary 3 lies past the Thinking block at index 1.
    const struct {
        const char* label;
        std::vector<ChatMessageWithTools> append;
        std::optional<std::size_t> evict_result_at;
        std::optional<std::string> system;
        std::optional<std::size_t> boundary;
        // The default cuts nothing. The shorter step keeps 2 of 5 messages, and the last step
        // grows them to 4.
        std::size_t keep = SIZE_MAX;
    } steps[] = {
        {"the first call", {}, std::nullopt, "Doc:\n# T\xC3\xA9", 0},
        {"a tool pass",
         {msg("assistant", {Thinking{"R", std::nullopt}, Text{"A"}, call("c1")}),
          msg("user", {ToolResult{"c1", "Clause 1: 5%", std::nullopt, false}})},
         std::nullopt,
         "Doc:\n# T\xC3\xA9",
         0},
        {"another, in one message two results",
         {msg("assistant", {call("c2"), call("c3")}),
          msg("user", {ToolResult{"c2", "x", std::nullopt, false},
                       ToolResult{"c3", "y", std::nullopt, true}})},
         std::nullopt,
         "Doc:\n# T\xC3\xA9",
         0},
        {"an evicted result", {}, 2, "Doc:\n# T\xC3\xA9", 0},
        {"the boundary moves past the reasoning", {}, std::nullopt, "Doc:\n# T\xC3\xA9", 3},
        {"no boundary", {}, std::nullopt, "Doc:\n# T\xC3\xA9", std::nullopt},
        {"another system text", {}, std::nullopt, "Doc 2", std::nullopt},
        {"no system text", {}, std::nullopt, std::nullopt, std::nullopt},
        {"a shorter conversation", {}, std::nullopt, "Doc 2", 0, 2},
        {"an empty message and growth again",
         {msg("user", {}), msg("user", {Text{"more"}})},
         std::nullopt,
         "Doc 2",
         0},
    };
    // One object serves the whole loop, so each write meets what earlier calls left behind; a new
    // one per step would never test reuse.
    WireMessages wire;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        for (const auto& m : step.append) conversation.push_back(m);
        if (step.evict_result_at) {
            // The index must name a message whose first block is a ToolResult, otherwise std::get
            // throws.
            std::get<ToolResult>(conversation[*step.evict_result_at].content[0]).content =
                "[evicted]";
        }
        if (step.keep < conversation.size()) conversation.resize(step.keep);
        EXPECT_EQ(wire.write(conversation, step.system, true, step.boundary),
                  fresh(conversation, step.system, step.boundary));
    }
}

}  // namespace
