/*
 * Fits a chat request into the token window and under a byte limit for images by editing the
 * message history in place. When too little room is left for output, turn_max_tokens gives up old
 * content piece by piece: images first, then resent reasoning, then tool results, lowering
 * budget.used as it goes. enforce_turn_image_wire_budget replaces images by their byte size
 * instead. Both search from the oldest message and keep their search positions for one call only.
 * After an edit, both have the current turn's thinking blocks removed, which takes effect for the
 * Cloud provider alone.
 */
#include "services/chat/turn_budget.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "services/prompt_pipeline/token_estimate.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::chat {

namespace {

namespace content = providers::content;
using prompt_pipeline::sat_add;
using prompt_pipeline::sat_sub;

// The largest index stays as it is, because adding 1 would wrap to 0 and start a search at the
// first message.
std::size_t after(std::size_t index) {
    return index == static_cast<std::size_t>(-1) ? index : index + 1;
}

// A template, so that a standalone image and one inside a tool result are priced by the same rule.
template <class Image>
uint32_t image_cost(const Image& image) {
    return prompt_pipeline::image_tokens(image.width, image.height);
}

bool holds_image(const providers::ChatMessageWithTools& message) {
    return std::any_of(message.content.begin(), message.content.end(), [](const auto& block) {
        if (std::holds_alternative<content::Image>(block)) return true;
        const auto* result = std::get_if<content::ToolResult>(&block);
        return result && result->image;
    });
}

bool is_thinking(const providers::MessageContent& block) {
    return std::holds_alternative<content::Thinking>(block) ||
           std::holds_alternative<content::RedactedThinking>(block);
}

// Both conditions are needed: a result with the placeholder text that still carries an image has
// something left to free.
bool is_evicted(const content::ToolResult& result) {
    return result.content == kEvictedResult && !result.image;
}

// What is left of the window after the tokens in use and a fixed slack. Both steps saturate, so an
// overspent budget gives 0 rather than a huge number.
uint32_t room_of(const TurnBudget& budget) {
    return sat_sub(sat_sub(budget.window, budget.used), kWindowSlackTokens);
}

struct Degraded {
    uint32_t tokens = 0;
    std::size_t bytes = 0;  // Base64 bytes of the images that went
};

// Takes all images out of one message in a single step and reports what that freed. The role and
// the other blocks stay as they are.
Degraded degrade_message(providers::ChatMessageWithTools& message) {
    Degraded out;
    for (auto& block : message.content) {
        if (auto* result = std::get_if<content::ToolResult>(&block)) {
            if (!result->image) continue;
            out.tokens = sat_add(out.tokens, image_cost(*result->image));
            out.bytes += result->image->data.size();
            // The tool result keeps its text and gets no placeholder, so the full cost of the
            // image counts as freed.
            result->image.reset();
        } else if (auto* image = std::get_if<content::Image>(&block)) {
            const uint32_t cost = image_cost(*image);
            out.bytes += image->data.size();
            // Built before the block is overwritten, since the assignment below destroys the image
            // that holds the media type.
            std::string placeholder = "[attached image: " + image->media_type + "]";
            // The placeholder costs tokens too, so only the difference is freed: an image of 1000
            // with a placeholder of 8 frees 992.
            out.tokens = sat_add(out.tokens, sat_sub(cost, text_tokens(placeholder)));
            block = content::Text{std::move(placeholder)};
        }
    }
    return out;
}

// The searches below go on from where the previous one of the same rule stopped: a rule
// never makes work for an earlier message, so several evictions in a row stay one pass.

// Degrades the first message from `from` on that holds an image; `from` moves past it.
std::optional<Degraded> degrade_from(Messages& messages, bool include_last, std::size_t& from) {
    // Unless told otherwise, the search spares the last message. The test for an empty list keeps
    // size() - 1 from wrapping.
    const std::size_t limit =
        include_last || messages.empty() ? messages.size() : messages.size() - 1;
    for (; from < limit; ++from) {
        // The position moves on at once because the message has no images left after this call.
        if (holds_image(messages[from])) return degrade_message(messages[from++]);
    }
    return std::nullopt;
}

struct Position {
    std::size_t message = 0;
    std::size_t block = 0;
};

// Carries the place the block had before its removal, so a caller holding another position in the
// same message can correct it.
struct Reasoning {
    uint32_t tokens = 0;
    Position removed;
};

// `from` stays on the message it took a block from: it may hold another.
std::optional<Reasoning> evict_reasoning_from(Messages& messages, std::size_t& from) {
    for (; from < messages.size(); ++from) {
        auto& message = messages[from];
        if (message.role != "assistant") continue;
        auto& blocks = message.content;
        const bool calls_tool = std::any_of(blocks.begin(), blocks.end(), [](const auto& b) {
            return std::holds_alternative<content::ToolUse>(b);
        });
        // Thinking is taken only from assistant messages that also call a tool; in other messages
        // it stays.
        if (!calls_tool) continue;
        const auto it = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) {
            return std::holds_alternative<content::Thinking>(b);
        });
        if (it == blocks.end()) continue;
        // The tokens and the index are read before the erase, which makes the iterator invalid.
        // One block goes per call, and redacted thinking is not touched by this rule.
        Reasoning out{text_tokens(std::get<content::Thinking>(*it).thinking),
                      {from, static_cast<std::size_t>(it - blocks.begin())}};
        blocks.erase(it);
        return out;
    }
    return std::nullopt;
}

std::optional<uint32_t> evict_result_from(Messages& messages, Position& at) {
    // The search resumes at the saved block in the first message and starts at block 0 in each
    // later one.
    for (; at.message < messages.size(); ++at.message, at.block = 0) {
        auto& blocks = messages[at.message].content;
        for (; at.block < blocks.size(); ++at.block) {
            auto* result = std::get_if<content::ToolResult>(&blocks[at.block]);
            if (!result || is_evicted(*result)) continue;
            // Net of the placeholder that takes the text's place. A result shorter than the
            // placeholder frees 0, which still differs from nothing: 0 means a result was evicted,
            // nothing means none was left.
            uint32_t freed = sat_sub(text_tokens(result->content), text_tokens(kEvictedResult));
            if (result->image) freed = sat_add(freed, image_cost(*result->image));
            result->image.reset();
            result->content = std::string(kEvictedResult);
            // Steps past this block so that the next call goes on behind it.
            ++at.block;
            return freed;
        }
    }
    return std::nullopt;
}

// Counts the same image data that degrade_message reports as removed. The two must agree, as the
// caller subtracts one from the other.
std::size_t image_bytes(const Messages& messages) {
    std::size_t bytes = 0;
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            if (const auto* image = std::get_if<content::Image>(&block)) {
                bytes += image->data.size();
            } else if (const auto* result = std::get_if<content::ToolResult>(&block);
                       result && result->image) {
                bytes += result->image->data.size();
            }
        }
    }
    return bytes;
}

}  // namespace

uint32_t text_tokens(std::string_view text) { return prompt_pipeline::estimate_tokens(text); }

uint32_t estimate_message_tokens(const Blocks& blocks, bool include_thinking) {
    uint32_t total = 0;
    for (const auto& block : blocks) {
        uint32_t tokens = 0;
        if (const auto* text = std::get_if<content::Text>(&block)) {
            tokens = text_tokens(text->text);
        } else if (const auto* use = std::get_if<content::ToolUse>(&block)) {
            // A tool call costs its name plus its input as compact JSON. The replace handler
            // substitutes invalid UTF-8, where the default one would throw.
            tokens = sat_add(
                text_tokens(use->name),
                text_tokens(use->input.dump(-1, ' ', false, Json::error_handler_t::replace)));
        } else if (const auto* result = std::get_if<content::ToolResult>(&block)) {
            tokens = text_tokens(result->content);
            if (result->image) tokens = sat_add(tokens, image_cost(*result->image));
        } else if (const auto* thinking = std::get_if<content::Thinking>(&block)) {
            // Thinking counts only on request. Redacted thinking matches no branch and adds 0
            // either way.
            if (include_thinking) tokens = text_tokens(thinking->thinking);
        } else if (const auto* image = std::get_if<content::Image>(&block)) {
            tokens = image_cost(*image);
        }
        total = sat_add(total, tokens);
    }
    return total;
}

// Starts from the first message on each call. A returned 0 still means that an image was replaced;
// nothing means that none was found.
std::optional<uint32_t> degrade_oldest_history_image(Messages& messages, bool include_last) {
    std::size_t from = 0;
    const auto degraded = degrade_from(messages, include_last, from);
    if (!degraded) return std::nullopt;
    return degraded->tokens;
}

// The message at the start index is itself left out; the search begins with the one after it.
std::optional<uint32_t> evict_oldest_loop_reasoning(Messages& messages, std::size_t start) {
    std::size_t from = after(start);
    const auto evicted = evict_reasoning_from(messages, from);
    if (!evicted) return std::nullopt;
    return evicted->tokens;
}

std::optional<uint32_t> evict_oldest_tool_result(Messages& messages) {
    Position at;
    return evict_result_from(messages, at);
}

void strip_turn_thinking_after_edit(Messages& messages, std::optional<std::size_t> turn_start,
                                    providers::ProviderType provider) {
    // Does nothing for other providers or when the start of the turn is unknown.
    if (provider != providers::ProviderType::Cloud || !turn_start) return;
    std::size_t dropped = 0;
    for (std::size_t i = after(*turn_start); i < messages.size(); ++i) {
        if (messages[i].role != "assistant") continue;
        // Removes plain and redacted thinking alike. The tokens this saves are not reported, so
        // budget.used does not reflect them.
        dropped += std::erase_if(messages[i].content, is_thinking);
    }
    if (dropped > 0) {
        log::info("[Chat] history edited mid-turn: dropped {} thinking block(s) of this turn",
                  dropped);
    }
}

// Returns the output limit for the next request. With enough room the history is left alone;
// otherwise content is evicted until the minimum fits or nothing more can go. Both the messages
// and budget.used may be changed on return.
uint32_t turn_max_tokens(TurnBudget& budget, Messages& messages,
                         std::optional<std::size_t> reasoning_resend_start,
                         std::optional<std::size_t> turn_start, providers::ProviderType provider,
                         bool allow_headroom) {
    uint32_t room = room_of(budget);
    uint32_t maximum = kMinOutputTokens;
    if (room >= kMinOutputTokens) {
        maximum = std::min(room, kMaxOutputTokens);
    } else {
        bool images_left = true;
        // Without a resend start there is no reasoning to evict, and that rule is skipped from the
        // outset.
        bool reasoning_left = reasoning_resend_start.has_value();
        std::size_t image_from = 0;
        std::size_t reasoning_from = reasoning_left ? after(*reasoning_resend_start) : 0;
        Position result_at;
        bool evicted = false;
        while (true) {
            // Each pass frees one piece by the first rule that still finds something. A rule that
            // comes up empty is switched off, as no later step creates work for it. The last
            // message is spared only by the image rule; its tool results can still be evicted.
            std::optional<uint32_t> freed;
            if (images_left) {
                if (const auto degraded = degrade_from(messages, false, image_from)) {
                    log::warn(
                        "[Chat] degrading oldest history image to make room for output reserve");
                    freed = degraded->tokens;
                } else {
                    images_left = false;
                }
            }
            if (!freed && reasoning_left) {
                if (const auto reasoning = evict_reasoning_from(messages, reasoning_from)) {
                    log::warn(
                        "[Chat] dropping oldest resent reasoning to make room for output reserve");
                    freed = reasoning->tokens;
                    // A block taken out before the result search's place moves it back one.
                    if (reasoning->removed.message == result_at.message &&
                        reasoning->removed.block < result_at.block) {
                        // With the result search at block 3 and thinking removed at block 1, the
                        // block to look at next now stands at 2.
                        --result_at.block;
                    }
                } else {
                    reasoning_left = false;
                }
            }
            if (!freed) {
                freed = evict_result_from(messages, result_at);
                if (freed) {
                    log::warn("[Chat] evicting oldest tool result to make room for output reserve");
                }
            }
            // Nothing is left to evict, so the maximum stays at the minimum output even though the
            // room is smaller.
            if (!freed) break;
            evicted = true;
            budget.used = sat_sub(budget.used, *freed);
            room = room_of(budget);
            if (room >= kMinOutputTokens) {
                maximum = std::min(room, kMaxOutputTokens);
                break;
            }
        }
        // Done once, after the loop: removing blocks during it would leave the saved result
        // position on the wrong block.
        if (evicted) strip_turn_thinking_after_edit(messages, turn_start, provider);
    }
    if (!allow_headroom) return maximum;
    // Headroom doubles the limit as far as the room allows, and the outer max keeps it from
    // falling below the plain limit. A limit of 8000 becomes 12000 with 12000 of room, and 16000
    // with 20000.
    return std::max(maximum, std::min(sat_add(maximum, maximum), room_of(budget)));
}

bool enforce_turn_image_wire_budget(TurnBudget& budget, Messages& messages,
                                    std::optional<std::size_t> turn_start,
                                    providers::ProviderType provider) {
    if (messages.empty()) return false;
    std::size_t bytes = image_bytes(messages);
    // Two positions, because the last message is a last resort: the second search, which includes
    // it, runs only once the first finds no more images in the earlier messages.
    std::size_t history_from = 0;
    std::size_t any_from = 0;
    uint32_t total = 0;
    bool degraded_any = false;
    // A total exactly at the limit is accepted. Each pass strips one whole message of its images,
    // so the result may end well below the limit.
    while (bytes > kMaxImageWireBytes) {
        auto degraded = degrade_from(messages, false, history_from);
        if (!degraded) degraded = degrade_from(messages, true, any_from);
        if (!degraded) break;
        degraded_any = true;
        total = sat_add(total, degraded->tokens);
        // Limited to the current total so that the unsigned count cannot wrap below 0.
        bytes -= std::min(bytes, degraded->bytes);
        log::warn("[Chat] degrading image to fit the request byte budget (images left: {} bytes)",
                  bytes);
    }
    // A degradation edited the history even when it freed no tokens.
    if (degraded_any) strip_turn_thinking_after_edit(messages, turn_start, provider);
    // The return value tells whether budget.used was lowered, not whether the history was edited:
    // images replaced at no token gain still give false.
    if (total == 0) return false;
    budget.used = sat_sub(budget.used, total);
    return true;
}

}  // namespace tavvel_lib::services::chat
