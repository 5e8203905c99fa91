// The turn budget's rules over random message lists and budgets: `used` never grows or
// wraps, the output maximum stays between its floor and ceiling, and the only changes to the
// messages are the removals and replacements the rules name: an image becomes its
// placeholder, a tool result loses its image or its content, resent reasoning goes from an
// assistant message that called a tool, and on the cloud the thinking of assistant messages
// after the turn start goes. The local provider loses thinking only as resent reasoning.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "services/chat/turn_budget.hpp"
#include "util/log.hpp"

namespace chat = tavvel_lib::services::chat;
namespace providers = tavvel_lib::providers;
namespace content = providers::content;
using tavvel_lib::Json;

namespace {

// Absent about half the time, otherwise drawn from the whole 32-bit range, so zero and 4294967295
// both occur as image dimensions.
std::optional<uint32_t> maybe_size(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return std::nullopt;
    return in.ConsumeIntegral<uint32_t>();
}

// One letter repeated n times. Only the length and the letter come from the input, so a few bytes
// of it can make a 40000-character text. Once the input is used up, the result is empty.
std::string some_text(FuzzedDataProvider& in) {
    // Mostly short, now and then long enough to matter to a budget.
    const std::size_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 40)
                                           : in.ConsumeIntegralInRange<std::size_t>(0, 40000);
    return std::string(n, static_cast<char>(in.ConsumeIntegralInRange<int>('a', 'z')));
}

// Image data now and then past the byte limit of a request, so that the byte rule acts.
std::string some_image_data(FuzzedDataProvider& in) {
    // One value in eight takes the long path below; the others give the short text that keeps most
    // runs fast.
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) return some_text(in);
    return std::string(in.ConsumeIntegralInRange<std::size_t>(0, 7'000'000), 'A');
}

// Thinking and image blocks each get two of the eight values, the other kinds one. The fields are
// built in braces, which C++ evaluates left to right, so the same input always yields the same
// block.
providers::MessageContent some_block(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return content::Text{some_text(in)};
        case 1:
            return content::ToolUse{"u", some_text(in), Json{{"q", some_text(in)}}, {}};
        case 2: {
            std::optional<providers::ToolResultImage> image;
            if (in.ConsumeBool()) {
                image = providers::ToolResultImage{"image/jpeg", some_image_data(in),
                                                   maybe_size(in), maybe_size(in)};
            }
            // Half the results already hold the evicted text, so the rules also meet content that
            // has been replaced before.
            return content::ToolResult{
                "t", in.ConsumeBool() ? std::string(chat::kEvictedResult) : some_text(in),
                std::move(image), in.ConsumeBool()};
        }
        case 3:
        case 4:
            return content::Thinking{some_text(in), "sig"};
        case 5:
            return content::RedactedThinking{"opaque"};
        default: {
            std::string type = in.ConsumeBool() ? "image/png" : some_text(in);
            return content::Image{std::move(type), some_image_data(in), maybe_size(in),
                                  maybe_size(in)};
        }
    }
}

// Gives no index, the largest size_t, or a value from 0 to count inclusive. An index equal to
// count lies one past the last message, so no message comes after it.
std::optional<std::size_t> maybe_index(FuzzedDataProvider& in, std::size_t count) {
    if (in.ConsumeBool()) return std::nullopt;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return static_cast<std::size_t>(-1);
    return in.ConsumeIntegralInRange<std::size_t>(0, count);
}

// Asked of the message as it was before the rule ran, to decide whether its reasoning may go.
bool calls_tool(const providers::ChatMessageWithTools& m) {
    for (const auto& b : m.content) {
        if (std::holds_alternative<content::ToolUse>(b)) return true;
    }
    return false;
}

// What the comparison below may excuse. turn_start counts only for the cloud provider,
// resend_start only for assistant messages with a tool call. An empty index excuses nothing.
struct Rules {
    std::optional<std::size_t> turn_start;
    std::optional<std::size_t> resend_start;
    providers::ProviderType provider;
};

// Whether `after` is `before` with only the named removals and replacements.
bool only_named_changes(const chat::Messages& before, const chat::Messages& after,
                        const Rules& rules) {
    // Messages are compared by position, so a rule may empty a message of its blocks but may not
    // remove the message itself.
    if (before.size() != after.size()) return false;
    const bool cloud = rules.provider == providers::ProviderType::Cloud;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto& b = before[i];
        const auto& a = after[i];
        if (a.role != b.role) return false;
        const bool assistant = b.role == "assistant";
        // The comparison is strict: with turn_start 2, message 2 keeps its thinking and only
        // assistant messages from 3 on may lose it.
        const bool strippable = cloud && assistant && rules.turn_start &&
                                *rules.turn_start != static_cast<std::size_t>(-1) &&
                                i > *rules.turn_start;
        const bool reasoning = assistant && calls_tool(b) && rules.resend_start &&
                               *rules.resend_start != static_cast<std::size_t>(-1) &&
                               i > *rules.resend_start;
        // j is the next unmatched block of `after`; it stays put when a block was dropped. For
        // [Thinking, Text] turned into [Text], the thinking does not match and is skipped, then
        // the text matches at 0 and j ends at 1.
        std::size_t j = 0;
        for (const auto& block : b.content) {
            const providers::MessageContent* next = j < a.content.size() ? &a.content[j] : nullptr;
            if (const auto* thinking = std::get_if<content::Thinking>(&block)) {
                if (next && *next == block) {
                    ++j;
                    continue;
                }
                if (!strippable && !reasoning) return false;
                (void)thinking;
                continue;
            }
            if (std::holds_alternative<content::RedactedThinking>(block)) {
                if (next && *next == block) {
                    ++j;
                    continue;
                }
                // Stricter than for plain thinking: dropping resent reasoning does not excuse the
                // loss of a redacted block.
                if (!strippable) return false;
                continue;
            }
            // From here on each block must still have a counterpart, changed or not, so j advances
            // before the two are compared.
            if (!next) return false;
            ++j;
            if (*next == block) continue;
            if (const auto* image = std::get_if<content::Image>(&block)) {
                const auto* text = std::get_if<content::Text>(next);
                // The placeholder carries the original media type, as in "[attached image:
                // image/png]"; the replaced block must be a text with exactly those words.
                if (!text || text->text != "[attached image: " + image->media_type + "]") {
                    return false;
                }
                continue;
            }
            if (const auto* result = std::get_if<content::ToolResult>(&block)) {
                const auto* now = std::get_if<content::ToolResult>(next);
                // The id and the error flag must survive an eviction, since they tie the result to
                // its call and tell how it went.
                if (!now || now->tool_use_id != result->tool_use_id ||
                    now->is_error != result->is_error) {
                    return false;
                }
                if (now->content != result->content && now->content != chat::kEvictedResult) {
                    return false;
                }
                // The image may vanish but not change, and a result that had none may not gain
                // one. Content and image are judged separately, so either or both may go.
                if (now->image && now->image != result->image) return false;
                continue;
            }
            // Reached by a changed text or tool call, which no rule may touch.
            return false;
        }
        // Blocks left over in `after` were added or reordered.
        if (j != a.content.size()) return false;
    }
    return true;
}

}  // namespace

// Draws a budget and messages, applies one of the three rules to them in place, then compares both
// with copies taken beforehand.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        tavvel_lib::log::set_level(tavvel_lib::log::Level::Off);
        tavvel_lib::log::set_quiet(true);
        return true;
    }();
    (void)quiet;
    FuzzedDataProvider in(data, size);
    chat::TurnBudget budget;
    budget.window = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 20000)
                                     : in.ConsumeIntegral<uint32_t>();
    budget.reserve = in.ConsumeIntegral<uint32_t>();
    budget.used = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 20000)
                                   : in.ConsumeIntegral<uint32_t>();
    // Drawn before the messages, which can use up the input; from then on each draw gives its
    // lowest value.
    const int rule = in.ConsumeIntegralInRange<int>(0, 2);
    const bool headroom = in.ConsumeBool();
    Rules rules;
    rules.provider =
        in.ConsumeBool() ? providers::ProviderType::Cloud : providers::ProviderType::Local;
    chat::Messages messages(in.ConsumeIntegralInRange<std::size_t>(0, 24));
    for (auto& m : messages) {
        m.role = in.ConsumeBool() ? "user" : "assistant";
        m.content.resize(in.ConsumeIntegralInRange<std::size_t>(0, 6));
        // Blocks are drawn without regard to the role, so user messages can hold thinking too,
        // which must stay.
        for (auto& b : m.content) b = some_block(in);
    }
    rules.turn_start = maybe_index(in, messages.size());
    // The loop sends reasoning back only to a local engine that asks for it.
    if (rules.provider == providers::ProviderType::Local) {
        rules.resend_start = maybe_index(in, messages.size());
    }

    const chat::Messages before = messages;
    const chat::TurnBudget start = budget;
    if (rule == 0) {
        const uint32_t maximum = chat::turn_max_tokens(budget, messages, rules.resend_start,
                                                       rules.turn_start, rules.provider, headroom);
        FUZZ_REQUIRE(maximum >= chat::kMinOutputTokens);
        // Headroom doubles the ceiling but leaves the floor as it is.
        FUZZ_REQUIRE(maximum <= (headroom ? 2 * chat::kMaxOutputTokens : chat::kMaxOutputTokens));
    } else if (rule == 1) {
        const bool freed = chat::enforce_turn_image_wire_budget(budget, messages, rules.turn_start,
                                                                rules.provider);
        // A report that nothing was freed must match the count.
        if (!freed) FUZZ_REQUIRE(budget.used == start.used);
        // Evictions of the byte rule never drop reasoning.
        rules.resend_start.reset();
    } else {
        chat::strip_turn_thinking_after_edit(messages, rules.turn_start, rules.provider);
        rules.resend_start.reset();
        FUZZ_REQUIRE(budget == start);
    }
    // This also catches wrapping: 5 minus 6 in 32 unsigned bits is 4294967295, which is above the
    // starting 5.
    FUZZ_REQUIRE(budget.used <= start.used);
    FUZZ_REQUIRE(budget.window == start.window && budget.reserve == start.reserve);
    FUZZ_REQUIRE(only_named_changes(before, messages, rules));
    return 0;
}
