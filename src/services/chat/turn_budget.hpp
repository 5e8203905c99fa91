#pragma once
// The token account of one chat turn and the rules that keep a request inside it: how many
// output tokens the next model call may ask for, and how room is made when the conversation
// outgrows the context window or its images outgrow the request's byte limit. The rules edit
// the turn's message list in place, one pass each, and all their arithmetic saturates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "providers/provider_type.hpp"
#include "providers/records.hpp"

namespace tavvel_lib::services::chat {

using Messages = std::vector<providers::ChatMessageWithTools>;
using Blocks = std::vector<providers::MessageContent>;

struct TurnBudget {
    uint32_t window = 0;   // the context window in tokens
    uint32_t reserve = 0;  // held back for the answer; the rules here do not read it
    uint32_t used = 0;     // estimated prompt tokens of everything that will be sent

    friend bool operator==(const TurnBudget&, const TurnBudget&) = default;
};

// What an evicted tool result holds instead of its content (8 tokens).
inline constexpr std::string_view kEvictedResult = "[result evicted to fit context]";
// Output tokens a call may ask for: the floor, the usual ceiling, and what the window keeps
// back beyond the answer.
inline constexpr uint32_t kMinOutputTokens = 512;
inline constexpr uint32_t kMaxOutputTokens = 4096;
inline constexpr uint32_t kWindowSlackTokens = 256;
// Base64 bytes of all the images one request may carry.
inline constexpr std::size_t kMaxImageWireBytes = 6'500'000;

// ceil(bytes / 4) of a text.
uint32_t text_tokens(std::string_view text);
// Every block's tokens summed: texts, a tool call's name and compact input, a tool result's
// content and image, images, and thinking only when `include_thinking` is set.
uint32_t estimate_message_tokens(const Blocks& blocks, bool include_thinking);

// In the oldest message holding an image (among all messages with `include_last`, else all
// but the last), every image goes: a tool result keeps only its text, an image block becomes
// "[attached image: TYPE]". Gives the tokens freed (possibly 0), or nothing when no message
// holds an image.
std::optional<uint32_t> degrade_oldest_history_image(Messages& messages, bool include_last);
// In the first assistant message after `start` that calls a tool and holds a thinking block,
// the first thinking block goes. Gives the tokens of its text, or nothing.
std::optional<uint32_t> evict_oldest_loop_reasoning(Messages& messages, std::size_t start);
// The oldest tool result not yet evicted loses its image and has its content replaced by
// kEvictedResult. Gives the tokens freed, or nothing.
std::optional<uint32_t> evict_oldest_tool_result(Messages& messages);
// On the cloud, once the turn's history was edited, every thinking and redacted-thinking
// block of the assistant messages after `turn_start` goes: their signatures no longer match.
// Nothing happens on the local provider or without a turn start.
void strip_turn_thinking_after_edit(Messages& messages, std::optional<std::size_t> turn_start,
                                    providers::ProviderType provider);

// The output tokens the next call may ask for: up to 4096 of the room the window leaves, made
// by evictions (oldest history image, then resent reasoning when `reasoning_resend_start` is
// known, then the oldest tool result) while the room is below 512; 512 when nothing more can
// go. With `allow_headroom` up to twice that when the room allows.
uint32_t turn_max_tokens(TurnBudget& budget, Messages& messages,
                         std::optional<std::size_t> reasoning_resend_start,
                         std::optional<std::size_t> turn_start, providers::ProviderType provider,
                         bool allow_headroom);

// Degrades images, oldest first, until their Base64 bytes fit kMaxImageWireBytes or none is
// left. True when tokens were freed; `used` is then lowered by them.
bool enforce_turn_image_wire_budget(TurnBudget& budget, Messages& messages,
                                    std::optional<std::size_t> turn_start,
                                    providers::ProviderType provider);

}  // namespace tavvel_lib::services::chat
