// The plan and question tools: a numbered plan, its updates echoed for the front end (which
// holds the plan), and the questions that stop the turn until the user answers.

#include <chrono>
#include <string>

#include "services/chat/tools.hpp"
#include "services/chat/tools_frame.hpp"
#include "services/chat_types/choice.hpp"
#include "services/chat_types/plan.hpp"
#include "services/chat_types/record_reader.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tavvel_lib::services::chat::tools {

namespace {

using chat_types::ChoiceResultData;
using chat_types::CreatePlanInput;
using chat_types::PlanResultData;
using chat_types::PlanStep;
using chat_types::PlanStepStatus;
using chat_types::PlanUpdate;
using chat_types::PromptUserInput;
using chat_types::UpdatePlanInput;

// The refusal message in execute_create_plan spells this limit out as a literal 10, so a change
// here needs the same change there.
constexpr std::size_t kMaxPlanSteps = 10;
// As with the step limit, execute_prompt_user repeats the number in its message text.
constexpr std::size_t kMaxPrompts = 5;

// True when every character is Unicode white space (a malformed byte is not).
bool is_blank(std::string_view text) { return text::trim_space(text).empty(); }

// Now in UTC, RFC 3339 with the offset written out.
std::string created_now() {
    std::string t = util::format_rfc3339_precise(std::chrono::system_clock::now());
    // A trailing Z is swapped for the numeric offset, so a time ending in 10:00:00Z ends in
    // 10:00:00+00:00. An empty string or one with another ending is returned as it came.
    if (!t.empty() && t.back() == 'Z') {
        t.pop_back();
        t += "+00:00";
    }
    return t;
}

// The first update that may not go to the front end, as the message that says why.
std::optional<std::string> refused_update(const PlanUpdate& update) {
    if (const auto* add = std::get_if<PlanUpdate::AddStep>(&update.op)) {
        // White space alone counts as empty, so a description of three spaces is refused as well.
        if (is_blank(add->description)) return "Step description cannot be empty";
    } else if (const auto* change = std::get_if<PlanUpdate::UpdateStep>(&update.op)) {
        // The status is optional, and an update without one passes. One that is given must match
        // exactly: "Completed" is refused because the comparison is case-sensitive.
        if (change->status) {
            const std::string& s = *change->status;
            if (s != "pending" && s != "in_progress" && s != "completed" && s != "skipped") {
                return "Invalid status '" + s +
                       "'. Must be pending, in_progress, completed, or skipped";
            }
        }
    }
    // Nothing here means the update may go out; kinds of update other than the two above reach
    // this line unchecked.
    return std::nullopt;
}

}  // namespace

ToolExecutionResult execute_create_plan(const Json& input) {
    auto read = CreatePlanInput::from_json(input);
    if (!read) return invalid_input(read.error());
    // The count must lie between 1 and 10 before any plan is built, so the current step index of 0
    // set below points at a real step.
    if (read->steps.empty()) return bad_arguments("At least one step is required");
    if (read->steps.size() > kMaxPlanSteps) return bad_arguments("Maximum 10 steps allowed");
    PlanResultData plan;
    plan.title = read->title;
    for (std::size_t i = 0; i < read->steps.size(); ++i) {
        // Step ids count from 1 while the index counts from 0: the third description, at i = 2,
        // becomes step_3. Each step starts as Pending.
        plan.steps.push_back(PlanStep{"step_" + std::to_string(i + 1), read->steps[i],
                                      PlanStepStatus::Pending, std::nullopt});
    }
    plan.current_step_index = 0;
    plan.created_at = created_now();
    return success("PLAN_RESULT:" + chat_types::write_text(plan));
}

// Each path assigns the result in full, so nothing the caller left in it survives.
void execute_update_plan(const Json& input, ToolExecutionResult& result) {
    auto read = UpdatePlanInput::from_json(input);
    if (!read) {
        result = invalid_input(read.error());
        return;
    }
    if (read->updates.empty()) {
        result = bad_arguments("At least one update is required");
        return;
    }
    // The whole batch is checked before anything is echoed. One refused update rejects the batch,
    // and the message is that of the first refused one.
    for (const PlanUpdate& update : read->updates) {
        if (auto refused = refused_update(update)) {
            result = bad_arguments(std::move(*refused));
            return;
        }
    }
    // The echo is written from the parsed input, not from the raw JSON.
    result = success("PLAN_UPDATE:" + chat_types::write_text(*read));
}

void execute_prompt_user(const Json& input, ToolExecutionResult& result) {
    auto read = PromptUserInput::from_json(input);
    if (!read) {
        result = invalid_input(read.error());
        return;
    }
    if (read->prompts.empty()) {
        result = bad_arguments("At least one prompt is required");
        return;
    }
    if (read->prompts.size() > kMaxPrompts) {
        result = bad_arguments("Maximum 5 prompts allowed");
        return;
    }
    // Prompts are checked in order and the first bad one ends the call, so no partial set of
    // questions is sent.
    for (const auto& prompt : read->prompts) {
        if (prompt.type != "text" && prompt.type != "choice" && prompt.type != "confirm") {
            result = bad_arguments("Invalid prompt type '" + prompt.type +
                                   "'. Must be choice, text, or confirm");
            return;
        }
        // Options are demanded of a choice prompt alone; a text or confirm prompt passes without
        // them.
        if (prompt.type == "choice" && !prompt.options) {
            result =
                bad_arguments("Prompt '" + prompt.id + "' is type 'choice' but has no options");
            return;
        }
    }
    // The AskUser kind, rather than Result, is what sets a question apart from a finished tool
    // call.
    result = outcome(types::ToolOutcomeKind::AskUser,
                     chat_types::write_text(ChoiceResultData::pending(*read)));
}

}  // namespace tavvel_lib::services::chat::tools
