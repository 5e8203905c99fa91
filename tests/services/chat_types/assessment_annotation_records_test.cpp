// The assessment and annotation records: results write null for an absent value and never
// leave a key out (checked through Python), and the readers' defaults and errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/chat_types/annotation.hpp"
#include "services/chat_types/assessment.hpp"
#include "services/chat_types/python_shape.hpp"
#include "services/chat_types/reading.hpp"

namespace {

using namespace tavvel_lib::services::chat_types;
using namespace tavvel_lib::services::chat::types;
using tavvel_test::chat_types::expect_outcome;
using tavvel_test::chat_types::outcome;
using tavvel_test::chat_types::python_shapes;
using tavvel_test::chat_types::ReadCase;

// Checks the JSON form of the assessment and annotation records in both directions. For writing,
// records built in C++ are turned into text, and python_shapes describes the keys and values of
// each text for comparison. For reading, small JSON texts go through the reader of one type each,
// and either the exact error or acceptance is expected. A last test compares the records read from
// sparse input with complete ones, which fixes the value each absent field takes. The three
// targets defined first are shared by the written records.
const AnnotateResultTarget kNoMatch{AnnotateResultTarget::Pattern{"absent", true, {}}};
// The end of a match is exclusive: the four letters of term at the start of a text give 0 to 4.
const AnnotateResultTarget kTwoMatches{
    AnnotateResultTarget::Pattern{"term", false, {{0, 4}, {10, 14}}}};
// The largest unsigned 64-bit value has to come out digit for digit. Passing through a signed or
// floating-point number on the way would change it.
const AnnotateResultTarget kRange{AnnotateResultTarget::Range{3, UINT64_MAX}};

// In the expected shapes a string is reduced to the letter s, while numbers, booleans and null
// stand as they are. The order of keys counts, because the shapes are compared as text.
TEST(AssessmentAnnotationRecordsWritten, NullsForAbsentValuesAndKeysInOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::string shape;
    };
    // The least a verdict can hold: no findings have to be written as an empty list, but a missing
    // category as null.
    const AssessResultData bare{"green", "Fine", {}, std::nullopt};
    // The first finding has all its values and the second lacks the optional ones, so both forms
    // are seen within one list. The category is set here, unlike in the bare verdict.
    const AssessResultData full{"red",
                                "Risky",
                                {{"Unlimited", "critical", "Cap it", kTwoMatches},
                                 {"Vague", "info", std::nullopt, std::nullopt}},
                                "liability"};
    // One item carries a range and the other a pattern, so the two kinds of target are written
    // side by side with their own keys.
    const AnnotateResultData annotations{
        "Created 2 annotation(s)",
        {{"id-1", "#ffcc00", std::nullopt, kRange}, {"id-2", "green", "Check", kNoMatch}},
        true};
    const Case cases[] = {
        {"verdict with status and reason only", write_text(bare),
         "{status:s,reason:s,findings:[],category:null}"},
        {"verdict with findings", write_text(full),
         "{status:s,reason:s,findings:[{description:s,severity:s,suggestion:s,target:{type:s,"
         "pattern:s,match_all:false,matches:[{from:0,to:4},{from:10,to:14}]}},"
         "{description:s,severity:s,suggestion:null,target:null}],category:s}"},
        {"pattern target without an occurrence", write_text(kNoMatch),
         "{type:s,pattern:s,match_all:true,matches:[]}"},
        {"range target", write_text(kRange), "{type:s,from:3,to:18446744073709551615}"},
        {"annotations", write_text(annotations),
         "{summary:s,annotations:[{id:s,color:s,comment:null,target:{type:s,from:3,"
         "to:18446744073709551615}},{id:s,color:s,comment:s,target:{type:s,pattern:s,"
         "match_all:true,matches:[]}}],clear_existing:true}"},
        {"no annotations", write_text(AnnotateResultData{"Created 0 annotation(s)", {}, false}),
         "{summary:s,annotations:[],clear_existing:false}"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    // All texts go over in one call, and the result is used by position, so shapes has to keep the
    // order of cases.
    const auto shapes = python_shapes(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(shapes[i], "compact " + cases[i].shape) << cases[i].name << ": " << texts[i];
    }
}

// Pins down the difference between a key that is absent and one that is null. Findings may be left
// out but not be null, and the same goes for clear_existing, whereas an optional value such as
// pattern, suggestion or comment accepts null. The result records are stricter than the input:
// severity, findings and clear_existing have to be present there.
TEST(AssessmentAnnotationRecordsRead, ErrorsAndAcceptedForms) {
    // Each row names the reader to run, its input and the expected error, or ok. Records are also
    // accepted as arrays, with the values in field order: [1,2] is a range from 1 to 2. A target
    // puts its tag first, so a range has 3 elements, and ["range",1,2,3] is refused for having 4.
    // Offsets are unsigned, which is why -1 is an invalid value and not a wrong type.
    const ReadCase cases[] = {
        {"assess with status and reason", outcome<AssessToolInput>,
         R"({"status":"green","reason":"ok"})", "ok"},
        {"assess without reason", outcome<AssessToolInput>, R"({"status":"green"})",
         "missing field `reason`"},
        {"assess with findings null", outcome<AssessToolInput>,
         R"({"status":"g","reason":"r","findings":null})",
         "invalid type: null, expected a "
         "sequence"},
        {"assess with a repeated key", outcome<AssessToolInput>,
         R"({"status":"g","reason":"r","reason":"s"})", "duplicate field `reason`"},
        {"finding with severity null", outcome<AssessFinding>,
         R"({"description":"d","severity":null})", "invalid type: null, expected a string"},
        {"finding without description", outcome<AssessFinding>, R"({"pattern":"p"})",
         "missing field `description`"},
        {"finding with pattern null", outcome<AssessFinding>,
         R"({"description":"d","pattern":null,"suggestion":null})", "ok"},
        {"annotation with neither pattern nor range", outcome<AnnotationInput>,
         R"({"color":"red"})", "ok"},
        {"annotation without color", outcome<AnnotationInput>, R"({"pattern":"p"})",
         "missing field `color`"},
        {"annotation with a half range", outcome<AnnotationInput>,
         R"({"color":"red","range":{"from":1}})", "missing field `to`"},
        {"annotation with a range in array form", outcome<AnnotationInput>,
         R"({"color":"red","range":[1,2]})", "ok"},
        {"annotation with a negative offset", outcome<AnnotationInput>,
         R"({"color":"red","range":{"from":-1,"to":2}})",
         "invalid value: integer `-1`, expected u64"},
        {"annotate without annotations", outcome<AnnotateToolInput>, R"({"summary":"s"})",
         "missing field `annotations`"},
        {"annotate with clear_existing null", outcome<AnnotateToolInput>,
         R"({"annotations":[],"clear_existing":null})", "invalid type: null, expected a boolean"},
        {"pattern target", outcome<AnnotateResultTarget>,
         R"({"type":"pattern","pattern":"p","match_all":true,"matches":[]})", "ok"},
        {"pattern target in array form", outcome<AnnotateResultTarget>,
         R"(["pattern","p",true,[[0,1]]])", "ok"},
        {"range target in array form, too long", outcome<AnnotateResultTarget>,
         R"(["range",1,2,3])",
         "invalid length 4, expected internally tagged enum AnnotateResultTarget with 3 elements"},
        {"target in array form with an unknown tag", outcome<AnnotateResultTarget>,
         R"(["line",1,2])", "unknown variant `line`, expected `pattern` or `range`"},
        {"pattern target without matches", outcome<AnnotateResultTarget>,
         R"({"type":"pattern","pattern":"p","match_all":true})", "missing field `matches`"},
        {"range target without to", outcome<AnnotateResultTarget>, R"({"type":"range","from":1})",
         "missing field `to`"},
        {"target without type", outcome<AnnotateResultTarget>, R"({"from":1,"to":2})",
         "missing field `type`"},
        {"target with an unknown type", outcome<AnnotateResultTarget>,
         R"({"type":"line","from":1,"to":2})",
         "unknown variant `line`, expected `pattern` or "
         "`range`"},
        {"target with a repeated key", outcome<AnnotateResultTarget>,
         R"({"type":"range","type":"range","from":1,"to":2})", "duplicate field `type`"},
        {"item without target", outcome<AnnotateResultItem>, R"({"id":"i","color":"c"})",
         "missing field `target`"},
        {"item with comment null", outcome<AnnotateResultItem>,
         R"({"id":"i","color":"c","comment":null,"target":{"type":"range","from":0,"to":1}})",
         "ok"},
        {"annotations without clear_existing", outcome<AnnotateResultData>,
         R"({"summary":"s","annotations":[]})", "missing field `clear_existing`"},
        {"verdict finding without severity", outcome<AssessResultFinding>, R"({"description":"d"})",
         "missing field `severity`"},
        {"verdict finding with nulls", outcome<AssessResultFinding>,
         R"({"description":"d","severity":"info","suggestion":null,"target":null})", "ok"},
        {"verdict without findings", outcome<AssessResultData>, R"({"status":"s","reason":"r"})",
         "missing field `findings`"},
        {"verdict with a bad finding target", outcome<AssessResultData>,
         R"({"status":"s","reason":"r","findings":[{"description":"d","severity":"i",)"
         R"("target":{"type":"box"}}]})",
         "unknown variant `box`, expected `pattern` or `range`"},
    };
    for (const auto& c : cases) expect_outcome(c);
}

// Compares whole records, so a default that changed in any field fails here, even where the reader
// still accepts the text.
TEST(AssessmentAnnotationRecordsRead, Defaults) {
    const auto assess = read_text<AssessToolInput>(
        R"({"status":"yellow","reason":"r","findings":[{"description":"d"}]})");
    // Stops before the dereference below, since a failed read holds an error and no record.
    ASSERT_TRUE(assess) << assess.error().message();
    // The finding gave only a description: its severity becomes info, and its other values stay
    // absent. An explicit null for severity is refused instead, as the table above shows.
    EXPECT_EQ(*assess,
              (AssessToolInput{
                  "yellow", "r", std::nullopt, {{std::nullopt, "info", "d", std::nullopt}}}));
    const auto bare = read_text<AssessToolInput>(R"({"status":"g","reason":"r"})");
    ASSERT_TRUE(bare) << bare.error().message();
    // Findings left out altogether read as an empty list, so callers need not tell the two apart.
    EXPECT_TRUE(bare->findings.empty());
    // The first annotation leaves match_all out and the second sets it to false, which shows that
    // the default does not override a given value.
    const auto annotate = read_text<AnnotateToolInput>(
        R"({"annotations":[{"pattern":"p","color":"c"},{"range":{"from":1,"to":3},)"
        R"("color":"c","comment":"k","match_all":false}]})");
    ASSERT_TRUE(annotate) << annotate.error().message();
    // match_all is true when absent, while clear_existing is false, so existing annotations are
    // cleared only on request. The missing summary stays absent and does not become an empty
    // string.
    EXPECT_EQ(*annotate, (AnnotateToolInput{{{"p", std::nullopt, "c", std::nullopt, true},
                                             {std::nullopt, CharRange{1, 3}, "c", "k", false}},
                                            false,
                                            std::nullopt}));
}

}  // namespace
