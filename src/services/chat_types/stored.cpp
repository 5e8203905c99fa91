/*
 * Maps outcome kinds to prefixed text and back, and parses stored payloads into typed results.
 * read_outcome undoes outcome_text for the stop and async kinds by matching the same prefixes. The
 * payload readers expect text whose prefix is already removed.
 */
#include "services/chat_types/stored.hpp"

#include <utility>

#include "services/chat_types/record_reader.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::chat_types::stored {

namespace {

using chat::types::ToolOutcomeKind;

// The stop mark and the two stop forms after it, and the async form: the text form since the
// first version, so stored turns of every version read alike.
constexpr std::string_view kStopMark = "AGENT_STOP:";
// Both stop prefixes must keep beginning with kStopMark, because pending_data_of strips just that
// part.
constexpr std::string_view kEditReviewPrefix = "AGENT_STOP:EDIT_REVIEW:";
constexpr std::string_view kChoiceResultPrefix = "AGENT_STOP:CHOICE_RESULT:";
constexpr std::string_view kAsyncPrefix = "ASYNC_TOOL:";

}  // namespace

std::string outcome_text(ToolOutcomeKind kind, std::string_view payload) {
    switch (kind) {
        case ToolOutcomeKind::StopForReview:
            return std::string(kEditReviewPrefix).append(payload);
        case ToolOutcomeKind::AskUser:
            return std::string(kChoiceResultPrefix).append(payload);
        case ToolOutcomeKind::Async:
            return std::string(kAsyncPrefix).append(payload);
        // A failure is written as plainly as a result, so it reads back as Result; the text does
        // not keep the difference.
        case ToolOutcomeKind::Result:
        case ToolOutcomeKind::Failed:
            break;
    }
    return std::string(payload);
}

StoredOutcome read_outcome(std::string_view text) {
    // No prefix here begins another, so the order of the tests does not matter.
    // "ASYNC_TOOL:search" gives Async with payload "search". The payload is a view into the given
    // text, which must outlive it.
    for (const auto& [prefix, kind] : {std::pair{kEditReviewPrefix, ToolOutcomeKind::StopForReview},
                                       std::pair{kChoiceResultPrefix, ToolOutcomeKind::AskUser},
                                       std::pair{kAsyncPrefix, ToolOutcomeKind::Async}}) {
        if (text.starts_with(prefix)) return {kind, text.substr(prefix.size())};
    }
    return {ToolOutcomeKind::Result, text};
}

std::string pending_data_of(std::string_view text) {
    // Only the mark goes and the form name stays: "AGENT_STOP:EDIT_REVIEW:{}" becomes
    // "EDIT_REVIEW:{}". Text without the mark is returned whole.
    if (text.starts_with(kStopMark)) text.remove_prefix(kStopMark.size());
    return std::string(text);
}

bool holds_question(std::string_view content) {
    return content.find(kChoiceResultPrefix) != std::string_view::npos;
}

Result<PlanResultData> plan_result(std::string_view payload) {
    // Parsed by hand because read_text would call the strict from_json.
    return PlanResultData::from_stored_json(TRY(util::json::parse_strict(payload)));
}

Result<MarkersResultData> markers_result(std::string_view payload) {
    return MarkersResultData::from_stored_json(TRY(util::json::parse_strict(payload)));
}

Result<ClearMarkersResultData> clear_markers_result(std::string_view payload) {
    return read_text<ClearMarkersResultData>(payload);
}

Result<chat::types::AssessResultData> assess_result(std::string_view payload) {
    return read_text<chat::types::AssessResultData>(payload);
}

Result<chat::types::AnnotateResultData> annotate_result(std::string_view payload) {
    return read_text<chat::types::AnnotateResultData>(payload);
}

}  // namespace tavvel_lib::services::chat_types::stored
