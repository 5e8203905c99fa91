// HTML pages to Markdown: the walk's CommonMark for each kind of element, what is dropped,
// the title, the picture warning, and the refusals (not UTF-8, too large or complex,
// cancelled); a page nested 100,000 deep walked on a small stack.

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "convert/converted.hpp"
#include "convert/dispatch.hpp"
#include "convert/html.hpp"
#include "convert/html_nesting.hpp"
#include "convert/html_parse.hpp"
#include "support/raw_html.hpp"
#include "support/source_file.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace html = tavvel_lib::convert::html;
namespace convert = tavvel_lib::convert;

// Wraps a body fragment in a complete page and converts it in memory with no cancel flag. A
// failure is recorded here and the placeholder "<error>" returned, so the caller's comparison
// fails as well instead of reading a missing result.
std::string md(const std::string& body) {
    auto walked =
        html::to_markdown("<!DOCTYPE html><html><body>" + body + "</body></html>", nullptr);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot stand
    // in a function that returns a string.
    EXPECT_TRUE(walked) << walked.error().message();
    return walked ? walked->markdown : "<error>";
}

// A body fragment and the exact Markdown it must give; name labels the case when it fails.
struct Case {
    const char* name;
    std::string body;
    std::string markdown;
};

// One cell spanning the widest row the tables allow.
std::string wide_row() {
    // The header line starts with its one filled cell and the rule line with its opening bar, so
    // the two loops below run a different number of times.
    std::string head = "| a |", rule = "|";
    // Starts at 1 because "| a |" is already the first column: 1 + 999 empty cells make 1000.
    for (int i = 1; i < 1000; ++i) head += "  |";
    // Starts at 0, as no column has been written yet, and adds 1000 rule cells to match the
    // header.
    for (int i = 0; i < 1000; ++i) rule += " --- |";
    return head + "\n" + rule;
}

// Compares whole strings, so blank lines, list indents and the lack of a final newline are part of
// what is checked. A change in how blocks are joined will show up in many rows at once.
TEST(HtmlConvert, ElementsGiveTheirCommonMark) {
    // Some rows turn on a count or a position. The code text a``b holds a run of two backticks, so
    // its fence has three, and a preformatted block holding four gets a fence of five. In "<b>
    // bold <i>both</i></b>" the leading space moves out in front of the markers, since "** bold"
    // would not open emphasis in CommonMark. A second list directly after a first changes its
    // marker from - to * so that the two do not merge.
    const Case cases[] = {
        {"headings and paragraphs", "<h1>One</h1><p>a\n  b</p><h3> Three </h3><p></p><p>c</p>",
         "# One\n\na b\n\n### Three\n\nc"},
        {"emphasis nests and keeps its spaces outside",
         "<p>x<b> bold <i>both</i></b> <em>it</em>y</p>", "x **bold *both*** *it*y"},
        {"emphasis ending beside its inner one", "<p><b><i>a</i> b</b></p>", "***a* b**"},
        {"a text backslash does not escape a marker", "<p><b>a\\</b></p>", "**a\\\\**"},
        {"links keep web and mail targets only",
         "<p><a href=' HTTPS://e.com/a b(c)'>x [y]</a> <a href='mailto:m@e.com'>m</a> "
         "<a href='java\tscript:alert(1)'>js</a> <a href='/local'>rel</a> "
         "<a href='data:text/html,x'>data</a></p>",
         "[x \\[y\\]](HTTPS://e.com/a%20b%28c%29) [m](mailto:m@e.com) js rel data"},
        {"an empty link shows its address", "<p><a href='http://e.com'></a></p>",
         "[http://e.com](http://e.com)"},
        {"a link over blocks stays one link", "<a href='http://e.com'><p>one</p><p>two</p></a>",
         "[one two](http://e.com)"},
        {"nested lists", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul><p>after</p>",
         "- a\n  - b\n- c\n\nafter"},
        {"ordered with a start", "<ol start='7'><li>x</li><li>y</li></ol>", "7. x\n8. y"},
        {"an ordered list under text starting past one needs a blank line",
         "<ul><li>a<ol start='3'><li>b</li></ol></li></ul>", "- a\n\n  3. b"},
        {"items of several blocks", "<ol><li><p>p1</p><p>p2</p></li></ol>", "1. p1\n\n   p2"},
        {"two lists in a row stay apart", "<ul><li>a</li></ul><ul><li>b</li></ul>", "- a\n\n* b"},
        {"text straight in a list gets an item", "<ul>loose<li>a</li></ul>", "- loose\n- a"},
        {"block quotes",
         "<blockquote><p>a</p><blockquote><p>b</p></blockquote><p>c</p>"
         "</blockquote>",
         "> a\n>\n> > b\n>\n> c"},
        {"a quote in an item", "<ul><li><blockquote>q</blockquote></li></ul>", "- > q"},
        {"inline code takes a longer fence", "<p>run <code>a``b</code> and <code>`x</code></p>",
         "run ```a``b``` and `` `x ``"},
        {"backticks of the text cannot take the fence of a code span",
         "<p>a ` <code>&lt;b&gt;</code> ` c\\<code>d</code></p>", "a \\` `<b>` \\` c\\\\`d`"},
        {"code is not escaped and holds no emphasis", "<p><code>&lt;b&gt; <b>*</b></code></p>",
         "`<b> *`"},
        {"preformatted text keeps its lines", "<pre>  a\n\n  b &lt;i&gt;\n````</pre><p>after</p>",
         "`````\n  a\n\n  b <i>\n````\n`````\n\nafter"},
        {"preformatted text in an item", "<ul><li><pre>x\ny</pre></li></ul>",
         "- ```\n  x\n  y\n  ```"},
        {"a line break", "<p>a<br>b<br></p><h2>c<br>d</h2>", "a\\\nb\n\n## c d"},
        {"a rule", "<p>a</p><hr><p>b</p>", "a\n\n***\n\nb"},
        {"tables with a span and a pipe",
         "<table><tr><th>A</th><th>B</th><th>C</th></tr><tr><td colspan='2'>s | t</td>"
         "<td><b>x</b></td></tr><tr><td>only</td></tr></table>",
         "| A | B | C |\n| --- | --- | --- |\n| s \\| t |  | **x** |\n| only |  |  |"},
        {"a nested table is flattened into its cell",
         "<table><tr><td>out<table><tr><td>in1</td><td>in2</td></tr></table></td></tr></table>",
         "| out in1 in2 |\n| --- |"},
        {"a table laying out headings and lists is unwrapped into its blocks",
         "<table><tr><td><h2>Menu</h2><ul><li>a</li></ul></td><td><p>Body</p></td></tr></table>",
         "## Menu\n\n- a\n\nBody"},
        {"a table around a layout table is one too",
         "<table><tr><td>nav</td><td><table><tr><td><h1>T</h1></td></tr></table></td></tr>"
         "</table>",
         "nav\n\n# T"},
        {"more than two paragraphs in a cell are a page's text",
         "<table><tr><td><p>a</p><p>b</p><p>c</p></td></tr></table>", "a\n\nb\n\nc"},
        {"two paragraphs in a cell stay a value",
         "<table><tr><td><p>a</p><p>b</p></td><td>x</td></tr></table>",
         "| a b | x |\n| --- | --- |"},
        {"a data table inside a layout table stays a table",
         "<table><tr><td><pre>p</pre><table><tr><td>1</td><td>2</td></tr></table></td></tr>"
         "</table>",
         "```\np\n```\n\n| 1 | 2 |\n| --- | --- |"},
        // The parser reopens the element in each later block, as browsers show it.
        {"an unclosed code span ends where a block begins",
         "<div>a <code>x<h2>H</h2><p>after <b>b</b></p></div><p>more</p>",
         "a `x`\n\n## H\n\nafter **b**\n\n`more`"},
        {"the code element's text after its block is plain", "<div><code>x<p>y</p>z</code></div>",
         "`x`\n\ny\n\nz"},
        {"preformatted text in a heading is a code span of its own", "<h2>a <pre>p</pre></h2>",
         "## a `p`"},
        {"a code span in a heading stays in it", "<h2><code>x<div>y</div></code></h2>", "## `x y`"},
        {"a huge colspan stops at the widest row",
         "<table><tr><td colspan='99999999999'>a</td></tr></table>", wide_row()},
        {"scripts, styles, templates, noscript, frames and objects give nothing",
         "<p>a</p><script>s()</script><style>p{}</style><template>t</template>"
         "<noscript>n</noscript><iframe>f</iframe><object>o</object><p>b</p>",
         "a\n\nb"},
        {"markup-looking text stays text",
         "<p>&lt;b&gt;x&lt;/b&gt; 3 &lt; 4 &lt;!-- c --&gt; \\&lt;i&gt;</p>",
         "\\<b>x\\</b> 3 < 4 \\<!-- c --> \\\\\\<i>"},
        {"pictures wait for the end of their paragraph",
         "<p>a <img src='x.png'> b</p><p><img src='data:image/png;base64,AA=='></p>",
         "a b\n\n<!-- [image omitted: linked file] -->\n\n<!-- [image omitted: linked file] -->"},
        {"a picture in a cell or link stays inline",
         "<table><tr><td>c<img src='x'></td></tr></table><p><a href='http://e.com'><img "
         "src='y'></a></p>",
         "| c <!-- [image omitted: linked file] --> |\n| --- |\n\n"
         "[<!-- [image omitted: linked file] -->](http://e.com)"},
        {"comments are dropped", "<p>a<!-- hidden -->b</p>", "ab"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to each failure in this turn, including those reported from inside
        // md.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(md(c.body), c.markdown);
        // Read back as Markdown, the only raw HTML is the picture markers.
        for (const std::string& h : tavvel_test::raw_html_of(c.markdown))
            EXPECT_EQ(h, "<!-- [image omitted: linked file] -->");
    }
}

// The title comes from a plain title element, in any letter case. A blank one, one with attributes
// or one whose tags are in the wrong order falls back to the file's name without its extension,
// here "page". Entities stay as written: "A &amp; B" is not decoded.
TEST(HtmlConvert, TitlesAndWarningsOfAFile) {
    tavvel_test::TempDir dir("html");
    const struct {
        const char* page;
        std::string title;
        std::vector<std::string> warnings;
    } cases[] = {
        {"<TITLE>Report</TITLE><p>x</p>", "Report", {}},
        {"<title>   </title><p>x</p>", "page", {}},
        {"<title id=a>With attributes</title><p>x</p>", "page", {}},
        {"</title>wrong order<title><p>x</p>", "page", {}},
        {"<title>A &amp; B</title><p><img src=a><img src=b></p>",
         "A &amp; B",
         {"2 images linked from outside the file were not downloaded"}},
        {"\xEF\xBB\xBF<p><img src=a>x</p>",
         "page",
         {"1 image linked from outside the file was not downloaded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // The file name matters here: its stem is the fallback title the rows expect, and its .htm
        // ending must still be reported as source format "html".
        tavvel_test::write_file(dir / "page.htm", c.page);
        convert::CancelFlag cancel{false};
        auto doc = tavvel_test::convert_path(dir / "page.htm", cancel);
        // Fatal, because the lines below read through doc.
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->title, c.title);
        EXPECT_EQ(doc->warnings, c.warnings);
        EXPECT_EQ(doc->source_format, "html");
        // Linked pictures are counted in a warning and not fetched, so no row may yield an asset.
        EXPECT_TRUE(doc->assets.empty());
        // The last row opens with a UTF-8 byte-order mark, which must not reach the Markdown.
        EXPECT_EQ(doc->markdown.find("\xEF\xBB\xBF"), std::string::npos);
    }
}

// A page of libxslt's manual (fixtures/html), laid out with nested tables: its headings
// stand as headings, not as text of one table cell.
TEST(HtmlConvert, APageLaidOutByTablesKeepsItsHeadings) {
    // Converts a real page from the source tree, then picks out its heading lines and counts its
    // table lines. Exact numbers are compared, so both a lost heading and a layout table kept as a
    // table make the test fail.
    convert::CancelFlag cancel{false};
    auto doc = tavvel_test::convert_path(
        std::string(TAVVEL_SOURCE_DIR) + "/tests/convert/fixtures/html/libxslt-xslt.html", cancel);
    ASSERT_TRUE(doc) << doc.error().message();
    std::vector<std::string> headings;
    std::size_t table_lines = 0;
    std::size_t start = 0;
    // Walks the Markdown line by line; start is the first byte of the current line.
    while (start < doc->markdown.size()) {
        std::size_t end = doc->markdown.find('\n', start);
        // The last line may have no newline. Its end is then the end of the text, and start = end
        // + 1 moves past the size and ends the loop.
        if (end == std::string::npos) end = doc->markdown.size();
        const std::string line = doc->markdown.substr(start, end - start);
        // The index of the first character that is not # equals the number of leading marks: 2 for
        // "## Module". An empty line or one made of # alone gives npos, which the upper bound of 6
        // rejects.
        const std::size_t marks = line.find_first_not_of('#');
        // The length check comes before line[marks] is read. The space is required because
        // CommonMark does not take "#word" as a heading.
        if (marks >= 1 && marks <= 6 && marks < line.size() && line[marks] == ' ')
            headings.push_back(line);
        if (line.starts_with("|")) ++table_lines;
        start = end + 1;
    }
    const std::vector<std::string> expected = {"# The XSLT C library for GNOME",
                                               "## Module xslt from libxslt",
                                               "## Table of Contents",
                                               "## Description",
                                               "### Macro: XSLT_DEFAULT_URL",
                                               "### Macro: XSLT_DEFAULT_VENDOR",
                                               "### Macro: XSLT_DEFAULT_VERSION",
                                               "### Macro: XSLT_NAMESPACE",
                                               "### Macro: XSLT_PARSE_OPTIONS",
                                               "### Function: xsltCleanupGlobals",
                                               "### Function: xsltInit"};
    // Compares the whole list, so order and level count as well as the text.
    EXPECT_EQ(headings, expected);
    // Only the navigation bar of pictures and links stays a table: a header and its rule.
    EXPECT_EQ(table_lines, 2u);
}

// A page that is not UTF-8 is read in the set its byte-order mark or its declaration names.
TEST(HtmlConvert, DeclaredCharacterSetsAreRead) {
    // Each row's bytes are written to a file and converted from there, so the character set has to
    // be found from the bytes alone.
    tavvel_test::TempDir dir("html-charset");
    const struct {
        const char* name;
        // Holds raw bytes as a std::string. The UTF-16 row gives its length, 18, because its text
        // has zero bytes that would end a plain C string: 2 for the mark and 16 for eight two-byte
        // units.
        std::string bytes;
        // Both are in UTF-8, whatever set the page was in. "page" is the file's stem, for rows
        // without a title.
        std::string title, markdown;
    } cases[] = {
        {"meta charset", "<meta charset=\"iso-8859-1\"><title>Caf\xE9</title><p>caf\xE9</p>",
         "Café", "café"},
        {"ISO-8859-1 read as windows-1252, as browsers do",
         "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
         "charset=ISO-8859-1\"><p>\x93q\x94</p>",
         "page", "“q”"},
        {"http-equiv content",
         "<meta http-equiv=Content-Type content='text/html;charset=windows-1252'>"
         "<p>\x80 5</p>",
         "page", "€ 5"},
        {"XML declaration", "<?xml version=\"1.0\" encoding='ISO-8859-2'?><html><p>\xB1</p></html>",
         "page", "ą"},
        {"a UTF-16 byte-order mark", std::string("\xFF\xFE<\0p\0>\0\xE9\0<\0/\0p\0>\0", 18), "page",
         "é"},
        {"UTF-8 whatever it declares", "<meta charset=iso-8859-1><p>caf\xC3\xA9</p>", "page",
         "café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavvel_test::write_file(dir / "page.html", c.bytes);
        convert::CancelFlag cancel{false};
        auto doc = tavvel_test::convert_path(dir / "page.html", cancel);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->title, c.title);
        EXPECT_EQ(doc->markdown, c.markdown);
    }
}

// Checks the exact message for each kind of refusal: undecodable text, a file that is missing or
// not a regular one, nesting that is too deep and a parse that needs too much memory.
TEST(HtmlConvert, RefusalsHaveTheirWords) {
    tavvel_test::TempDir dir("html-errors");
    convert::CancelFlag cancel{false};
    // In each row a byte such as \xE9 is followed by one that cannot continue a UTF-8 sequence,
    // and no usable declaration explains it. In declared-too-late the meta element starts at byte
    // 1027, after "<p>" and 1024 spaces, and is not honoured. Text that merely reads
    // charset=iso-8859-1 does not count as a declaration either.
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"latin1.html", "<p>caf\xE9</p>", std::string(html::kNotUtf8)},
        {"cut-sequence.html", "<p>\xC4</p>", std::string(html::kNotUtf8)},
        {"declared-utf8.html", "<meta charset=utf-8><p>caf\xE9</p>", std::string(html::kNotUtf8)},
        {"declared-utf16-in-ascii.html", "<meta charset=utf-16><p>caf\xE9</p>",
         std::string(html::kNotUtf8)},
        {"unknown-set.html", "<meta charset=x-no-such-set><p>caf\xE9</p>",
         std::string(html::kNotUtf8)},
        {"declared-too-late.html",
         "<p>" + std::string(1024, ' ') + "<meta charset=iso-8859-1>caf\xE9</p>",
         std::string(html::kNotUtf8)},
        {"charset-in-text.html", "<p>charset=iso-8859-1 caf\xE9</p>", std::string(html::kNotUtf8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name is also its file name, so names must be unique and end in .html.
        tavvel_test::write_file(dir / c.name, c.bytes);
        auto doc = tavvel_test::convert_path(dir / c.name, cancel);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message(), c.error);
    }
    // No file of this name was written, and the system's own wording for a missing file must come
    // through unchanged.
    auto missing = tavvel_test::convert_path(dir / "gone.html", cancel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    for (const auto& special : tavvel_test::special_cases()) {
        SCOPED_TRACE(tavvel_test::special_kind_name(special.kind));
        // The kind's number goes into the name, giving each special file a path of its own in the
        // shared directory.
        const auto path = dir / (std::string("special-") +
                                 std::to_string(static_cast<int>(special.kind)) + ".html");
        // Stays in scope until the conversion has been checked. made() is tested first, since a
        // file that could not be set up would make the refusal below meaningless.
        tavvel_test::SpecialFile file(special.kind, path);
        ASSERT_TRUE(file.made());
        auto doc = tavvel_test::convert_path(path, cancel);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message(), special.reason);
    }

    // Unclosed formatting tags stack up: the nesting bound refuses them before the parse.
    std::string bold;
    // None of these 100,000 tags is closed, so each would sit inside the one before it.
    for (int i = 0; i < 100000; ++i) bold += "<b>";
    auto deep = html::to_markdown(bold + "x", nullptr);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), std::string(html::kTooComplex));
    // A flat page past the parse's memory budget.
    std::string flat;
    // 20,000 short paragraphs come to 80,000 bytes of input. Each <p> closes the one before it, so
    // the depth stays flat and the nesting bound is not what refuses this page.
    for (int i = 0; i < 20000; ++i) flat += "<p>x";
    html::Limits small;
    // 1 MiB is well above the 80,000 bytes of input, so it is the memory taken by the parse that
    // passes the budget, not the length of the page.
    small.parse_bytes = 1 << 20;
    auto big = html::to_markdown(flat, nullptr, small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), std::string(html::kTooComplex));
    // The same page converts under the default limits, which ties the refusal above to the small
    // budget.
    EXPECT_TRUE(html::to_markdown(flat, nullptr));
}

// Checks the work estimate against wide thresholds rather than exact values, so its formula may
// change as long as flat pages stay cheap and deep ones dear.
TEST(HtmlConvert, NestingWorkFollowsTheTreeBuilder) {
    // Passes the largest 64-bit value as the second argument, the same value walk_deep uses to
    // lift the nesting limit.
    const auto work = [](const std::string& s) { return html::nesting_work(s, UINT64_MAX); };
    // Four pages of 5,000 repeats each: the first closes its elements, the next two leave out end
    // tags that HTML lets the parser imply, and the last leaves its divs truly open.
    std::string closed, unclosed_p, unclosed_li, open_divs;
    for (int i = 0; i < 5000; ++i) {
        closed += "<div><b>x</b></div>";
        unclosed_p += "<p>para";
        unclosed_li += "<li>item";
        open_divs += "<div>x";
    }
    // Elements that close themselves or are closed keep the depth flat; open ones do not.
    EXPECT_LT(work(closed), 100000u);
    EXPECT_LT(work("<body>" + unclosed_p), 100000u);
    EXPECT_LT(work("<ul>" + unclosed_li + "</ul>"), 100000u);
    // With 5,000 divs open in turn, the depths add up to 5,000 × 5,001 / 2 = 12,502,500, while the
    // flat pages above must stay below 100,000.
    EXPECT_GT(work(open_divs), 10000000u);
    // Formatting elements closed by a paragraph's end are reopened after it.
    std::string reopened;
    // Each <b> gets its own id because the HTML standard keeps at most three identical entries in
    // its list of active formatting elements; distinct ones all pile up and are reopened in every
    // new paragraph.
    for (int i = 0; i < 2000; ++i) reopened += "<p><b id=" + std::to_string(i) + ">";
    // Long text after the last paragraph's end, where the 2,000 elements must be reopened around
    // it.
    reopened += "</p>" + std::string(100000, 'x');
    // The threshold is 2,000 × 100,000 / 16 = 12,500,000, so the estimate has to grow with depth
    // times text length and not just with the number of tags.
    EXPECT_GT(work(reopened), 2000u * 100000u / 16);
    // A mismatched end tag of an unknown element closes nothing.
    std::string mismatched;
    // </x-b> matches no open element, so each <x-a> stays open and the depth grows to 5,000.
    for (int i = 0; i < 5000; ++i) mismatched += "<x-a></x-b>";
    EXPECT_GT(work(mismatched), 10000000u);
}

TEST(HtmlConvert, ACancelFlagStopsTheParseAndTheWalk) {
    std::string page;
    for (int i = 0; i < 20000; ++i) page += "<p>w</p>";
    // Set before the call, so the outcome does not depend on timing between threads.
    convert::CancelFlag cancel{true};
    auto walked = html::to_markdown(page, &cancel);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), "Conversion cancelled");
    convert::CancelFlag clear{false};
    // The same page converts with a clear flag, so the refusal above came from the flag and not
    // from the page.
    EXPECT_TRUE(html::to_markdown(page, &clear));
}

// Thread entry for the small-stack test. arg points to a string owned by the test, which receives
// the Markdown or, on failure, the error's message. The checks are left to the test's own thread.
void* walk_deep(void* arg) {
    auto* out = static_cast<std::string*>(arg);
    // A closed paragraph ahead of the nesting. The blockquotes below open at i = 0, 1000 and so on
    // up to 99000, which makes 100 nested quotes among 100,000 spans.
    std::string page = "<p>before</p>";
    // Spans nest cheaply for the tree builder; a quote every thousand levels adds blocks.
    for (int i = 0; i < 100000; ++i) page += i % 1000 == 0 ? "<span><blockquote>" : "<span>";
    // Sits at the innermost level, so it can end the output only if the walk got all the way down.
    page += "deep";
    html::Limits generous;
    // Lifts the nesting limit; the default one refuses deep pages before the parse, and the walk
    // would not be reached.
    generous.nesting_work = UINT64_MAX;
    auto walked = html::to_markdown(page, nullptr, generous);
    *out = walked ? walked->markdown : walked.error().message();
    return nullptr;
}

TEST(HtmlConvert, APageNested100000DeepIsWalkedOnASmallStack) {
    // The walk and the freeing of the tree keep their own stacks: 256 KiB of call stack is
    // far below what one frame per element would need.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 262,144 bytes over 100,000 levels is under three bytes a level, so any step that recursed
    // once per element would overflow the stack.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    std::string out;
    pthread_t thread;
    // Fatal, because joining a thread that was never created is undefined.
    ASSERT_EQ(pthread_create(&thread, &attr, walk_deep, &out), 0);
    // The join must come before out is read: it ends the other thread's use of the string and
    // makes its writes visible here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(out.starts_with("before\n\n> > > ")) << out.substr(0, 200);
    // The size check keeps the unsigned subtraction from wrapping when the output is shorter than
    // 200 characters.
    EXPECT_TRUE(out.ends_with("deep")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    // Quotes deeper than the Markdown nesting bound are written flat.
    EXPECT_LT(out.size(), 1000u);
}

}  // namespace
