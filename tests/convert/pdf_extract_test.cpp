// PDF text to Markdown on synthetic glyphs: the word tests, banding against a direct
// oldest-first version of the rule, the aligned-gap sweep against the pairwise test, and
// the emission of headings, paragraphs, list items and pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "convert/pdf_extract.hpp"
#include "util/text.hpp"

namespace {

using namespace tavvel_lib::convert::pdf_extract;

// One line of text: each character 0.5 x size wide, spaces as space glyphs.
std::vector<Glyph> line(std::string_view text, float x, float baseline, float size) {
    // The text is decoded into code points, so "é" is one glyph and not two. The boxes touch, each
    // starting at the x1 of the one before, so a line has no white gap of its own: "Scope" from 72
    // at size 10 fills 72 to 97.
    std::vector<Glyph> out;
    tavvel_lib::util::for_each_scalar(text, [&](uint32_t cp, std::size_t, std::size_t) {
        Glyph g;
        g.ch = cp;
        g.x0 = x;
        g.x1 = x + 0.5f * size;
        g.y0 = baseline;
        g.y1 = baseline + size;
        g.size = size;
        out.push_back(g);
        x = g.x1;
    });
    return out;
}

// One line for page(). The defaults let a case give just the text; brace lists such as {"Supply",
// 72, 14} depend on the order of the fields.
struct Text {
    std::string text;
    float x = 72;
    float size = 10;
    bool hyphen = false;
};

// Lines top to bottom, `step` points apart; the last glyph of a hyphen line is marked.
PageContent page(const std::vector<Text>& lines, float step = 12, float top = 700) {
    // y grows upwards, so every line lies `step` below the one before. Boxes are as tall as the
    // text size: at size 10 the default step of 12 leaves 2 points between lines, and a step of 40
    // leaves 30, which the cases use as a paragraph gap.
    PageContent p;
    float y = top;
    for (const Text& t : lines) {
        auto g = line(t.text, t.x, y, t.size);
        // An empty text gives no glyphs, and back() on an empty vector would be undefined.
        if (t.hyphen && !g.empty()) g.back().hyphen = true;
        p.glyphs.insert(p.glyphs.end(), g.begin(), g.end());
        y -= step;
    }
    return p;
}

// 76 characters, so 380 points at size 10: from 72 it ends at 452. It holds no capital, colon or
// full stop, so a case adds the sign whose effect it tests.
const std::string kLong =
    "the parties agree that the goods are delivered to the warehouse of the buyer";

// The pairs mark the edges of the rule: "12." is a label but bare "12" and the year "2024." are
// not, "(iv)" is but "iv" is not, and "1..2" fails on its empty middle part. "é)" takes three
// bytes for two characters, so a test on byte length would misjudge it.
TEST(PdfWords, IsLabel) {
    const struct {
        const char* word;
        bool label;
    } cases[] = {
        {"12.", true},    {"(iv)", true},           {"[3]", true},     {"a)", true},  {"A.", true},
        {"1.2", true},    {"MMXXIV.", true},        {"2.1.4", true},   {"1a)", true}, {"12", false},
        {"2024.", false}, {"Introduction.", false}, {"iv", false},     {"(", false},  {").", false},
        {"é)", true},     {"1..2", false},          {"abcd.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_label(c.word), c.label) << c.word;
}

// A bare number or numeral counts by the word after it: "12 Main Street" and "IV General" start
// items, "12 apples" and "IV general" do not. Keywords need a number, numeral or label behind
// them, so "Article 5" passes and "Article the first" fails. "ZAŁĄCZNIK" needs case folding beyond
// ASCII.
TEST(PdfWords, StartsListItem) {
    const struct {
        const char* text;
        bool item;
    } cases[] = {
        {"12 Main Street", true},
        {"12 apples", false},
        {"Article 5 Payment", true},
        {"§ 3", true},
        {"Article the first", false},
        {"Art. 5 Payment is due", true},
        {"art.12 applies", true},
        {"art.x applies", false},
        {"• Delivery", true},
        {"- dash item", true},
        {"Section nr 4", true},
        {"Rozdział II", true},
        {"ZAŁĄCZNIK nr 2", true},
        {"Chapter (a)", true},
        {"Chapter", false},
        {"IV General", true},
        {"IV general", false},
        {"MMMMMMMMM Test", false},
        {"(b) the buyer", true},
        {"1. Invoices", true},
        {"Invoices are sent", false},
        {"", false},
        {"a", false},
        {"\u25CF point", true},
        {"\uF0B7 private bullet", true},
    };
    for (const auto& c : cases) EXPECT_EQ(starts_list_item(c.text), c.item) << c.text;
}

// The rule as the words say it: every band made so far, oldest first.
std::vector<LineBand> direct_bands(const std::vector<Glyph>& glyphs) {
    // Kept deliberately plain, since its results are the yardstick for group_bands. A glyph is
    // compared with the bands as they have grown so far, so the order of the input is part of the
    // rule.
    std::vector<LineBand> bands;
    for (const Glyph& g : glyphs) {
        bool joined = false;
        for (LineBand& b : bands) {
            // The overlap is measured against the taller of band and glyph. With a band at 0 to
            // 10, a glyph at 5 to 15 shares 5 of 10, exactly one half, and opens a new band; one
            // at 4 to 14 shares 6 of 10 and joins, and the band then reaches from 0 to 14.
            const float h = std::max(b.y1 - b.y0, g.y1 - g.y0);
            // Two zero heights would divide by zero. A glyph without height therefore joins
            // nothing and gets a band of its own, even beside another one at the same place.
            if (!(h > 0)) continue;
            if ((std::min(b.y1, g.y1) - std::max(b.y0, g.y0)) / h > 0.5f) {
                b.y0 = std::min(b.y0, g.y0);
                b.y1 = std::max(b.y1, g.y1);
                b.glyphs.push_back(g);
                joined = true;
                // The oldest fitting band wins. Without the break a glyph could be put into two
                // bands.
                break;
            }
        }
        if (!joined) bands.push_back(LineBand{g.y0, g.y1, {g}});
    }
    // y0 + y1 is twice the band's centre, so this sorts from the top of the page down. The stable
    // sort leaves bands with equal centres in the order they were made.
    std::stable_sort(bands.begin(), bands.end(), [](const LineBand& a, const LineBand& b) {
        return a.y0 + a.y1 > b.y0 + b.y1;
    });
    // Glyphs with the same x0 keep their input order, which the test below compares too.
    for (LineBand& b : bands)
        std::stable_sort(b.glyphs.begin(), b.glyphs.end(),
                         [](const Glyph& a, const Glyph& c) { return a.x0 < c.x0; });
    return bands;
}

TEST(PdfLines, BandsEqualTheDirectRuleOnRandomPages) {
    // The fixed seed repeats the same pages on each run with the same standard library, so a
    // reported page number can be looked up again.
    std::mt19937 rng(56);
    for (int n = 0; n < 1000; ++n) {
        // Zero is in the range, so pages without any glyph are covered as well.
        std::vector<Glyph> glyphs(std::uniform_int_distribution<int>(0, 120)(rng));
        // Few distinct heights and baselines so that overlaps near one half are common.
        std::uniform_int_distribution<int> base(0, 40), height(0, 6), x(0, 500);
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            Glyph& g = glyphs[i];
            // The letters tell glyphs of equal x0 apart, so a sort that swaps them is noticed.
            g.ch = 'a' + i % 26;
            // Two glyphs of height 10 at baselines 0 and 5 overlap by exactly one half, the value
            // where > and >= differ. Multiples of 2.5 and 2 are exact as floats here, so that edge
            // is really hit. Height 0 occurs too.
            g.y0 = static_cast<float>(base(rng)) * 2.5f;
            g.y1 = g.y0 + static_cast<float>(height(rng)) * 2.0f;
            g.x0 = static_cast<float>(x(rng));
            g.x1 = g.x0 + 5;
            g.size = 10;
        }
        const auto got = group_bands(glyphs);
        const auto want = direct_bands(glyphs);
        // ASSERT and not EXPECT, because the loop indexes both lists by the size of the first.
        ASSERT_EQ(got.size(), want.size()) << "page " << n;
        for (std::size_t b = 0; b < got.size(); ++b) {
            // Exact comparison is fair: the direct rule takes band edges from the glyphs by min
            // and max and does no arithmetic on them.
            ASSERT_EQ(got[b].y0, want[b].y0) << "page " << n;
            ASSERT_EQ(got[b].y1, want[b].y1) << "page " << n;
            ASSERT_EQ(got[b].glyphs.size(), want[b].glyphs.size()) << "page " << n;
            for (std::size_t g = 0; g < got[b].glyphs.size(); ++g) {
                ASSERT_EQ(got[b].glyphs[g].ch, want[b].glyphs[g].ch) << "page " << n;
                ASSERT_EQ(got[b].glyphs[g].x0, want[b].glyphs[g].x0) << "page " << n;
            }
        }
    }
}

TEST(PdfLines, AlignedGapSweepEqualsThePairwiseTest) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> count(0, 5), at(0, 60), len(1, 8);
    for (int n = 0; n < 1000; ++n) {
        // Zero and one line are included, where no neighbour exists and nothing may be marked.
        std::vector<Line> lines(std::uniform_int_distribution<int>(0, 6)(rng));
        for (Line& l : lines)
            for (int k = count(rng); k > 0; --k) {
                const float a = static_cast<float>(at(rng));
                // The gaps of a line are neither sorted nor kept apart: they may overlap or
                // repeat, so the sweep has to cope with any order.
                l.gaps.emplace_back(a, a + static_cast<float>(len(rng)));
            }
        std::vector<bool> want(lines.size(), false);
        // Written as i + 1 < size because size - 1 would wrap round for an empty list. Gaps must
        // share some width: 10 to 14 and 13 to 15 mark both lines, while 10 to 13 and 13 to 15
        // just touch and mark neither.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            for (const auto& [a0, a1] : lines[i].gaps)
                for (const auto& [b0, b1] : lines[i + 1].gaps)
                    if (a0 < b1 && b0 < a1) want[i] = want[i + 1] = true;
        // Runs after `want` is worked out, so the pairwise test sees the gaps as they were
        // generated, whatever the call does to the lines.
        mark_aligned_gaps(lines);
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i].columnar, want[i]) << "case " << n << " line " << i;
    }
}

TEST(PdfLines, LineRecords) {
    // Words by a space glyph and by a wide enough gap; a wide gap and leaders are columnar.
    auto g = line("Scope", 72, 700, 10);
    // "Scope" ends at 97 and "3" starts at 400. There is no space glyph between them, so the space
    // in "Scope 3" must come from the gap.
    auto tail = line("3", 400, 700, 10);
    g.insert(g.end(), tail.begin(), tail.end());
    auto lines = group_lines(g);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Scope 3");
    EXPECT_TRUE(lines[0].columnar);
    // Five characters of 5 points each.
    EXPECT_FLOAT_EQ(lines[0].first_word_width, 25);

    // Four dots with spaces between them count as a leader; the three dots in the next case do
    // not.
    lines = group_lines(line("Scope . . . . 3", 72, 700, 10));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].columnar);
    lines = group_lines(line("Scope ... 3", 72, 700, 10));
    EXPECT_FALSE(lines[0].columnar);
    // Two ellipsis characters are enough, although they are just two glyphs.
    lines = group_lines(line("Wait\u2026\u2026 3", 72, 700, 10));
    EXPECT_TRUE(lines[0].columnar);

    // A band holding nothing but spaces gives no line at all, not an empty one.
    lines = group_lines(line("   ", 72, 700, 10));
    EXPECT_TRUE(lines.empty());
}

std::string md(const std::vector<PageContent>& pages) {
    return pages_to_markdown_with_images(pages);
}

// Whether two lines join depends on the room left on the first. In the "would have fitted" case
// the margin is 472; the second line ends at 452 and leaves 20 points, "fit" is 15 wide, so the
// break was meant and stays. The first line ends at the margin itself, so it joins with the next.
TEST(PdfMarkdown, EdgeCases) {
    // 66 characters, narrower than kLong. Below a kLong line it leaves the right margin at 452,
    // where kLong has no room for "and", so the two lines join.
    const std::string body2 = "and they pay the invoice within thirty days of its receipt in full";
    const struct {
        const char* name;
        std::vector<PageContent> pages;
        std::string want;
    } cases[] = {
        {"spaces only leave the pictures",
         {[] {
             // The spaces give no line, so the picture has nothing to stand before and must still
             // come out.
             PageContent p = page({{"     "}});
             p.pictures.push_back({"![](assets/img-000000000000.png)", 500});
             return p;
         }()},
         "![](assets/img-000000000000.png)"},
        {"a marked hyphen joins the word",
         {page({{kLong + " exam-", 72, 10, true}, {"ple of the rule"}})},
         kLong + " example of the rule"},
        {"also across a paragraph gap",
         {page({{kLong + " exam-", 72, 10, true}, {"ple of the rule"}}, 40)},
         kLong + " example of the rule"},
        {"a two-line title, then a smaller heading",
         {page({{"Supply", 72, 14}, {"Agreement", 72, 14}, {"Scope", 72, 12}, {kLong}}, 16)},
         "## Supply Agreement\n\n### Scope\n\n" + kLong},
        {"a paragraph over two pages is two paragraphs",
         {page({{kLong}, {body2}}), page({{"and the rest follows here"}})},
         kLong + " " + body2 + "\n\nand the rest follows here"},
        {"a list item keeps its line",
         {page({{kLong}, {"12 Main Street is the address"}})},
         kLong + "\n12 Main Street is the address"},
        {"a sentence end before a capital breaks the line",
         {page({{kLong + "."}, {"The seller delivers the goods on time"}})},
         kLong + ".\nThe seller delivers the goods on time"},
        {"a line ending in a colon breaks",
         {page({{kLong + ":"}, {"the seller delivers the goods on time"}})},
         kLong + ":\nthe seller delivers the goods on time"},
        {"a first word that would have fitted stays on its own line",
         {page({{kLong + " and"}, {kLong}, {"fit more"}})},
         kLong + " and " + kLong + "\nfit more"},
        {"a table of contents line is never joined",
         {page({{kLong}, {"Scope ........ 3"}, {kLong}})},
         kLong + "\nScope ........ 3\n" + kLong},
        {"pictures go before the first line at or below them",
         {[&] {
             // A step of 40 puts the lines at 700 and 660. The picture at 680 falls between them
             // and the one at 900 above both; the lower one is added first, so the expected order
             // cannot come from the input order.
             PageContent p = page({{kLong}, {body2}}, 40);
             p.pictures.push_back({"<!-- [image omitted] -->", 680});
             p.pictures.push_back({"![](assets/img-111111111111.png)", 900});
             return p;
         }()},
         "![](assets/img-111111111111.png)\n\n" + kLong + "\n\n<!-- [image omitted] -->\n\n" +
             body2},
        {"empty input", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(md(c.pages), c.want) << c.name;
}

TEST(PdfMarkdown, RightMarginIsTheWidestBodyLineBelowTenLines) {
    // P ends at 72 + 0.5 x 10 x 60 = 372; the next line's first word "fits" is 20 wide. A
    // wider body line to 472 makes it fit there (a break); with ten or more body lines the
    // second-widest margin, 372, leaves no room and the lines join.
    const std::string p60(60, 'x');
    // 80 characters, ending at 72 + 400 = 472. The colon breaks the line by itself, so the result
    // for this line does not depend on the margin under test.
    const std::string wide = std::string(79, 'y') + ":";
    // Three body lines: the margin is 472, the line of 60 ends at 372, and the free 100 points
    // would have held the 20 of "fits".
    std::vector<Text> few = {{wide}, {p60}, {"fits in"}};
    EXPECT_EQ(md({page(few)}), wide + "\n" + p60 + "\nfits in");
    std::vector<Text> many = {{wide}};
    // Twelve body lines in all, enough for the second-widest margin to count.
    for (int i = 0; i < 10; ++i) many.push_back({p60});
    many.push_back({"fits in"});
    std::string want = wide + "\n" + p60;
    // Starts at 1 because the first of the ten equal lines is already in `want`, after the break.
    for (int i = 1; i < 10; ++i) want += " " + p60;
    want += " fits in";
    EXPECT_EQ(md({page(many)}), want);
}

// A plain or U+2010 hyphen is marked when the next line starts with a small letter, "é" included,
// but not before the capital of "East". A soft hyphen is marked before a capital as well. In "a -
// b" the dash is not at the line end and stays unmarked.
TEST(PdfHyphens, LineEndsMarkedByTheNextLine) {
    const struct {
        const char* first;
        const char* second;
        bool hyphen;
    } cases[] = {
        {"documen-", "tation of it", true}, {"documen\u2010", "tation of it", true},
        {"north-", "East wind", false},     {"north-", "\u00e9t\u00e9", true},
        {"soft\u00ad", "Capital", true},    {"a - b", "c", false},
    };
    for (const auto& c : cases) {
        auto g = line(c.first, 72, 700, 10);
        // Taken before the next line is appended, as the last glyph of the whole list is then a
        // different one.
        const std::size_t last = g.size() - 1;
        auto next = line(c.second, 72, 688, 10);
        g.insert(g.end(), next.begin(), next.end());
        mark_line_end_hyphens(g);
        EXPECT_EQ(g[last].hyphen, c.hyphen) << c.first << " / " << c.second;
        // No other glyph may be marked, the dash inside "a - b" among them, unless it is itself a
        // soft hyphen.
        for (std::size_t i = 0; i < g.size(); ++i)
            if (i != last) EXPECT_EQ(g[i].hyphen, g[i].ch == 0xAD) << c.first << " at " << i;
    }
    // The last line of a page has no next line.
    auto g = line("end-", 72, 700, 10);
    mark_line_end_hyphens(g);
    EXPECT_FALSE(g.back().hyphen);
}

}  // namespace

// Glyphs of `text` written along quarter turn `rot` from the point (x, y), as a reader gives
// them: each box upright on the page, the glyphs following the text's own direction.
std::vector<Glyph> turned(std::string_view text, float x, float y, float size, uint8_t rot) {
    std::vector<Glyph> out;
    float at = 0;
    tavvel_lib::util::for_each_scalar(text, [&](uint32_t cp, std::size_t, std::size_t) {
        Glyph g;
        g.ch = cp;
        g.size = size;
        g.rot = rot;
        // a0 and a1 are distances along the writing direction, and each case maps them to the
        // page. For turn 1 from (500, 700) at size 10 the first box is x 490 to 500, y 695 to 700,
        // and the second lies below it at y 690 to 695.
        const float a0 = at, a1 = at + 0.5f * size;
        switch (rot) {
            case 1:  // downwards, tops to the right
                g.x0 = x - size, g.x1 = x, g.y0 = y - a1, g.y1 = y - a0;
                break;
            case 2:  // right to left, upside down
                g.x0 = x - a1, g.x1 = x - a0, g.y0 = y - size, g.y1 = y;
                break;
            case 3:  // upwards, tops to the left
                g.x0 = x, g.x1 = x + size, g.y0 = y + a0, g.y1 = y + a1;
                break;
            default:
                g.x0 = x + a0, g.x1 = x + a1, g.y0 = y, g.y1 = y + size;
        }
        out.push_back(g);
        at = a1;
    });
    return out;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.text);
    return out;
}

void add(std::vector<Glyph>& to, const std::vector<Glyph>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Numbered rows of `words` at x, top to bottom, 12 points apart from `top`.
std::vector<std::string> column(std::vector<Glyph>& to, const char* name, int rows, float x,
                                float top, std::string_view words) {
    // Returns the row texts from top to bottom, as a reader should see them. Name and number make
    // each row unique, so a row out of turn shows up in the comparison.
    std::vector<std::string> out;
    for (int i = 0; i < rows; ++i) {
        out.push_back(std::string(name) + std::to_string(i) + " " + std::string(words));
        add(to, line(out.back(), x, top - 12.0f * i, 10));
    }
    return out;
}

TEST(PdfColumns, ColumnsAreReadInTurnAndTablesKeepTheirRows) {
    const std::string_view prose = "the goods are delivered to the warehouse";  // 205 points
    struct Case {
        const char* name;
        std::vector<Glyph> glyphs;
        std::vector<std::string> want;
    };
    std::vector<Case> cases;
    {
        Case c{"two columns on shared baselines", {}, {}};
        // The left rows, such as "left0 the goods ...", are 46 characters wide and end at 302; the
        // right ones start at 320. Both share their baselines, so reading by height alone would
        // put each right row behind its left one.
        auto left = column(c.glyphs, "left", 8, 72, 700, prose);
        auto right = column(c.glyphs, "right", 8, 320, 700, prose);
        c.want = left;
        c.want.insert(c.want.end(), right.begin(), right.end());
        cases.push_back(std::move(c));
    }
    {
        Case c{"three columns under a title across two of them, a footer below", {}, {}};
        add(c.glyphs,
            line("A title that runs across two of the three columns of the page", 72, 730, 10));
        c.want.push_back("A title that runs across two of the three columns of the page");
        // The columns end at 297 and 545 and the next ones start at 320 and 570. The title ends at
        // 377, so it covers the first gutter but not the second, and must still come before all
        // three columns.
        for (auto [name, x] : {std::pair{"one", 72.0f}, {"two", 320.0f}, {"three", 570.0f}}) {
            auto col = column(c.glyphs, name, 6, x, 700, prose);
            c.want.insert(c.want.end(), col.begin(), col.end());
        }
        add(c.glyphs, line("A footer line that also runs across all of the columns", 72, 600, 10));
        c.want.push_back("A footer line that also runs across all of the columns");
        cases.push_back(std::move(c));
    }
    {
        // Short left lines thin the cover long before the gutter; the one long line must
        // not be taken for a line across it.
        Case c{"two columns of short items, one left item reaching near the gutter", {}, {}};
        // Most items end near 162, so the white space looks far wider than the gutter is. Item 5
        // ends at 297, still 23 points short of the right column at 320.
        for (int i = 0; i < 12; ++i) {
            c.want.push_back(i == 5 ? "a long entry that reaches close to the gutter"
                                    : "item " + std::to_string(i) + " of the list");
            add(c.glyphs, line(c.want.back(), 72, 700 - 12.0f * i, 10));
        }
        auto right = column(c.glyphs, "right", 12, 320, 700, "entry of the second column");
        c.want.insert(c.want.end(), right.begin(), right.end());
        cases.push_back(std::move(c));
    }
    {
        Case c{"a table of short cells keeps its rows", {}, {}};
        // White runs down the page from 102 to 200 and from 235 to 320 just as between columns.
        // What differs from the cases above is the short cells, and these must be read across.
        for (int i = 0; i < 6; ++i) {
            const std::string row = std::to_string(i);
            add(c.glyphs, line("item " + row, 72, 700 - 12.0f * i, 10));
            add(c.glyphs, line("price " + row, 200, 700 - 12.0f * i, 10));
            add(c.glyphs, line("note " + row, 320, 700 - 12.0f * i, 10));
            c.want.push_back("item " + row + " price " + row + " note " + row);
        }
        cases.push_back(std::move(c));
    }
    {
        Case c{"text turned a quarter either way is read along its direction", {}, {}};
        add(c.glyphs, line("Upright words of the page come first", 72, 700, 10));
        add(c.glyphs, turned("changes the page in landscape", 500, 700, 10, 1));
        add(c.glyphs, turned("and this one reads upwards", 400, 300, 10, 3));
        add(c.glyphs, turned("upside down", 300, 100, 10, 2));
        // The groups come out by turn number, 0, 1, 2, 3, though turn 3 was added before turn 2.
        c.want = {"Upright words of the page come first", "changes the page in landscape",
                  "upside down", "and this one reads upwards"};
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) EXPECT_EQ(texts(group_lines(c.glyphs)), c.want) << c.name;
}

TEST(PdfColumns, ParagraphsJoinWithinTheirColumnAndAWordGoesOnOverTheGutter) {
    PageContent p;
    const std::string a = "the parties agree that the goods are delivered to the";
    const std::string b = "warehouse of the buyer within thirty days of the order";
    const std::string hyphened = "last left line of the first column is hyphen-";
    const std::string goes_on = "ated and here the right column goes on to its end";
    std::string left, right = goes_on;
    // The top line of the right column is added before any left line, so the reading order has to
    // come from the positions.
    add(p.glyphs, line(goes_on, 360, 700, 10));
    for (int i = 0; i < 6; ++i) {
        const std::string& l = i % 2 ? b : a;
        const std::string& r = i % 2 ? a : b;
        add(p.glyphs, line(l, 72, 700 - 12.0f * i, 10));
        // The right rows start one step lower, under the line already placed at 700. Both columns
        // then have seven lines on the same baselines, 700 down to 628.
        add(p.glyphs, line(r, 360, 688 - 12.0f * i, 10));
        left += (left.empty() ? "" : " ") + l;
        right += " " + r;
    }
    // The test sets no hyphen mark, and this is the last text added. Joining "hyphen-" to "ated"
    // needs the columns put in order first, so that the top of the right column is the next line.
    add(p.glyphs, line(hyphened, 72, 628, 10));
    EXPECT_EQ(md({p}), left + " last left line of the first column is hyphen" + right);
}
