#pragma once
// The records of the planning tools: the plan a created plan's result carries, the input of
// `create_plan` and the operations of `update_plan`, which are also echoed in its result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

enum class PlanStepStatus { Pending, InProgress, Completed, Skipped };

std::string_view wire_name(PlanStepStatus status);
// Exactly "pending", "in_progress", "completed" or "skipped".
Result<PlanStepStatus> read_plan_step_status(const Json& value);

struct PlanStep {
    std::string id;
    std::string description;
    PlanStepStatus status = PlanStepStatus::Pending;
    std::optional<std::string> result;

    static Result<PlanStep> from_json(const Json& value);
    // As stored turns are read back for masking: `status` may be missing (pending).
    static Result<PlanStep> from_stored_json(const Json& value);
    Json to_json() const;
    bool operator==(const PlanStep&) const = default;
};

// The payload after "PLAN_RESULT:".
struct PlanResultData {
    std::optional<std::string> title;
    std::vector<PlanStep> steps;
    int32_t current_step_index = 0;
    std::string created_at;  // RFC 3339, UTC
    std::optional<std::string> completed_at;

    static Result<PlanResultData> from_json(const Json& value);
    // As stored turns are read back for masking: `created_at` may be missing (empty) and the
    // steps are read as stored steps.
    static Result<PlanResultData> from_stored_json(const Json& value);
    Json to_json() const;
    bool operator==(const PlanResultData&) const = default;
};

struct CreatePlanInput {
    std::optional<std::string> title;
    std::vector<std::string> steps;

    static Result<CreatePlanInput> from_json(const Json& value);
    bool operator==(const CreatePlanInput&) const = default;
};

// One operation of `update_plan`, tagged by `action`.
struct PlanUpdate {
    struct UpdateStep {
        std::string step_id;
        std::optional<std::string> status;  // free text here; the tool checks the name
        std::optional<std::string> result;
        bool operator==(const UpdateStep&) const = default;
    };
    struct AddStep {
        std::optional<std::string> after_step_id;
        std::string description;
        bool operator==(const AddStep&) const = default;
    };
    struct RemoveStep {
        std::string step_id;
        bool operator==(const RemoveStep&) const = default;
    };

    std::variant<UpdateStep, AddStep, RemoveStep> op;

    static Result<PlanUpdate> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const PlanUpdate&) const = default;
};

// The input of `update_plan`, and the payload after "PLAN_UPDATE:".
struct UpdatePlanInput {
    std::optional<std::string> plan_message_id;
    std::vector<PlanUpdate> updates;

    static Result<UpdatePlanInput> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const UpdatePlanInput&) const = default;
};

}  // namespace tavvel_lib::services::chat_types
