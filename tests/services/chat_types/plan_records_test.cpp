// The plan and question records: what the writers put out (read back by Python to check key
// order and left-out keys), what the readers accept, and the errors they give.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "services/chat_types/choice.hpp"
#include "services/chat_types/plan.hpp"
#include "services/chat_types/python_shape.hpp"
#include "services/chat_types/reading.hpp"

namespace {

using namespace tavvel_lib::services::chat_types;
using tavvel_test::chat_types::expect_outcome;
using tavvel_test::chat_types::outcome;
using tavvel_test::chat_types::python_shapes;
using tavvel_test::chat_types::ReadCase;

// Makes a step whose description follows from its id, so step("s", ...) reads "Do s". The id is
// copied rather than moved: braced initialisers are evaluated left to right, and a move into the
// first field would leave the second to be built from a moved-from string. Leaving out the last
// argument gives a step without a result.
PlanStep step(std::string id, PlanStepStatus status, std::optional<std::string> result = {}) {
    return PlanStep{id, "Do " + id, status, std::move(result)};
}

// Covers the plan, update and question records in pairs, one with its optional fields and one
// without, so that each omission is seen next to the full key order.
TEST(PlanRecordsWritten, KeysInOrderAndAbsentOnesLeftOut) {
    struct Case {
        const char* name;
        std::string text;
        std::string shape;
    };
    // The index of -7 points at no step, and the writer is expected to put it out unchanged: it
    // neither clamps it nor checks it against the empty step list.
    const PlanResultData bare{std::nullopt, {}, -7, "2026-01-02T03:04:05Z", std::nullopt};
    // Only the first step has a result, so omission is also tested inside a nested list, where one
    // element has the key and its neighbour does not. The index is the largest 32-bit value,
    // written as 2147483647.
    const PlanResultData full{"Review",
                              {step("step_1", PlanStepStatus::Completed, "done"),
                               step("step_2", PlanStepStatus::InProgress)},
                              INT32_MAX,
                              "2026-01-02T03:04:05Z",
                              "2026-01-02T04:00:00Z"};
    const PlanUpdate anchored{PlanUpdate::AddStep{"step_1", "New"}};
    const PlanUpdate unanchored{PlanUpdate::AddStep{std::nullopt, "New"}};
    // The status of an update is free text and not the PlanStepStatus enumeration used in a step,
    // so it is given here as a string and may also be absent.
    const PlanUpdate update_all{PlanUpdate::UpdateStep{"step_1", "completed", "ok"}};
    const PlanUpdate update_bare{PlanUpdate::UpdateStep{"step_1", std::nullopt, std::nullopt}};
    const PlanUpdate remove{PlanUpdate::RemoveStep{"step_2"}};
    // The second option has no description, which must drop that key from this option alone. The
    // last two values are the default, "a", and required, false; a required of false is still
    // written, since only absent values lose their keys.
    const UserPromptDef def{
        "q1",     "Which?",
        "choice", std::vector<PromptOption>{{"a", "A", "first"}, {"b", "B", std::nullopt}},
        "a",      false};
    const UserPromptDef plain{"q2", "Why?", "text", std::nullopt, std::nullopt, true};
    // The answered question starts as a copy of the definition with no answer. Setting the answer
    // afterwards adds one key at the end, after required, and leaves the copied fields as they
    // were.
    UserPromptWithAnswer answered = UserPromptWithAnswer::unanswered(plain);
    answered.answer = "Because";
    ChoiceResultData done{std::nullopt, {answered}, ChoiceStatus::Answered, "2026-01-02T05:00:00Z"};
    // The two pending rows go through ChoiceResultData::pending, which carries over the context
    // and the questions. Their shapes have no answer and no answered_at key, while the answered
    // row built by hand has both. The empty update list shows that a missing message id drops its
    // key but an empty list stays as [].
    const Case cases[] = {
        {"plan without title and completion", write_text(bare),
         "{steps:[],current_step_index:-7,created_at:s}"},
        {"plan with everything", write_text(full),
         "{title:s,steps:[{id:s,description:s,status:s,result:s},{id:s,description:s,status:s}],"
         "current_step_index:2147483647,created_at:s,completed_at:s}"},
        {"add_step with an anchor", write_text(anchored),
         "{action:s,after_step_id:s,description:s}"},
        {"add_step without an anchor", write_text(unanchored), "{action:s,description:s}"},
        {"update_step with status and result", write_text(update_all),
         "{action:s,step_id:s,status:s,result:s}"},
        {"update_step with the step only", write_text(update_bare), "{action:s,step_id:s}"},
        {"remove_step", write_text(remove), "{action:s,step_id:s}"},
        {"plan update with a message id", write_text(UpdatePlanInput{"m1", {remove}}),
         "{plan_message_id:s,updates:[{action:s,step_id:s}]}"},
        {"plan update without a message id", write_text(UpdatePlanInput{std::nullopt, {}}),
         "{updates:[]}"},
        {"pending choice with a context",
         write_text(ChoiceResultData::pending(PromptUserInput{{def, plain}, "Before editing"})),
         "{context:s,prompts:[{id:s,question:s,type:s,options:[{value:s,label:s,description:s},"
         "{value:s,label:s}],default:s,required:false},{id:s,question:s,type:s,required:true}],"
         "status:s}"},
        {"pending choice without a context",
         write_text(ChoiceResultData::pending(PromptUserInput{{plain}, std::nullopt})),
         "{prompts:[{id:s,question:s,type:s,required:true}],status:s}"},
        {"answered choice", write_text(done),
         "{prompts:[{id:s,question:s,type:s,required:true,answer:s}],status:s,answered_at:s}"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    // Python is started once for the whole table, and its lines come back in the order of the
    // texts, so row i is compared with shape i.
    const auto shapes = python_shapes(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(shapes[i], "compact " + cases[i].shape) << cases[i].name << ": " << texts[i];
    }
}

// Compares exact text instead of shapes. A shape turns every string into s, so a wrong status word
// or a question field copied into the wrong key would go unnoticed in the test above.
TEST(PlanRecordsWritten, EnumerationsAndCopiedQuestionFields) {
    const auto pending = ChoiceResultData::pending(PromptUserInput{
        {UserPromptDef{"q", "Go?", "confirm", std::nullopt, "yes", false}}, std::nullopt});
    EXPECT_EQ(write_text(pending),
              R"({"prompts":[{"id":"q","question":"Go?","type":"confirm","default":"yes",)"
              R"("required":false}],"status":"pending"})");
    // Only the status is assigned, so this also pins what a default-constructed result holds: no
    // context, an empty list of prompts that is still written, and no answered_at.
    ChoiceResultData cancelled;
    cancelled.status = ChoiceStatus::Cancelled;
    EXPECT_EQ(write_text(cancelled), R"({"prompts":[],"status":"cancelled"})");
    const PlanStep skipped = step("s", PlanStepStatus::Skipped);
    EXPECT_EQ(write_text(skipped), R"({"id":"s","description":"Do s","status":"skipped"})");
    // The two-word status is written with an underscore, the same spelling that the reader
    // demands; the hyphenated form is refused in the table below.
    EXPECT_EQ(write_text(step("s", PlanStepStatus::InProgress)),
              R"({"id":"s","description":"Do s","status":"in_progress"})");
}

// Checks which texts the plan and question readers accept and which part of the message they give
// otherwise. The wording matters to the test, so a change to a message or to the order of variants
// it lists needs a change here too.
TEST(PlanRecordsRead, ErrorsAndAcceptedForms) {
    // A step in array form takes its fields by position. Three elements are enough because only
    // the trailing result is optional; two lack the status and five are too many, and both errors
    // name the full length of 4. The index rows stand at the edges of a 32-bit integer:
    // -2147483648 is read, while -2147483649 and 2147483648 lie one step outside and are refused
    // as invalid values, not as invalid types. An update accepts the status "finished", though a
    // step accepts only its four listed words.
    const ReadCase cases[] = {
        {"step", outcome<PlanStep>, R"({"id":"a","description":"d","status":"pending"})", "ok"},
        {"step with unknown keys", outcome<PlanStep>,
         R"({"id":"a","x":[1],"description":"d","status":"completed","result":null})", "ok"},
        {"step in array form", outcome<PlanStep>, R"(["a","d","skipped"])", "ok"},
        {"step array too long", outcome<PlanStep>, R"(["a","d","skipped","r","extra"])",
         "invalid length 5, expected struct PlanStep with 4 elements"},
        {"step array too short", outcome<PlanStep>, R"(["a","d"])",
         "invalid length 2, expected struct PlanStep with 4 elements"},
        {"step with a repeated key", outcome<PlanStep>,
         R"({"id":"a","id":"b","description":"d","status":"pending"})", "duplicate field `id`"},
        {"step without status", outcome<PlanStep>, R"({"id":"a","description":"d"})",
         "missing field `status`"},
        {"step with a hyphenated status", outcome<PlanStep>,
         R"({"id":"a","description":"d","status":"in-progress"})",
         "unknown variant `in-progress`, expected one of `pending`, `in_progress`, `completed`, "
         "`skipped`"},
        {"step id of the wrong type", outcome<PlanStep>,
         R"({"id":5,"description":"d","status":"pending"})",
         "invalid type: integer `5`, expected a string"},
        {"step that is no object", outcome<PlanStep>, R"("step")",
         "invalid type: string \"step\", expected struct PlanStep"},
        {"plan", outcome<PlanResultData>,
         R"({"title":null,"steps":[],"current_step_index":-2147483648,"created_at":"t"})", "ok"},
        {"plan index below i32", outcome<PlanResultData>,
         R"({"steps":[],"current_step_index":-2147483649,"created_at":"t"})",
         "invalid value: integer `-2147483649`, expected i32"},
        {"plan index above i32", outcome<PlanResultData>,
         R"({"steps":[],"current_step_index":2147483648,"created_at":"t"})",
         "invalid value: integer `2147483648`, expected i32"},
        {"plan without created_at", outcome<PlanResultData>,
         R"({"steps":[],"current_step_index":0})", "missing field `created_at`"},
        {"plan with a bad step", outcome<PlanResultData>,
         R"({"steps":[{"id":"a"}],"current_step_index":0,"created_at":"t"})",
         "missing field `description`"},
        {"create_plan", outcome<CreatePlanInput>, R"({"title":null,"steps":["a","b"]})", "ok"},
        {"create_plan without steps", outcome<CreatePlanInput>, R"({"title":"t"})",
         "missing field `steps`"},
        {"create_plan steps of the wrong type", outcome<CreatePlanInput>, R"({"steps":"a"})",
         "invalid type: string \"a\", expected a sequence"},
        {"update_step with a free status", outcome<PlanUpdate>,
         R"({"action":"update_step","step_id":"a","status":"finished"})", "ok"},
        {"keys of another variant are ignored", outcome<PlanUpdate>,
         R"({"action":"remove_step","step_id":"a","description":5})", "ok"},
        {"operation without action", outcome<PlanUpdate>, R"({"step_id":"a"})",
         "missing field `action`"},
        {"operation with an unknown action", outcome<PlanUpdate>,
         R"({"action":"rename_step","step_id":"a"})",
         "unknown variant `rename_step`, expected one of `update_step`, `add_step`, "
         "`remove_step`"},
        {"action of the wrong type", outcome<PlanUpdate>, R"({"action":1})",
         "invalid type: integer `1`, expected a string"},
        {"add_step without description", outcome<PlanUpdate>,
         R"({"action":"add_step","after_step_id":"a"})", "missing field `description`"},
        {"update_plan", outcome<UpdatePlanInput>,
         R"({"plan_message_id":null,"updates":[{"action":"remove_step","step_id":"a"}]})", "ok"},
        {"update_plan without updates", outcome<UpdatePlanInput>, R"({"plan_message_id":"m"})",
         "missing field `updates`"},
        {"update_plan with a repeated key deep inside", outcome<UpdatePlanInput>,
         R"({"updates":[{"action":"remove_step","step_id":"a","step_id":"b"}]})",
         "duplicate field `step_id`"},
        {"question", outcome<UserPromptDef>, R"({"id":"q","question":"?","type":"text"})", "ok"},
        {"question without type", outcome<UserPromptDef>, R"({"id":"q","question":"?"})",
         "missing field `type`"},
        {"question with required of the wrong type", outcome<UserPromptDef>,
         R"({"id":"q","question":"?","type":"text","required":"no"})",
         "invalid type: string \"no\", expected a boolean"},
        {"option without label", outcome<PromptOption>, R"({"value":"v"})",
         "missing field `label`"},
        {"prompt_user without prompts", outcome<PromptUserInput>, R"({"context":"c"})",
         "missing field `prompts`"},
        {"prompt_user with a repeated key", outcome<PromptUserInput>,
         R"({"prompts":[],"prompts":[]})", "duplicate field `prompts`"},
    };
    // Every row is run even when an earlier one fails, because expect_outcome only uses non-fatal
    // checks; the row's name and text in the message tell them apart.
    for (const auto& c : cases) expect_outcome(c);
}

// Looks at the values behind a successful read: what absent and null keys turn into, and whether
// given ones are kept.
TEST(PlanRecordsRead, ValuesAndDefaults) {
    const auto def = read_text<UserPromptDef>(R"({"id":"q","question":"?","type":"choice"})");
    ASSERT_TRUE(def) << def.error().message();
    // With no required key the question is required, so the last field is true; options and
    // default stay absent. An options list that is absent is nullopt, which is different from an
    // empty list.
    EXPECT_EQ(*def, (UserPromptDef{"q", "?", "choice", std::nullopt, std::nullopt, true}));
    // Here null stands for absence at two depths, in the question's default and in the option's
    // description. The explicit false for required must survive and not be replaced by the default
    // of true.
    const auto optional_def = read_text<UserPromptDef>(
        R"({"id":"q","question":"?","type":"choice","required":false,"default":null,)"
        R"("options":[{"value":"v","label":"L","description":null}]})");
    ASSERT_TRUE(optional_def) << optional_def.error().message();
    EXPECT_EQ(*optional_def, (UserPromptDef{"q", "?", "choice",
                                            std::vector<PromptOption>{{"v", "L", std::nullopt}},
                                            std::nullopt, false}));
    // `required` is optional: null reads like a missing one, as required.
    const auto null_required =
        read_text<UserPromptDef>(R"({"id":"q","question":"?","type":"text","required":null})");
    ASSERT_TRUE(null_required) << null_required.error().message();
    EXPECT_TRUE(null_required->required);
    // The add_step variant is chosen by the action key, and without after_step_id the step has no
    // anchor.
    const auto update = read_text<PlanUpdate>(R"({"action":"add_step","description":"d"})");
    ASSERT_TRUE(update) << update.error().message();
    EXPECT_EQ(*update, (PlanUpdate{PlanUpdate::AddStep{std::nullopt, "d"}}));
    // The array carries all four elements, with null in the place of the result. It must read the
    // same as a step whose result is left out.
    const auto array_step = read_text<PlanStep>(R"(["a","d","completed",null])");
    ASSERT_TRUE(array_step) << array_step.error().message();
    EXPECT_EQ(*array_step, (PlanStep{"a", "d", PlanStepStatus::Completed, std::nullopt}));
    // An empty list of steps is a valid plan request; only a missing steps key is an error. The
    // absent title reads as nullopt.
    const auto create = read_text<CreatePlanInput>(R"({"steps":[]})");
    ASSERT_TRUE(create) << create.error().message();
    EXPECT_EQ(*create, (CreatePlanInput{std::nullopt, {}}));
}

}  // namespace
