// The annotation and assessment tools through the tool frame: their payloads compared whole
// (each fresh id checked as a version-4 UUID and then shown as "ID"), what they skip, and every
// message of their failures.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "services/chat/tools.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::Json;
using tavvel_lib::services::chat::tools::execute_tool;
using tavvel_lib::services::chat::types::DocumentContext;

// Runs the annotation, assessment and marker tools on small texts and compares their whole
// answers. A test lists its cases, and expect_cases parses the input, calls execute_tool on a
// document holding the case's text, and lets without_ids swap the random ids for a fixed word so
// that the rest can be compared exactly. These tools report through their output string: in each
// case the document must stay as it was and no edits may be returned. A case is taken to succeed
// unless its last field says otherwise.
struct Case {
    const char* name;
    std::string input;
    std::string text;
    std::string output;  // with every id written as ID
    bool is_error = false;
};

// The output with its ids replaced, after checking that each is a fresh UUID v4.
std::string without_ids(const std::string& output, const char* name) {
    // Matches an id member as written without spaces and captures its value up to the next quote.
    // Both expressions are static, so they are built once and not for each case.
    static const std::regex id("\"id\":\"([^\"]*)\"");
    // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the
    // variant. Upper-case digits are refused.
    static const std::regex v4(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Filled anew on each call, so ids are compared within one output and not between cases.
    std::set<std::string> seen;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), id);
         it != std::sregex_iterator(); ++it) {
        const std::string value = (*it)[1];
        EXPECT_TRUE(std::regex_match(value, v4)) << name << ": " << value;
        // insert reports false for a value already in the set, which is how a repeated id is
        // noticed.
        EXPECT_TRUE(seen.insert(value).second) << name << ": repeated id " << value;
    }
    // Runs even after a failed check above, since those are not fatal, so the caller still gets a
    // text it can compare.
    return std::regex_replace(output, id, "\"id\":\"ID\"");
}

void expect_cases(const std::string& tool, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // A new context for each case keeps one case from seeing what another left behind.
        DocumentContext context;
        context.content = c.text;
        const auto r = execute_tool(tool, Json::parse(c.input), context, 4000);
        EXPECT_EQ(without_ids(r.output, c.name), c.output) << c.name;
        // Checked apart from the text because a message in words need not be an error: an annotate
        // call that places nothing succeeds, while one with an empty list fails.
        EXPECT_EQ(r.is_error(), c.is_error) << c.name;
        EXPECT_TRUE(r.mutations.empty()) << c.name;
        // The annotations travel in the output, so neither the edit list nor the working copy may
        // show a trace of them.
        EXPECT_EQ(context.content, c.text) << c.name;
    }
}

// Defaults seen here: match_all is true and clear_existing false when absent, and the summary
// counts what was placed, so two placed out of three asked gives "Created 2". A summary sent by
// the model is kept as it is. An absent clear_existing is fine, but an explicit null is a type
// error.
TEST(Annotate, PlacesPatternsAndRanges) {
    // The word stands at 0, 13 and 28 in three different spellings, and "late" at 20 to 24. Ends
    // are exclusive, so the first match is 0 to 3. The payload quotes the spelling of the first
    // match, "Fee", whether the model asked for "fee" or "FEE".
    const std::string three = "Fee due. The fee is late. A FEE again.";
    // The word "żółw" has four characters in seven UTF-8 bytes, which tells the units apart: 0 to
    // 4 covers it whole and 3 to 5 is out of range. The empty range 2 to 2 is dropped too. Colour
    // names become hex values whatever their case, the unlisted name magenta gives the same value
    // as yellow below, and "#ABC" is only lowered to "#abc".
    expect_cases(
        "annotate",
        {
            {"a pattern found three times, match_all absent",
             R"j({"annotations":[{"pattern":"fee","color":"red","comment":"Check"}]})j", three,
             R"j(ANNOTATIONS_RESULT:{"summary":"Created 1 annotation(s)","annotations":[)j"
             R"j({"id":"ID","color":"#ef4444","comment":"Check","target":{"type":"pattern",)j"
             R"j("pattern":"Fee","match_all":true,"matches":[{"from":0,"to":3},{"from":13,"to":16},)j"
             R"j({"from":28,"to":31}]}}],"clear_existing":false})j"},
            {"match_all false keeps one position",
             R"j({"annotations":[{"pattern":"FEE","color":"Purple","match_all":false}],)j"
             R"j("summary":"Mine","clear_existing":true})j",
             three,
             R"j(ANNOTATIONS_RESULT:{"summary":"Mine","annotations":[{"id":"ID","color":"#8b5cf6",)j"
             R"j("comment":null,"target":{"type":"pattern","pattern":"Fee","match_all":false,)j"
             R"j("matches":[{"from":0,"to":3}]}}],"clear_existing":true})j"},
            {"ranges count characters; a missing pattern is not tried as a range",
             R"j({"annotations":[{"range":{"from":0,"to":4},"color":"magenta"},)j"
             R"j({"pattern":"absent","range":{"from":0,"to":1},"color":"red"},)j"
             R"j({"range":{"from":2,"to":2},"color":"red"},)j"
             R"j({"range":{"from":3,"to":5},"color":"red"},)j"
             R"j({"range":{"from":3,"to":4},"color":"#ABC"}]})j",
             "żółw",
             R"j(ANNOTATIONS_RESULT:{"summary":"Created 2 annotation(s)","annotations":[)j"
             R"j({"id":"ID","color":"#eab308","comment":null,"target":{"type":"range","from":0,)j"
             R"j("to":4}},{"id":"ID","color":"#abc","comment":null,"target":{"type":"range",)j"
             R"j("from":3,"to":4}}],"clear_existing":false})j"},
            {"two of three placed",
             R"j({"annotations":[{"pattern":"late","color":"blue"},{"color":"red"},)j"
             R"j({"range":{"from":0,"to":3},"color":"green","comment":"Start"}]})j",
             three,
             R"j(ANNOTATIONS_RESULT:{"summary":"Created 2 annotation(s)","annotations":[)j"
             R"j({"id":"ID","color":"#3b82f6","comment":null,"target":{"type":"pattern",)j"
             R"j("pattern":"late","match_all":true,"matches":[{"from":20,"to":24}]}},)j"
             R"j({"id":"ID","color":"#22c55e","comment":"Start","target":{"type":"range",)j"
             R"j("from":0,"to":3}}],"clear_existing":false})j"},
            {"nothing placed is not an error",
             R"j({"annotations":[{"pattern":"zzz","color":"red"},{"range":{"from":1,"to":99},"color":"red"}]})j",
             three, "No valid annotations created (patterns not found or ranges invalid)"},
            {"no annotations", R"j({"annotations":[]})j", three, "No annotations provided", true},
            {"annotations missing", R"j({"summary":"x"})j", three,
             "Invalid input: missing field `annotations`", true},
            {"a null clear_existing is a type error",
             R"j({"annotations":[{"pattern":"fee","color":"red"}],"clear_existing":null})j", three,
             "Invalid input: invalid type: null, expected a boolean", true},
        });
}

// Unlike annotate, this tool keeps a marker whose text is not found and flags it with matched
// false. The closing sentence therefore says 3 applied and 1 unmatched, while matched_count is 2
// and total_count 3.
TEST(AnnotateDocument, MarksQuotedTextAndCountsTheMatches) {
    const std::string text = "The supplier is liable for all losses. Payment within 30 days.";
    // text_match is returned as the model wrote it, not in the document's spelling. An absent
    // status, category or label is left out of the payload and not written as null. One bad status
    // refuses the whole call, even though the marker before it was good, and no payload is sent.
    expect_cases(
        "annotate_document",
        {
            {"one of three not found",
             R"j({"markers":[{"text_match":"THE SUPPLIER IS LIABLE","color":"red","status":"red",)j"
             R"j("comment":"Unlimited","category":"liability"},)j"
             R"j({"text_match":"not in the text at all","color":"blue","comment":"Gone"},)j"
             R"j({"text_match":"Payment within 30 days","color":"Orange","comment":"Deadline"}],)j"
             R"j("label":"Review"})j",
             text,
             R"j(MARKERS_RESULT:{"markers":[{"id":"ID","text_match":"THE SUPPLIER IS LIABLE",)j"
             R"j("color":"#ef4444","status":"red","comment":"Unlimited","category":"liability",)j"
             R"j("semantics":"assessment","matched":true},{"id":"ID","text_match":)j"
             R"j("not in the text at all","color":"#3b82f6","comment":"Gone","semantics":)j"
             R"j("annotation","matched":false},{"id":"ID","text_match":"Payment within 30 days",)j"
             R"j("color":"#f97316","comment":"Deadline","semantics":"annotation","matched":true}],)j"
             R"j("label":"Review","matched_count":2,"total_count":3})j"
             "\n\nApplied 3 marker(s). 1 could not be matched to document text."},
            {"all matched, no label",
             R"j({"markers":[{"text_match":"liable","color":"yellow","comment":"c"}]})j", text,
             R"j(MARKERS_RESULT:{"markers":[{"id":"ID","text_match":"liable","color":"#eab308",)j"
             R"j("comment":"c","semantics":"annotation","matched":true}],"matched_count":1,)j"
             R"j("total_count":1})j"
             "\n\nApplied 1 marker(s)."},
            {"an amber status fails the whole call",
             R"j({"markers":[{"text_match":"liable","color":"red","comment":"ok"},)j"
             R"j({"text_match":"Payment","color":"red","status":"amber","comment":"no"}]})j",
             text, "Invalid status 'amber'. Must be green, yellow, or red", true},
            {"no markers", R"j({"markers":[]})j", text, "No markers provided", true},
            {"a marker without a comment", R"j({"markers":[{"text_match":"x","color":"red"}]})j",
             text, "Invalid input: missing field `comment`", true},
        });
}

// The status is held to three lower-case words, so "Green" is refused, but a finding's severity
// passes through unchecked: "odd" stays, and an absent one becomes "info".
TEST(Assess, GivesTheVerdictWithFindings) {
    const std::string text = "Liability is unlimited. Term: two years.";
    // "LIABILITY IS" is found at 0 to 12 and quoted as the document writes it. A finding whose
    // pattern is absent is kept with a null target, just like one that named no pattern. An absent
    // category is written as null here, where annotate_document leaves it out.
    expect_cases(
        "assess",
        {
            {"findings with and without a place",
             R"j({"status":"yellow","reason":"Two issues.","category":"risk","findings":[)j"
             R"j({"pattern":"LIABILITY IS","description":"Open","severity":"critical",)j"
             R"j("suggestion":"Cap it"},{"pattern":"absent","description":"Nothing"},)j"
             R"j({"description":"General","severity":"odd"}]})j",
             text,
             R"j(TRAFFIC_LIGHT_RESULT:{"status":"yellow","reason":"Two issues.","findings":[)j"
             R"j({"description":"Open","severity":"critical","suggestion":"Cap it","target":)j"
             R"j({"type":"pattern","pattern":"Liability is","match_all":false,"matches":[)j"
             R"j({"from":0,"to":12}]}},{"description":"Nothing","severity":"info","suggestion":)j"
             R"j(null,"target":null},{"description":"General","severity":"odd","suggestion":null,)j"
             R"j("target":null}],"category":"risk"})j"},
            {"no findings, no category", R"j({"status":"green","reason":"Fine."})j", text,
             R"j(TRAFFIC_LIGHT_RESULT:{"status":"green","reason":"Fine.","findings":[],)j"
             R"j("category":null})j"},
            {"an upper-case status", R"j({"status":"Green","reason":"x"})j", text,
             "Invalid status 'Green'. Must be green, yellow, or red", true},
            {"no reason", R"j({"status":"red"})j", text, "Invalid input: missing field `reason`",
             true},
        });
}

// The scope must match one of the three words exactly, so "All" is refused. The second case runs
// on an empty document: the answer depends on the scope and not on the text.
TEST(ClearMarkers, AsksTheFrontEndToClearAScope) {
    expect_cases("clear_markers",
                 {
                     {"all", R"j({"scope":"all"})j", "x",
                      "CLEAR_MARKERS_RESULT:{\"scope\":\"all\"}\n\nCleared all markers."},
                     {"assessments", R"j({"scope":"assessments"})j", "",
                      "CLEAR_MARKERS_RESULT:{\"scope\":\"assessments\"}\n\nCleared assessments "
                      "markers."},
                     {"a scope outside the list", R"j({"scope":"All"})j", "x",
                      "Invalid scope 'All'. Must be all, assessments, or annotations", true},
                     {"no scope", R"j({})j", "x", "Invalid input: missing field `scope`", true},
                 });
}

}  // namespace
