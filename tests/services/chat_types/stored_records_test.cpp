// Tool result payloads read back from stored turns, as the old-turn masker reads them: the
// array forms, the fields older payloads may lack, and text after the value.

#include <gtest/gtest.h>

#include <string>

#include "services/chat_types/reading.hpp"
#include "services/chat_types/stored.hpp"

namespace {

using namespace tavvel_lib::services::chat_types;
using tavvel_test::chat_types::expect_outcome;
using tavvel_test::chat_types::ReadCase;

// Each payload reader returns a result of its own type. Taking the reader as a template argument
// gives all of them one signature, text in and string out, so that one table can hold them. The
// value read is dropped here; the test of the defaults below looks at the values.
template <auto Read>
std::string stored_outcome(std::string_view text) {
    auto r = Read(text);
    // Success becomes the fixed word "ok", otherwise the reader's own message is passed on for
    // comparison.
    return r ? std::string("ok") : r.error().message();
}

TEST(StoredPayloads, ErrorsAndAcceptedForms) {
    // These are plain function pointers to five instantiations, which lets a row choose its reader
    // by name.
    constexpr auto plan = stored_outcome<stored::plan_result>;
    constexpr auto markers = stored_outcome<stored::markers_result>;
    constexpr auto cleared = stored_outcome<stored::clear_markers_result>;
    constexpr auto assess = stored_outcome<stored::assess_result>;
    constexpr auto annotations = stored_outcome<stored::annotate_result>;
    // A record may come as an object or as an array of its fields in order. In
    // [null,[["a","d","completed"],["b","d"]],-1] the title is null, two steps follow and the
    // index is -1; the last two of the five elements may be missing, just as step b may stop
    // before its status. A sixth element is refused. White space may follow the value but other
    // text may not, so a markers payload still carrying its note fails. Leniency covers chosen
    // fields: matched_count may be absent, total_count may not.
    const ReadCase cases[] = {
        {"plan without created_at", plan, R"({"steps":[],"current_step_index":0})", "ok"},
        {"plan step without status", plan,
         R"({"steps":[{"id":"a","description":"d"}],"current_step_index":0})", "ok"},
        {"plan without steps", plan, R"({"current_step_index":0})", "missing field `steps`"},
        {"plan without index", plan, R"({"steps":[]})", "missing field `current_step_index`"},
        {"plan step without description", plan, R"({"steps":[{"id":"a"}],"current_step_index":0})",
         "missing field `description`"},
        {"plan step with a hyphenated status", plan,
         R"({"steps":[{"id":"a","description":"d","status":"in-progress"}],)"
         R"("current_step_index":0})",
         "unknown variant `in-progress`"},
        {"plan in array form", plan, R"([null,[["a","d","completed"],["b","d"]],-1])", "ok"},
        {"plan array too long", plan, R"([null,[],0,"t",null,1])",
         "invalid length 6, expected struct PlanResultData with 5 elements"},
        {"plan with a repeated key", plan, R"({"steps":[],"steps":[],"current_step_index":0})",
         "duplicate field `steps`"},
        {"plan followed by text", plan, R"({"steps":[],"current_step_index":0} more)", "JSON"},
        {"plan followed by white space", plan, "{\"steps\":[],\"current_step_index\":0} \n\t",
         "ok"},
        {"markers without matched_count", markers, R"({"markers":[],"total_count":2})", "ok"},
        {"markers without total_count", markers, R"({"markers":[],"matched_count":2})",
         "missing field `total_count`"},
        {"markers in array form", markers,
         R"([[["i","t","c",null,"k",null,"annotation",false]],"L",0,1])", "ok"},
        {"markers with a marker lacking matched", markers,
         R"({"markers":[{"id":"i","text_match":"t","color":"c","comment":"k",)"
         R"("semantics":"annotation"}],"total_count":1})",
         "missing field `matched`"},
        {"markers followed by their message", markers,
         "{\"markers\":[],\"total_count\":1}\n\nPlaced 0 markers.", "JSON"},
        {"cleared in array form", cleared, R"(["all"])", "ok"},
        {"cleared without scope", cleared, R"({})", "missing field `scope`"},
        {"verdict without category", assess, R"({"status":"red","reason":"r","findings":[]})",
         "ok"},
        {"verdict in array form", assess, R"(["red","r",[["d","info",null,null]],null])", "ok"},
        {"verdict without findings", assess, R"({"status":"red","reason":"r"})",
         "missing field `findings`"},
        {"annotations in array form", annotations,
         R"(["s",[["i","c",null,{"type":"range","from":0,"to":1}]],false])", "ok"},
        {"annotations item without comment", annotations,
         R"({"summary":"s","annotations":[{"id":"i","color":"c","target":)"
         R"({"type":"range","from":0,"to":1}}],"clear_existing":false})",
         "ok"},
        {"annotations item with an unknown target", annotations,
         R"({"summary":"s","annotations":[{"id":"i","color":"c","target":)"
         R"({"type":"line"}}],"clear_existing":false})",
         "unknown variant `line`, expected `pattern` or `range`"},
        {"annotations followed by more text", annotations,
         R"({"summary":"s","annotations":[],"clear_existing":false}x)", "JSON"},
        {"annotations that are no record", annotations, R"(5)",
         "invalid type: integer `5`, expected struct AnnotateResultData"},
    };
    // The rows are independent, and the name in each one tells which payload it tries.
    for (const auto& c : cases) expect_outcome(c);
}

// Accepting a payload is not enough: the defaults filled in must also be the expected ones, and
// the leniency must not spread to the ordinary record readers.
TEST(StoredPayloads, LenientFieldsTakeTheirDefaults) {
    // Step a has no status and step b has one, so a default applied to every step would show up as
    // a wrong status on b.
    const auto plan =
        stored::plan_result(R"({"steps":[{"id":"a","description":"d"},{"id":"b","description":"e",)"
                            R"("status":"completed"}],"current_step_index":1})");
    ASSERT_TRUE(plan) << plan.error().message();
    // The missing status becomes Pending and the missing created_at an empty string, while the
    // title and the step results, being optional, stay absent.
    EXPECT_EQ(*plan, (PlanResultData{std::nullopt,
                                     {{"a", "d", PlanStepStatus::Pending, std::nullopt},
                                      {"b", "e", PlanStepStatus::Completed, std::nullopt}},
                                     1,
                                     "",
                                     std::nullopt}));
    // The record's own reader keeps those fields required.
    EXPECT_FALSE(read_text<PlanResultData>(R"({"steps":[],"current_step_index":1})"));
    // The same step was accepted above as part of a stored plan, so the Pending default belongs to
    // the stored reading and not to PlanStep itself.
    EXPECT_FALSE(read_text<PlanStep>(R"({"id":"a","description":"d"})"));

    const auto markers =
        stored::markers_result(R"({"markers":[],"label":"Risks","total_count":4})");
    ASSERT_TRUE(markers) << markers.error().message();
    // The missing matched_count becomes 0; it is not taken over from total_count, which stays 4.
    EXPECT_EQ(*markers, (MarkersResultData{{}, "Risks", 0, 4}));
    // Here matched_count is the lacking field, since the label is optional.
    EXPECT_FALSE(read_text<MarkersResultData>(R"({"markers":[],"total_count":4})"));

    // Elements are taken by position: title, steps, index. The array ends after the third one and
    // the step after its status, so the remaining fields are filled as they are in the object
    // form.
    const auto array_plan = stored::plan_result(R"(["T",[["a","d","completed"]],-1])");
    ASSERT_TRUE(array_plan) << array_plan.error().message();
    EXPECT_EQ(
        *array_plan,
        (PlanResultData{
            "T", {{"a", "d", PlanStepStatus::Completed, std::nullopt}}, -1, "", std::nullopt}));
}

}  // namespace

namespace tavvel_outcome_codec {

using tavvel_lib::services::chat::types::ToolOutcomeKind;
using namespace tavvel_lib::services::chat_types;

// Result texts as versions before the typed outcomes stored them in chat history rows and
// reply records, read back to their kind and payload.
TEST(StoredOutcomes, OldRecordsReadToTheirKind) {
    // Holds the stored text with the kind and payload expected from it.
    struct Case {
        const char* text;
        ToolOutcomeKind kind;
        const char* payload;
    };
    // A known mark at the very start decides the kind, and the payload is whatever follows it,
    // JSON or not: "ASYNC_TOOL:semantic_search" gives Async and "semantic_search". Any other row
    // is a Result whose payload is the whole text, unchanged. That holds for a stop mark without a
    // known kind after it, for a mark in lower case, for one after other words, for PLAN_RESULT,
    // which is not an outcome mark, and for empty text.
    const Case cases[] = {
        {R"(AGENT_STOP:EDIT_REVIEW:{"editCount":2,"summary":"Replaced 2"})",
         ToolOutcomeKind::StopForReview, R"({"editCount":2,"summary":"Replaced 2"})"},
        {R"(AGENT_STOP:CHOICE_RESULT:{"prompts":[],"status":"pending"})", ToolOutcomeKind::AskUser,
         R"({"prompts":[],"status":"pending"})"},
        {"ASYNC_TOOL:semantic_search", ToolOutcomeKind::Async, "semantic_search"},
        {"AGENT_STOP:", ToolOutcomeKind::Result, "AGENT_STOP:"},
        {"agent_stop:EDIT_REVIEW:{}", ToolOutcomeKind::Result, "agent_stop:EDIT_REVIEW:{}"},
        {"Edited. AGENT_STOP:EDIT_REVIEW:{}", ToolOutcomeKind::Result,
         "Edited. AGENT_STOP:EDIT_REVIEW:{}"},
        {"PLAN_RESULT:{}", ToolOutcomeKind::Result, "PLAN_RESULT:{}"},
        {"", ToolOutcomeKind::Result, ""},
    };
    for (const auto& c : cases) {
        const auto read = stored::read_outcome(c.text);
        EXPECT_EQ(read.kind, c.kind) << c.text;
        EXPECT_EQ(read.payload, c.payload) << c.text;
    }
}

// What is written today reads back as written, and the reply's pending data of a stop is the
// text after the stop mark, as earlier replies carried it.
TEST(StoredOutcomes, WrittenFormsReadBackAndKeepTheReplyShape) {
    // Only kinds whose text carries a mark can be recovered from it. Failed is left out because it
    // is written as its bare message, as the check after the loop shows.
    for (const auto kind :
         {ToolOutcomeKind::StopForReview, ToolOutcomeKind::AskUser, ToolOutcomeKind::Async}) {
        const std::string text = stored::outcome_text(kind, R"({"k":"v"})");
        const auto read = stored::read_outcome(text);
        EXPECT_EQ(read.kind, kind) << text;
        EXPECT_EQ(read.payload, R"({"k":"v"})") << text;
    }
    // No mark is added, so the text alone no longer tells a failure from an ordinary result.
    EXPECT_EQ(stored::outcome_text(ToolOutcomeKind::Failed, "No operations provided"),
              "No operations provided");
    // Only the AGENT_STOP: part is cut. "AGENT_STOP:EDIT_REVIEW:{}" becomes "EDIT_REVIEW:{}", and
    // what is left still names the kind of stop.
    EXPECT_EQ(stored::pending_data_of(stored::outcome_text(ToolOutcomeKind::StopForReview, "{}")),
              "EDIT_REVIEW:{}");
    EXPECT_EQ(stored::pending_data_of(stored::outcome_text(ToolOutcomeKind::AskUser, "{}")),
              "CHOICE_RESULT:{}");
    // The question is found after leading text, where read_outcome would see a plain Result
    // because it looks for a mark only at the start.
    EXPECT_TRUE(stored::holds_question("Let me ask.\nAGENT_STOP:CHOICE_RESULT:{}"));
    // An edit review also stops the agent but asks nothing, so the stop mark alone must not count
    // as a question.
    EXPECT_FALSE(stored::holds_question("AGENT_STOP:EDIT_REVIEW:{}"));
}

}  // namespace tavvel_outcome_codec
