// The reading tools through the tool frame: line search, the outline fitted to the budget, the
// document read by page or section, and the page cuts they share. Outputs are compared whole.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat/tools.hpp"
#include "text/case_fold.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using tavvel_lib::Json;
using tavvel_lib::services::chat::tools::execute_tool;
using tavvel_lib::services::chat::tools::paginate;
using tavvel_lib::services::chat::tools::TextPage;
using tavvel_lib::services::chat::tools::ToolExecutionResult;
using tavvel_lib::services::chat::types::DocumentContext;
using tavvel_lib::text::lower_full;
using tavvel_lib::util::debug_quoted;

// Drives the search, outline and document reading tools over small texts and compares what they
// print, down to the notes on cut results. Calls go through this helper, which builds a context
// around the text, runs the tool by name and checks that a reading tool leaves the document and
// the mutation list alone. Tables of cases reach it through expect_cases, while the randomized
// search test calls it directly and compares line numbers with its own simple reading. The page
// cutter is tested by itself first, and the section and page tests then rely on the same cutting
// rules.
ToolExecutionResult run(const std::string& tool, const std::string& input_json,
                        const std::string& text, std::size_t limit = 4000) {
    DocumentContext context;
    context.content = text;
    const auto result = execute_tool(tool, Json::parse(input_json), context, limit);
    EXPECT_EQ(context.content, text) << tool << " changed the document";
    EXPECT_TRUE(result.mutations.empty()) << tool;
    return result;
}

struct Case {
    const char* name;
    std::string input;
    std::string text;
    std::string output;
    // Finding nothing is not an error: no matches, an unknown section and a page out of range are
    // all expected with this left false. The cases that set it lack a usable query.
    bool is_error = false;
    // A budget in bytes for the tool's text. Notes added after a cut come on top of it, so an
    // expected output can be longer than its limit.
    std::size_t limit = 4000;
};

void expect_cases(const std::string& tool, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto r = run(tool, c.input, c.text, c.limit);
        EXPECT_EQ(r.output, c.output) << c.name;
        EXPECT_EQ(r.is_error(), c.is_error) << c.name;
    }
}

// Builds the shown form of matches whose text ends in their own line number: from 1 to 2 with "hit
// " gives "  L1: hit 1", a line feed and "  L2: hit 2". There is no line feed at the end, because
// the note that may follow brings its own.
std::string numbered_lines(int from, int to, const std::string& prefix) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        if (i > from) out += "\n";
        out += "  L" + std::to_string(i) + ": " + prefix + std::to_string(i);
    }
    return out;
}

TEST(SearchDocument, ReportsMatchingLinesTrimmedInTheirOwnCase) {
    std::string many;
    // The last line ends with a break too, and that break must not open a 32nd line.
    for (int i = 1; i <= 31; ++i) many += "hit " + std::to_string(i) + "\n";
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "x\n";
    std::string thirty_shown;
    // Spelled out here because numbered_lines would add the number to the text, giving x1 instead
    // of x.
    for (int i = 1; i <= 30; ++i)
        thirty_shown += (i > 1 ? "\n  L" : "  L") + std::to_string(i) + ": x";
    // Two cases carry most of the subtlety. The query ΟΔΟΣ lowers to a word with a final sigma, so
    // it finds the line ΟΔΟΣ but not ΟΔΟΣΑ, where the sigma stands inside the word. In the budget
    // case the full result has 43 bytes; the first 10 are "Found 1 ma", the cut falls back to the
    // blank at 7, and 43 - 7 = 36 characters are reported as left out.
    expect_cases(
        "search_document",
        {
            {"case-insensitive, trimmed", R"({"query":"Termin"})",
             "Intro\n  Termination  \nother\n\tTERMIN\n",
             "Found 2 matches for 'Termin':\n\n  L2: Termination\n  L4: TERMIN"},
            {"carriage returns are not part of a line", R"({"query":"b"})", "a\r\nb\r\nc",
             "Found 1 matches for 'b':\n\n  L2: b"},
            {"31 matches show 30", R"({"query":"HIT"})", many,
             "Found 31 matches for 'HIT':\n\n" + numbered_lines(1, 30, "hit ") +
                 "\n\n[1 more matches not shown]"},
            {"exactly 30 matches have no note", R"({"query":"x"})", thirty,
             "Found 30 matches for 'x':\n\n" + thirty_shown},
            {"an empty query matches every line, empty ones too", R"({"query":""})",
             "a\nb\n\nc\n\nf\n",
             "Found 6 matches for '':\n\n  L1: a\n  L2: b\n  L3: \n  L4: c\n  L5: \n  L6: f"},
            {"full lower-casing on both sides", R"({"query":"ŻÓŁW"})", "Ein żółw\nkot",
             "Found 1 matches for 'ŻÓŁW':\n\n  L1: Ein żółw"},
            {"a final sigma is final at the end of its line", R"({"query":"ΟΔΟΣ"})",
             "ΟΔΟΣ\nΟΔΟΣΑ\nodos", "Found 1 matches for 'ΟΔΟΣ':\n\n  L1: ΟΔΟΣ"},
            {"a query across a line break matches no line", R"({"query":"a\nb"})", "a\nb",
             "No matches found for 'a\nb'"},
            {"a query's carriage return is not the one a line ends with", R"({"query":"a\r"})",
             "a\r\nba\rc\n", "Found 1 matches for 'a\r':\n\n  L2: ba\rc"},
            {"lines after an ill-formed byte keep their numbers", R"({"query":"x"})",
             "\xe2\x80\nx\n\xff\nX", "Found 2 matches for 'x':\n\n  L2: x\n  L4: X"},
            {"no match quotes the query as sent", R"({"query":"Zebra"})", "a\nb",
             "No matches found for 'Zebra'"},
            {"an empty document has no line", R"({"query":""})", "", "No matches found for ''"},
            {"a query that is not a string", R"({"query":7})", "a",
             "Missing required parameter: query", true},
            {"no query", R"({})", "a", "Missing required parameter: query", true},
            {"an input that is not an object", R"(["a"])", "a", "Missing required parameter: query",
             true},
            {"the result is cut to the budget", R"({"query":"w"})", "w1 w2 w3 w4",
             "Found 1...\n\n[Truncated - 36 more characters. Use semantic_search for specific "
             "queries.]",
             false, 10},
        });
}

// Lowering the whole text once must find the lines that lowering each line finds: random
// texts of cased, case-changing and ill-formed pieces, against the line-by-line reading.
TEST(SearchDocument, FindsTheLinesThatLoweringEachLineFinds) {
    // Chosen so that lowering depends on neighbours or changes length. A capital sigma lowers
    // differently at the end of a word, and the full stop, apostrophe and soft hyphen are
    // characters the Unicode rule for it looks past. U+0130 lowers to two code points, which
    // shifts offsets between the text and its lowered form. The stray bytes and line breaks test
    // that lines keep their numbers through all this.
    const std::vector<std::string> pieces = {
        "a", "A", "b", "\u03a3", "\u03c3", "\u03c2", "\u0391", "\u0130", "\u00df",   "SS",
        " ", ".", "'", "\u00ad", "\r",     "\n",     "\r\n",   "\xff",   "\xe2\x80", "\u01c5"};
    // Mostly forms that appear only after lowering, such as i with a combining dot from U+0130,
    // plus both small sigmas. "ss" must match SS but not ß, since lowering, unlike case folding,
    // leaves ß as it is.
    const std::vector<std::string> queries = {"a",       "\u03c3",  "\u03c2", "\u03b1\u03c2",
                                              "A\u03a3", "i\u0307", "ss",     "a.b",
                                              "\u00df",  "\u01c6",  "\ufffd", "a\r"};
    // The seed is fixed and the standard defines what mt19937 yields, so a failing round comes
    // back on the next run. Taking remainders keeps that true, whereas the results of the
    // library's distributions may differ between implementations.
    std::mt19937 random(20261217);
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        // From 0 to 39 pieces, so empty texts occur as well.
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        // The line-by-line reading: lines as split, a carriage return before a break dropped.
        std::vector<std::string_view> lines;
        // Stops when no bytes are left, so an empty text has no lines and a final line feed does
        // not add an empty one.
        for (std::size_t from = 0; from < text.size();) {
            std::size_t end = text.find('\n', from);
            const bool last = end == std::string::npos;
            if (last) end = text.size();
            std::string_view line(text.data() + from, end - from);
            // Drops a single carriage return, and only where a line feed follows. A last line
            // without a break keeps its own, so the query "a\r" can still match there.
            if (!last && line.ends_with('\r')) line.remove_suffix(1);
            // The views point into text, which must stay unchanged until the queries below are
            // done.
            lines.push_back(line);
            from = end + 1;
        }
        for (const std::string& query : queries) {
            // The query is lowered by itself, so a sigma at its end takes the final form whatever
            // follows it in the document.
            const std::string needle = lower_full(query);
            std::vector<std::size_t> expected;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lower_full(lines[i]).find(needle) != std::string::npos)
                    expected.push_back(i + 1);
            }
            // The large limit keeps the budget from cutting the list, which would lose line
            // numbers.
            const auto r = run("search_document", Json{{"query", query}}.dump(), text, 1'000'000);
            std::vector<std::size_t> got;
            // Each shown match starts with a line feed, two blanks and an L, the first one
            // included because an empty line precedes it. No piece or query contains an L, so the
            // marker cannot come from the text itself. Without matches the list stays empty.
            for (std::size_t at = r.output.find("\n  L"); at != std::string::npos;
                 at = r.output.find("\n  L", at + 1)) {
                // Skips the four characters of the marker; stoul then reads the digits and stops
                // at the colon.
                got.push_back(std::stoul(r.output.substr(at + 4)));
            }
            // The tool lists at most the first 30 matches, so later ones cannot be compared.
            if (expected.size() > 30) expected.resize(30);
            // Ends the test at the first mismatch and prints the text and query quoted, since raw
            // control characters and broken bytes would be unreadable.
            ASSERT_EQ(got, expected) << debug_quoted(text) << " " << debug_quoted(query) << "\n"
                                     << r.output;
        }
    }
}

// Ranges in characters and ceil(bytes / 4) tokens, counted by hand for this body.
const std::string kContract =
    "# Contract\n\nIntro text.\n\n## 1. Definitions\n\nWords here.\n\n### Scope\n\nDeep "
    "żółw.\n\n## Termination\n\nEnd.\n";
// A section reaches to the next heading of its own or a higher level, so its size includes its
// subsections. For "1. Definitions" that is 55 characters; the three two-byte letters of żółw make
// it 58 bytes, and 58 / 4 rounded up gives 15 tokens. The title spans the whole text: 101
// characters, 104 bytes, 26 tokens.
const std::string kContractLines[] = {
    "#contract [h1] \"Contract\" (~101 zn / ~26 tok)",
    "#1-definitions [h2] \"1. Definitions\" (doc no. 1) (~55 zn / ~15 tok)",
    "#scope [h3] \"Scope\" (~23 zn / ~7 tok)",
    "#termination [h2] \"Termination\" (~21 zn / ~6 tok)",
};
// The totals describe the whole document. The section count includes headings that the outline
// leaves out, so it can exceed the number of lines shown.
std::string footer(int sections, int chars, int tokens) {
    return "\n\n" + std::to_string(sections) + " sections, ~" + std::to_string(chars) +
           " characters / ~" + std::to_string(tokens) +
           " tokens total. Read one with get_document_content(section=\"#anchor\"); locate "
           "content with semantic_search. Cite sections to the user by their document number "
           "when the heading has one (doc no.), otherwise by heading text.";
}
// Expected only when levels were dropped to fit the budget. An outline that is shallow because a
// small depth was asked for has no such note.
std::string depth_note(int d) {
    return "\n\n[Outline shown to depth " + std::to_string(d) +
           " to fit; call get_outline with depth=" + std::to_string(d + 1) +
           " for deeper headings, or read a section directly.]";
}

TEST(GetOutline, ShowsHeadingsWithSizesToTheDepthAsked) {
    const auto& l = kContractLines;
    const std::string all = l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + footer(4, 101, 26);
    // Only the title is shown, yet the footer still counts four sections.
    const std::string top = l[0] + footer(4, 101, 26);
    const std::string two = l[0] + "\n" + l[1] + "\n" + l[3] + footer(4, 101, 26);
    // Depths from 0 up are brought into the range 1 to 6, while a negative or non-numeric depth is
    // ignored and the full outline shown. In the text without headings the sizes differ again by
    // the letters of żółw: 17 characters but 20 bytes, hence 5 tokens.
    expect_cases(
        "get_outline",
        {
            {"no depth shows all six levels", "{}", kContract, all},
            {"depth 0 counts as 1", R"({"depth":0})", kContract, top},
            {"depth 2", R"({"depth":2})", kContract, two},
            {"a depth above 6 counts as 6", R"({"depth":99})", kContract, all},
            {"a negative depth counts as absent", R"({"depth":-1})", kContract, all},
            {"a depth that is not a number counts as absent", R"({"depth":"1"})", kContract, all},
            {"an empty document", "{}", "", "Document is empty."},
            {"a document of white space", "{}", " \n\t\u00a0\n", "Document is empty."},
            {"no headings", "{}", "Just text, żółw.\n",
             "Document has no headings (~17 characters / ~5 tokens). Read it with "
             "get_document_content (use page=1, 2, … to paginate a large document)."},
        });
}

TEST(GetOutline, DropsALevelAtATimeToFitAndCountsEveryHeading) {
    std::string body = "# Top\n\n## Mid\n\n";
    for (int i = 0; i < 20; ++i) body += "### Deep " + std::to_string(i) + "\n\n";
    const int bytes = static_cast<int>(body.size());
    // Integer form of bytes / 4 rounded up. This body has 265 bytes, and (265 + 3) / 4 gives 67.
    const int tokens = (bytes + 3) / 4;
    const std::string top = "#top [h1] \"Top\" (~" + std::to_string(bytes) + " zn / ~" +
                            std::to_string(tokens) + " tok)";
    // The Mid section starts after "# Top" and its two line feeds, which are 7 bytes, and runs to
    // the end of the text.
    const int mid_bytes = bytes - 7;
    const std::string mid = "#mid [h2] \"Mid\" (~" + std::to_string(mid_bytes) + " zn / ~" +
                            std::to_string((mid_bytes + 3) / 4) + " tok)";
    // The note stands between the headings and the footer, and both count towards the fit. The
    // cases below use the exact sizes of these strings as budgets, so an outline as long as its
    // budget must still be shown whole.
    const std::string at_two = top + "\n" + mid + depth_note(2) + footer(22, bytes, tokens);
    const std::string at_one = top + depth_note(1) + footer(22, bytes, tokens);
    // Cut at the last blank or line feed before character 100 (the text is ASCII).
    const std::size_t cut = at_one.find_last_of(" \n", 99);
    // Budgets between the sizes of the outline at depth 3, 2 and 1.
    expect_cases(
        "get_outline",
        {
            {"two levels fit", "{}", body, at_two, false, at_two.size()},
            {"one level fits", "{}", body, at_one, false, at_one.size()},
            {"depth 1 that does not fit is truncated", "{}", body,
             at_one.substr(0, cut) + "...\n\n[Truncated - " + std::to_string(at_one.size() - cut) +
                 " more characters. Use semantic_search for specific queries.]",
             false, 100},
        });
}

TEST(Paginate, CutsIntoPagesWithoutGapsAfterSentences) {
    // A page is a pair of byte offsets, the end not included. The next page starts where the last
    // one ended, so joining the pages gives the text back.
    struct PageCase {
        const char* name;
        std::string text;
        std::size_t budget;
        std::vector<TextPage> pages;
    };
    // In the sentence case the first 16 bytes are "One two. Three f"; the last sentence in them
    // ends at 8, so the page is 0 to 8 and the blank after the full stop opens the next page.
    // Without a sentence end the cut falls after the last white space: "aaaa bbb" is cut at 5.
    // With neither, the page takes the full budget, and a budget of 3 is raised to 4. An empty
    // text still has one page.
    const PageCase cases[] = {
        {"an empty text is one empty page", "", 4000, {{0, 0}}},
        {"a text that fits is one page", "One. Two.", 4000, {{0, 9}}},
        {"after the last sentence that fits",
         "One two. Three four. Five.",
         16,
         {{0, 8}, {8, 20}, {20, 26}}},
        {"after white space when no sentence ends",
         "aaaa bbbb cccc",
         8,
         {{0, 5}, {5, 10}, {10, 14}}},
        {"a budget under four bytes is one token", "abcdefgh", 3, {{0, 4}, {4, 8}}},
        {"a long character is not split", "żżż", 4, {{0, 4}, {4, 6}}},
    };
    for (const PageCase& c : cases) {
        EXPECT_EQ(paginate(c.text, c.budget), c.pages) << c.name;
    }
}

// A three-part section: its body is cut at sentences under a 40-byte budget.
const std::string kPaged =
    "# Intro\n\nShort.\n\n# Termination of the Agreement\n\nFirst sentence here. Second "
    "sentence here. Third one.\n\n# Last\n\nBye.\n";
const std::string kTermHeader = "#termination-of-the-agreement \"Termination of the Agreement\"";
// The heading and its empty line take 32 of the 40 bytes. No sentence ends in the remaining 8, so
// the cut falls after the blank behind "First", at 38.
const std::string kPart1 = "# Termination of the Agreement\n\nFirst ";
// Ends at byte 36 of its part, after the second full stop, because the third sentence would not
// fit into 40.
const std::string kPart2 = "sentence here. Second sentence here.";
// Begins with the blank left over from the cut and keeps the empty line before the next heading,
// which still belongs to this section.
const std::string kPart3 = " Third one.\n\n";

TEST(GetDocumentContent, ReadsASectionPartByPart) {
    // The suggested call uses the document's own anchor, whether the section was asked for by
    // heading text or with a capital letter.
    const std::string next =
        "\n\n[Section part 1/3. Call "
        "get_document_content(section=\"#termination-of-the-agreement\", page=2) for the next "
        "part.]";
    // The budget of 40 limits the part alone, with the header line and the note added around it. A
    // page past the end shows the last part and says so, but a section that fits in one part
    // ignores the page number and has neither part count nor note. A section that is not found is
    // quoted back exactly as sent, trailing blanks included.
    expect_cases(
        "get_document_content",
        {
            {"by anchor, with a leading #", R"({"section":"#Termination-of-the-agreement"})",
             kPaged, kTermHeader + " — part 1/3:\n\n" + kPart1 + next, false, 40},
            {"by heading text", R"({"section":"Termination of the Agreement"})", kPaged,
             kTermHeader + " — part 1/3:\n\n" + kPart1 + next, false, 40},
            {"the middle part", R"({"section":"termination-of-the-agreement","page":2})", kPaged,
             kTermHeader + " — part 2/3:\n\n" + kPart2 +
                 "\n\n[Section part 2/3. Call "
                 "get_document_content(section=\"#termination-of-the-agreement\", page=3) for "
                 "the next part.]",
             false, 40},
            {"the last part asked for", R"({"section":"termination-of-the-agreement","page":3})",
             kPaged,
             kTermHeader + " — part 3/3:\n\n" + kPart3 +
                 "\n\n[End of section #termination-of-the-agreement (part 3/3).]",
             false, 40},
            {"page 5 of three parts shows the last",
             R"({"section":"termination-of-the-agreement","page":5})", kPaged,
             kTermHeader + " — part 3/3:\n\n" + kPart3 +
                 "\n\n[Section #termination-of-the-agreement has only 3 part(s); requested page "
                 "5 does not exist — this is the last part.]",
             false, 40},
            {"a one-part section asked for page 3 has no note", R"({"section":"last","page":3})",
             kPaged, "#last \"Last\":\n\n# Last\n\nBye.\n", false, 40},
            {"a section not found", R"({"section":"#Payment  "})", kPaged,
             "Section \"#Payment  \" not found. Call get_outline to list the document's section "
             "anchors (e.g. #termination)."},
        });
}

TEST(GetDocumentContent, ReadsTheWholeDocumentPageByPage) {
    const std::string two_pages = "One two three. Four five six.";  // 14 + 15 bytes at 16
    // 25 bytes, so 7 tokens. Under a budget of 16 the first page ends after "One two.", at byte
    // 13.
    const std::string sections = "# A\n\nOne two. Three four.";
    // Paging the whole document differs from paging a section: a page past the end gives a message
    // instead of the last page. A text that fits is returned without any note, and the last page
    // leaves out the call for a next one. The check for an empty document comes before the section
    // lookup, so white space with a section asked for reports the empty document, not a missing
    // section.
    expect_cases(
        "get_document_content",
        {
            {"a short document is the text alone", "{}", "Short text.", "Short text."},
            {"page 1 of two", "{}", two_pages,
             "One two three.\n\n[Page 1/2. ~8 tokens total. Use semantic_search for targeted "
             "queries instead of paging sequentially. Call get_document_content(page=2) for the "
             "next page.]",
             false, 16},
            {"the last page", R"({"page":2})", two_pages,
             " Four five six.\n\n[Page 2/2. ~8 tokens total. Use semantic_search for targeted "
             "queries instead of paging sequentially.]",
             false, 16},
            {"page 4 of two is out of range", R"({"page":4})", two_pages,
             "Page 4 is out of range — the document has 2 page(s).", false, 16},
            {"page 0 and a page that is not a number read page 1", R"({"page":"2"})", "Short text.",
             "Short text."},
            {"with headings the note counts sections", "{}", sections,
             "# A\n\nOne two.\n\n[Page 1/2. Document has 1 sections (~7 tokens total). Use "
             "get_outline, then get_document_content(section=\"#anchor\"), or semantic_search "
             "for targeted queries. Call get_document_content(page=2) for the next page.]",
             false, 16},
            {"an empty document", "{}", "",
             "Document is empty. Use append_content to add content."},
            {"white space only", R"({"section":"x"})", "\n \n",
             "Document is empty. Use append_content to add content."},
        });
}

}  // namespace
