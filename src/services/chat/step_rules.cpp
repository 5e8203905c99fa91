/*
 * Sorts one model call's outcome for its caller and prepares the texts that go with it. Responses
 * are judged by stop reason first and by their blocks second, while failures are recognised by
 * searching the error's full message. Nothing here keeps state; the one outside read is the
 * settings lookup.
 */
#include "services/chat/step_rules.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "database/database.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::chat {

namespace {

namespace content = providers::content;

// White space alone does not count as text, while a tool call, tool result or image counts by its
// mere presence. Any other kind of block says nothing, so a response made only of those is Empty.
bool says_something(const providers::MessageContent& block) {
    if (const auto* text = std::get_if<content::Text>(&block)) {
        return !text::trim_space(text->text).empty();
    }
    return std::holds_alternative<content::ToolUse>(block) ||
           std::holds_alternative<content::ToolResult>(block) ||
           std::holds_alternative<content::Image>(block);
}

}  // namespace

StepKind classify_step(const Blocks& blocks, std::optional<std::string_view> stop_reason) {
    // These tests come before the blocks, so a truncated answer that has text is CutAtLimit, not
    // Content. An absent stop reason equals none of the strings and falls through.
    if (stop_reason == "model_context_window_exceeded") return StepKind::ContextWindowFull;
    if (stop_reason == "refusal") return StepKind::Refusal;
    if (stop_reason == "max_tokens") return StepKind::CutAtLimit;
    return std::any_of(blocks.begin(), blocks.end(), says_something) ? StepKind::Content
                                                                     : StepKind::Empty;
}

// The providers' own words are the only sign of these two failures: the local engine names
// its error, and the cloud service's status appears as "(HTTP 401 ...)".
bool is_context_overflow(const Error& error) {
    const std::string shown = error.full_message();
    return shown.find("exceed_context_size_error") != std::string::npos;
}

bool is_account_error(const Error& error) {
    // The closing parenthesis is left out because more words may follow the status.
    static constexpr std::array<std::string_view, 4> kMarkers = {"(HTTP 401", "(HTTP 402",
                                                                 "(HTTP 403", "(HTTP 429"};
    const std::string shown = error.full_message();
    return std::any_of(kMarkers.begin(), kMarkers.end(), [&shown](std::string_view marker) {
        return shown.find(marker) != std::string::npos;
    });
}

std::string with_cut_off_note(std::string_view text) {
    const std::string_view kept = text::trim_end_space(text);
    if (kept.empty()) return std::string(kCutOffNote);
    std::string out;
    out.reserve(kept.size() + 2 + kCutOffNote.size());
    out.append(kept).append("\n\n").append(kCutOffNote);
    return out;
}

std::string text_of(const Blocks& blocks) {
    std::string out;
    // A flag rather than out.empty(), so an empty first block still gets its separator: "" and "a"
    // give "\na".
    bool first = true;
    for (const auto& block : blocks) {
        const auto* text = std::get_if<content::Text>(&block);
        if (!text) continue;
        if (!first) out += '\n';
        out += text->text;
        first = false;
    }
    return out;
}

std::optional<std::string> read_user_instructions(const database::Database* database) {
    if (!database) return std::nullopt;
    // Two layers: the outer one fails on a read error, the inner one is empty when the setting is
    // absent.
    auto value = database->get_setting_opt("user_instructions");
    if (!value) {
        log::warn("[Chat] Failed to read user instructions setting: {}",
                  value.error().full_message());
        return std::nullopt;
    }
    if (!*value) return std::nullopt;
    const std::string_view trimmed = text::trim_space(**value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace tavvel_lib::services::chat
