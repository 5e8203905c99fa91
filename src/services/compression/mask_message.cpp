/*
 * Shortens a chat turn by its role, replacing a stored tool result with a bracketed label. For an
 * assistant turn, mask_message first asks tool_placeholder, which checks the outcome kind and then
 * tries the known prefixes one after the other. When that gives nothing, first_sentence shortens
 * the turn as ordinary prose, so a payload that does not read still leaves some text behind.
 */
#include "services/compression/mask_message.hpp"

#include <optional>

#include "services/chat_types/stored.hpp"
#include "services/compression/first_sentence.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::compression {
namespace {

namespace stored = chat_types::stored;

// The rest up to the first blank line: the tools write a note for the model after it.
std::string_view before_blank_line(std::string_view rest) {
    // Without a blank line find gives npos and the whole rest is kept. JSON strings cannot hold
    // raw line breaks, so the cut cannot fall inside a string value.
    return rest.substr(0, rest.find("\n\n"));
}

// Unlike the other payloads, one that does not parse still gets a label, "[tavvel result]". A
// parsed value lacking a string under a key shows "?" there, so {"tavvel_id":"a1"} gives "[tavvel:
// a1 (?)]".
std::string tavvel_placeholder(std::string_view rest) {
    auto value = util::json::parse_strict(rest);
    if (!value) return "[tavvel result]";
    auto string_key = [&](const char* key) -> std::string {
        if (!value->is_object()) return "?";
        auto it = value->find(key);
        if (it == value->end() || !it->is_string()) return "?";
        return it->get<std::string>();
    };
    return "[tavvel: " + string_key("tavvel_id") + " (" + string_key("output_type") + ")]";
}

// The placeholder of an assistant turn that starts with a known prefix; nothing when the
// content starts with none or its payload does not read.
std::optional<std::string> tool_placeholder(std::string_view content) {
    auto starts = [&](std::string_view prefix, std::string_view& rest) {
        if (!content.starts_with(prefix)) return false;
        rest = content.substr(prefix.size());
        return true;
    };
    using chat::types::ToolOutcomeKind;
    // The two kinds that wait for the user are settled by kind alone, before any prefix is tried;
    // the other kinds go on to the prefix checks.
    switch (stored::read_outcome(content).kind) {
        case ToolOutcomeKind::StopForReview:
            return "[edit pending review]";
        case ToolOutcomeKind::AskUser:
            return "[waiting for user choice]";
        default:
            break;
    }
    std::string_view rest;
    if (starts(stored::kAnnotationsResultPrefix, rest)) {
        auto r = stored::annotate_result(rest);
        if (!r) return std::nullopt;
        return "[annotations: " + std::to_string(r->annotations.size()) + " items]";
    }
    if (starts(stored::kTrafficLightResultPrefix, rest)) {
        auto r = stored::assess_result(rest);
        if (!r) return std::nullopt;
        return "[traffic_light: " + r->status + ", " + std::to_string(r->findings.size()) +
               " findings]";
    }
    if (starts(stored::kMarkersResultPrefix, rest)) {
        auto r = stored::markers_result(before_blank_line(rest));
        if (!r) return std::nullopt;
        std::string out =
            "[markers: " + std::to_string(r->matched_count) + "/" + std::to_string(r->total_count);
        if (r->label) out += ", label: " + *r->label;
        return out + "]";
    }
    if (starts(stored::kClearMarkersResultPrefix, rest)) {
        auto r = stored::clear_markers_result(before_blank_line(rest));
        if (!r) return std::nullopt;
        return "[cleared " + r->scope + " markers]";
    }
    if (starts("TAVVEL_RESULT:", rest)) return tavvel_placeholder(rest);
    if (starts(stored::kPlanResultPrefix, rest)) {
        auto r = stored::plan_result(rest);
        if (!r) return std::nullopt;
        // Only Completed counts as done. Four steps with two completed and one skipped show "2/4
        // steps".
        std::size_t completed = 0;
        for (const auto& step : r->steps)
            completed += step.status == chat_types::PlanStepStatus::Completed ? 1 : 0;
        return "[plan: '" + r->title.value_or("untitled") + "', " + std::to_string(completed) +
               "/" + std::to_string(r->steps.size()) + " steps]";
    }
    if (starts(stored::kPlanUpdatePrefix, rest)) return "[plan updated]";
    return std::nullopt;
}

}  // namespace

std::string mask_message(std::string_view role, std::string_view content) {
    if (role == "user") return std::string(content);
    if (role == "system") {
        // Exactly 200 bytes stay whole; from 201 on the turn is cut, and the "..." comes on top of
        // the limit.
        if (content.size() <= kSystemTurnBytes) return std::string(content);
        return std::string(prompt_text::utf8_prefix(content, kSystemTurnBytes)) + "...";
    }
    if (role == "assistant") {
        if (auto placeholder = tool_placeholder(content)) return *placeholder;
        return first_sentence(content);
    }
    return "[" + std::string(role) + " message]";
}

}  // namespace tavvel_lib::services::compression
