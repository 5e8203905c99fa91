// The outline of a body: which headings count, their titles, anchors, numbers and section
// ranges, the lookups by anchor, title and section path, and the heading positions checked
// against cmark-gfm's own source positions on a set of real documents.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "services/documents/outline.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::services::outline;

// The part of an outline entry that the table below compares. The offsets are left out here and
// have tests of their own.
struct Brief {
    std::string title;
    std::string anchor;
    uint8_t level;
    std::optional<std::string> doc_number;
    bool operator==(const Brief&) const = default;
};

std::vector<Brief> brief(const std::vector<OutlineEntry>& entries) {
    std::vector<Brief> out;
    for (const auto& e : entries) out.push_back({e.title, e.anchor, e.level, e.doc_number});
    return out;
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Brief. Without it a failed comparison would not show the titles and anchors in
// readable form.
void PrintTo(const Brief& b, std::ostream* os) {
    *os << "{" << b.title << ", " << b.anchor << ", " << int(b.level) << ", "
        << b.doc_number.value_or("-") << "}";
}

TEST(ComputeOutline, WhichHeadingsCountAndWhatTheyAreCalled) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<Brief> want;
    };
    const Case cases[] = {
        {"closing hashes",
         "# Title #\n\n# Title\n",
         {{"Title", "title", 1, {}}, {"Title", "title-1", 1, {}}}},
        {"inline markup",
         "## **Bold** `code` and _it_\n",
         {{"Bold code and it", "bold-code-and-it", 2, {}}}},
        {"links, images, html, math and footnotes give only text",
         "# See [the *docs*](http://x) ![logo](l.png) <b>raw</b> $x^2$ note[^1]\n\n[^1]: n\n",
         {{"See the docs logo raw  note", "see-the-docs-logo-raw--note", 1, {}}}},
        {"setext headings are left out",
         "Title\n=====\n\nSub\n---\n\n# Real\n",
         {{"Real", "real", 1, {}}}},
        {"quotes and lists hide headings",
         "> # Quoted\n\n- # In item\n\n1. item\n\n   # Nested\n\n# Top\n",
         {{"Top", "top", 1, {}}}},
        {"code blocks hide hash lines",
         "```\n# not a heading\n```\n\n    # indented code\n\n~~~md\n## no\n~~~\n# Yes\n",
         {{"Yes", "yes", 1, {}}}},
        {"front matter gives nothing",
         "---\ntitle: x\n---\n# After\n",
         {{"After", "after", 1, {}}}},
        {"plus front matter gives nothing",
         "+++\ntitle = 1\n+++\n# After\n",
         {{"After", "after", 1, {}}}},
        {"heading attributes are not text",
         "# Scope {#custom .wide}\n",
         {{"Scope", "scope", 1, {}}}},
        {"smart punctuation",
         "# It's -- \"done\"...\n",
         {{"It\u2019s \u2013 \u201cdone\u201d\u2026", "its--done", 1, {}}}},
        {"numbers and apostrophes",
         "# 1. Scope\n## \u00a7 4 Fees\n## Art. 7 Term\n# IV. Remedies\n# \u0106wiczenie 1\n",
         {{"1. Scope", "1-scope", 1, "1"},
          {"\u00a7 4 Fees", "4-fees", 2, "4"},
          {"Art. 7 Term", "art-7-term", 2, "7"},
          {"IV. Remedies", "iv-remedies", 1, "IV"},
          {"\u0106wiczenie 1", "\u0107wiczenie-1", 1, {}}}},
        {"punctuation-only titles",
         "# ...\n# ???\n",
         {{"\u2026", "section", 1, {}}, {"???", "section-1", 1, {}}}},
        {"an empty heading", "#\n# x\n", {{"", "section", 1, {}}, {"x", "x", 1, {}}}},
        {"footnote definitions keep their place and their headings",
         "[^1]: # Note\n\n# A\n\ntext[^1]\n\n# B\n",
         {{"Note", "note", 1, {}}, {"A", "a", 1, {}}, {"B", "b", 1, {}}}},
        {"no headings", "just text\n\n#hashtag\n####### seven\n", {}},
        {"empty body", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brief(compute_outline(c.body)), c.want) << c.name;
    }
}

// A section runs up to the next heading of the same or a higher rank, so it includes its deeper
// subsections: "Two A" covers "Three", and both end where "Two B" starts. The last section ends
// with the body, and text ahead of the first heading belongs to no section.
TEST(ComputeOutline, SectionRangesEndAtTheNextPeerOrParent) {
    const std::string body =
        "intro\n"
        "## Two A\n"
        "text a\n"
        "### Three\n"
        "deep\n"
        "## Two B\n"
        "text b\n"
        "# One\n"
        "last\n";
    const auto entries = compute_outline(body);
    // Stops here on a wrong count, since the loop below indexes want, which has four pairs, by the
    // entry number.
    ASSERT_EQ(entries.size(), 4u);
    // Takes the first match in the body, so each searched line must be unique. A heading "## One"
    // placed earlier would also match "# One" and shift the expected offset.
    auto at = [&](std::string_view line) { return body.find(line); };
    const std::pair<std::size_t, std::size_t> want[] = {
        {at("## Two A"), at("## Two B")},
        {at("### Three"), at("## Two B")},
        {at("## Two B"), at("# One")},
        {at("# One"), body.size()},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].start, want[i].first) << entries[i].title;
        EXPECT_EQ(entries[i].end, want[i].second) << entries[i].title;
        EXPECT_LT(entries[i].start, entries[i].end);
    }
    // The end is exclusive, so the difference of the two offsets is the length, and the line break
    // closing the section belongs to it.
    EXPECT_EQ(body.substr(entries[1].start, entries[1].end - entries[1].start),
              "### Three\ndeep\n");
}

// Offsets count bytes while these letters take two or three bytes each, so an offset counted in
// characters would land in the wrong place.
TEST(ComputeOutline, RangesStayOnCharacterBoundaries) {
    const std::string body =
        "\u017c\u00f3\u0142w\n# \u00c9t\u00e9\n\u00e9\n## \u4e2d\u6587\n\u6587\n";
    for (const auto& e : compute_outline(body)) {
        ASSERT_LE(e.end, body.size());
        EXPECT_EQ(body[e.start], '#');
        // At the end of the body there is no byte left to test.
        if (e.end < body.size()) {
            // UTF-8 continuation bytes have the form 10xxxxxx, so masking with C0 gives 80. A
            // section end on such a byte would split a letter.
            EXPECT_NE(static_cast<unsigned char>(body[e.end]) & 0xC0, 0x80);
        }
    }
}

// Leading hashes, outer blanks, case and inline markup in the query do not matter, but the whole
// title must match: "1." does not find "1. Scope". The anchor goes first, so "scope" finds the
// plain heading and not the numbered one. For the repeated title "Intro" the first heading is
// returned; the second can be reached by its anchor intro-1.
TEST(FindSection, ByAnchorThenByTitle) {
    const auto entries = compute_outline("# Scope\n# 1. Scope\n# **Fees** due\n# Intro\n# Intro\n");
    struct Case {
        std::string query;
        std::optional<std::string> anchor;
    };
    const Case cases[] = {
        {"## Scope", "scope"},      {"scope", "scope"},           {" SCOPE ", "scope"},
        {"1-scope", "1-scope"},     {"1. scope", "1-scope"},      {"1.", std::nullopt},
        {"fees due", "fees-due"},   {"**FEES** due", "fees-due"}, {"intro-1", "intro-1"},
        {"  ##  Intro  ", "intro"}, {"###", std::nullopt},        {"", std::nullopt},
        {"Appendix", std::nullopt},
    };
    for (const auto& c : cases) {
        const OutlineEntry* hit = find_section(entries, c.query);
        EXPECT_EQ(hit ? std::optional<std::string>(hit->anchor) : std::nullopt, c.anchor)
            << c.query;
    }
}

// The parts are separated by " > " with both spaces and compared with case. The first part must be
// a top heading, so "Payment" alone finds nothing. Levels may be skipped, and a repeated parent is
// searched too: "Deep" is a third-level heading under the second "Terms", which the first "Terms"
// must not hide.
TEST(AnchorForPath, FollowsTheHeadingsFromTheTopDown) {
    const auto entries =
        compute_outline("# Terms\n## Payment\n### Late\n# Other\n## Payment\n# Terms\n### Deep\n");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Terms > Payment", "payment"},     {"Other > Payment", "payment-1"},
        {"Terms > Payment > Late", "late"}, {"  Terms  ", "terms"},
        {"Terms > Deep", "deep"},           {"terms > payment", std::nullopt},
        {"Terms >Payment", std::nullopt},   {"", std::nullopt},
        {"Payment", std::nullopt},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(anchor_for_path(entries, path), want) << path;
    }
}

// ---- cross-check with cmark-gfm --------------------------------------------------------

struct Position {
    // Byte offset of the first hash in the body, the same measure that OutlineEntry::start uses,
    // so that the two lists can be compared directly.
    std::size_t start;
    int level;
    bool operator==(const Position&) const = default;
};

void PrintTo(const Position& p, std::ostream* os) { *os << p.start << "/h" << p.level; }

// The top-level ATX headings cmark-gfm reports for `body`, as byte offsets.
std::vector<Position> cmark_positions(const std::string& body) {
    tavvel_test::TempDir dir("tavvel-outline");
    const auto input = dir / "body.md";
    tavvel_test::write_file(input, body);
    // The source positions are needed to map each heading back to a byte offset. The test depends
    // on the program being installed at this path.
    const auto run = tavvel_test::run_process(
        "/usr/bin/cmark-gfm", {"--sourcepos", "-t", "xml", "-e", "table", "-e", "strikethrough",
                               "-e", "tasklist", input.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string& xml = run.out;
    EXPECT_FALSE(xml.empty()) << "cmark-gfm gave nothing (is it installed?)";

    std::vector<std::size_t> line_starts{0};
    // Collects the offset at which each line starts. Splitting at the line feed also serves CRLF
    // text: "# One\r\n\r\ntext" gives 0, 7 and 9.
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n') line_starts.push_back(i + 1);
    }
    // The containers whose headings the outline leaves out. The character after the name keeps
    // longer element names from matching.
    static const std::regex open_tag(R"(^\s*<(block_quote|list|item)[ >])");
    static const std::regex close_tag(R"(^\s*</(block_quote|list|item)>)");
    static const std::regex self_closing(R"(/>\s*$)");
    // The raw string needs its own delimiter because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    static const std::regex heading(
        R"re(^\s*<heading sourcepos="(\d+):(\d+)-[^"]*" level="(\d)")re");
    std::vector<Position> out;
    // Number of open quotes, lists and items around the current line; headings count at zero.
    int depth = 0;
    std::istringstream lines(xml);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        // A container without content opens and closes on one line. Counting it would leave the
        // depth too high and hide all headings after it.
        if (std::regex_search(line, open_tag) && !std::regex_search(line, self_closing)) {
            ++depth;
        } else if (std::regex_search(line, close_tag)) {
            --depth;
        } else if (std::regex_search(line, m, heading) && depth == 0) {
            const std::size_t offset = line_starts[std::stoul(m[1]) - 1] + std::stoul(m[2]) - 1;
            // cmark-gfm reports setext headings as well, but these start with their text, so
            // testing for the hash leaves them out as the outline does.
            if (body.compare(offset, 1, "#") == 0) out.push_back({offset, std::stoi(m[3])});
        }
    }
    return out;
}

TEST(ComputeOutline, HeadingPositionsAgreeWithCmarkGfm) {
    struct Doc {
        std::string name;
        std::string file;      // the whole file; the outline sees its body
        std::size_t headings;  // how many the outline must find
    };
    // Each document mixes real headings with lines that look like one, in fences, quotes, list
    // items or HTML.
    const Doc docs[] = {
        {"nested lists",
         "# Plan\n\n- one\n  - two\n    # inside item\n  - three\n\n1. a\n   1. b\n\n"
         "## After lists\n\n* x\n\n  ### loose item heading\n\n### Closing\n",
         3},
        {"code fences holding hash lines",
         "# Build\n\n```sh\n# install\nmake\n```\n\n````md\n```\n# still code\n```\n````\n\n"
         "## Run\n\n~~~\n## nope\n~~~\n\n    # indented\n\n## Done ##\n",
         3},
        {"setext headings beside ATX",
         "Title\n=====\n\n# One\n\nSub\n---\n\ntext\nmore text\n---\n\n## Two\n", 2},
        {"front matter with --- inside values",
         "---\ntitle: \"a --- b\"\nnote: |\n  ---\n  # not a heading\n  ---\nlist:\n  - \"---\"\n"
         "---\n# Real start\n\nBody --- text\n\n## Next\n",
         2},
        {"block quotes and lazy lines",
         "> # q1\n> text\nlazy\n\n# After quote\n\n> - # deep\n\n## Tail\n", 2},
        {"tables, html and rules",
         "# Data\n\n| a | b |\n|---|---|\n| # | x |\n\n<div>\n# in html\n</div>\n\n***\n\n"
         "## Below rule\n",
         2},
        {"indentation and levels",
         "   # three spaces\n  ## two spaces\n###### six\n####### seven\n#no space\n", 3},
        {"crlf lines", "# One\r\n\r\ntext\r\n\r\n## Two\r\n", 2},
        {"unicode titles",
         "# Zażółć gęślą jaźń\n\n## 第一章 概要\n\n### Ελληνικά ΣΟΦΙΑ\n\n# \u00a7 12a Umowa\n", 4},
        {"headings right after paragraphs", "para\n# h1\npara\n## h2\n- item\n# h3\n", 3},
    };
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name);
        const auto body =
            tavvel_lib::filesystem::frontmatter::strip_frontmatter_matching_editor(d.file);
        // Both sides get the same stripped body; with the front matter left in, cmark-gfm would
        // read it as ordinary Markdown, and the offsets would be counted from another start.
        const std::string text(body.body);
        std::vector<Position> ours;
        for (const auto& e : compute_outline(text)) ours.push_back({e.start, e.level});
        EXPECT_EQ(ours, cmark_positions(text));
        // The fixed count guards against both lists being empty or wrong in the same way, which
        // the comparison above would let pass.
        EXPECT_EQ(ours.size(), d.headings);
    }
}

TEST(ReadBody, RefusesWhatHasNoReadableFile) {
    tavvel_test::TempDir dir("tavvel-outline");
    // The bytes FF and FE do not occur in valid UTF-8, so the file exists and opens but is not
    // text.
    tavvel_test::write_file(dir / "bad.md", "# ok\n\xff\xfe\n");
    tavvel_test::write_file(dir / "good.md", "---\nid: x\n---\n# H\n");
    // A folder with a file's ending shows that the name alone does not make a path readable.
    std::filesystem::create_directory(dir / "folder.md");
    // The last entry is a device that gives bytes without end, so it has to be refused instead of
    // being read to its end.
    const std::pair<std::string, std::string> refused[] = {
        {"virtual://draft-1", std::string(kNoFileMessage)},
        {"tavvel://inside", std::string(kNoFileMessage)},
        {(dir / "missing.md").string(), std::string(kUnreadableMessage)},
        {(dir / "bad.md").string(), std::string(kUnreadableMessage)},
        {(dir / "folder.md").string(), std::string(kUnreadableMessage)},
        {"/dev/zero", std::string(kUnreadableMessage)},
    };
    for (const auto& [path, message] : refused) {
        auto r = read_body(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message(), message) << path;
    }
    auto good = read_body((dir / "good.md").string());
    ASSERT_TRUE(good) << good.error().message();
    // The front matter must be gone, so offsets in the outline count from the first byte of the
    // body and not of the file.
    EXPECT_EQ(*good, "# H\n");
}

}  // namespace
