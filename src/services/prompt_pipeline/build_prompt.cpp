#include "services/prompt_pipeline/build_prompt.hpp"

#include <algorithm>
#include <deque>

#include "services/chat_types/stored.hpp"
#include "services/prompt_pipeline/attachment_blocks.hpp"
#include "services/prompt_pipeline/token_estimate.hpp"
#include "services/prompt_pipeline/zone_b.hpp"
#include "services/prompt_pipeline/zone_c.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::prompt_pipeline {
namespace {

namespace caps = tavvels::capabilities;
using providers::ChatMessageWithTools;
using providers::MessageContent;
using providers::content::Text;

constexpr std::string_view kCacheMarker = "ephemeral";
constexpr std::string_view kPreferencesOpen = "<user_preferences>";
constexpr std::string_view kPreferencesClose = "</user_preferences>";
constexpr std::string_view kPreferencesIntro =
    "The user configured these preferences. Follow them unless they conflict with the rules "
    "above.\n\n";
constexpr std::string_view kEmptyResponse = "[empty response]";

void remove_all(std::string& text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
}

// The preferences block, or nothing when the instructions hold nothing but their tags.
std::optional<std::string> preferences_block(const std::optional<std::string>& instructions) {
    if (!instructions) return std::nullopt;
    std::string text = *instructions;
    remove_all(text, kPreferencesOpen);
    remove_all(text, kPreferencesClose);
    std::string body(text::trim_space(text));
    if (body.empty()) return std::nullopt;
    if (body.size() > kUserInstructionsMaxBytes) {
        log::warn("[PromptPipeline] User instructions truncated: {} chars exceed the {}-char cap",
                  body.size(), kUserInstructionsMaxBytes);
        body = std::string(
            text::trim_end_space(prompt_text::utf8_prefix(body, kUserInstructionsMaxBytes)));
    }
    return std::string(kPreferencesOpen) + "\n" + std::string(kPreferencesIntro) + body + "\n" +
           std::string(kPreferencesClose);
}

// The body cut to the tokens left, at a word end, with the note that names both counts.
std::pair<std::string, ContentTruncation> cut_body(const std::string& content, uint32_t available,
                                                   uint64_t word_count) {
    const uint64_t budget = std::max<uint32_t>(sat_sub(available, kTruncationNoteTokens), 1);
    const std::size_t want =
        static_cast<std::size_t>(std::min<uint64_t>(content.size(), budget * 4));
    std::string_view kept = prompt_text::utf8_prefix(content, want);
    const std::size_t last_space = prompt_text::last_space_after_start(kept);
    if (last_space > 0) kept = kept.substr(0, last_space);
    kept = text::trim_end_space(kept);
    ContentTruncation truncation{util::count_words(kept), word_count};
    std::string body(kept);
    body +=
        "\n\n[... document truncated to fit this model's context window \xE2\x80\x94 showing "
        "the first " +
        std::to_string(truncation.injected_words) + " of " +
        std::to_string(truncation.total_words) +
        " words. Use Cloud or a larger-context model to see the whole document. ...]";
    return {std::move(body), truncation};
}

// A history turn as it goes into the live window.
ChatMessageWithTools live_turn(const providers::ChatMessage& turn, AttachmentBlocks blocks) {
    ChatMessageWithTools out{turn.role, std::move(blocks.blocks)};
    if (!text::trim_space(turn.content).empty()) {
        out.content.emplace_back(Text{turn.content});
    } else if (out.content.empty()) {
        out.content.emplace_back(Text{std::string(kEmptyResponse)});
    }
    return out;
}

std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

}  // namespace

HistoryWindow history_window(providers::ProviderType provider,
                             std::optional<uint32_t> context_window) {
    if (provider == providers::ProviderType::Cloud) return {kCloudWindow, kCloudReserve, 5, 15};
    if (!context_window) {
        log::warn(
            "[PromptPipeline] local runtime ctx unknown (engine off/restarting) \xE2\x80\x94 "
            "budgeting a conservative {}-token window",
            kUnknownLocalWindow);
        return {kUnknownLocalWindow, kUnknownLocalReserve, 2, 3};
    }
    const uint32_t w = *context_window;
    HistoryWindow out{w, std::min<uint32_t>(w / 8, kMaxLocalReserve), 2, 3};
    if (w > 131072) {
        out.min_turns = 5, out.max_turns = 15;
    } else if (w > 32768) {
        out.min_turns = 4, out.max_turns = 12;
    } else if (w > 16384) {
        out.min_turns = 3, out.max_turns = 8;
    }
    return out;
}

BuiltPrompt build_prompt(providers::ProviderType provider, const std::optional<std::string>& model,
                         std::optional<uint32_t> context_window, const PromptInputs& inputs,
                         const std::vector<providers::ChatMessage>& history,
                         std::string_view message) {
    const HistoryWindow hw = history_window(provider, context_window);
    const bool cloud = provider == providers::ProviderType::Cloud;
    BuiltPrompt out;
    PromptZoneStats& stats = out.stats;

    const auto static_text = caps::compose(inputs.capabilities, caps::CapabilityScope::Static,
                                           inputs.enabled_features, inputs.tier);
    const auto session_text = caps::compose(inputs.capabilities, caps::CapabilityScope::Session,
                                            inputs.enabled_features, inputs.tier);

    const std::string zone_a =
        static_text ? inputs.system_prompt + "\n\n" + *static_text : inputs.system_prompt;
    stats.zone_a_tokens = estimate_tokens(zone_a);

    const std::optional<std::string> preferences = preferences_block(inputs.user_instructions);
    stats.user_instruction_tokens = preferences ? estimate_tokens(*preferences) : 0;

    ZoneBInputs zb;
    zb.memory_block = inputs.memory_block ? &*inputs.memory_block : nullptr;
    zb.operational_state = inputs.operational_state ? &*inputs.operational_state : nullptr;
    zb.user_context = inputs.user_context ? &*inputs.user_context : nullptr;
    zb.title = inputs.document_title;
    zb.id = inputs.document_id;
    zb.summary = inputs.document_summary;
    zb.word_count = inputs.word_count;
    zb.annotation_count = inputs.annotation_count;
    zb.embeddings_available = inputs.embeddings_available;
    zb.memory_bootstrap = inputs.memory_bootstrap ? &*inputs.memory_bootstrap : nullptr;

    std::string zone_b;
    const std::string* content = inputs.document_content ? &*inputs.document_content : nullptr;
    if (content && !text::trim_space(*content).empty()) {
        const std::string empty;
        zb.document_content = &empty;
        uint32_t used = estimate_tokens(build_zone_b(zb));
        if (session_text) used = sat_add(used, estimate_tokens(*session_text));
        used = sat_add(used, stats.zone_a_tokens);
        used = sat_add(used, stats.user_instruction_tokens);
        used = sat_add(used, hw.reserve);
        used = sat_add(used, message_tokens(message));
        const std::size_t newest = std::min(hw.min_turns, history.size());
        for (std::size_t i = history.size() - newest; i < history.size(); ++i) {
            used = sat_add(used, message_tokens(history[i].content));
        }
        used = sat_add(used, kBodySlackTokens);
        const uint32_t available = sat_sub(hw.window, used);
        if (estimate_tokens(*content) > available) {
            auto [body, truncation] = cut_body(*content, available, inputs.word_count);
            log::info(
                "[PromptPipeline] Non-tool injection truncated: {} of {} words fit the {}tok "
                "window",
                truncation.injected_words, truncation.total_words, hw.window);
            out.content_truncation = truncation;
            zb.document_content = &body;
            zone_b = build_zone_b(zb);
        } else {
            zb.document_content = content;
            zone_b = build_zone_b(zb);
        }
    } else {
        zb.document_content = content;
        zone_b = build_zone_b(zb);
    }
    if (session_text) zone_b = zone_b.empty() ? *session_text : *session_text + "\n\n" + zone_b;
    stats.zone_b_tokens = estimate_tokens(zone_b);

    const std::string* parts[] = {&zone_a, preferences ? &*preferences : nullptr, &zone_b};
    for (const std::string* part : parts) {
        if (!part || part->empty()) continue;
        if (!out.system.empty()) out.system += "\n\n";
        out.system += *part;
        out.system_blocks.push_back(providers::SystemBlock{*part, std::string(kCacheMarker)});
    }
    out.zone_b = std::move(zone_b);

    const uint32_t fixed =
        sat_add(sat_add(stats.zone_a_tokens, stats.user_instruction_tokens), stats.zone_b_tokens);
    const uint32_t room = sat_sub(sat_sub(hw.window, hw.reserve), fixed);
    uint32_t uncompressed = 0;
    for (const auto& turn : history)
        uncompressed = sat_add(uncompressed, message_tokens(turn.content));
    uncompressed = sat_add(uncompressed, message_tokens(message));
    stats.conversation_tokens_before_compression = uncompressed;

    // The new message.
    AttachmentBlocks new_blocks = attachment_blocks(inputs.attachments, cloud);
    uint32_t t = sat_add(new_blocks.tokens, message_tokens(message));
    ChatMessageWithTools new_message{"user", std::move(new_blocks.blocks)};
    if (!(text::trim_space(message).empty() && !new_message.content.empty())) {
        new_message.content.emplace_back(Text{std::string(message)});
    }

    // The live window, newest first; the newest min_turns always, the rest within the cap.
    const uint32_t cap = static_cast<uint32_t>(static_cast<uint64_t>(room) * 3 / 5);
    std::deque<ChatMessageWithTools> live;
    std::size_t k = 0;
    while (k < hw.max_turns && k < history.size()) {
        const auto& turn = history[history.size() - 1 - k];
        AttachmentBlocks blocks = attachment_blocks(turn.attachments, cloud);
        const uint32_t next = sat_add(sat_add(t, blocks.tokens), message_tokens(turn.content));
        if (next > cap && k >= hw.min_turns) break;
        live.push_front(live_turn(turn, std::move(blocks)));
        t = next;
        ++k;
    }
    stats.zone_d_tokens = t;
    out.window_count = k + 1;

    // Zone C: the evicted turns, choice results first, then the newest plain turns that fit.
    const std::size_t evicted = history.size() - k;
    out.evicted_count = evicted;
    out.evicted_messages.reserve(evicted);
    for (std::size_t i = 0; i < evicted; ++i) {
        out.evicted_messages.emplace_back(history[i].role, history[i].content);
    }
    uint32_t c = 0;
    if (evicted > 0 && t < room) {
        const uint32_t rest = room - t;
        std::vector<std::size_t> group_a;
        std::vector<std::size_t> group_b;
        for (std::size_t i = 0; i < evicted; ++i) {
            const auto& turn = history[i];
            const bool choice =
                turn.role == "assistant" && chat_types::stored::holds_question(turn.content);
            (choice ? group_a : group_b).push_back(i);
        }
        for (std::size_t i : group_a) {
            std::string placeholder = build_zone_c(history[i]);
            const uint32_t next = sat_add(c, message_tokens(placeholder));
            if (next > rest) break;
            out.messages.push_back({history[i].role, {Text{std::move(placeholder)}}});
            c = next;
        }
        std::deque<ChatMessageWithTools> older;
        for (auto it = group_b.rbegin(); it != group_b.rend(); ++it) {
            std::string placeholder = build_zone_c(history[*it]);
            const uint32_t next = sat_add(c, message_tokens(placeholder));
            if (next > rest) break;
            older.push_front({history[*it].role, {Text{std::move(placeholder)}}});
            c = next;
        }
        for (auto& m : older) out.messages.push_back(std::move(m));
    }
    stats.zone_c_tokens = c;
    for (auto& m : live) out.messages.push_back(std::move(m));
    out.messages.push_back(std::move(new_message));

    stats.conversation_tokens_after_compression = sat_add(c, t);
    const uint32_t compressed = stats.conversation_tokens_after_compression;
    const uint32_t total = sat_add(compressed, fixed);
    out.utilization = hw.window > hw.reserve
                          ? static_cast<float>(static_cast<double>(total) /
                                               static_cast<double>(hw.window - hw.reserve))
                          : 1.0f;
    const double ratio =
        compressed == 0 ? 1.0 : static_cast<double>(uncompressed) / static_cast<double>(compressed);

    log::info(
        "[PromptPipeline] provider={} model={} zone_a={}tok user={}tok zone_b={}tok "
        "zone_c={}tok({}msg) zone_d={}tok({}msg) total={}tok util={}% compression_ratio={}x",
        providers::lower_name(provider), model ? *model : std::string("default"),
        stats.zone_a_tokens, stats.user_instruction_tokens, stats.zone_b_tokens, c, evicted, t,
        out.window_count, total, one_decimal(static_cast<double>(out.utilization) * 100.0),
        one_decimal(ratio));
    if (const auto& m = inputs.memory_block;
        m && (m->document_type || m->language || m->tone || m->focus || !m->constraints.empty())) {
        log::debug("[PromptPipeline] Memory block: type={} lang={} tone={} constraints={} focus={}",
                   m->document_type.value_or(""), m->language.value_or(""), m->tone.value_or(""),
                   m->constraints.size(), m->focus.value_or(""));
    }
    if (!out.zone_b.empty()) log::debug("[PromptPipeline] Zone B content:\n{}", out.zone_b);
    if (evicted > 0) {
        log::info(
            "[PromptPipeline] Compression: evicted {} messages, original={}tok \xE2\x86\x92 "
            "compressed={}tok (saved {}tok, ratio={}x)",
            evicted, uncompressed, compressed, sat_sub(uncompressed, compressed),
            one_decimal(ratio));
    }
    return out;
}

}  // namespace tavvel_lib::services::prompt_pipeline
