// The plan and question tools and the frame around every tool: payloads compared whole (the
// creation time checked as RFC 3339 in UTC and then shown as "TIME"), every failure message,
// the guard arms and the unknown names.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "services/chat/tools.hpp"
#include "tools/definitions.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::Json;
using tavvel_lib::services::chat::tools::execute_prompt_user;
using tavvel_lib::services::chat::tools::execute_tool;
using tavvel_lib::services::chat::tools::execute_update_plan;
using tavvel_lib::services::chat::tools::ToolExecutionResult;
using tavvel_lib::services::chat::types::DocumentContext;

// Runs the plan and question tools through execute_tool and compares their whole output text,
// error flag and lack of side effects with literal expectations. A test hands a tool name and a
// list of these cases to expect_cases, which builds a new DocumentContext for each one and passes
// the output through without_time before comparing, so the changing creation time cannot break an
// equality. PlanArms goes round that path and calls two of the tool functions directly on a result
// that already holds data. ToolFrame covers the dispatch itself: names it refuses to run here and
// names it does not know.
struct Case {
    const char* name;
    std::string input;
    std::string output;  // with the creation time written as TIME
    bool is_error = false;
};

// Checks the timestamp and masks it in one go. Output without a created_at key, such as a failure
// message, comes back unchanged, so the same helper serves success and error cases.
std::string without_time(const std::string& output, const char* name) {
    static const std::regex at("\"created_at\":\"([^\"]*)\"");
    // The offset must be spelled +00:00, so a time ending in Z fails; fractional seconds are
    // optional.
    static const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?\+00:00)");
    std::smatch m;
    if (std::regex_search(output, m, at)) {
        // regex_match must cover the whole captured value, so extra text around a valid time is
        // caught here before the replacement below hides it.
        EXPECT_TRUE(std::regex_match(m[1].str(), utc)) << name << ": " << m[1];
    }
    return std::regex_replace(output, at, "\"created_at\":\"TIME\"");
}

// The case name is attached to the checks, because one test runs many cases through the same
// lines.
void expect_cases(const std::string& tool, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        DocumentContext context;
        context.content = "Some text.";
        // The 4000 is the output budget. The payloads expected here are much shorter, so none of
        // them is cut.
        const auto r = execute_tool(tool, Json::parse(c.input), context, 4000);
        EXPECT_EQ(without_time(r.output, c.name), c.output) << c.name;
        EXPECT_EQ(r.is_error(), c.is_error) << c.name;
        // These tools only report: a plan or a question travels in the output text, and neither
        // the mutation list nor the document may change.
        EXPECT_TRUE(r.mutations.empty()) << c.name;
        EXPECT_EQ(context.content, "Some text.") << c.name;
    }
}

// Gives the steps "Do 1" to "Do n" as JSON text. The tests call it with 10 and 11, the two sides
// of the step limit.
std::string steps_input(int n) {
    Json steps = Json::array();
    for (int i = 1; i <= n; ++i) steps.push_back("Do " + std::to_string(i));
    return Json{{"steps", steps}}.dump();
}

TEST(CreatePlan, NumbersTheStepsFromOne) {
    // Written out as text rather than built as Json, so that the order of the keys is compared
    // too.
    std::string ten = "PLAN_RESULT:{\"steps\":[";
    for (int i = 1; i <= 10; ++i) {
        if (i > 1) ten += ",";
        ten += "{\"id\":\"step_" + std::to_string(i) + "\",\"description\":\"Do " +
               std::to_string(i) + "\",\"status\":\"pending\"}";
    }
    ten += "],\"current_step_index\":0,\"created_at\":\"TIME\"}";
    // A title that was not sent is left out of the payload instead of being written as null. An
    // empty step is accepted and still takes its number, step_2. Ten steps also show that the
    // order is numeric, since sorting the ids as text would put step_10 before step_2.
    expect_cases(
        "create_plan",
        {
            {"ten steps, step_10 last, no title", steps_input(10), ten},
            {"with a title and an empty step", R"({"title":"Review","steps":["Read",""]})",
             R"(PLAN_RESULT:{"title":"Review","steps":[{"id":"step_1","description":"Read",)"
             R"("status":"pending"},{"id":"step_2","description":"","status":"pending"}],)"
             R"("current_step_index":0,"created_at":"TIME"})"},
            {"eleven steps", steps_input(11), "Maximum 10 steps allowed", true},
            {"no steps", R"({"steps":[]})", "At least one step is required", true},
            {"steps missing", R"({"title":"x"})", "Invalid input: missing field `steps`", true},
        });
}

TEST(UpdatePlan, EchoesValidUpdatesAndStopsAtTheFirstBadOne) {
    // The tool sees no plan, so ids such as step_9 or x are echoed without a check that they
    // exist. Key order is the tool's own: plan_message_id is sent last and comes out first. The
    // description keeps its outer blanks, yet one made up only of white space, the ideographic
    // space U+3000 included, is refused. One bad update replaces the whole output, so the good
    // update before it leaves no trace.
    expect_cases(
        "update_plan",
        {
            {"every form, with the plan message first",
             R"({"updates":[{"action":"add_step","description":"  New  ","after_step_id":"step_1"},)"
             R"({"action":"update_step","step_id":"step_9","status":"completed","result":"ok"},)"
             R"({"action":"update_step","step_id":"step_2"},{"action":"remove_step","step_id":"x"}],)"
             R"("plan_message_id":"m1"})",
             R"(PLAN_UPDATE:{"plan_message_id":"m1","updates":[{"action":"add_step",)"
             R"("after_step_id":"step_1","description":"  New  "},{"action":"update_step",)"
             R"("step_id":"step_9","status":"completed","result":"ok"},{"action":"update_step",)"
             R"("step_id":"step_2"},{"action":"remove_step","step_id":"x"}]})"},
            {"a blank description",
             R"({"updates":[{"action":"add_step","description":" \n\u3000"}]})",
             "Step description cannot be empty", true},
            {"a bad status after a good update",
             R"({"updates":[{"action":"update_step","step_id":"step_1","status":"completed"},)"
             R"({"action":"update_step","step_id":"step_2","status":"done"}]})",
             "Invalid status 'done'. Must be pending, in_progress, completed, or skipped", true},
            {"no updates", R"({"updates":[]})", "At least one update is required", true},
            {"an unknown action", R"({"updates":[{"action":"rename_step","step_id":"a"}]})",
             "Invalid input: unknown variant `rename_step`, expected one of `update_step`, "
             "`add_step`, `remove_step`",
             true},
        });
}

TEST(PromptUser, StopsTheTurnWithTheQuestions) {
    // All six prompts are valid by themselves, so only their number can cause the failure.
    Json six = Json::array();
    for (int i = 0; i < 6; ++i) six.push_back({{"id", "q"}, {"question", "?"}, {"type", "text"}});
    // The AGENT_STOP: prefix comes before the payload. A missing "required" is written as true,
    // while absent options, defaults and descriptions stay absent. For a choice, an empty option
    // list passes but null counts as having none. The type is compared with its case, so Choice is
    // refused.
    expect_cases(
        "prompt_user",
        {
            {"a choice with an empty option list, and defaults written",
             R"({"context":"Why","prompts":[{"id":"a","question":"Which?","type":"choice",)"
             R"("options":[]},{"id":"b","question":"Sure?","type":"confirm","required":false,)"
             R"("default":"yes"},{"id":"c","question":"Name?","type":"text","options":[)"
             R"({"value":"v","label":"L","description":"D"},{"value":"w","label":"M"}]}]})",
             R"(AGENT_STOP:CHOICE_RESULT:{"context":"Why","prompts":[{"id":"a","question":)"
             R"("Which?","type":"choice","options":[],"required":true},{"id":"b","question":)"
             R"("Sure?","type":"confirm","default":"yes","required":false},{"id":"c",)"
             R"("question":"Name?","type":"text","options":[{"value":"v","label":"L",)"
             R"("description":"D"},{"value":"w","label":"M"}],"required":true}],)"
             R"("status":"pending"})"},
            {"six valid prompts", Json{{"prompts", six}}.dump(), "Maximum 5 prompts allowed", true},
            {"no prompts", R"({"prompts":[]})", "At least one prompt is required", true},
            {"a capital letter in the type",
             R"({"prompts":[{"id":"a","question":"?","type":"Choice","options":[]}]})",
             "Invalid prompt type 'Choice'. Must be choice, text, or confirm", true},
            {"a choice without options names the prompt",
             R"({"prompts":[{"id":"a","question":"?","type":"text"},)"
             R"({"id":"pick","question":"?","type":"choice","options":null}]})",
             "Prompt 'pick' is type 'choice' but has no options", true},
            {"a prompt without a question", R"({"prompts":[{"id":"a","type":"text"}]})",
             "Invalid input: missing field `question`", true},
        });
}

TEST(PlanArms, FillTheResultTheyAreGiven) {
    // Starts with old text in the output to show that the functions overwrite what they are given
    // rather than append to it.
    ToolExecutionResult result{"stale", {}, {}};
    execute_update_plan(Json::parse(R"({"updates":[]})"), result);
    EXPECT_EQ(result,
              (ToolExecutionResult{"At least one update is required",
                                   tavvel_lib::services::chat::types::ToolOutcomeKind::Failed,
                                   {}}));
    // Reuses the result that has just failed: a success has to replace the Failed outcome as well
    // as the text, which the last check confirms.
    execute_prompt_user(Json::parse(R"({"prompts":[{"id":"a","question":"?","type":"text"}]})"),
                        result);
    EXPECT_EQ(result.output,
              R"(AGENT_STOP:CHOICE_RESULT:{"prompts":[{"id":"a","question":"?","type":"text",)"
              R"("required":true}],"status":"pending"})");
    EXPECT_FALSE(result.is_error());
}

TEST(ToolFrame, GuardsAndUnknownNames) {
    expect_cases("semantic_search",
                 {{"dispatch runs the search", R"({"query":"x"})", "ASYNC_TOOL:semantic_search"}});
    // The guard needs the tavvel_id for its message, so the input is read first and a missing
    // field is reported instead of the guard text. Unlike semantic_search above, whose marker is a
    // success, this refusal is an error.
    expect_cases("execute_tavvel",
                 {
                     {"the guard names the tavvel", R"({"tavvel_id":"summary"})",
                      "execute_tavvel for 'summary' requires async execution. This should be "
                      "handled by the agent loop.",
                      true},
                     {"an unreadable input", R"({"variables":{}})",
                      "Invalid input: missing field `tavvel_id`", true},
                 });
    // Every tool of the catalogue has an arm here but the one dispatch runs itself.
    for (const auto& spec : tavvel_lib::tools::definitions::all_specs()) {
        DocumentContext context;
        // An empty object lacks the fields many tools need, so a tool may well fail here; only the
        // unknown-name message matters to this loop.
        const auto r = execute_tool(spec.name, Json::object(), context, 4000);
        // Compares two booleans, so it fails both when a catalogue tool has no arm and when
        // view_image gains one. A tool newly added to the catalogue is covered without a change
        // here.
        EXPECT_EQ(r.output.starts_with("Unknown tool: "), spec.name == "view_image") << spec.name;
    }
    // Names are matched exactly: a capital letter or a trailing blank is enough to make a known
    // tool unknown, and the message repeats the name as it was sent.
    for (const char* name : {"view_image", "Search_document", "search_document ", "", "nope"}) {
        expect_cases(name, {{name, "{}", "Unknown tool: " + std::string(name), true}});
    }
}

}  // namespace
