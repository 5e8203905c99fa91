// The CommonMark layer: byte ranges over the caller's own bytes, front matter masked, math,
// heading attributes, block-quote kinds, footnotes in source order, and hostile input.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "markdown/document.hpp"

namespace {

using namespace tavvel_lib::markdown;

// Parses Markdown with Document::parse and walks the tree with a Walker, which hands out Start,
// End and Leaf events carrying a node, its text and a byte range into the source. Most tests turn
// that walk into a flat list, of leaves, of kinds with the bytes they cover, or of properties, and
// compare it with a list written by hand. The central rule is that ranges count bytes of the
// original text, front matter and line ends included, so cutting the source at a range yields what
// the author typed. The remaining tests cover options, refused input and very deep or wide
// documents.
struct Leaf {
    NodeKind kind;
    std::string text;
    ByteRange range;
};

// Keeps leaf events and drops the Start and End of containers. The text is copied into each Leaf,
// so the list stays usable after the walk has moved on.
std::vector<Leaf> leaves(const Document& doc) {
    std::vector<Leaf> out;
    Walker w(doc);
    Event e;
    while (w.next(e))
        if (e.type == EventType::Leaf) out.push_back({e.node.kind(), std::string(e.text), e.range});
    return out;
}

// For input that is expected to parse; a failure is recorded with the parser's message. The test
// of refused input calls Document::parse itself.
Document parsed(std::string_view text, ParseOptions options = {}) {
    auto doc = Document::parse(text, options);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
    return std::move(*doc);
}

// Texts whose words the parser hands back unchanged, so every text leaf's range must cut
// exactly its text out of the source.
TEST(MarkdownRanges, TextLeavesCutTheirOwnBytesFromTheSource) {
    // Covers line ends of all three styles (LF, CRLF and a lone CR) and characters of two, three
    // and four bytes, where an offset counted in characters would drift from one counted in bytes.
    const std::string docs[] = {
        "plain line\nsecond line\n",
        "line one\r\nline two\r\n\r\n# Heading\r\n\r\nbody\r\n",
        "old mac\rline\r\rnext para\r",
        "# Zażółć gęślą jaźń\n\nПривет мир, как дела\n\n日本語のテキスト\n",
        "emoji \U0001F600 and \U0001F680 here\n\nafter \U0001F4A9 done\n",
        "> quoted text\n> more quoted\n>\n> > nested quote\n",
        "- item one\n- item two\n  - nested item\n\n1. first\n2. second\n",
        "| col a | col b |\n|---|---|\n| cell c | cell d |\n",
        "---\ntitle: front\ntags: [a, b]\n---\n# After front matter\n\nText here\n",
        "Para with *emph* and **strong** and ~~struck~~ words\n",
        "Inline $x^2$ math then words\nand $$\na + b\n$$ more words\nlast line\n",
        "Tab\tseparated\twords\n\n    indented code\n",
        "  - indented item\n    continued lazily\n",
        "A\x00B nul byte\n",
    };
    for (const std::string& text : docs) {
        SCOPED_TRACE(text);
        const Document doc = parsed(text);
        for (const Leaf& l : leaves(doc)) {
            // The bounds are asserted before the cut: substr throws when the start lies past the
            // end, and a reversed range would wrap round to a huge length.
            ASSERT_LE(l.range.begin, l.range.end);
            ASSERT_LE(l.range.end, text.size());
            // Other leaves may cover more than their text. A formula's range, for example,
            // includes its dollar signs.
            if (l.kind != NodeKind::Text) continue;
            std::string source = text.substr(l.range.begin, l.range.end - l.range.begin);
            for (char& c : source)
                if (c == '\0') c = ' ';  // NUL reaches the parser as a space
            EXPECT_EQ(source, l.text);
        }
    }
}

TEST(MarkdownRanges, BlocksStartAndEndWhereTheyAreWritten) {
    const std::string text =
        "intro\n\n## \u00c9t\u00e9 title\n\n```py\ncode \u00e9\n```\n\n- a\n- b\n";
    const Document doc = parsed(text);
    Walker w(doc);
    Event e;
    std::vector<std::string> seen;
    while (w.next(e)) {
        // A container's End event carries its whole range, so taking End and not Start lists each
        // block once and after its content.
        if (e.type == EventType::End || e.type == EventType::Leaf) {
            const auto k = e.node.kind();
            if (k == NodeKind::Heading || k == NodeKind::CodeBlock || k == NodeKind::List)
                seen.push_back(text.substr(e.range.begin, e.range.end - e.range.begin));
        }
    }
    // A heading's range starts at its hashes and a code block's includes both fences, while the
    // line feed that ends a block is left out.
    const std::vector<std::string> expected = {"## \u00c9t\u00e9 title", "```py\ncode \u00e9\n```",
                                               "- a\n- b"};
    EXPECT_EQ(seen, expected);
}

const char* kind_name(NodeKind k) {
    // Indexed by the enumerator's value, so the names must stand in the order of NodeKind. A kind
    // added there needs its name at the same position here, or later kinds get the wrong name and
    // the last one reads past the end.
    static const char* const names[] = {
        "Document", "BlockQuote", "List",        "Item",     "CodeBlock", "HtmlBlock", "Paragraph",
        "Heading",  "Rule",       "Table",       "TableRow", "TableCell", "Footnote",  "Text",
        "Soft",     "Break",      "Code",        "Html",     "Emphasis",  "Strong",    "Strike",
        "Link",     "Image",      "FootnoteRef", "Math",     "Other"};
    return names[static_cast<int>(k)];
}

// Every node but the document and the line breaks, in walk order, as its kind and the
// bytes its range cuts from the text.
std::vector<std::string> covered(const std::string& text) {
    std::vector<std::string> out;
    const Document doc = parsed(text);
    Walker w(doc);
    Event e;
    while (w.next(e)) {
        const NodeKind k = e.node.kind();
        // Dropping End events lists a container once, at its Start, ahead of what it contains.
        if (e.type == EventType::End || k == NodeKind::Document || k == NodeKind::SoftBreak ||
            k == NodeKind::LineBreak)
            continue;
        // A bad range is reported here before the cut below is made with it.
        EXPECT_LE(e.range.begin, e.range.end);
        EXPECT_LE(e.range.end, text.size());
        // An emphasised b becomes "Emphasis *b*". A node with an empty range gives its kind and
        // one space, as in "TableCell ".
        out.push_back(std::string(kind_name(k)) + " " +
                      text.substr(e.range.begin, e.range.end - e.range.begin));
    }
    return out;
}

// Nodes on lines indented or quoted otherwise than their block's first line, after a line
// feed the parser does not count, in a paragraph the table extension splits off and in cells
// with escaped pipes: each range cuts the node's own bytes.
TEST(MarkdownRanges, InlineNodesCutTheirOwnBytesWhereverTheirLineStarts) {
    // `want` lists the nodes in walk order, a parent before its children. Spaces at the end of an
    // entry belong to the node's bytes and count in the comparison.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    // A range over several lines keeps what stands between them, such as indentation or the "> "
    // of a quote, while a text leaf starts after it. In the quoted table, the paragraph ends at
    // "one", and the table runs from "two" through the later "> " marks. Ranges of links, emphasis
    // and formulas include their markers, but a code span's leaves out the backticks. The
    // delimiter row makes no TableRow, and a row short of cells gets empty ones: "c *d*" under two
    // columns ends with "TableCell ". A reference definition has no node of its own yet stays
    // inside its paragraph's range.
    const Case cases[] = {
        {"a paragraph before a table (found by the fuzzer)",
         "# Title $x$\none line\ntwo ![a *b* `c`](https://x/y.png) an/e) [![p](q)](r)\n"
         "$ a | ' |\n|---|---|\n| ![c](d) | e |\nTitle\n===\n",
         {"Heading # Title $x$",
          "Text Title ",
          "Math $x$",
          "Paragraph one line\ntwo ![a *b* `c`](https://x/y.png) an/e) [![p](q)](r)",
          "Text one line",
          "Text two ",
          "Image ![a *b* `c`](https://x/y.png)",
          "Text a ",
          "Emphasis *b*",
          "Text b",
          "Text  ",
          "Code c",
          "Text  an/e) ",
          "Link [![p](q)](r)",
          "Image ![p](q)",
          "Text p",
          "Table $ a | ' |\n|---|---|\n| ![c](d) | e |\nTitle\n===",
          "TableRow $ a | ' |",
          "TableCell $ a ",
          "Text $ a",
          "TableCell  ' ",
          "Text '",
          "TableRow | ![c](d) | e |",
          "TableCell  ![c](d) ",
          "Image ![c](d)",
          "Text c",
          "TableCell  e ",
          "Text e",
          "TableRow Title",
          "TableCell Title",
          "Text Title",
          "TableCell ",
          "TableRow ===",
          "TableCell ===",
          "Text ===",
          "TableCell "}},
        {"a picture over three lines of an indented heading (found by the fuzzer)",
         "# Ti'le $xe) [![p](q)](rine\n owt![a *b* @c`](http\x08://x/y.png) and !line $x\n"
         "lin](d) | e |q)](rine\n owt![a *b* @c`](http\x08://x/y.png) and !line\nTitle\n===\n",
         {"Heading # Ti'le $xe) [![p](q)](rine", "Text Ti'le $xe) [", "Image ![p](q)", "Text p",
          "Text ](rine",
          "Heading owt![a *b* @c`](http\x08://x/y.png) and !line $x\nlin](d) | e |q)](rine\n "
          "owt![a *b* @c`](http\x08://x/y.png) and !line\nTitle\n===",
          "Text owt",
          "Image ![a *b* @c`](http\x08://x/y.png) and !line $x\nlin](d) | e |q)](rine\n owt![a *b* "
          "@c`](http\x08://x/y.png)",
          "Text a ", "Emphasis *b*", "Text b", "Text  @c",
          "Code ](http\x08://x/y.png) and !line $x\nlin](d) | e |q)](rine\n owt![a *b* @c",
          "Text  and !line", "Text Title"}},
        {"a continuation line indented deeper",
         "a\n   two *x* ![i](p.png)\n",
         {"Paragraph a\n   two *x* ![i](p.png)", "Text a", "Text two ", "Emphasis *x*", "Text x",
          "Text  ", "Image ![i](p.png)", "Text i"}},
        {"a lazy line of a quote",
         "> a\nlazy *x*\n",
         {"BlockQuote > a\nlazy *x*", "Paragraph a\nlazy *x*", "Text a", "Text lazy ",
          "Emphasis *x*", "Text x"}},
        {"a list item's continuation",
         "- a\n    b `c`\n",
         {"List - a\n    b `c`", "Item - a\n    b `c`", "Paragraph a\n    b `c`", "Text a",
          "Text b ", "Code c"}},
        {"a code span and raw HTML across lines",
         "- a `b\n  cd` e <b\n  c=\"d\"> *f*\n",
         {"List - a `b\n  cd` e <b\n  c=\"d\"> *f*", "Item - a `b\n  cd` e <b\n  c=\"d\"> *f*",
          "Paragraph a `b\n  cd` e <b\n  c=\"d\"> *f*", "Text a ", "Code b\n  cd", "Text  e ",
          "Html <b\n  c=\"d\">", "Text  ", "Emphasis *f*", "Text f"}},
        {"a link title on the next line",
         "a [l](u\n\"t\") b\n  c *d*\n",
         {"Paragraph a [l](u\n\"t\") b\n  c *d*", "Text a ", "Link [l](u\n\"t\")", "Text l",
          "Text  b", "Text c ", "Emphasis *d*", "Text d"}},
        {"link text across lines, CRLF",
         "a\r\n  [b\r\nc](u) *d*\r\n",
         {"Paragraph a\r\n  [b\r\nc](u) *d*", "Text a", "Link [b\r\nc](u)", "Text b", "Text c",
          "Text  ", "Emphasis *d*", "Text d"}},
        {"a strikethrough across lines",
         "x\na ~~b\n c~~ d\n",
         {"Paragraph x\na ~~b\n c~~ d", "Text x", "Text a ", "Strike ~~b\n c~~", "Text b", "Text c",
          "Text  d"}},
        {"a strikethrough across lines that ends in a code span (found by the fuzzer)",
         "~|\n`|`~\n",
         {"Paragraph ~|\n`|`~", "Strike ~|\n`|`~", "Text |", "Code |"}},
        {"display math across lines",
         "a $$\n  x\n  $$ b *c*\n",
         {"Paragraph a $$\n  x\n  $$ b *c*", "Text a ", "Math $$\n  x\n  $$", "Text  b ",
          "Emphasis *c*", "Text c"}},
        {"display math then a backslash line break (found by the fuzzer)",
         "d$$\n$$\\\n*-\nt*\n",
         {"Paragraph d$$\n$$\\\n*-\nt*", "Text d", "Math $$\n$$", "Emphasis *-\nt*", "Text -",
          "Text t"}},
        {"a link without text after a backslash line break (found by the fuzzer)",
         "\\\n[\n]()\n",
         {"Paragraph \\\n[\n]()", "Link [\n]()"}},
        // A range ends before a line terminator, so the code's last line feed is not in it.
        {"a link holding a code span over lines after a backslash line break (found by the fuzzer)",
         "\\\n[`\n)\n`]()\n",
         {"Paragraph \\\n[`\n)\n`]()", "Link [`\n)\n`]()", "Code \n)"}},
        {"an escaped backslash, then a backslash line break (found by the fuzzer)",
         "\\\\\n\\\n*~*\n",
         {"Paragraph \\\\\n\\\n*~*", "Text \\\\", "Emphasis *~*", "Text ~"}},
        {"a code span over lines, then a soft break (found by the fuzzer)",
         "`\n`\n[]()\n",
         {"Paragraph `\n`\n[]()", "Code ", "Link []()"}},
        {"raw HTML over lines, then a link over lines (found by the fuzzer)",
         "<b\nc>[\n]()\n",
         {"Paragraph <b\nc>[\n]()", "Html <b\nc>", "Link [\n]()"}},
        {"an autolink on a later line, before a '<' (found by the fuzzer)",
         "INF:\n<fl:><\n",
         {"Paragraph INF:\n<fl:><", "Text INF:", "Link <fl:>", "Text fl:", "Text <"}},
        {"an autolink on a later line, before a soft break (found by the fuzzer)",
         "a [b\nc <xy:z> d\ne *f\ng*\n",
         {"Paragraph a [b\nc <xy:z> d\ne *f\ng*", "Text a [b", "Text c ", "Link <xy:z>",
          "Text xy:z", "Text  d", "Text e ", "Emphasis *f\ng*", "Text f", "Text g"}},
        {"an autolink after brackets in a quote (found by the fuzzer)",
         ">>[[<ta:>\n",
         {"BlockQuote >>[[<ta:>", "BlockQuote >[[<ta:>", "Paragraph [[<ta:>", "Text [[",
          "Link <ta:>", "Text ta:"}},
        {"escaped pipes in cells",
         "| a \\| b *c* | d |\n|---|---|\n| `e\\|f` *g* | h |\n",
         {"Table | a \\| b *c* | d |\n|---|---|\n| `e\\|f` *g* | h |",
          "TableRow | a \\| b *c* | d |", "TableCell  a \\| b *c* ", "Text a \\| b ",
          "Emphasis *c*", "Text c", "TableCell  d ", "Text d", "TableRow | `e\\|f` *g* | h |",
          "TableCell  `e\\|f` *g* ", "Code e\\|f", "Text  ", "Emphasis *g*", "Text g",
          "TableCell  h ", "Text h"}},
        {"a quoted paragraph before a table",
         "> one\n> two *x* | *b*\n> --|--\n> c | *d*\n",
         {"BlockQuote > one\n> two *x* | *b*\n> --|--\n> c | *d*", "Paragraph one", "Text one",
          "Table two *x* | *b*\n> --|--\n> c | *d*", "TableRow two *x* | *b*", "TableCell two *x* ",
          "Text two ", "Emphasis *x*", "Text x", "TableCell  *b*", "Emphasis *b*", "Text b",
          "TableRow c | *d*", "TableCell c ", "Text c", "TableCell  *d*", "Emphasis *d*",
          "Text d"}},
        {"a row short of cells, without pipes",
         "| a | b |\n|---|---|\nc *d*\n",
         {"Table | a | b |\n|---|---|\nc *d*", "TableRow | a | b |", "TableCell  a ", "Text a",
          "TableCell  b ", "Text b", "TableRow c *d*", "TableCell c *d*", "Text c ", "Emphasis *d*",
          "Text d", "TableCell "}},
        {"a reference definition first",
         "[r]: /u\nsome *text*\n",
         {"Paragraph [r]: /u\nsome *text*", "Text some ", "Emphasis *text*", "Text text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(covered(c.text), c.want);
    }
}

TEST(MarkdownFrontMatter, IsMaskedSoItsMarkersMakeNoHeadingOrRule) {
    // `body` is the offset of the first byte after the front matter, or 0 when there is none. In
    // the first case that is 4 + 9 + 4 = 17 bytes for the three lines with their line feeds; in
    // the second, CRLF ends count two bytes, so 5 + 16 + 13 + 5 = 39. Dashes within a line do not
    // close the block. A block that is not closed, or that does not open the text, is ordinary
    // Markdown.
    struct Case {
        std::string text;
        std::vector<std::string> headings;
        std::size_t body;
    } cases[] = {
        // Without masking, "title: x" over the closing "---" is a setext heading.
        {"---\ntitle: x\n---\n# Real\n", {"Real"}, 17},
        {"---\r\ntitle: a --- b\r\nnote: '---'\r\n---\r\nBody\n", {}, 39},
        {"+++\ntitle = \"x\"\n+++\ntext\n", {}, 20},
        {"---\nnever closed\n# H\n", {"H"}, 0},
        {"text first\n---\nnot: front\n---\n", {"text first", "not: front"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Document doc = parsed(c.text);
        EXPECT_EQ(doc.front_matter_end(), c.body);
        std::vector<std::string> titles;
        for (const Heading& h : doc.headings()) titles.push_back(h.text);
        EXPECT_EQ(titles, c.headings);
        // Masking must not shift offsets: leaves are still counted from the start of the source,
        // so none may begin before the body.
        for (const Leaf& l : leaves(doc)) EXPECT_GE(l.range.begin, c.body) << l.text;
    }
    // The two values go by position and so depend on the order of the options. Here they switch
    // the masking off.
    const Document unmasked = parsed("---\ntitle: x\n---\n", ParseOptions{false, true});
    ASSERT_EQ(unmasked.headings().size(), 1u);
    EXPECT_EQ(unmasked.headings()[0].text, "title: x");
}

TEST(MarkdownHeadings, AttributesAreReadAndLeaveTheTitle) {
    // Takes in a closing run of hashes, a setext heading, braces in mid-title, a heading of
    // nothing but attributes, and quotes both in the title and in the braces.
    const std::string text =
        "# Intro {#intro .lead data=1}\n\n"
        "## Closed {#c} ##\n\n"
        "Setext {#s}\n===\n\n"
        "### Braces {not} attrs\n\n"
        "#### {#only}\n\n"
        "## Quoted \"title\" {#q note=\"x\"}\n";
    const Document doc = parsed(text);
    const auto hs = doc.headings();
    ASSERT_EQ(hs.size(), 6u);
    EXPECT_EQ(hs[0].text, "Intro");
    // `attributes` is null for a heading without an attribute block, so it is tested before each
    // use.
    ASSERT_NE(hs[0].attributes, nullptr);
    EXPECT_EQ(hs[0].attributes->id, "intro");
    EXPECT_EQ(hs[0].attributes->classes, std::vector<std::string>{"lead"});
    ASSERT_EQ(hs[0].attributes->pairs.size(), 1u);
    // A key=value item becomes a pair. The #id and the .class have fields of their own and do not
    // appear among the pairs, hence the size of 1 above.
    EXPECT_EQ(hs[0].attributes->pairs[0], (std::pair<std::string, std::string>{"data", "1"}));
    // Both the braces and the closing hashes leave the title, although the hashes stand after the
    // braces.
    EXPECT_EQ(hs[1].text, "Closed");
    ASSERT_NE(hs[1].attributes, nullptr);
    EXPECT_EQ(hs[1].attributes->id, "c");
    EXPECT_EQ(hs[2].text, "Setext");
    // The level comes from the underline: "===" makes a first-level heading.
    EXPECT_EQ(hs[2].level, 1);
    ASSERT_NE(hs[2].attributes, nullptr);
    EXPECT_EQ(hs[2].attributes->id, "s");
    // Braces not at the end stay text; a heading of attributes alone has an empty title.
    EXPECT_EQ(hs[3].text, "Braces {not} attrs");
    EXPECT_EQ(hs[3].attributes, nullptr);
    EXPECT_EQ(hs[4].text, "");
    ASSERT_NE(hs[4].attributes, nullptr);
    EXPECT_EQ(hs[4].attributes->id, "only");
    // Smart quotes inside the braces change the parser's text; a second parse handles it.
    EXPECT_EQ(hs[5].text, "Quoted \u201ctitle\u201d");
    ASSERT_NE(hs[5].attributes, nullptr);
    // The attribute's value keeps its quotes as typed, straight and included in the value, unlike
    // those in the title.
    EXPECT_EQ(hs[5].attributes->pairs,
              (std::vector<std::pair<std::string, std::string>>{{"note", "\"x\""}}));
}

TEST(MarkdownMath, InlineAndDisplayAreOwnNodesAndLaterRangesStayRight) {
    // Holds two prices, an inline formula, a display formula over three lines and then more text
    // on two lines, so an offset lost inside either formula would show in the leaves after it.
    const std::string text = "Cost $5 and $6 here; $x^2$ and $$\n\\sum_i a_i\n$$ then tail\nnext";
    const Document doc = parsed(text);
    std::vector<Leaf> math;
    std::vector<Leaf> texts;
    for (const Leaf& l : leaves(doc)) (l.kind == NodeKind::Math ? math : texts).push_back(l);
    ASSERT_EQ(math.size(), 2u);
    EXPECT_EQ(math[0].text, "x^2");
    // The leaf's text is the formula alone, "x^2", while its range covers the five bytes of
    // "$x^2$".
    EXPECT_EQ(text.substr(math[0].range.begin, math[0].range.end - math[0].range.begin), "$x^2$");
    // The line feeds next to the double dollar signs are part of a display formula's text.
    EXPECT_EQ(math[1].text, "\n\\sum_i a_i\n");
    EXPECT_EQ(text.substr(math[1].range.begin, math[1].range.end - math[1].range.begin),
              "$$\n\\sum_i a_i\n$$");
    // Prices are not math, and the words after a formula that spans lines keep their place.
    ASSERT_FALSE(texts.empty());
    // The whole stretch up to the first formula is one leaf, with both dollar signs of the prices
    // still in it.
    EXPECT_EQ(texts.front().text, "Cost $5 and $6 here; ");
    for (const Leaf& l : texts)
        EXPECT_EQ(text.substr(l.range.begin, l.range.end - l.range.begin), l.text);
    Walker w(doc);
    Event e;
    // Collected with |= because the inline formula answers false, which must not undo a true from
    // the display one.
    bool display_seen = false;
    while (w.next(e))
        if (e.node.kind() == NodeKind::Math) display_seen |= e.node.display_math();
    EXPECT_TRUE(display_seen);
}

TEST(MarkdownQuotes, KindMarkerIsReadAndDropped) {
    // A known kind, an unknown one, and a known one in lower case that has no content after it.
    const std::string text = "> [!WARNING]\n> Mind the gap\n\n> [!nope]\n> plain\n\n> [!tip]\n";
    const Document doc = parsed(text);
    std::vector<AlertKind> kinds;
    std::string all_text;
    Walker w(doc);
    Event e;
    while (w.next(e)) {
        if (e.type == EventType::Start && e.node.kind() == NodeKind::BlockQuote)
            kinds.push_back(e.node.alert());
        // The bar keeps neighbouring leaves apart, so a searched word cannot arise from the end of
        // one and the start of the next.
        if (e.type == EventType::Leaf) all_text += std::string(e.text) + "|";
    }
    // An unknown marker leaves the quote without a kind, and its text stays in the document, as
    // the check for "nope" below shows. Kinds are recognised regardless of case, and a quote with
    // nothing but its marker still counts.
    EXPECT_EQ(kinds, (std::vector<AlertKind>{AlertKind::Warning, AlertKind::None, AlertKind::Tip}));
    EXPECT_EQ(all_text.find("WARNING"), std::string::npos);
    EXPECT_NE(all_text.find("Mind the gap"), std::string::npos);
    EXPECT_NE(all_text.find("nope"), std::string::npos);
}

TEST(MarkdownFootnotes, DefinitionsStayWhereTheyWereWritten) {
    const std::string text = "Uses a note[^n].\n\n[^n]: The note text.\n\nLast paragraph.\n";
    const Document doc = parsed(text);
    std::vector<std::string> order;
    for (const Leaf& l : leaves(doc))
        if (l.kind == NodeKind::Text) order.push_back(l.text);
    // The note's text comes before the last paragraph and is not gathered at the end. The
    // reference is not a text leaf, so it splits the first paragraph into "Uses a note" and ".".
    EXPECT_EQ(order,
              (std::vector<std::string>{"Uses a note", ".", "The note text.", "Last paragraph."}));
}

TEST(MarkdownLists, TaskItemsAndListShapes) {
    const Document doc = parsed("- [x] done\n- [ ] open\n- plain\n\n3. three\n");
    // Three answers are possible: ticked, not ticked, and no box at all.
    std::vector<std::optional<bool>> checks;
    std::vector<std::pair<bool, int>> lists;
    Walker w(doc);
    Event e;
    while (w.next(e)) {
        if (e.type != EventType::Start) continue;
        if (e.node.kind() == NodeKind::Item) checks.push_back(e.node.task_checked());
        if (e.node.kind() == NodeKind::List)
            lists.emplace_back(e.node.list_ordered(), e.node.list_start());
    }
    // The fourth entry is the item of the numbered list, which has no box either.
    EXPECT_EQ(checks, (std::vector<std::optional<bool>>{true, false, std::nullopt, std::nullopt}));
    // A bulleted list reports 0 as its start, and a numbered one the number it was written with.
    EXPECT_EQ(lists, (std::vector<std::pair<bool, int>>{{false, 0}, {true, 3}}));
}

TEST(MarkdownHostile, RefusesBadUtf8AndSurvivesDepthAndWidth) {
    auto bad = Document::parse("ok\xff\xfe then");
    ASSERT_FALSE(bad);
    // The reported position is the zero-based offset of the first bad byte; "ok" fills bytes 0 and
    // 1.
    EXPECT_EQ(bad.error().message(), "The Markdown text is not valid UTF-8 (byte 2).");

    // `last_text` is a word the last leaf must contain. Left empty, it skips that check, and the
    // case has to parse, give leaves and keep its ranges in bounds.
    struct Case {
        const char* name;
        std::string text;
        std::string last_text;
    };
    // The header has two columns, while the row built below has 100,000 cells.
    std::string wide_row = "|a|b|\n|-|-|\n";
    for (int i = 0; i < 100000; ++i) wide_row += "|c";
    wide_row += "|\n";
    const Case cases[] = {
        {"100,000 nested quotes", std::string(100000, '>') + " deep\n", "deep"},
        {"100,000 nested lists",
         [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "- ";
             return s + "deep\n";
         }(),
         "deep"},
        {"100,000 open brackets", std::string(100000, '[') + "x\n", "x"},
        {"a table row of 100,000 cells parses as text", wide_row, ""},
        {"lone dollars",
         [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "$a ";
             return s + "end\n";
         }(),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = Document::parse(c.text);
        ASSERT_TRUE(doc);
        const auto ls = leaves(*doc);
        ASSERT_FALSE(ls.empty());
        if (!c.last_text.empty()) {
            // A search and not a comparison, since the last leaf may also hold markers that the
            // parser took as text.
            EXPECT_NE(ls.back().text.find(c.last_text), std::string::npos);
        }
        // ASSERT stops at the first bad range; EXPECT could report one failure for each of a great
        // many leaves.
        for (const Leaf& l : ls) ASSERT_LE(l.range.end, c.text.size());
    }
}

}  // namespace

namespace {

// Which node kinds a parse produced, and whether any heading carried attributes or any block
// quote a kind.
struct Seen {
    // Filled once per event, so a container's kind is in it twice. That does no harm as long as
    // the list is just searched, as has() does.
    std::vector<NodeKind> kinds;
    bool attributes = false;
    bool alert = false;
    bool task = false;
    bool has(NodeKind k) const { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }
};

Seen seen(std::string_view text, ParseOptions options) {
    Seen out;
    const Document doc = parsed(text, options);
    Walker w(doc);
    Event e;
    while (w.next(e)) {
        out.kinds.push_back(e.node.kind());
        // These properties are asked of nodes of every kind, so they must give null, None or an
        // empty value where they do not apply.
        if (e.node.heading_attributes()) out.attributes = true;
        if (e.node.alert() != AlertKind::None) out.alert = true;
        // Tests whether the item has a box and not whether it is ticked: "- [ ] a" would set this
        // flag too.
        if (e.node.task_checked()) out.task = true;
    }
    return out;
}

TEST(MarkdownOptions, EachSwitchTurnsItsExtensionOff) {
    // `option` points to the member of ParseOptions to switch off, and `present` tells whether the
    // extension left its trace in the parsed result. The lambdas in the table capture nothing,
    // which is what lets them convert to plain function pointers.
    struct Row {
        const char* name;
        const char* text;
        bool ParseOptions::*option;
        bool (*present)(const Seen&);
    };
    const Row rows[] = {
        {"tables", "| a |\n|---|\n| b |\n", &ParseOptions::tables,
         [](const Seen& s) { return s.has(NodeKind::Table); }},
        {"strikethrough", "~~x~~\n", &ParseOptions::strikethrough,
         [](const Seen& s) { return s.has(NodeKind::Strikethrough); }},
        {"task lists", "- [x] a\n", &ParseOptions::task_lists,
         [](const Seen& s) { return s.task; }},
        {"footnotes", "a[^1]\n\n[^1]: n\n", &ParseOptions::footnotes,
         [](const Seen& s) { return s.has(NodeKind::FootnoteReference); }},
        {"math", "$x$\n", &ParseOptions::math, [](const Seen& s) { return s.has(NodeKind::Math); }},
        {"heading attributes", "# T {#id}\n", &ParseOptions::heading_attributes,
         [](const Seen& s) { return s.attributes; }},
        {"alerts", "> [!NOTE]\n> x\n", &ParseOptions::alerts,
         [](const Seen& s) { return s.alert; }},
    };
    for (const Row& row : rows) {
        // Without this check, a text that never produced the construct would pass the two checks
        // below for no reason.
        EXPECT_TRUE(row.present(seen(row.text, ParseOptions{}))) << row.name << " on by default";
        ParseOptions off;
        // One switch is cleared in an otherwise default set, so a change in the result can be put
        // down to that extension. The dot binds more tightly than .*, so row.option is read first
        // and then applied to `off`.
        off.*row.option = false;
        EXPECT_FALSE(row.present(seen(row.text, off))) << row.name << " off";
        EXPECT_FALSE(row.present(seen(row.text, ParseOptions::commonmark())))
            << row.name << " in plain CommonMark";
    }
    // Plain CommonMark also leaves quotes as typed.
    const Document plain = parsed("\"q\"\n", ParseOptions::commonmark());
    const auto text = leaves(plain);
    ASSERT_FALSE(text.empty());
    // With default options these quotes would turn into curly ones, as the heading test shows.
    EXPECT_EQ(text.front().text, "\"q\"");
}

TEST(MarkdownTables, HeaderRowsAndColumnAlignments) {
    // The colons in the delimiter row set the alignment: on the left, on both sides, on the right,
    // or none.
    const Document doc = parsed("| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n");
    std::vector<TableAlignment> aligns;
    std::vector<bool> headers;
    Walker w(doc);
    Event e;
    while (w.next(e)) {
        if (e.type != EventType::Start) continue;
        if (e.node.kind() == NodeKind::TableRow) headers.push_back(e.node.table_header_row());
        if (e.node.kind() == NodeKind::TableCell) aligns.push_back(e.node.table_alignment());
    }
    using A = TableAlignment;
    // Two entries for three source lines, because the delimiter row is not a row of the tree.
    EXPECT_EQ(headers, (std::vector<bool>{true, false}));
    // Every cell reports its column's alignment, in the header and in the body, so the four values
    // come twice.
    EXPECT_EQ(aligns, (std::vector<A>{A::Left, A::Center, A::Right, A::None, A::Left, A::Center,
                                      A::Right, A::None}));
}

}  // namespace
