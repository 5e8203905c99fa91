// The turn's token account: the estimates of blocks and images, the evictions that make room
// for the answer, and the byte limit of a request's images.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/chat/turn_budget.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib::services::chat;
using tavvel_lib::Json;
using tavvel_lib::providers::ChatMessageWithTools;
using tavvel_lib::providers::MessageContent;
using tavvel_lib::providers::ProviderType;
using tavvel_lib::providers::ToolResultImage;
namespace content = tavvel_lib::providers::content;
using u32 = std::optional<uint32_t>;

// Builds a message with the role "user". The role decides what the passes may touch: thinking in a
// user message stays even where an assistant's would be dropped, which some tests below rely on.
ChatMessageWithTools user(std::vector<MessageContent> blocks) {
    return {"user", std::move(blocks)};
}
ChatMessageWithTools assistant(std::vector<MessageContent> blocks) {
    return {"assistant", std::move(blocks)};
}
content::Text text(std::string t) { return {std::move(t)}; }
// Both dimensions are optional, so a test can leave either one unknown. The token estimates below
// depend on the dimensions alone, while the length of the data matters only to the byte limit. The
// two can therefore be set independently.
content::Image image(u32 width, u32 height, std::size_t bytes = 8) {
    return {"image/png", std::string(bytes, 'A'), width, height};
}
// The call id and the error flag are fixed, so two results differ only in text and image. A list
// can then be compared with an expected one built by the same helper.
content::ToolResult result(std::string text, std::optional<ToolResultImage> image = {}) {
    return {"t1", std::move(text), std::move(image), false};
}
ToolResultImage result_image(u32 width, u32 height, std::size_t bytes = 8) {
    return {"image/jpeg", std::string(bytes, 'B'), width, height};
}
// The signature is constant and the length sets the cost at four bytes a token, rounded up: 4000
// bytes count as 1000 tokens and 12 bytes as 3.
content::Thinking thinking(std::size_t bytes) { return {std::string(bytes, 't'), "sig"}; }
content::ToolUse tool_use() { return {"u1", "read_document", Json::object(), {}}; }
// The text block expected in place of a degraded PNG from the image helper. It carries the media
// type, so its cost grows with that type's length; here it is 27 bytes, or 7 tokens.
const content::Text kPngPlaceholder{"[attached image: image/png]"};

// The message list as one line per message, for failure output.
std::string shape(const Messages& messages) {
    std::string out;
    for (const auto& m : messages) {
        out += m.role + ":";
        for (const auto& b : m.content) {
            out += " ";
            out += tavvel_lib::providers::wire_type_name(b);
            // A result also prints its text length and whether it holds an image, so an evicted
            // result shows up as 31 bytes. The text itself is not printed: two lists can differ
            // and still print the same shape.
            if (const auto* r = std::get_if<content::ToolResult>(&b)) {
                out += "(" + std::to_string(r->content.size()) + (r->image ? "+image)" : ")");
            }
        }
        out += "\n";
    }
    return out;
}
bool same(const Messages& a, const Messages& b) {
    // The size check has to come first, because the loop indexes both lists by the positions of
    // the first.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].role != b[i].role || a[i].content != b[i].content) return false;
    }
    return true;
}

class TurnBudgetTest : public ::testing::Test {
  protected:
    // Runs before each test of the fixture. Nothing here turns the log back on afterwards.
    void SetUp() override { tavvel_lib::log::set_quiet(true); }
};

TEST_F(TurnBudgetTest, TokenEstimates) {
    struct Case {
        std::string name;
        std::vector<MessageContent> blocks;
        bool include_thinking;
        uint32_t tokens;
    };
    // Expected costs per block, added up over the list. An image is held between 64 and 3278
    // tokens, and a missing width or height gives a flat 1600. Text rounds up for each block:
    // "12345", "1" and "" cost 2 + 1 + 0 = 3, where the joined six bytes would cost 2. The
    // 400-byte id of the tool call would add 100 tokens if it were counted. The product 4000000000
    // squared is 1.6e19, which fits an unsigned 64-bit integer but not a signed one.
    const Case cases[] = {
        {"image of 100 by 100 is raised to the floor", {image(100, 100)}, false, 64},
        {"image of 4000 by 4000 is held at the ceiling", {image(4000, 4000)}, false, 3278},
        {"image of 1000 by 1000", {image(1000, 1000)}, false, 1333},
        {"image without a height", {image(100, std::nullopt)}, false, 1600},
        {"image without a width", {image(std::nullopt, 100)}, false, 1600},
        {"a product past 32 bits saturates", {image(4000000000u, 4000000000u)}, false, 3278},
        {"texts round up per block", {text("12345"), text("1"), text("")}, false, 3},
        {"tool call: name and compact input, not the id",
         {content::ToolUse{std::string(400, 'i'), "read", Json{{"a", 1}}, {}}},
         false,
         1 + 2},
        {"tool result with its image", {result("abcd", result_image(100, 100))}, false, 65},
        {"thinking counted only when asked", {thinking(8)}, true, 2},
        {"thinking left out", {thinking(8)}, false, 0},
        {"redacted thinking is free", {content::RedactedThinking{std::string(100, 'r')}}, true, 0},
        {"no blocks", {}, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(estimate_message_tokens(c.blocks, c.include_thinking), c.tokens) << c.name;
    }
    // The eviction marker's cost is pinned because literals in the other tests are built on it: a
    // result of 1000 tokens frees 1000 - 8 = 992. Changing the marker's length shifts all of those
    // numbers.
    EXPECT_EQ(text_tokens(kEvictedResult), 8u);
    EXPECT_EQ(kEvictedResult.size(), 31u);
}

// One call of turn_max_tokens and what it leaves behind.
struct BudgetCase {
    std::string name;
    // Filled in the order window, reserve, used. Only the used count is expected to change during
    // the call.
    TurnBudget budget;
    Messages messages;
    // An index whose own message is excluded: resent reasoning may be evicted only from later
    // messages. When empty, no reasoning is evicted and the pass turns to other blocks.
    std::optional<std::size_t> resend_start;
    // Also an exclusive index: after an edit for the cloud provider, thinking is stripped from
    // assistant messages behind it. When empty, nothing is stripped.
    std::optional<std::size_t> turn_start;
    ProviderType provider;
    // Raises the upper limit on the answer, from 4096 to 8192 in the roomy cases. It does not
    // raise the floor of 512 or the room at which evictions stop.
    bool headroom;
    uint32_t want;
    // Must equal the starting count less what the evictions freed. Thinking stripped as a
    // consequence of an edit is not deducted, so the cloud and local variants of one eviction both
    // end at 6508.
    uint32_t want_used;
    Messages want_messages;
};

TEST_F(TurnBudgetTest, OutputTokensAndTheEvictionsThatMakeRoom) {
    const auto cloud = ProviderType::Cloud;
    const auto local = ProviderType::Local;
    // The large image sits in the history and the small one in the last message. Only the first
    // may be degraded to make room for an answer.
    const Messages history = {user({text("look"), image(1000, 1000)}), assistant({text("ok")}),
                              user({image(100, 100)})};
    // A turn whose assistant called a tool with 1000 tokens of reasoning, answered by a
    // result of 1000 tokens.
    const Messages tool_turn = {user({text("question")}), assistant({thinking(4000), tool_use()}),
                                user({result(std::string(4000, 'r'))})};
    // Used where the result was evicted but the thinking must survive: the local provider, or an
    // assistant message that is not behind the turn start.
    const Messages tool_turn_evicted = {user({text("question")}),
                                        assistant({thinking(4000), tool_use()}),
                                        user({result(std::string(kEvictedResult))})};
    const Messages tool_turn_evicted_stripped = {user({text("question")}), assistant({tool_use()}),
                                                 user({result(std::string(kEvictedResult))})};
    // Three results of 500 tokens, two of them in one message, so the evictions must walk through
    // the blocks of a message before moving to the next.
    const Messages three_results = {
        user({result(std::string(2000, 'a')), result(std::string(2000, 'b'))}),
        user({result(std::string(2000, 'c'))})};

    // Room is the window less the used count less 256: 8192 - 7424 - 256 = 512, just enough. At
    // 7500 used the room is 436, so evictions start and run until it reaches 512 or nothing is
    // left to free, in which case the answer still gets 512. The reserve of 1024 does not cap the
    // result, as the wanted 3714 shows.
    const std::vector<BudgetCase> cases = {
        {"room far above the ceiling",
         {200000, 4096, 1000},
         history,
         {},
         0,
         cloud,
         false,
         4096,
         1000,
         history},
        {"headroom doubles it",
         {200000, 4096, 1000},
         history,
         {},
         0,
         cloud,
         true,
         8192,
         1000,
         history},
        {"room of exactly 512 needs nothing",
         {8192, 1024, 7424},
         history,
         {},
         0,
         cloud,
         false,
         512,
         7424,
         history},
        {"a tight window degrades the oldest history image first",
         {8192, 1024, 7500},
         history,
         {},
         0,
         cloud,
         false,
         // 1333 image tokens less the 7 of the placeholder: used 6174, room 1762.
         1762,
         6174,
         {user({text("look"), kPngPlaceholder}), assistant({text("ok")}), user({image(100, 100)})}},
        {"nothing to free gives the floor and keeps the budget",
         {8192, 1024, 7500},
         {user({text("a")}), assistant({text("b")}), user({image(100, 100)})},
         0,
         0,
         cloud,
         false,
         512,
         7500,
         {user({text("a")}), assistant({text("b")}), user({image(100, 100)})}},
        {"the floor in headroom mode stays the floor",
         {8192, 1024, 7500},
         {user({text("a")})},
         {},
         {},
         local,
         true,
         512,
         7500,
         {user({text("a")})}},
        {"a used count past the window",
         {8192, 1024, 9000},
         {user({text("a")})},
         {},
         {},
         local,
         false,
         512,
         9000,
         {user({text("a")})}},
        {"an evicted result is passed over, one with an image is evicted again",
         {8192, 1024, 7500},
         {user({result(std::string(kEvictedResult))}),
          user({result(std::string(kEvictedResult), result_image(4000, 4000))})},
         {},
         {},
         cloud,
         false,
         3714,
         4222,
         {user({result(std::string(kEvictedResult))}),
          user({result(std::string(kEvictedResult))})}},
        {"resent reasoning goes before tool results",
         {8192, 1024, 7500},
         tool_turn,
         0,
         0,
         local,
         false,
         1436,
         6500,
         {user({text("question")}), assistant({tool_use()}),
          user({result(std::string(4000, 'r'))})}},
        {"reasoning before the resend start stays",
         {8192, 1024, 7500},
         tool_turn,
         1,
         0,
         local,
         false,
         1428,
         6508,
         tool_turn_evicted},
        {"without a resend start the tool result goes; the cloud drops the turn's thinking",
         {8192, 1024, 7500},
         tool_turn,
         {},
         0,
         cloud,
         false,
         1428,
         6508,
         tool_turn_evicted_stripped},
        {"the local provider keeps its thinking after an eviction",
         {8192, 1024, 7500},
         tool_turn,
         {},
         0,
         local,
         false,
         1428,
         6508,
         tool_turn_evicted},
        {"the cloud keeps thinking from before the turn start",
         {8192, 1024, 7500},
         tool_turn,
         {},
         1,
         cloud,
         false,
         1428,
         6508,
         tool_turn_evicted},
        {"evictions go on until the room is enough",
         {8192, 1024, 8000},
         three_results,
         {},
         {},
         cloud,
         true,
         // Two results of 500 tokens free 492 each: used 7016, room 920; headroom keeps it.
         920,
         7016,
         {user({result(std::string(kEvictedResult)), result(std::string(kEvictedResult))}),
          user({result(std::string(2000, 'c'))})}},
    };
    // Each case is copied because the call edits the budget and the messages in place.
    for (auto c : cases) {
        const TurnBudget start = c.budget;
        const uint32_t got = turn_max_tokens(c.budget, c.messages, c.resend_start, c.turn_start,
                                             c.provider, c.headroom);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(c.budget.used, c.want_used) << c.name;
        EXPECT_EQ(c.budget.window, start.window) << c.name;
        EXPECT_EQ(c.budget.reserve, start.reserve) << c.name;
        // Compares the whole list, so an eviction of the wrong block fails even when it frees the
        // right number of tokens.
        EXPECT_TRUE(same(c.messages, c.want_messages)) << c.name << "\n got:\n"
                                                       << shape(c.messages) << " want:\n"
                                                       << shape(c.want_messages);
    }
}

TEST_F(TurnBudgetTest, EachEvictionTakesTheOldestItFinds) {
    // The PNG placeholder is 27 bytes, 7 tokens.
    Messages m = {user({text("x"), image(4000, 4000), image(std::nullopt, std::nullopt)}),
                  user({result("r", result_image(100, 100))}), user({image(100, 100)})};
    // One call clears every image of the oldest message that has one, not just a single image. The
    // first frees 3278 - 7 and the second, with no dimensions, 1600 - 7. The flag false keeps the
    // last message out of reach.
    EXPECT_EQ(degrade_oldest_history_image(m, false), 3271u + 1593u);
    EXPECT_TRUE(same(m, {user({text("x"), kPngPlaceholder, kPngPlaceholder}),
                         user({result("r", result_image(100, 100))}), user({image(100, 100)})}))
        << shape(m);
    // An image inside a tool result is dropped without a placeholder, so its full 64 tokens are
    // freed and the result's text stays as it was.
    EXPECT_EQ(degrade_oldest_history_image(m, false), 64u);
    EXPECT_FALSE(std::get<content::ToolResult>(m[1].content[0]).image);
    EXPECT_EQ(std::get<content::ToolResult>(m[1].content[0]).content, "r");
    EXPECT_EQ(degrade_oldest_history_image(m, false), std::nullopt);  // the last one is left
    // With true the last message may be degraded too. Its image becomes a text block, so the 7
    // tokens of the placeholder are taken off.
    EXPECT_EQ(degrade_oldest_history_image(m, true), 64u - 7u);
    EXPECT_EQ(degrade_oldest_history_image(m, true), std::nullopt);
    Messages empty;
    EXPECT_EQ(degrade_oldest_history_image(empty, false), std::nullopt);
    EXPECT_EQ(degrade_oldest_history_image(empty, true), std::nullopt);

    // A placeholder longer than the image's worth frees nothing but still counts as found.
    Messages long_type = {user({content::Image{std::string(400, 'm'), "AAAA", 10, 10}}),
                          user({text("last")})};
    // The 400-byte media type makes a placeholder of 418 bytes, or 105 tokens, against 64 for the
    // image. The gain is clamped to 0, which differs from an empty optional: a caller that loops
    // must read 0 as progress and only the empty value as the end.
    EXPECT_EQ(degrade_oldest_history_image(long_type, false), 0u);

    // Reasoning: only assistant messages that call a tool, after the start, one block a call.
    Messages r = {
        assistant({thinking(40), tool_use()}), assistant({thinking(400)}),
        user({thinking(400), tool_use()}),
        assistant({content::RedactedThinking{"x"}, tool_use(), thinking(8), thinking(12)})};
    // Start 0 excludes message 0, the second message calls no tool and the third is not an
    // assistant's. The first hit is the 8-byte block in the last message, worth 2 tokens; the next
    // call takes the 12-byte one.
    EXPECT_EQ(evict_oldest_loop_reasoning(r, 0), 2u);
    EXPECT_EQ(evict_oldest_loop_reasoning(r, 0), 3u);
    EXPECT_EQ(evict_oldest_loop_reasoning(r, 0), std::nullopt);
    // Redacted thinking stays, since it counts as free and evicting it would gain nothing.
    EXPECT_TRUE(same(r, {assistant({thinking(40), tool_use()}), assistant({thinking(400)}),
                         user({thinking(400), tool_use()}),
                         assistant({content::RedactedThinking{"x"}, tool_use()})}))
        << shape(r);
    // The largest index checks the step to the following message: adding 1 would wrap to 0 and the
    // scan would start at the front of the list.
    EXPECT_EQ(evict_oldest_loop_reasoning(r, static_cast<std::size_t>(-1)), std::nullopt);

    // Tool results of any role, oldest first; the freed tokens never go below 0.
    Messages t = {assistant({result("short")}), user({text("a"), result(std::string(100, 'x'))})};
    // "short" costs 2 tokens and the marker 8, so the swap gains nothing and reports 0. The result
    // is still replaced, which is why the next call moves on to the other one.
    EXPECT_EQ(evict_oldest_tool_result(t), 0u);
    EXPECT_EQ(evict_oldest_tool_result(t), 25u - 8u);
    // Both results now hold the bare marker, which is passed over. Without that rule a loop
    // calling this until it returns empty would not end.
    EXPECT_EQ(evict_oldest_tool_result(t), std::nullopt);
}

TEST_F(TurnBudgetTest, StrippingThinkingAfterAnEdit) {
    // Assistant messages stand before, at and behind the tested turn starts, with a user message
    // that also holds thinking. That exposes an index that is off by one or a role that is not
    // checked.
    const Messages before = {assistant({thinking(4), text("a")}), user({thinking(4)}),
                             assistant({content::RedactedThinking{"r"}, thinking(4), tool_use()}),
                             assistant({text("b"), thinking(4)})};
    struct Case {
        std::string name;
        std::optional<std::size_t> turn_start;
        ProviderType provider;
        Messages want;
    };
    // The message at the turn start itself is left alone: start 0 keeps the thinking of message 0,
    // and start 2 changes only message 3. Unlike the eviction of reasoning, stripping also removes
    // redacted blocks and does not need a tool call in the message.
    const Case cases[] = {
        {"cloud drops every thinking block of the turn's assistant messages",
         0,
         ProviderType::Cloud,
         {assistant({thinking(4), text("a")}), user({thinking(4)}), assistant({tool_use()}),
          assistant({text("b")})}},
        {"later turn start",
         2,
         ProviderType::Cloud,
         {assistant({thinking(4), text("a")}), user({thinking(4)}),
          assistant({content::RedactedThinking{"r"}, thinking(4), tool_use()}),
          assistant({text("b")})}},
        {"no turn start", std::nullopt, ProviderType::Cloud, before},
        {"a turn start past the end", static_cast<std::size_t>(-1), ProviderType::Cloud, before},
        {"local", 0, ProviderType::Local, before},
    };
    for (const auto& c : cases) {
        Messages m = before;
        strip_turn_thinking_after_edit(m, c.turn_start, c.provider);
        EXPECT_TRUE(same(m, c.want)) << c.name << "\n" << shape(m);
    }
}

TEST_F(TurnBudgetTest, ImageBytesOfARequest) {
    struct Case {
        std::string name;
        Messages messages;
        bool freed;
        uint32_t used;
        std::vector<bool> images_left;  // per message: does it still hold an image
    };
    // Two halves add up to the limit only if the limit is even. With an odd limit the case with
    // one byte more would land exactly on it and nothing would be degraded.
    const std::size_t half = kMaxImageWireBytes / 2;
    // Images in tool results count towards the limit like those in plain blocks. The used count
    // falls by the tokens of each degraded image less its placeholder, for example 64 - 7 = 57,
    // however many bytes were removed. The last message gives up its image only when degrading the
    // history cannot help.
    const Case cases[] = {
        {"exactly the limit needs nothing",
         {user({image(100, 100, half)}), user({result("r", result_image(100, 100, half))})},
         false,
         10000,
         {true, true}},
        {"one byte more degrades the oldest",
         {user({image(100, 100, half)}), user({result("r", result_image(100, 100, half + 1))})},
         true,
         10000 - 57,
         {false, true}},
        {"the last message goes when the history holds none",
         {user({text("a")}), assistant({thinking(4), text("b")}),
          user({image(std::nullopt, std::nullopt, kMaxImageWireBytes + 1)})},
         true,
         10000 - 1593,
         {false, false, false}},
        {"oldest first until it fits",
         {user({image(4000, 4000, half)}), user({image(4000, 4000, half)}),
          user({image(4000, 4000, 10)})},
         true,
         10000 - 3271,
         {false, true, true}},
        {"no images", {user({text("a")})}, false, 10000, {false}},
        {"an empty list", {}, false, 10000, {}},
    };
    for (auto c : cases) {
        TurnBudget budget{200000, 4096, 10000};
        // The return value tells whether anything was degraded. The window is far larger than the
        // used count, so only the byte limit can cause a change here.
        EXPECT_EQ(enforce_turn_image_wire_budget(budget, c.messages, 0, ProviderType::Cloud),
                  c.freed)
            << c.name;
        EXPECT_EQ(budget.used, c.used) << c.name;
        // An assertion that ends the test, because the loop below indexes images_left by message
        // and would run past its end on a mismatch.
        ASSERT_EQ(c.messages.size(), c.images_left.size()) << c.name;
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            bool holds = false;
            for (const auto& b : c.messages[i].content) {
                const auto* r = std::get_if<content::ToolResult>(&b);
                // Looks in both places an image can sit, as a block of its own or attached to a
                // tool result.
                holds = holds || std::holds_alternative<content::Image>(b) || (r && r->image);
            }
            EXPECT_EQ(holds, c.images_left[i]) << c.name << " message " << i;
        }
    }
    // A degradation on the cloud drops the turn's thinking.
    Messages m = {user({image(100, 100, kMaxImageWireBytes + 1)}),
                  assistant({thinking(4), text("b")})};
    TurnBudget budget{200000, 4096, 10};
    EXPECT_TRUE(enforce_turn_image_wire_budget(budget, m, 0, ProviderType::Cloud));
    // The image frees 57 tokens but only 10 were counted, so an unsigned subtraction without a
    // clamp would wrap to a huge used count.
    EXPECT_EQ(budget.used, 0u);  // saturates
    // The image was in message 0, yet message 1 changes too: it lies behind turn start 0, so its
    // thinking goes while its text stays.
    EXPECT_TRUE(same(m, {user({kPngPlaceholder}), assistant({text("b")})})) << shape(m);
}

}  // namespace
