#pragma once
// Reading tool result payloads back from stored chat turns, as the old-turn masker does: the
// payload is the text after the result prefix, one JSON value in object or array form with
// nothing but white space after it. These readers are more lenient than the records' own for
// fields that older turns may lack (a plan's creation time, a step's status, the matched
// count of markers).
//
// The one codec of the text form of the outcomes that wait for the user or for the
// dispatcher: what the tools produce is typed (`ToolOutcomeKind`); the text that the model,
// the reply record and the stored history carry is written here, and read back here from
// turns stored by any version.

#include <optional>
#include <string>
#include <string_view>

#include "services/chat_types/annotation.hpp"
#include "services/chat_types/assessment.hpp"
#include "services/chat_types/markers.hpp"
#include "services/chat_types/plan.hpp"
#include "services/chat_types/tool_outcome.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types::stored {

// The prefixes the tools put in front of their payloads.
inline constexpr std::string_view kPlanResultPrefix = "PLAN_RESULT:";
inline constexpr std::string_view kPlanUpdatePrefix = "PLAN_UPDATE:";
inline constexpr std::string_view kMarkersResultPrefix = "MARKERS_RESULT:";
inline constexpr std::string_view kClearMarkersResultPrefix = "CLEAR_MARKERS_RESULT:";
inline constexpr std::string_view kTrafficLightResultPrefix = "TRAFFIC_LIGHT_RESULT:";
inline constexpr std::string_view kAnnotationsResultPrefix = "ANNOTATIONS_RESULT:";

// The text of an outcome of `kind` with its payload (compact JSON for a review or a question,
// the tool's name for an async call, the text itself for a result or a failure).
std::string outcome_text(chat::types::ToolOutcomeKind kind, std::string_view payload);

// A stored result text read back: the kind it was written under and its payload. Texts that
// carry no stop or async form read as a Result holding the whole text.
struct StoredOutcome {
    chat::types::ToolOutcomeKind kind = chat::types::ToolOutcomeKind::Result;
    std::string_view payload;
};
StoredOutcome read_outcome(std::string_view text);

// The reply's `pending_data` of a turn that stopped at `text`: the text without the stop mark.
std::string pending_data_of(std::string_view text);

// Whether a stored turn holds a question for the user anywhere in its text (a turn may begin
// with the model's words).
bool holds_question(std::string_view content);

Result<PlanResultData> plan_result(std::string_view payload);
Result<MarkersResultData> markers_result(std::string_view payload);
Result<ClearMarkersResultData> clear_markers_result(std::string_view payload);
Result<chat::types::AssessResultData> assess_result(std::string_view payload);
Result<chat::types::AnnotateResultData> annotate_result(std::string_view payload);

}  // namespace tavvel_lib::services::chat_types::stored
