// The editing tools through the tool frame: their messages and review payload, the edits they
// hand to the front end (read back by the reference applier, which must give the working copy
// byte for byte), and the case table the panel's own applier is checked against, kept as a
// JSON fixture. Set TAVVEL_WRITE_FIXTURES=1 to write the fixture from the table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/chat/tools.hpp"
#include "services/chat_types/record_reader.hpp"
#include "support/mutation_applier.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::Json;
using tavvel_lib::services::chat::tools::execute_tool;
using tavvel_lib::services::chat::tools::ToolExecutionResult;
using tavvel_lib::services::chat::types::DocumentContext;
using tavvel_lib::services::chat::types::TextMutation;
using tavvel_lib::services::chat_types::compact;
using tavvel_test::apply_by_place;
using tavvel_test::apply_mutations;
using tavvel_test::mutation_from_json;

// Runs the editing tools on a text and proves their edits by replaying them. run gives back the
// tool's result together with the working copy it left, and the edits are then applied to the
// original text, either through their anchors with apply_mutations or through their offsets with
// apply_by_place; each way must arrive at that working copy. The edits of a call form a sequence
// in which a later one meets the text the earlier ones left, so their order matters. The table in
// mutation_cases feeds two of the tests and is also the source of the JSON fixture at this path.
const std::filesystem::path kFixture =
    std::filesystem::path(TAVVEL_SOURCE_DIR) / "tests/services/chat/fixtures/edit_mutations.json";

// The anchor form of the edits (their places are checked on their own below).
std::string wire(const std::vector<TextMutation>& ms) {
    Json out = Json::array();
    for (const auto& m : ms) {
        // A JSON object of its own, so taking the offsets out below leaves the edit itself whole
        // for the appliers.
        Json j = m.to_json();
        // Without the offsets the expected strings in the tables need only the type, the anchor
        // and the content.
        j.erase("from");
        j.erase("to");
        out.push_back(std::move(j));
    }
    return compact(out);
}

// The result does not hold the edited text, which the tool leaves in the context, so the two are
// carried together.
struct Outcome {
    ToolExecutionResult result;
    std::string text;  // the working copy afterwards
};

// The tool edits context.content in place. The caller's text stays untouched and serves later as
// the starting point for replaying the edits.
Outcome run(const std::string& tool, const Json& input, const std::string& text) {
    DocumentContext context;
    context.content = text;
    ToolExecutionResult result = execute_tool(tool, input, context, 4000);
    return {std::move(result), context.content};
}

// The review payload of a call that made edits.
std::string review(std::size_t count, const std::string& summary) {
    Json payload = Json::object();
    // Counts changed ranges, not operations: one replace that hits two places gives 2, and an
    // operation that found nothing adds nothing.
    payload["editCount"] = count;
    payload["summary"] = summary;
    return "AGENT_STOP:EDIT_REVIEW:" + compact(payload);
}

struct MessageCase {
    const char* name;
    std::string text;
    std::string input;
    std::string output;
    // The expected edits as wire writes them, "[]" when the call changed nothing.
    std::string mutations;
    // Equal to text when no edit was made, so a call that fails or finds nothing is also shown to
    // leave the document alone.
    std::string after;
    bool is_error = false;
};

// Checks a call from both sides: first what it says and which edits it lists, then whether those
// edits, replayed on the original text, lead to the same document.
void expect_message_cases(const std::string& tool, const std::vector<MessageCase>& cases) {
    for (const MessageCase& c : cases) {
        const Outcome r = run(tool, Json::parse(c.input), c.text);
        EXPECT_EQ(r.result.output, c.output) << c.name;
        EXPECT_EQ(r.result.is_error(), c.is_error) << c.name;
        EXPECT_EQ(wire(r.result.mutations), c.mutations) << c.name;
        EXPECT_EQ(r.text, c.after) << c.name;
        // Starts from the original text, not from the working copy, which already contains the
        // edits.
        const auto applied = apply_mutations(c.text, r.result.mutations);
        // Fatal because the value is read next. It leaves this helper only, so the remaining cases
        // of the list are skipped while the calling test goes on.
        ASSERT_TRUE(applied) << c.name << ": " << applied.error().message();
        EXPECT_EQ(*applied, r.text) << c.name;
    }
}

// The two operations differ when match_all is absent: replace then takes each match, so "payment
// terms" changes two places, while delete takes the first, so "x x" becomes " x". The summary
// quotes the find text as the model wrote it, but the edit carries the document's own spelling,
// since that is what an applier has to find. A text that is not found gives a message and no
// error; an empty list of operations is an error.
TEST(EditDocument, MessagesSummaryAndReview) {
    // Longer than the preview, which stops after 100 characters and adds dots; the edit itself
    // must still carry all 130.
    const std::string long_content(130, 'x');
    // Some numbers behind the cases: "quack briwn" differs from "quick brown" in 2 of 11
    // characters, and 9/11 is shown as 82%. In the next one 23 of 40 characters agree, which is
    // 57.5 and is shown as 58. The context reaches fifty characters either way from where the
    // replacement begins, so the one-letter N uses up one of the right-hand fifty and 49 b's
    // follow it. The position " END " shows that spaces around it and its case do not matter.
    expect_message_cases(
        "edit_document",
        {
            {"an insert finds what the replace before it wrote", "Alpha beta",
             R"({"operations":[{"action":"replace","find":"Alpha","replace":"Beta"},
                              {"action":"insert","position":"after: Beta","content":"!"}]})",
             review(2,
                    "Replaced 1 occurrence(s) of 'Alpha' → 'Beta'. Context: «Beta beta»; "
                    "Inserted content after \"Beta\". Preview: «!»"),
             R"([{"type":"replace","find":"Alpha","content":"Beta"},)"
             R"({"type":"insert","after":"Beta","content":"!"}])",
             "Beta! beta"},
            {"a replacement equal to the text changes nothing and says nothing", "Keep this",
             R"({"operations":[{"action":"replace","find":"keep","replace":"Keep"}]})",
             "No operations performed", "[]", "Keep this"},
            {"every case of the text, one edit per range", "Payment Terms and Payment Terms.",
             R"({"operations":[{"action":"replace","find":"payment terms","replace":"fees"}]})",
             review(2,
                    "Replaced 2 occurrence(s) of 'payment terms' → 'fees'. Context: «fees and "
                    "fees.»"),
             R"([{"type":"replace","find":"Payment Terms","content":"fees"},)"
             R"({"type":"replace","find":"Payment Terms","content":"fees"}])",
             "fees and fees."},
            {"without match_all only the first", "a a a",
             R"({"operations":[{"action":"replace","find":"A","replace":"b","match_all":false}]})",
             review(1, "Replaced 1 occurrence(s) of 'A' → 'b'. Context: «b a a»"),
             R"([{"type":"replace","find":"a","content":"b"}])", "b a a"},
            {"a delete ignores case", "DRAFT: text",
             R"({"operations":[{"action":"delete","find":"draft"}]})",
             review(1, "Deleted 1 occurrence(s) of 'draft'. Context: «: text»"),
             R"([{"type":"delete","find":"DRAFT"}])", ": text"},
            {"a delete takes the first only by default", "x x",
             R"({"operations":[{"action":"delete","find":"x"}]})",
             review(1, "Deleted 1 occurrence(s) of 'x'. Context: « x»"),
             R"([{"type":"delete","find":"x"}])", " x"},
            {"the context is cut at fifty characters each way",
             std::string(60, 'a') + "OLD" + std::string(60, 'b'),
             R"({"operations":[{"action":"replace","find":"old","replace":"N"}]})",
             review(1, "Replaced 1 occurrence(s) of 'old' → 'N'. Context: «..." +
                           std::string(50, 'a') + "N" + std::string(49, 'b') + "...»"),
             R"([{"type":"replace","find":"OLD","content":"N"}])",
             std::string(60, 'a') + "N" + std::string(60, 'b')},
            {"insert at the start", "Body",
             R"({"operations":[{"action":"insert","position":"start","content":"Head\n"}]})",
             review(1, "Inserted content start of document. Preview: «Head\n»"),
             R"([{"type":"insert","after":"","content":"Head\n"}])", "Head\nBody"},
            {"insert at the end is an append", "Body",
             R"({"operations":[{"action":"insert","position":" END ","content":"\nTail"}]})",
             review(1, "Inserted content end of document. Preview: «\nTail»"),
             R"([{"type":"append","content":"\nTail"}])", "Body\nTail"},
            {"before an anchor, as the document writes it", "Intro\nCHAPTER 2 begins",
             R"({"operations":[{"action":"insert","position":"before: Chapter 2","content":"## "}]})",
             review(1, "Inserted content before \"Chapter 2\". Preview: «## »"),
             R"([{"type":"insert_before","before":"CHAPTER 2","content":"## "}])",
             "Intro\n## CHAPTER 2 begins"},
            {"a long content is previewed to 100 characters", "Body",
             R"({"operations":[{"action":"insert","position":"end","content":")" + long_content +
                 R"("}]})",
             review(1, "Inserted content end of document. Preview: «" + std::string(100, 'x') +
                           "...»"),
             R"([{"type":"append","content":")" + long_content + R"("}])", "Body" + long_content},
            {"a missing text with a near passage", "The quick brown fox jumps",
             R"({"operations":[{"action":"replace","find":"quack briwn","replace":"x"}]})",
             "No matches for 'quack briwn'. Nearest match (82% similar): 'quick brown'", "[]",
             "The quick brown fox jumps"},
            {"a nearest match of exactly 57.5 % rounds to the even 58",
             std::string(23, 'a') + std::string(17, 'b'),
             R"({"operations":[{"action":"delete","find":")" + std::string(40, 'a') + R"("}]})",
             "No matches for '" + std::string(40, 'a') + "'. Nearest match (58% similar): '" +
                 std::string(23, 'a') + std::string(17, 'b') + "'",
             "[]", std::string(23, 'a') + std::string(17, 'b')},
            {"a missing text with nothing near", "abcd efgh",
             R"({"operations":[{"action":"delete","find":"zzzz"}]})", "No matches for 'zzzz'", "[]",
             "abcd efgh"},
            {"an insert whose anchor is missing", "abc",
             R"({"operations":[{"action":"insert","position":"after: nothing like it","content":"x"}]})",
             "Insert failed: Anchor text not found: 'nothing like it'", "[]", "abc"},
            {"failed and successful operations together", "one two",
             R"({"operations":[{"action":"delete","find":"zzz"},
                              {"action":"replace","find":"two","replace":"2"}]})",
             review(1,
                    "No matches for 'zzz'; Replaced 1 occurrence(s) of 'two' → '2'. Context: "
                    "«one 2»"),
             R"([{"type":"replace","find":"two","content":"2"}])", "one 2"},
            {"no operations", "abc", R"({"operations":[]})", "No operations provided", "[]", "abc",
             true},
        });
}

// Reading comes before editing: when the arguments do not fit the expected shape, the call ends
// with an error, makes no edit and leaves the document as it was.
TEST(EditDocument, UnreadableInputIsAnErrorInTheReadersWords) {
    struct Case {
        const char* input;
        const char* output;
    };
    // The required fields depend on the action: a replace without its replace field is refused,
    // where a delete needs none. A single operation outside a list is not taken as a list of one.
    // The last input is valid JSON, a lone string with its quotes, so it gets past the parser and
    // is refused by the tool.
    const Case cases[] = {
        {R"({"operations":[{"action":"move","find":"a"}]})",
         "Invalid input: unknown variant `move`, expected one of `replace`, `insert`, `delete`"},
        {R"({"operations":[{"action":"replace","find":"a"}]})",
         "Invalid input: missing field `replace`"},
        {R"({"operations":[{"action":"insert","position":"start","content":5}]})",
         "Invalid input: invalid type: integer `5`, expected a string"},
        {R"({"operations":{"action":"delete","find":"a"}})",
         "Invalid input: invalid type: map, expected a sequence"},
        {R"({})", "Invalid input: missing field `operations`"},
        {R"("edit")",
         "Invalid input: invalid type: string \"edit\", expected struct EditDocumentInput"},
    };
    for (const Case& c : cases) {
        const Outcome r = run("edit_document", Json::parse(c.input), "a b");
        EXPECT_EQ(r.result.output, c.output) << c.input;
        EXPECT_TRUE(r.result.is_error()) << c.input;
        // An error has to come without edits, or the front end would be handed changes for a call
        // that failed.
        EXPECT_TRUE(r.result.mutations.empty()) << c.input;
        EXPECT_EQ(r.text, "a b") << c.input;
    }
}

// The separator is a blank line when the document has text and none was given; an empty document
// gets none. An explicit empty string is respected, and a separator of the wrong type falls back
// to the default. The content is treated more strictly: when it is absent or not a string, the
// call fails.
TEST(AppendContent, AddsTheSeparatorAndCountsLines) {
    // The count is that of the content's lines, without the separator: "b\nc" is 2 although
    // "\n\nb\nc" is appended. A final line feed closes a line and opens no new one, so "a\nb\n" is
    // also 2, "\n" is 1 and an empty content is 0. The separator goes into the edit's content, so
    // an applier needs to know nothing about it.
    expect_message_cases(
        "append_content",
        {
            {"an empty document gets no separator", "", R"({"content":"x"})", "Appended 1 line(s)",
             R"([{"type":"append","content":"x"}])", "x"},
            {"a document with text gets a blank line first", "a", R"({"content":"b\nc"})",
             "Appended 2 line(s)", R"([{"type":"append","content":"\n\nb\nc"}])", "a\n\nb\nc"},
            {"an explicit empty separator adds nothing", "a", R"({"content":"b","separator":""})",
             "Appended 1 line(s)", R"([{"type":"append","content":"b"}])", "ab"},
            {"a separator that is not a string counts as absent", "a",
             R"({"content":"b","separator":5})", "Appended 1 line(s)",
             R"([{"type":"append","content":"\n\nb"}])", "a\n\nb"},
            {"an empty content is no line and appends the separator", "a", R"({"content":""})",
             "Appended 0 line(s)", R"([{"type":"append","content":"\n\n"}])", "a\n\n"},
            {"a final line feed ends the last line", "", R"({"content":"a\nb\n"})",
             "Appended 2 line(s)", R"([{"type":"append","content":"a\nb\n"}])", "a\nb\n"},
            {"a lone line feed is one line", "", R"({"content":"\n"})", "Appended 1 line(s)",
             R"([{"type":"append","content":"\n"}])", "\n"},
            {"no content", "a", R"({"separator":"-"})", "Missing required parameter: content", "[]",
             "a", true},
            {"a content that is not a string", "a", R"({"content":["x"]})",
             "Missing required parameter: content", "[]", "a", true},
        });
}

// The edits of edit_document, one per changed range: the table the panel's applier is
// checked against.
struct MutationCase {
    std::string name;
    std::string text;
    // JSON text, parsed once for the call and once more for the fixture.
    std::string input;
    // The anchor form that wire gives. The offsets are not in this table; they come from the run
    // and reach the fixture through to_json.
    std::string mutations;
    std::string after;
};

// Built on the first call and then shared by reference, so the tests that use it see one and the
// same table. A changed case also changes the fixture's text, which then has to be written anew.
const std::vector<MutationCase>& mutation_cases() {
    // Anchors are widened until they first occur where the edit belongs. In "Note\nNote\nEnd" the
    // second line is named "\nNote\n", because "Note\n" already stands at the start. After the
    // first "cat" has become "cat and dog", the second is named " cat". Deleting "ab" from "aabb
    // ab" leaves "ab ab", whose first "ab" has only just formed, so the next edit replaces " ab"
    // with a space. Positions given by anchor work on lines: "before:" goes to the start of the
    // anchor's line and "after:" to its end.
    static const std::vector<MutationCase> cases = {
        {"match_all over both letter cases", "Payment Terms apply. See payment terms.",
         R"({"operations":[{"action":"replace","find":"payment terms","replace":"Fees"}]})",
         R"([{"type":"replace","find":"Payment Terms","content":"Fees"},)"
         R"({"type":"replace","find":"payment terms","content":"Fees"}])",
         "Fees apply. See Fees."},
        {"a white-space match covers the text's own spacing", "the  quick\nbrown fox",
         R"({"operations":[{"action":"replace","find":"the quick brown","replace":"a red"}]})",
         R"([{"type":"replace","find":"the  quick\nbrown","content":"a red"}])", "a red fox"},
        {"a fuzzy match covers the quoted text", "Notice: the agreement terminates on notice.",
         R"({"operations":[{"action":"replace","find":"the agreement terminetes","replace":"it ends"}]})",
         R"([{"type":"replace","find":"the agreement terminates","content":"it ends"}])",
         "Notice: it ends on notice."},
        {"after line N whose text also occurs earlier", "Note\nNote\nEnd",
         R"({"operations":[{"action":"insert","position":"after line 2","content":"Added\n"}]})",
         R"([{"type":"insert","after":"\nNote\n","content":"Added\n"}])", "Note\nNote\nAdded\nEnd"},
        {"after an empty line N", "a\n\nb",
         R"({"operations":[{"action":"insert","position":"after line 2","content":"x\n"}]})",
         R"([{"type":"insert","after":"\n\n","content":"x\n"}])", "a\n\nx\nb"},
        {"after: on a last line without a line feed", "Intro\nOutro",
         R"({"operations":[{"action":"insert","position":"after: Outro","content":" end"}]})",
         R"([{"type":"insert","after":"Outro","content":" end"}])", "Intro\nOutro end"},
        {"after: in the middle of a line inserts before its line feed", "Intro text\nIntro text",
         R"({"operations":[{"action":"insert","position":"after: Intro","content":"!"}]})",
         R"([{"type":"insert","after":"Intro text","content":"!"}])", "Intro text!\nIntro text"},
        {"before: on the first line", "Intro\nIntro",
         R"({"operations":[{"action":"insert","position":"before: intro","content":"> "}]})",
         R"([{"type":"insert_before","before":"Intro","content":"> "}])", "> Intro\nIntro"},
        {"before: inserts at the start of the anchor's line", "Intro\nSee the next line",
         R"({"operations":[{"action":"insert","position":"before: next line","content":"> "}]})",
         R"([{"type":"insert_before","before":"See the next line","content":"> "}])",
         "Intro\n> See the next line"},
        {"a replacement containing its own find", "cat, cat",
         R"({"operations":[{"action":"replace","find":"cat","replace":"cat and dog"}]})",
         R"([{"type":"replace","find":"cat","content":"cat and dog"},)"
         R"({"type":"replace","find":" cat","content":" cat and dog"}])",
         "cat and dog, cat and dog"},
        {"a delete made ambiguous by the one before becomes a replace", "aabb ab",
         R"({"operations":[{"action":"delete","find":"ab","match_all":true}]})",
         R"([{"type":"delete","find":"ab"},{"type":"replace","find":" ab","content":" "}])", "ab "},
        {"several operations on the text the earlier ones left", "# Alpha\n\nAlpha text.\nEnd",
         R"j({"operations":[{"action":"replace","find":"alpha","replace":"Beta","match_all":false},
                          {"action":"insert","position":"after: Beta","content":" (new)"},
                          {"action":"delete","find":"alpha text."},
                          {"action":"insert","position":"start","content":"Top\n"},
                          {"action":"insert","position":"end","content":"\n"}]})j",
         R"([{"type":"replace","find":"Alpha","content":"Beta"},)"
         R"j({"type":"insert","after":"Beta","content":" (new)"},)j"
         R"({"type":"delete","find":"Alpha text."},)"
         R"({"type":"insert","after":"","content":"Top\n"},)"
         R"({"type":"append","content":"\n"}])",
         "Top\n# Beta (new)\n\n\nEnd\n"},
    };
    return cases;
}

// Takes the edits of the actual run, since the table has them only without offsets. Name, text,
// input and result come from the table.
Json fixture_of(const MutationCase& c, const std::vector<TextMutation>& mutations) {
    Json out = Json::object();
    out["name"] = c.name;
    out["text"] = c.text;
    // Stored as structured JSON and not as a string inside JSON, so a reader of the fixture gets
    // the arguments directly.
    out["input"] = Json::parse(c.input);
    Json list = Json::array();
    // Keeps from and to, which wire removes, so the fixture carries both ways of finding a place.
    for (const auto& m : mutations) list.push_back(m.to_json());
    out["mutations"] = std::move(list);
    out["result"] = c.after;
    return out;
}

// Every edit of every case lands by its place where the tool made it: applied without any
// search, in the editor's UTF-16 offsets, they give the working copy.
TEST(EditMutations, PlacesAloneReproduceTheWorkingCopy) {
    for (const MutationCase& c : mutation_cases()) {
        const Outcome r = run("edit_document", Json::parse(c.input), c.text);
        // Compared with the working copy alone; that the working copy is the text the table
        // expects is checked in the fixture test.
        const auto placed = apply_by_place(c.text, r.result.mutations);
        ASSERT_TRUE(placed) << c.name << ": " << placed.error().message();
        EXPECT_EQ(*placed, r.text) << c.name;
    }
    // These cases give no expected text. They are judged by whether the offsets lead to the same
    // document as the tool's own editing, so a new one needs just a text and an input.
    struct Case {
        const char* name;
        std::string tool, text, input;
    };
    // Each Polish letter with a mark is one UTF-16 unit but two UTF-8 bytes, so the place of
    // "Łodzi" differs between the two counts.
    const std::string polish = "Zażółć gęślą jaźń. Umowa zawarta w Łodzi.\n";
    // Each of these characters takes three UTF-8 bytes and one UTF-16 unit, which puts the two
    // counts further apart than the Polish text does.
    const std::string japanese = "第一条　本契約は甲と乙の間で締結される。\n第二条　対価。\n";
    // An emoji parts characters from UTF-16 units as well. In "Status 🙂 ok" the word "ok" begins
    // at unit 10, because the emoji takes two, but at character 9 and at byte 12. An offset in the
    // wrong unit would cut or miss the word.
    const Case cases[] = {
        {"Polish, a word after the diacritics", "edit_document", polish,
         R"({"operations":[{"action":"replace","find":"Łodzi","replace":"Gdańsku"}]})"},
        {"after a Japanese paragraph", "edit_document", japanese + "The price is 5.\n",
         R"({"operations":[{"action":"replace","find":"price","replace":"fee"}]})"},
        {"Japanese replaced inside Japanese", "edit_document", japanese,
         R"({"operations":[{"action":"replace","find":"対価","replace":"報酬と費用"}]})"},
        {"an emoji before the edit, two edits in one call", "edit_document",
         "Status 🙂 ok. Then 😀 done and ok.",
         R"({"operations":[{"action":"replace","find":"ok","replace":"fine"},)"
         R"({"action":"delete","find":"done "}]})"},
        {"every copy, an emoji between them", "edit_document", "zł 🙂 zł 🙂 zł",
         R"({"operations":[{"action":"replace","find":"zł","replace":"PLN","match_all":true}]})"},
        {"two edits touching", "edit_document", "Strona A i strona B.",
         R"({"operations":[{"action":"replace","find":"Strona A","replace":"Kupujący"},)"
         R"({"action":"replace","find":" i strona B","replace":" oraz sprzedający"}]})"},
        {"an insertion before a Japanese anchor", "edit_document", japanese,
         R"({"operations":[{"action":"insert","content":"【注】","position":"before: 第二条"}]})"},
        {"an insertion after the last character", "edit_document", "Koniec 🙂",
         R"({"operations":[{"action":"insert","content":" — podpis","position":"end"}]})"},
        {"appended after Japanese", "append_content", japanese, R"({"content":"第三条　終わり"})"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.tool, Json::parse(c.input), c.text);
        // Without this check and the next, a call that found nothing would pass: an empty list of
        // edits applied to an unchanged text agrees with it.
        ASSERT_FALSE(r.result.mutations.empty()) << c.name << ": " << r.result.output;
        EXPECT_NE(r.text, c.text) << c.name;
        const auto placed = apply_by_place(c.text, r.result.mutations);
        ASSERT_TRUE(placed) << c.name << ": " << placed.error().message();
        EXPECT_EQ(*placed, r.text) << c.name;
    }
}

// The model's arguments are outside input: whatever they name, the call answers in words or
// makes edits whose places give the working copy; it never stops the program (the changes'
// invariant is checked where the edits are built) and never leaves a split character.
TEST(EditMutations, HostileArgumentsNeitherAbortNorCorrupt) {
    // Mixes characters of one, two, three and four UTF-8 bytes over three lines and ends in two
    // emoji side by side, so an offset in the wrong unit soon falls inside a character.
    const std::string text = "第一条　対価 😀 は十円。\nZażółć gęślą jaźń.\n😀😀";
    // The inputs go to the edges: an empty find or anchor, line numbers of zero, below zero and
    // far past the end, a find that runs across a line feed, a null character, a replacement with
    // nothing, and a later operation that looks for text an earlier one has just written.
    const char* inputs[] = {
        R"({"operations":[{"action":"replace","find":"","replace":"x"}]})",
        R"({"operations":[{"action":"delete","find":""}]})",
        R"({"operations":[{"action":"replace","find":"😀","replace":"","match_all":true}]})",
        R"({"operations":[{"action":"replace","find":"ó","replace":"o","case_sensitive":false,"match_all":true}]})",
        R"({"operations":[{"action":"replace","find":"ZAŻÓŁĆ","replace":"z","case_sensitive":false}]})",
        R"({"operations":[{"action":"insert","position":"after line 999999","content":"x"}]})",
        R"({"operations":[{"action":"insert","position":"after line 0","content":"x"}]})",
        R"({"operations":[{"action":"insert","position":"after line -1","content":"x"}]})",
        R"({"operations":[{"action":"insert","position":"before: ","content":"x"}]})",
        R"({"operations":[{"action":"insert","position":"after: 😀😀","content":"!"}]})",
        R"({"operations":[{"action":"insert","position":"after: 十","content":"!"},)"
        R"({"action":"replace","find":"円","replace":"ドル"},{"action":"delete","find":"!円"}]})",
        R"({"operations":[{"action":"replace","find":"対価 😀 は十円。\nZażółć","replace":"A"},)"
        R"({"action":"replace","find":"A","replace":"B"},{"action":"insert","position":"end","content":"\n"}]})",
        R"({"operations":[{"action":"replace","find":"\u0000","replace":"x"}]})",
        R"({"operations":[{"action":"replace","find":"jaźń.\n😀😀","replace":""}]})",
    };
    // No message is expected here, and making no edit is allowed: the empty list then has to give
    // back the text unchanged. What counts is that the call returns and that its edits agree with
    // its working copy.
    for (const char* input : inputs) {
        const Outcome r = run("edit_document", Json::parse(input), text);
        const auto placed = apply_by_place(text, r.result.mutations);
        ASSERT_TRUE(placed) << input << ": " << placed.error().message();
        EXPECT_EQ(*placed, r.text) << input;
        // Replays the same edits by anchor too, so that offsets and anchors cannot point to
        // different places without failing here.
        const auto anchored = apply_mutations(text, r.result.mutations);
        ASSERT_TRUE(anchored) << input << ": " << anchored.error().message();
        EXPECT_EQ(*anchored, r.text) << input;
    }
}

// Works in two halves: the table is run and compared with the stored file, and then the file alone
// is read and replayed. The second half uses nothing from the first but the stored text.
TEST(EditMutations, ReproduceTheWorkingCopyAndMatchTheFixture) {
    Json table = Json::array();
    for (const MutationCase& c : mutation_cases()) {
        const Outcome r = run("edit_document", Json::parse(c.input), c.text);
        EXPECT_EQ(wire(r.result.mutations), c.mutations) << c.name;
        EXPECT_EQ(r.text, c.after) << c.name;
        const auto applied = apply_mutations(c.text, r.result.mutations);
        // Fatal, so a case whose edits cannot be applied ends the test before the fixture is
        // written.
        ASSERT_TRUE(applied) << c.name << ": " << applied.error().message();
        EXPECT_EQ(*applied, r.text) << c.name;
        table.push_back(fixture_of(c, r.result.mutations));
    }
    // The file is compared as text, so the indent of two and the final line feed are part of what
    // must agree.
    const std::string written = table.dump(2) + "\n";
    // Only the presence of the variable is looked at, not its value, so setting it to 0 writes the
    // file as well. The run then continues and checks what it has just written.
    if (std::getenv("TAVVEL_WRITE_FIXTURES")) {
        // Does nothing when the directory is already there.
        std::filesystem::create_directories(kFixture.parent_path());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened again for reading. Binary mode keeps line feeds from being
        // translated on Windows, which the exact comparison below relies on.
        std::ofstream(kFixture, std::ios::binary) << written;
    }
    std::ifstream in(kFixture, std::ios::binary);
    ASSERT_TRUE(in) << "missing fixture " << kFixture;
    std::stringstream stored;
    stored << in.rdbuf();
    // Not fatal, so when the file is out of date its stored edits are still replayed below, and
    // the run shows whether they are consistent in themselves.
    EXPECT_EQ(stored.str(), written) << "the fixture differs from the table; rewrite it with "
                                        "TAVVEL_WRITE_FIXTURES=1";

    // The fixture read back as the panel reads it: its edits give its result.
    const Json cases = Json::parse(stored.str());
    for (const Json& c : cases) {
        std::vector<TextMutation> ms;
        for (const Json& m : c["mutations"]) {
            auto read = mutation_from_json(m);
            // Fatal because the edit is taken out of read on the next line.
            ASSERT_TRUE(read) << read.error().message();
            ms.push_back(*read);
        }
        // Applies the list whole and in the stored order, since an anchor may depend on what an
        // earlier edit left. In the "cat, cat" case " cat" is the right anchor for the second word
        // only once the first has been replaced.
        const auto applied = apply_mutations(c["text"].get<std::string>(), ms);
        ASSERT_TRUE(applied) << c["name"];
        // The expected text also comes from the file, so text, edits and result are shown to agree
        // without the tool being run.
        EXPECT_EQ(*applied, c["result"].get<std::string>()) << c["name"];
    }
}

}  // namespace
