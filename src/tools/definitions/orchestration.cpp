// The orchestration tools: the plan, questions to the user and tavvel runs.

#include "tools/definitions.hpp"
#include "tools/definitions/schema_parts.hpp"

namespace tavvel_lib::tools::definitions {

using parts::array;
using parts::lines;
using parts::object;
using parts::sorted;
using parts::typed;

// Only steps is required: a plan may come without a title. The schema takes one to ten steps, so
// the "3+ steps" in the text is advice to the model and not a limit.
ToolSpec create_plan::spec() {
    ToolSpec s;
    s.name = "create_plan";
    // Each argument of lines becomes one line of the text. The text sends the model on to
    // update_plan, so that name has to match the one set in update_plan::spec.
    s.description = lines({
        "Create an execution plan for complex tasks (3+ steps).",
        "",
        "Use this when:",
        "- Task requires multiple steps to complete",
        "- User would benefit from seeing progress",
        "- You need to track what's been done",
        "",
        "The plan is displayed to user as an interactive checklist.",
        "After creating, execute steps one by one and use update_plan to track progress.",
        "",
        "Example: For \"analyze document and create report\":",
        "1. Load and understand document structure",
        "2. Identify key sections",
        "3. Analyze content",
        "4. Create summary report",
    });
    s.short_label = "Create multi-step execution plan";
    s.category = ToolCategory::Orchestration;
    // sorted reorders the property names too, so steps comes before title in the result although
    // title is written first. Inside steps the keys end up as description, items, maxItems,
    // minItems, type.
    s.input_schema = sorted(
        object({{"title", typed("string", "Plan title (e.g., 'Risk Analysis', 'Document Review')")},
                {"steps", array(typed("string"), "List of step descriptions",
                                {{"minItems", 1}, {"maxItems", 10}})}},
               {"steps"}));
    return s;
}

ToolSpec update_plan::spec() {
    ToolSpec s;
    s.name = "update_plan";
    s.description = lines({
        "Update the execution plan status.",
        "",
        "Use to:",
        "- Mark steps as in_progress when starting",
        "- Mark steps as completed when done",
        "- Add result notes to completed steps",
        "- Skip steps that are no longer needed",
        "- Add new steps discovered during execution",
        "",
        "Always update the plan as you work to keep user informed.",
    });
    s.short_label = "Update plan step status";
    s.category = ToolCategory::Orchestration;
    // Each of the three shapes fixes action to its own constant and requires it. JSON Schema
    // checks const just on a property that is present, so without that requirement {"step_id":
    // "step_1"} would fit both update_step and remove_step, and oneOf accepts a value only when
    // exactly one branch matches.
    const Json update_step = object(
        {{"action", {{"const", "update_step"}}},
         {"step_id", typed("string", "Step ID (e.g., 'step_1')")},
         {"status",
          typed("string", "",
                {{"enum", Json::array({"pending", "in_progress", "completed", "skipped"})}})},
         {"result", typed("string", "Result/outcome of step")}},
        {"action", "step_id"});
    // after_step_id is optional, so {"action": "add_step", "description": "Check dates"} is a
    // complete entry.
    const Json add_step = object({{"action", {{"const", "add_step"}}},
                                  {"description", typed("string")},
                                  {"after_step_id", typed("string", "Insert after this step")}},
                                 {"action", "description"});
    const Json remove_step =
        object({{"action", {{"const", "remove_step"}}}, {"step_id", typed("string")}},
               {"action", "step_id"});
    Json one_of = Json::object();
    one_of["oneOf"] = Json::array({update_step, add_step, remove_step});
    // One call can mix the three shapes, for example completing step_1 and adding a step after it.
    // There is no minItems, so an empty list fits the schema, unlike steps in create_plan.
    s.input_schema =
        sorted(object({{"updates", array(one_of, "List of updates to apply")}}, {"updates"}));
    return s;
}

ToolSpec prompt_user::spec() {
    ToolSpec s;
    s.name = "prompt_user";
    // The spec sets no field for the pause after this call. Here it is asked for in the
    // description alone, so keep that wording when the text is edited.
    s.description = lines({
        "Ask user for decisions or information.",
        "",
        "Use when:",
        "- You need clarification before proceeding",
        "- User must choose between options",
        "- Additional information is required",
        "- Confirmation needed for important action",
        "",
        "IMPORTANT: After calling prompt_user, STOP and wait for response.",
        "Do not continue with other tools until user responds.",
        "",
        "Prompt types:",
        "- choice: Select from predefined options (show as buttons)",
        "- text: Free-form text input",
        "- confirm: Yes/No confirmation",
    });
    s.short_label = "Ask user for decisions or input";
    s.category = ToolCategory::Orchestration;
    const Json option = object(
        {{"value", typed("string")}, {"label", typed("string")}, {"description", typed("string")}},
        {"value", "label"});
    // options stays out of the required list because text and confirm prompts have no choices to
    // give; the schema does not tie it to type. The property named required belongs to the
    // prompt's data and is separate from the schema's own required list.
    const Json prompt = object(
        {{"id", typed("string", "Unique identifier")},
         {"question", typed("string", "The question to ask")},
         {"type",
          typed("string", "Input type", {{"enum", Json::array({"choice", "text", "confirm"})}})},
         {"options", array(option, "Options for 'choice' type")},
         {"default", typed("string", "Default value")},
         {"required", typed("boolean", "", {{"default", true}})}},
        {"id", "question", "type"});
    s.input_schema =
        sorted(object({{"prompts", array(prompt, "Questions for user (1-5 items)",
                                         {{"minItems", 1}, {"maxItems", 5}})},
                       {"context", typed("string", "Context explaining why this input is needed")}},
                      {"prompts"}));
    return s;
}

ToolSpec execute_tavvel::spec() {
    ToolSpec s;
    s.name = "execute_tavvel";
    s.description =
        "Execute a Tavvel template.\n\nTavvels are reusable AI workflows for common "
        "tasks.\nCheck <available_tavvels> section in system prompt for list.\n\nUse when:\n- "
        "User asks for transformation (translate, summarize, etc.)\n- A Tavvel matches user's "
        "intent better than direct response\n- You need structured output (traffic light, "
        "annotations, etc.)\n\nThe Tavvel result appears as a separate message in chat.\n\nIf "
        "Tavvel requires variables not provided, use prompt_user first.";
    // resolve uses this text in place of description when schemas are simplified. It is reached
    // because in_simplified is true below; otherwise the tool would be skipped first.
    s.simplified_description =
        "Run a saved Tavvel workflow (e.g. Risk Assessment) by its ID from <available_tavvels>. "
        "Prefer this for whole-document analysis instead of reading the document section by "
        "section.";
    s.short_label = "Run a Tavvel template workflow";
    // While tavvels_available is false, resolve leaves this tool out of the request.
    s.requirements = {ToolRequirement::TavvelsAvailable};
    s.category = ToolCategory::Orchestration;
    s.in_simplified = true;
    // additionalProperties lets variables hold any names, since they depend on the Tavvel being
    // run. The key itself may be left out, so a call with just tavvel_id is valid.
    s.input_schema = sorted(object(
        {{"tavvel_id", typed("string", "ID of the Tavvel to execute (from available_tavvels)")},
         {"variables",
          typed("object", "Variables required by the Tavvel", {{"additionalProperties", true}})}},
        {"tavvel_id"}));
    return s;
}

}  // namespace tavvel_lib::tools::definitions
