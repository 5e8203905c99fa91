// The placeholders of old chat turns: each tool-result prefix with a payload as the tools
// write it (object form) and in array form, payloads that do not read, and the roles.

#include <gtest/gtest.h>

#include <string>

#include "services/compression/mask_message.hpp"

namespace {

using tavvel_lib::services::compression::mask_message;

// Here `out` is the complete replacement for the turn, not a part of it.
struct MaskCase {
    const char* name;
    std::string role;
    std::string content;
    std::string out;
};

// Two of the five steps are completed, in line with the 2/5 expected below. The last step has no
// status, which a stored plan may lack, and still counts toward the total.
const std::string kPlanSteps =
    R"([{"id":"step_1","description":"Read","status":"completed"},)"
    R"({"id":"step_2","description":"Draft","status":"completed","result":"ok"},)"
    R"({"id":"step_3","description":"Check","status":"in_progress"},)"
    R"({"id":"step_4","description":"Fix","status":"pending"},)"
    R"({"id":"step_5","description":"Ship"}])";

// Leaves out the optional keys, so it also shows that a marker reads without them.
const std::string kMarker =
    R"({"id":"6f1c2a9e-3b7d-4c1e-9a2b-1d2e3f4a5b6c","text_match":"Lorem","color":"yellow",)"
    R"("comment":"Check this","semantics":"annotation","matched":true})";

// Combines a null comment with a pattern target that holds a nested list of matches, the deeper of
// the two target shapes.
const std::string kAnnotation =
    R"({"id":"a1","color":"blue","comment":null,)"
    R"("target":{"type":"pattern","pattern":"fee","match_all":true,"matches":[{"from":3,"to":6}]}})";

TEST(MaskMessage, PrefixesGiveTheirPlaceholders) {
    // The edit review, choice and plan update rows need only the prefix; "PLAN_UPDATE:not json"
    // still gives its placeholder. The other records are read, and their fields fill the text: a
    // missing title shows as 'untitled', a missing label is left out and a missing matched count
    // shows as 0. Marker and clear-marker payloads may be followed by a blank line and a note.
    // TAVVEL_RESULT asks only for valid JSON: keys that are absent or not strings show as question
    // marks, and text that does not parse gives the shorter placeholder.
    const MaskCase cases[] = {
        {"edit review", "assistant", R"(AGENT_STOP:EDIT_REVIEW:{"edits":[]})",
         "[edit pending review]"},
        {"choice", "assistant", R"(AGENT_STOP:CHOICE_RESULT:{"prompts":[],"status":"pending"})",
         "[waiting for user choice]"},
        {"plan update, payload unread", "assistant", "PLAN_UPDATE:not json", "[plan updated]"},
        {"plan without title", "assistant",
         "PLAN_RESULT:{\"steps\":" + kPlanSteps +
             ",\"current_step_index\":2,\"created_at\":\"2026-01-02T03:04:05Z\"}",
         "[plan: 'untitled', 2/5 steps]"},
        {"plan with title, negative index, no created_at", "assistant",
         R"(PLAN_RESULT:{"title":"Review","steps":[],"current_step_index":-1})",
         "[plan: 'Review', 0/0 steps]"},
        {"plan in array form", "assistant",
         R"(PLAN_RESULT:["Tidy",[["step_1","Read","completed",null],["step_2","Go"]],1])",
         "[plan: 'Tidy', 1/2 steps]"},
        {"markers with label and note", "assistant",
         "MARKERS_RESULT:{\"markers\":[" + kMarker + "," + kMarker + "," + kMarker +
             "],\"label\":\"Risks\",\"matched_count\":3,\"total_count\":4}\n\nPlaced 3 markers.",
         "[markers: 3/4, label: Risks]"},
        {"markers without label or matched count", "assistant",
         R"(MARKERS_RESULT:{"markers":[],"total_count":2})", "[markers: 0/2]"},
        {"markers in array form", "assistant",
         R"(MARKERS_RESULT:[[["m1","x","red","red","c",null,"assessment",false]],null,0,1])",
         "[markers: 0/1]"},
        {"clear markers with note", "assistant",
         "CLEAR_MARKERS_RESULT:{\"scope\":\"assessments\"}\n\nCleared.",
         "[cleared assessments markers]"},
        {"annotations", "assistant",
         "ANNOTATIONS_RESULT:{\"summary\":\"Created 2 annotation(s)\",\"annotations\":[" +
             kAnnotation +
             R"(,{"id":"a2","color":"red","comment":"c","target":{"type":"range","from":1,"to":2}}])"
             R"(,"clear_existing":false})",
         "[annotations: 2 items]"},
        {"annotations in array form", "assistant",
         R"(ANNOTATIONS_RESULT:["s",[["a1","red",null,["range",0,4]]],true])",
         "[annotations: 1 items]"},
        {"traffic light", "assistant",
         R"(TRAFFIC_LIGHT_RESULT:{"status":"red","reason":"Fee too high","findings":[)"
         R"({"description":"Fee","severity":"critical","suggestion":null,"target":null},)"
         R"({"description":"Term","severity":"info","suggestion":"Shorten",)"
         R"("target":{"type":"range","from":0,"to":4}}],"category":null})",
         "[traffic_light: red, 2 findings]"},
        {"tavvel", "assistant",
         R"(TAVVEL_RESULT:{"tavvel_id":"summarize","output_type":"text","output":"x"})",
         "[tavvel: summarize (text)]"},
        {"tavvel, an array", "assistant", "TAVVEL_RESULT:[1,2]", "[tavvel: ? (?)]"},
        {"tavvel, keys not strings", "assistant", R"(TAVVEL_RESULT:{"tavvel_id":3})",
         "[tavvel: ? (?)]"},
        {"tavvel, not JSON", "assistant", "TAVVEL_RESULT:{oops", "[tavvel result]"},
    };
    // The role goes in with the content because it is what decides whether the prefixes are looked
    // at.
    for (const auto& c : cases) EXPECT_EQ(mask_message(c.role, c.content), c.out) << c.name;
}

// A payload that does not read as its record leaves the placeholder to the first sentence
// of the whole content, prefix included.
TEST(MaskMessage, InvalidPayloadsFallBackToTheFirstSentence) {
    // A payload that reads well on its own, so in the first row the trailing words are the sole
    // cause of the fallback.
    const std::string good_annotations =
        R"({"summary":"s","annotations":[],"clear_existing":false})";
    // Most rows contain no sentence end, so the whole content comes back as its own first
    // sentence. The scalar row shows the cut: "MARKERS_RESULT:42. Done. More." stops after the
    // first full stop, which is kept. Unlike markers, annotations may not be followed by other
    // text. A repeated key is an error and the last value does not win. 4294967296 is 2 to the
    // power 32, too large for the 32-bit step index, and a count of -1 is refused because counts
    // are unsigned.
    const MaskCase cases[] = {
        {"text after the JSON", "assistant",
         "ANNOTATIONS_RESULT:" + good_annotations + " trailing words",
         "ANNOTATIONS_RESULT:" + good_annotations + " trailing words"},
        {"missing required key", "assistant", R"(ANNOTATIONS_RESULT:{"summary":"s"})",
         R"(ANNOTATIONS_RESULT:{"summary":"s"})"},
        {"repeated key", "assistant", R"(CLEAR_MARKERS_RESULT:{"scope":"all","scope":"x"})",
         R"(CLEAR_MARKERS_RESULT:{"scope":"all","scope":"x"})"},
        {"wrong type", "assistant",
         R"(TRAFFIC_LIGHT_RESULT:{"status":1,"reason":"r","findings":[]})",
         R"(TRAFFIC_LIGHT_RESULT:{"status":1,"reason":"r","findings":[]})"},
        {"unknown step status", "assistant",
         R"(PLAN_RESULT:{"steps":[{"id":"s","description":"d","status":"in-progress"}],"current_step_index":0})",
         R"(PLAN_RESULT:{"steps":[{"id":"s","description":"d","status":"in-progress"}],"current_step_index":0})"},
        {"index beyond 32 bits", "assistant",
         R"(PLAN_RESULT:{"steps":[],"current_step_index":4294967296})",
         R"(PLAN_RESULT:{"steps":[],"current_step_index":4294967296})"},
        {"unknown target type", "assistant",
         R"(ANNOTATIONS_RESULT:{"summary":"s","annotations":[{"id":"a","color":"c","target":{"type":"line"}}],"clear_existing":true})",
         R"(ANNOTATIONS_RESULT:{"summary":"s","annotations":[{"id":"a","color":"c","target":{"type":"line"}}],"clear_existing":true})"},
        {"marker lacks matched", "assistant",
         R"(MARKERS_RESULT:{"markers":[{"id":"m","text_match":"t","color":"c","comment":"x","semantics":"annotation"}],"total_count":1})",
         R"(MARKERS_RESULT:{"markers":[{"id":"m","text_match":"t","color":"c","comment":"x","semantics":"annotation"}],"total_count":1})"},
        {"array form too long", "assistant", R"(CLEAR_MARKERS_RESULT:["all","more"])",
         R"(CLEAR_MARKERS_RESULT:["all","more"])"},
        {"a scalar payload, then a sentence", "assistant", "MARKERS_RESULT:42. Done. More.",
         "MARKERS_RESULT:42."},
        {"negative count", "assistant", R"(MARKERS_RESULT:{"markers":[],"total_count":-1})",
         R"(MARKERS_RESULT:{"markers":[],"total_count":-1})"},
    };
    // A wrong answer here is usually a placeholder where raw text was expected, or the reverse;
    // the row name tells which defect of the payload was being tried.
    for (const auto& c : cases) EXPECT_EQ(mask_message(c.role, c.content), c.out) << c.name;
}

TEST(MaskMessage, RolesAndPlainAnswers) {
    // Far longer than the 200 bytes at which system messages are cut, to show that no such limit
    // applies to user turns.
    const std::string long_user(5000, 'u');
    // The two-byte letter fills bytes 200 and 201, so a cut at exactly 200 bytes would split it
    // and leave broken UTF-8. The cut moves back to 199 instead. The limit here is in bytes, while
    // the selection in the user context is measured in characters.
    const std::string long_system = std::string(199, 's') + "\xC5\xBC" + "tail";
    // User turns stay whole, system turns are cut only beyond 200 bytes, and assistant turns
    // without a prefix shrink to their first sentence. Any other role gives a placeholder with the
    // role's name as it was passed, and since the comparison is exact, "Assistant" falls into that
    // group and its prefixes or sentences are never considered. A prefix counts only at the very
    // start and in its exact case; otherwise the text is handled as a plain answer.
    const MaskCase cases[] = {
        {"user whole", "user", long_user, long_user},
        {"other role", "tool", "x", "[tool message]"},
        {"roles are exact", "Assistant", "Hello there. More.", "[Assistant message]"},
        {"system short", "system", std::string(200, 's'), std::string(200, 's')},
        {"system cut on a character boundary", "system", long_system,
         std::string(199, 's') + "..."},
        {"plain answer", "assistant", "I changed the title. Then more.", "I changed the title."},
        {"prefix not at the start", "assistant", "Note: PLAN_UPDATE:x", "Note: PLAN_UPDATE:x"},
        {"prefix case matters", "assistant", "plan_update:x", "plan_update:x"},
    };
    // Compares the full text, so the three dots after a cut and the brackets of a placeholder are
    // checked as well.
    for (const auto& c : cases) EXPECT_EQ(mask_message(c.role, c.content), c.out) << c.name;
}

}  // namespace
