#pragma once
// Reading tool result payloads back from stored chat turns, as the old-turn masker does: the
// payload is the text after the result prefix, one JSON value in object or array form with
// nothing but white space after it. These readers are more lenient than the records' own for
// fields that older turns may lack (a plan's creation time, a step's status, the matched
// count of markers).

#include <string_view>

#include "services/chat_types/annotation.hpp"
#include "services/chat_types/assessment.hpp"
#include "services/chat_types/markers.hpp"
#include "services/chat_types/plan.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types::stored {

// The prefixes the tools put in front of their payloads.
inline constexpr std::string_view kPlanResultPrefix = "PLAN_RESULT:";
inline constexpr std::string_view kPlanUpdatePrefix = "PLAN_UPDATE:";
inline constexpr std::string_view kChoiceResultPrefix = "AGENT_STOP:CHOICE_RESULT:";
inline constexpr std::string_view kMarkersResultPrefix = "MARKERS_RESULT:";
inline constexpr std::string_view kClearMarkersResultPrefix = "CLEAR_MARKERS_RESULT:";
inline constexpr std::string_view kTrafficLightResultPrefix = "TRAFFIC_LIGHT_RESULT:";
inline constexpr std::string_view kAnnotationsResultPrefix = "ANNOTATIONS_RESULT:";

Result<PlanResultData> plan_result(std::string_view payload);
Result<MarkersResultData> markers_result(std::string_view payload);
Result<ClearMarkersResultData> clear_markers_result(std::string_view payload);
Result<chat::types::AssessResultData> assess_result(std::string_view payload);
Result<chat::types::AnnotateResultData> annotate_result(std::string_view payload);

}  // namespace tavvel_lib::services::chat_types::stored
