#pragma once
// Reading back the JSON payloads the agent tools write behind their result prefixes, as far
// as a placeholder of an old turn needs them. Each record is read in its object form (keys
// not listed ignored, a repeated key or a missing required key refused) or in its array form
// (the values in key order). A payload is valid only when nothing but white space follows it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::services::compression {

struct AnnotationsSummary {
    std::size_t annotations = 0;
};
struct AssessSummary {
    std::string status;
    std::size_t findings = 0;
};
struct MarkersSummary {
    std::optional<std::string> label;
    uint64_t matched_count = 0;
    uint64_t total_count = 0;
};
struct ClearMarkersSummary {
    std::string scope;
};
struct PlanSummary {
    std::optional<std::string> title;
    std::size_t completed_steps = 0;
    std::size_t steps = 0;
};

// "ANNOTATIONS_RESULT:" payload: summary, annotations, clear_existing.
Result<AnnotationsSummary> read_annotate_result(std::string_view payload);
// "TRAFFIC_LIGHT_RESULT:" payload: status, reason, findings, category.
Result<AssessSummary> read_assess_result(std::string_view payload);
// "MARKERS_RESULT:" payload: markers, label, matched_count (0 when absent), total_count.
Result<MarkersSummary> read_markers_result(std::string_view payload);
// "CLEAR_MARKERS_RESULT:" payload: scope.
Result<ClearMarkersSummary> read_clear_markers_result(std::string_view payload);
// "PLAN_RESULT:" payload: title, steps, current_step_index, created_at, completed_at.
Result<PlanSummary> read_plan_result(std::string_view payload);

}  // namespace tavvel_lib::services::compression
