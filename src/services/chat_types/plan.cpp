/*
 * Converts the planning records between JSON and typed values. Each reader opens its value through
 * a FieldReader with a key table, pulls the fields one by one and returns the first error through
 * TRY. Plans and steps have a strict and a stored entry point, which share one function and differ
 * only in the Reading passed down. Writers put keys out in declared order and omit absent optional
 * fields. The name tables tie text to enum values and variant alternatives by position alone.
 */
#include "services/chat_types/plan.hpp"

#include <array>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat_types {

namespace {

// The order must match PlanStepStatus, because names and enumerators are converted by index in
// both directions: "completed" is found at 2, which casts to Completed.
constexpr std::array<std::string_view, 4> kStepStatusNames = {"pending", "in_progress", "completed",
                                                              "skipped"};
// The order is also the layout of the array form: ["s1", "Draft", "pending"] gives id, description
// and status, and leaves result absent. Moving a key changes how such arrays are read.
constexpr std::array<std::string_view, 4> kStepKeys = {"id", "description", "status", "result"};
constexpr std::array<std::string_view, 5> kPlanKeys = {"title", "steps", "current_step_index",
                                                       "created_at", "completed_at"};
constexpr std::array<std::string_view, 2> kCreateKeys = {"title", "steps"};
// The order must match both the cases in PlanUpdate::from_json and the alternatives of
// PlanUpdate::op, whose index picks the name on writing.
constexpr std::array<std::string_view, 3> kActions = {"update_step", "add_step", "remove_step"};
constexpr std::array<std::string_view, 2> kUpdateInputKeys = {"plan_message_id", "updates"};

// How strictly a stored plan is read: the masker reads old turns more leniently.
enum class Reading { Record, Stored };

Result<PlanStep> read_step(const Json& value, Reading reading) {
    const auto r = TRY(FieldReader::open(value, "struct PlanStep", kStepKeys));
    PlanStep step;
    step.id = TRY(r.required<std::string>("id"));
    step.description = TRY(r.required<std::string>("description"));
    // A stored step may lack the status and then keeps the Pending default. Only absence is
    // forgiven: a null or an unknown name is still found, read and refused.
    if (reading == Reading::Record || r.find("status")) {
        step.status = TRY(read_plan_step_status(TRY(r.required<Json>("status"))));
    }
    step.result = TRY(r.optional<std::string>("result"));
    return step;
}

Result<PlanResultData> read_plan(const Json& value, Reading reading) {
    const auto r = TRY(FieldReader::open(value, "struct PlanResultData", kPlanKeys));
    PlanResultData plan;
    plan.title = TRY(r.optional<std::string>("title"));
    // The lambda carries the reading mode down to the steps. One step that fails to read fails the
    // whole plan.
    plan.steps = TRY(read_list(TRY(r.required<Json>("steps")),
                               [reading](const Json& item) { return read_step(item, reading); }));
    plan.current_step_index = TRY(r.required<int32_t>("current_step_index"));
    plan.created_at = reading == Reading::Stored ? TRY(r.defaulted<std::string>("created_at", ""))
                                                 : TRY(r.required<std::string>("created_at"));
    plan.completed_at = TRY(r.optional<std::string>("completed_at"));
    return plan;
}

}  // namespace

std::string_view wire_name(PlanStepStatus status) {
    // The status must be one of the four enumerators, as the index is not checked.
    return kStepStatusNames[static_cast<std::size_t>(status)];
}

Result<PlanStepStatus> read_plan_step_status(const Json& value) {
    // The cast needs no range check, since read_name succeeds only with an index into the four
    // names.
    return static_cast<PlanStepStatus>(TRY(read_name(value, kStepStatusNames)));
}

Result<PlanStep> PlanStep::from_json(const Json& value) {
    return read_step(value, Reading::Record);
}

Result<PlanStep> PlanStep::from_stored_json(const Json& value) {
    return read_step(value, Reading::Stored);
}

Json PlanStep::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["description"] = description;
    out["status"] = wire_name(status);
    put_present(out, "result", result);
    return out;
}

Result<PlanResultData> PlanResultData::from_json(const Json& value) {
    return read_plan(value, Reading::Record);
}

Result<PlanResultData> PlanResultData::from_stored_json(const Json& value) {
    return read_plan(value, Reading::Stored);
}

Json PlanResultData::to_json() const {
    Json out = Json::object();
    put_present(out, "title", title);
    out["steps"] = write_list(steps);
    out["current_step_index"] = current_step_index;
    // Written even when empty, so a stored plan that lacked the time can be written out and then
    // pass the strict reader.
    out["created_at"] = created_at;
    put_present(out, "completed_at", completed_at);
    return out;
}

Result<CreatePlanInput> CreatePlanInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct CreatePlanInput", kCreateKeys));
    CreatePlanInput input;
    input.title = TRY(r.optional<std::string>("title"));
    // Steps arrive as bare strings rather than PlanStep records, so the input cannot set an id or
    // a status.
    input.steps = TRY(r.required<std::vector<std::string>>("steps"));
    return input;
}

Result<PlanUpdate> PlanUpdate::from_json(const Json& value) {
    const auto tag = TRY(read_tag(value, "internally tagged enum PlanUpdate", "action", kActions));
    // No key table is needed: read_tag has already refused everything but an object, so fields are
    // looked up by name and never by position.
    const auto r = TRY(FieldReader::open(value, "struct PlanUpdate", {}));
    switch (tag) {
        case 0: {
            UpdateStep op;
            op.step_id = TRY(r.required<std::string>("step_id"));
            op.status = TRY(r.optional<std::string>("status"));
            op.result = TRY(r.optional<std::string>("result"));
            return PlanUpdate{std::move(op)};
        }
        case 1: {
            AddStep op;
            op.after_step_id = TRY(r.optional<std::string>("after_step_id"));
            op.description = TRY(r.required<std::string>("description"));
            return PlanUpdate{std::move(op)};
        }
        // The tag is an index into the three actions, so only 2, "remove_step", reaches this
        // branch.
        default: {
            RemoveStep op;
            op.step_id = TRY(r.required<std::string>("step_id"));
            return PlanUpdate{std::move(op)};
        }
    }
}

Json PlanUpdate::to_json() const {
    Json out = Json::object();
    // The index of the held alternative selects the action, so an AddStep, at index 1, writes
    // "add_step".
    out["action"] = kActions[op.index()];
    if (const auto* update = std::get_if<UpdateStep>(&op)) {
        out["step_id"] = update->step_id;
        put_present(out, "status", update->status);
        put_present(out, "result", update->result);
    } else if (const auto* add = std::get_if<AddStep>(&op)) {
        put_present(out, "after_step_id", add->after_step_id);
        out["description"] = add->description;
    } else {
        out["step_id"] = std::get<RemoveStep>(op).step_id;
    }
    return out;
}

Result<UpdatePlanInput> UpdatePlanInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct UpdatePlanInput", kUpdateInputKeys));
    UpdatePlanInput input;
    input.plan_message_id = TRY(r.optional<std::string>("plan_message_id"));
    input.updates = TRY(r.required<std::vector<PlanUpdate>>("updates"));
    return input;
}

Json UpdatePlanInput::to_json() const {
    Json out = Json::object();
    put_present(out, "plan_message_id", plan_message_id);
    out["updates"] = write_list(updates);
    return out;
}

}  // namespace tavvel_lib::services::chat_types
