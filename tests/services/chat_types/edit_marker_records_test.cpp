// The edit, marker and tavvel-run records: the marker results as Python reads them, the
// defaults of the edit operations, and the readers' errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/chat_types/edit.hpp"
#include "services/chat_types/markers.hpp"
#include "services/chat_types/python_shape.hpp"
#include "services/chat_types/reading.hpp"
#include "services/chat_types/tavvel_run.hpp"

namespace {

using namespace tavvel_lib::services::chat_types;
using tavvel_lib::Json;
using tavvel_test::chat_types::expect_outcome;
using tavvel_test::chat_types::outcome;
using tavvel_test::chat_types::python_shapes;
using tavvel_test::chat_types::ReadCase;

// Builds a placed marker with fixed texts, so a test varies only status and category. The
// semantics field is not a free choice: it is derived from the status by semantics_for, which
// gives "annotation" for an absent status and "assessment" for "red", as the checks at the end of
// the first test confirm.
MarkersResultMarker marker(std::optional<std::string> status, std::optional<std::string> category) {
    // This has to run before the record is built, because status is moved into the record below
    // and would no longer hold its value afterwards.
    const auto semantics = std::string(MarkersResultMarker::semantics_for(status));
    return MarkersResultMarker{"5b1e7a52-0a0e-4c1e-9d43-2f1b6c1e0d11",
                               "the clause",
                               "#ff0000",
                               std::move(status),
                               "Too broad",
                               std::move(category),
                               semantics,
                               true};
}

// Compares the key order and the omitted keys of each marker record. Status and category sit
// between other keys, so a record that has them also shows that they land in the right place:
// status before comment, category before semantics.
TEST(EditMarkerRecordsWritten, KeysInOrderAndAbsentOnesLeftOut) {
    struct Case {
        const char* name;
        std::string text;
        // The expected shape alone; the "compact " prefix is added at the comparison, so no row
        // can pass on a loosely formatted text.
        std::string shape;
    };
    const auto annotation = marker(std::nullopt, std::nullopt);
    const auto assessment = marker("red", "liability");
    // The records are written while this table is built, so each row already holds finished text.
    // The total of UINT64_MAX must come out as 18446744073709551615, which would fail if the count
    // passed through a signed or floating type. The matched count of 1 differs from it, so two
    // swapped counts would show. An empty marker list is still written as [], while an absent
    // label loses its key.
    const Case cases[] = {
        {"marker without status and category", write_text(annotation),
         "{id:s,text_match:s,color:s,comment:s,semantics:s,matched:true}"},
        {"marker with status and category", write_text(assessment),
         "{id:s,text_match:s,color:s,status:s,comment:s,category:s,semantics:s,matched:true}"},
        {"markers with a label",
         write_text(MarkersResultData{{annotation}, "Risks", 1, UINT64_MAX}),
         "{markers:[{id:s,text_match:s,color:s,comment:s,semantics:s,matched:true}],label:s,"
         "matched_count:1,total_count:18446744073709551615}"},
        {"markers without a label", write_text(MarkersResultData{{}, std::nullopt, 0, 0}),
         "{markers:[],matched_count:0,total_count:0}"},
        {"cleared markers", write_text(ClearMarkersResultData{"assessments"}), "{scope:s}"},
    };
    // All texts go to Python in one call, and the returned shapes are matched to the rows by
    // index, so both vectors must keep the order of the table.
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    const auto shapes = python_shapes(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(shapes[i], "compact " + cases[i].shape) << cases[i].name << ": " << texts[i];
    }
    // A shape shows every string as s, so the derived semantics words have to be checked on the
    // records themselves.
    EXPECT_EQ(annotation.semantics, "annotation");
    EXPECT_EQ(assessment.semantics, "assessment");
}

// Each row names the record type through its outcome instantiation, which lets one table hold
// readers of different types behind the same function pointer.
TEST(EditMarkerRecordsRead, ErrorsAndAcceptedForms) {
    // Several rows differ from an accepted one by a single detail. An absent match_all takes its
    // default, but an explicit null is refused, whereas a null status in a marker request is
    // accepted because that field is optional. An edit_document may come as an array of its
    // fields, yet an operation may not, since its variant is chosen by the action key. In the
    // second row, content belongs to another variant and does not stand in for the required
    // replace key.
    const ReadCase cases[] = {
        {"replace", outcome<EditOperation>, R"({"action":"replace","find":"a","replace":"b"})",
         "ok"},
        {"replace without its replacement", outcome<EditOperation>,
         R"({"action":"replace","find":"a","content":"b"})", "missing field `replace`"},
        {"insert without content", outcome<EditOperation>,
         R"({"action":"insert","position":"end"})", "missing field `content`"},
        {"insert without position", outcome<EditOperation>, R"({"action":"insert","content":"x"})",
         "missing field `position`"},
        {"delete with match_all of the wrong type", outcome<EditOperation>,
         R"({"action":"delete","find":"a","match_all":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"replace with a null default", outcome<EditOperation>,
         R"({"action":"replace","find":"a","replace":"b","match_all":null})",
         "invalid type: null, expected a boolean"},
        {"operation without action", outcome<EditOperation>, R"({"find":"a"})",
         "missing field `action`"},
        {"operation with an unknown action", outcome<EditOperation>,
         R"({"action":"append","content":"x"})",
         "unknown variant `append`, expected one of `replace`, `insert`, `delete`"},
        {"operation in array form", outcome<EditOperation>, R"(["replace","a","b"])",
         "expected internally tagged enum EditOperation"},
        {"operation with a repeated key", outcome<EditOperation>,
         R"({"action":"delete","find":"a","find":"b"})", "duplicate field `find`"},
        {"edit_document without operations", outcome<EditDocumentInput>, R"({})",
         "missing field `operations`"},
        {"edit_document with no operations", outcome<EditDocumentInput>, R"({"operations":[]})",
         "ok"},
        {"edit_document in array form", outcome<EditDocumentInput>,
         R"([[{"action":"delete","find":"a"}]])", "ok"},
        {"marker request", outcome<AnnotateDocumentMarkerInput>,
         R"({"text_match":"t","color":"red","comment":"c","status":null})", "ok"},
        {"marker request without comment", outcome<AnnotateDocumentMarkerInput>,
         R"({"text_match":"t","color":"red","status":"red","category":"x"})",
         "missing field `comment`"},
        {"marker request without color", outcome<AnnotateDocumentMarkerInput>,
         R"({"text_match":"t","comment":"c"})", "missing field `color`"},
        {"annotate_document without markers", outcome<AnnotateDocumentInput>, R"({"label":"L"})",
         "missing field `markers`"},
        {"annotate_document with a repeated key", outcome<AnnotateDocumentInput>,
         R"({"markers":[],"label":"a","label":"b"})", "duplicate field `label`"},
        {"placed marker without semantics", outcome<MarkersResultMarker>,
         R"({"id":"i","text_match":"t","color":"c","comment":"c","matched":true})",
         "missing field `semantics`"},
        {"markers result without matched_count", outcome<MarkersResultData>,
         R"({"markers":[],"total_count":1})", "missing field `matched_count`"},
        {"markers result with a negative count", outcome<MarkersResultData>,
         R"({"markers":[],"matched_count":-1,"total_count":1})",
         "invalid value: integer `-1`, expected u64"},
        {"clear_markers without scope", outcome<ClearMarkersInput>, R"({"all":true})",
         "missing field `scope`"},
        {"clear_markers scope of the wrong type", outcome<ClearMarkersInput>, R"({"scope":1})",
         "invalid type: integer `1`, expected a string"},
        {"cleared result", outcome<ClearMarkersResultData>, R"({"scope":"all"})", "ok"},
        {"execute_tavvel", outcome<ExecuteTavvelInput>,
         R"({"tavvel_id":"t","variables":{"a":1,"b":[null]}})", "ok"},
        {"execute_tavvel without id", outcome<ExecuteTavvelInput>, R"({"variables":{}})",
         "missing field `tavvel_id`"},
        {"variables null", outcome<ExecuteTavvelInput>, R"({"tavvel_id":"t","variables":null})",
         "invalid type: null, expected a map"},
        {"variables a list", outcome<ExecuteTavvelInput>, R"({"tavvel_id":"t","variables":[]})",
         "invalid type: sequence, expected a map"},
        {"variables a string", outcome<ExecuteTavvelInput>, R"({"tavvel_id":"t","variables":"x"})",
         "invalid type: string \"x\", expected a map"},
        {"variables with a repeated name", outcome<ExecuteTavvelInput>,
         R"({"tavvel_id":"t","variables":{"a":1,"a":2}})", "duplicate field `a`"},
    };
    // The checks inside expect_outcome are non-fatal, so one failing row does not hide the rows
    // after it.
    for (const auto& c : cases) expect_outcome(c);
}

// Pins the values that a reader fills in when keys are absent, which the table of errors above
// cannot show because it reports a successful read only as "ok".
TEST(EditMarkerRecordsRead, Defaults) {
    struct Case {
        const char* name;
        std::string text;
        EditOperation expected;
    };
    // The two flags at the end of Replace are match_all and then case_sensitive. With neither key
    // given they read as true and false; the second row sends false and true, so it reverses both
    // and would expose a swap. Delete has the opposite default for match_all, false. The insert
    // row carries a find of 5, which would be the wrong type for a replace or delete, and is still
    // read.
    const Case cases[] = {
        {"replace reaches every occurrence, ignoring case",
         R"({"action":"replace","find":"a","replace":"b"})",
         {EditOperation::Replace{"a", "b", true, false}}},
        {"replace with its flags given",
         R"({"action":"replace","find":"a","replace":"b","match_all":false,"case_sensitive":true})",
         {EditOperation::Replace{"a", "b", false, true}}},
        {"delete reaches the first occurrence only",
         R"({"action":"delete","find":"a"})",
         {EditOperation::Delete{"a", false}}},
        {"delete of every occurrence",
         R"({"action":"delete","find":"a","match_all":true})",
         {EditOperation::Delete{"a", true}}},
        {"insert ignores the keys of other variants",
         R"({"action":"insert","position":"after: x","content":"y","find":5})",
         {EditOperation::Insert{"after: x", "y"}}},
    };
    for (const auto& c : cases) {
        const auto got = read_text<EditOperation>(c.text);
        // A fatal check is needed here because the next line dereferences the result; it ends the
        // whole test, so later rows are not tried after a failed read.
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.expected) << c.name;
    }
    // Leaving variables out gives an empty map, although an explicit null for the same key is an
    // error in the table above.
    const auto run = read_text<ExecuteTavvelInput>(R"({"tavvel_id":"t"})");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->variables.empty());
    const auto given = read_text<ExecuteTavvelInput>(R"({"tavvel_id":"t","variables":{"n":2}})");
    ASSERT_TRUE(given) << given.error().message();
    // The extra parentheses keep the commas of the template arguments and braces from being taken
    // as separators between macro arguments.
    EXPECT_EQ(given->variables, (std::map<std::string, Json>{{"n", 2}}));
    const auto request =
        read_text<AnnotateDocumentInput>(R"({"markers":[{"text_match":"t","color":"c",)"
                                         R"("comment":"k"}]})");
    ASSERT_TRUE(request) << request.error().message();
    // The label, status and category keys are all absent from the text, so each must read as
    // nullopt. The marker's fields are listed in the order text_match, color, status, comment,
    // category, which puts "k" fourth, after the empty status.
    EXPECT_EQ(*request,
              (AnnotateDocumentInput{std::nullopt, {{"t", "c", std::nullopt, "k", std::nullopt}}}));
}

}  // namespace
