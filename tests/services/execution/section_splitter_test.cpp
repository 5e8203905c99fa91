// The section splitter: the cuts, packing and overlap on small texts whose sections are known,
// the headings it finds against cmark-gfm's own source positions on real documents, and its
// promises over generated documents.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "markdown/document.hpp"
#include "services/execution/section_splitter.hpp"
#include "support/section_split_check.hpp"

namespace {

using tavvel_lib::services::execution::ancestor_path_at;
using tavvel_lib::services::execution::Chunk;
using tavvel_lib::services::execution::chunk_document;
using tavvel_lib::services::execution::split_headings;
using tavvel_lib::services::execution::SplitHeading;
using Path = std::vector<std::string>;

struct Section {
    std::string text;
    Path path;
    bool prefix = false;  // the chunk only opens with `text`
};

// A level-2 segment of exactly 2,000 bytes whose sentences end at its last byte but its two
// line feeds.
std::string segment_2000(int n) {
    std::string s = "## Part " + std::to_string(n) + "\n\n";
    int k = 0;
    // Stops at 1,958 bytes or more. For parts 1 to 10 a clause takes at most 20 bytes, so the text
    // is at most 1,977 bytes here and 1,983 after "Filler", which leaves the padding loop room to
    // reach 1,997 before the last three bytes.
    while (s.size() < 2000 - 2 - 40)
        s += "Clause " + std::to_string(n) + "." + std::to_string(k++) + " holds. ";
    s += "Filler";
    while (s.size() < 2000 - 3) s += "x";
    s += ".\n\n";
    return s;
}

// The repeat a closed section of more than 800 bytes hands on: its last 800 bytes from after
// their first sentence end.
std::string overlap_of(const std::string& closed) {
    // A text shorter than 800 bytes would make the subtraction wrap and substr throw. For the
    // first section of 7,998 bytes the window starts at byte 7,198.
    std::string window = closed.substr(closed.size() - 800);
    // The window may open in the middle of a sentence, and that fragment is dropped. It has to
    // hold a ". "; the clauses of segment_2000 supply many.
    const auto dot = window.find(". ");
    return window.substr(dot + 2);
}

// At four bytes a token the target of 2048 allows 8,192 bytes. Four segments take 8,000 and a
// fifth would make 10,000, so the first section closes after Part 4.
std::vector<Section> ten_segments_expected() {
    std::string four;
    for (int i = 1; i <= 4; ++i) four += segment_2000(i);
    // The last sentence ends before the final "\n\n", which moves on as the tail.
    const std::string first = four.substr(0, four.size() - 2);
    // In order: the repeat, the "\n\n" that joins it to new text, the two line feeds the first
    // section left behind, then Part 5. The path is Part 5 although the chunk opens with words of
    // Part 4.
    std::string second = overlap_of(first) + "\n\n" + "\n\n" + segment_2000(5);
    return {{first, {"Part 1"}}, {second, {"Part 5"}, true}};
}

std::string ten_segments() {
    std::string s;
    for (int i = 1; i <= 10; ++i) s += segment_2000(i);
    return s;
}

struct SplitCase {
    const char* name;
    std::string text;
    uint32_t target;
    std::vector<Section> expected;  // the leading sections; all of them when `whole`
    // When false, the test wants strictly more chunks than `expected` lists, so a row that lists
    // all of them must leave this true.
    bool whole = true;
};

TEST(SectionSplitter, CutsPacksAndOverlaps) {
    const std::string front = "---\ntitle: Terms\nnote: |\n  ---\n  kept\n---\n";
    // In the row with bare blank lines, target 4 allows 16 bytes and the text has 20, so it is cut
    // after the blank line. The rest is exactly 16 bytes; the repeat and joiner then put the
    // second chunk over the target. With CRLF the cut falls at the last space within 16 bytes. In
    // the last row the first segment has 22 bytes under a limit of 24, yet " Three" moves on
    // because the section closes at its sentence end.
    const std::vector<SplitCase> cases = {
        {"ten 2000-byte segments pack four and open the next with the overlap", ten_segments(),
         2048, ten_segments_expected(), false},
        {"a dash line inside a front-matter value is no heading",
         front + "Body text.\n",
         2048,
         {{front + "Body text.\n", {}}}},
        {"a hash line in a fence is no heading",
         "Intro.\n\n```\n## not a heading\n```\n",
         2048,
         {{"Intro.\n\n```\n## not a heading\n```\n", {}}}},
        {"bare blank lines cut a paragraph",
         "ab\n\ncd efghij klmnop",
         4,
         {{"ab\n\n", {}}, {"ab\n\n\n\ncd efghij klmnop", {}}}},
        {"CRLF blank lines do not cut",
         "ab\r\n\r\ncd efghij klmnop",
         4,
         {{"ab\r\n\r\ncd efghij ", {}}, {"ab\r\n\r\ncd efghij \n\nklmnop", {}}}},
        {"a line of spaces does not cut",
         "ab\n \ncd efghij klmnop",
         4,
         {{"ab\n \ncd efghij ", {}}, {"ab\n \ncd efghij \n\nklmnop", {}}}},
        {"target 0 acts as 1", "abcdefgh", 0, {{"abcd", {}}, {"abcd\n\nefgh", {}}}},
        {"target 1", "abcdefgh", 1, {{"abcd", {}}, {"abcd\n\nefgh", {}}}},
        {"no sentence end and no space cuts at character boundaries",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         1,
         {{"\xC3\xA9\xC3\xA9", {}},
          {"\xC3\xA9\xC3\xA9\n\n\xC3\xA9\xC3\xA9", {}},
          {"\xC3\xA9\xC3\xA9\n\n\xC3\xA9\xC3\xA9\n\n\xC3\xA9", {}}}},
        {"an empty text gives one empty chunk", "", 2048, {{"", {}}}},
        {"a level-1 heading at byte 0 is the path",
         "# Title\n\nShort body.\n",
         2048,
         {{"# Title\n\nShort body.\n", {"Title"}}}},
        {"without a heading at byte 0 the path is empty",
         "Lead.\n\n# Title\n\nBody.\n",
         2048,
         {{"Lead.\n\n# Title\n\nBody.\n", {}}}},
        {"a level-2 section sits under its level-1 heading",
         "# Deed\n\n## Terms\n\nA long clause. " + std::string(40, 'x') + "\n",
         8,
         {{"# Deed\n\n## Terms\n\n", {"Deed"}},
          {"# Deed\n\n## Terms\n\n\n\nA long clause.", {"Deed", "Terms"}}},
         false},
        {"a short unfinished sentence moves on after the overlap",
         "## A\n\nOne two. Three\n\n## B\n\nFour five six.\n",
         6,
         {{"## A\n\nOne two.", {"A"}},
          {"## A\n\nOne two.\n\n Three\n\n## B\n\nFour five six.\n", {"B"}}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Chunk> chunks = chunk_document(c.text, c.target);
        if (c.whole) {
            ASSERT_EQ(chunks.size(), c.expected.size());
        } else {
            ASSERT_GT(chunks.size(), c.expected.size());
        }
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.expected[i].prefix) {
                EXPECT_TRUE(chunks[i].text.starts_with(c.expected[i].text)) << chunks[i].text;
            } else {
                EXPECT_EQ(chunks[i].text, c.expected[i].text);
            }
            EXPECT_EQ(chunks[i].heading_path, c.expected[i].path);
            EXPECT_EQ(chunks[i].index, i);
            EXPECT_EQ(chunks[i].total, chunks.size());
            // Bytes over four, rounded up, counted over the whole chunk with its repeat:
            // "abcd\n\nefgh" has 10 bytes and so 3 tokens.
            EXPECT_EQ(chunks[i].tokens, (chunks[i].text.size() + 3) / 4);
        }
        // An empty string means no fault. The check is given all the chunks, so it also sees those
        // past the listed ones when `whole` is false.
        EXPECT_EQ(tavvel_test::section_split_fault(c.text, chunks), "");
    }
}

TEST(SectionSplitter, HeadingTextLevelsAndPaths) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<SplitHeading> expected;
    };
    // Offsets count from the start of the full text: the front matter takes 31 bytes, so "Real" is
    // at 31. A setext heading is placed at its text line, "Sub" at 9, not at its underline. One
    // bad byte empties the whole result, even with a valid heading before it.
    const std::vector<Case> cases = {
        {"front matter holds no heading",
         "---\ntitle: T\nnote: |\n  ---\n---\n# Real\n",
         {{"Real", 31, 1}}},
        {"text and inline code only",
         "## A `code` *em* [link](http://x) <b>b</b> end\n",
         {{"A code em link b end", 0, 2}}},
        {"setext headings", "Top\n===\n\nSub\n---\n", {{"Top", 0, 1}, {"Sub", 9, 2}}},
        {"fenced hashes", "```\n# no\n```\n\n### yes\n", {{"yes", 14, 3}}},
        {"not UTF-8 gives none", "# A\n\xFF\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_headings(c.text), c.expected);
    }

    // A heading governs from its own offset on, so 10 already gives B while 9 does not. A new
    // heading closes those of its level or deeper: D at 30 drops B and C, and E at 40 drops A and
    // D.
    const std::vector<SplitHeading> hs = {
        {"A", 0, 1}, {"B", 10, 2}, {"C", 20, 3}, {"D", 30, 2}, {"E", 40, 1}};
    const std::vector<std::pair<std::size_t, Path>> at = {{0, {"A"}},       {9, {"A"}},
                                                          {10, {"A", "B"}}, {25, {"A", "B", "C"}},
                                                          {30, {"A", "D"}}, {45, {"E"}}};
    for (const auto& [pos, path] : at) EXPECT_EQ(ancestor_path_at(hs, pos), path) << pos;
}

// Byte offsets of the headings cmark-gfm reports with --sourcepos, with their levels.
// cmark-gfm reads front matter as Markdown, so it is given the text with that block blanked
// out (line feeds kept, offsets unchanged), as the splitter's parser sees it.
std::vector<std::pair<std::size_t, int>> reference_headings(const std::string& name,
                                                            const std::string& text) {
    std::string masked = text;
    const auto doc = tavvel_lib::markdown::Document::parse(text);
    EXPECT_TRUE(doc);
    for (std::size_t i = 0; doc && i < doc->front_matter_end(); ++i) {
        if (masked[i] != '\n') masked[i] = ' ';
    }
    const std::string path = ::testing::TempDir() + "/sourcepos-" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command below reads it.
    std::ofstream(path, std::ios::binary) << masked;
    const std::string cmd =
        "cmark-gfm --sourcepos -e table -e strikethrough -e tasklist '" + path + "'";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string html;
    char buf[4096];
    for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        html.append(buf, n);
    if (pipe) {
        // popen can succeed even when the shell does not find cmark-gfm; the exit status is what
        // shows it.
        EXPECT_EQ(pclose(pipe), 0);
    }
    // Entry n - 1 is the byte offset of line n. The unmasked text serves here because its line
    // feeds are at the same bytes as in the masked one.
    std::vector<std::size_t> line_starts{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') line_starts.push_back(i + 1);
    std::vector<std::pair<std::size_t, int>> out;
    const std::regex tag(R"(<h([1-6]) data-sourcepos="(\d+):(\d+)-)");
    for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) {
        const std::size_t line = std::stoul((*it)[2]);
        const std::size_t col = std::stoul((*it)[3]);
        // Source positions count lines and byte columns from 1. In "Top\n===\n\nSub\n---\n" the
        // second heading is at 4:1; line_starts[3] is 9, and 9 + 1 - 1 gives offset 9.
        out.emplace_back(line_starts.at(line - 1) + col - 1, std::stoi((*it)[1]));
    }
    return out;
}

TEST(SectionSplitter, HeadingOffsetsMatchCmarkSourcePositions) {
    const std::vector<std::string> docs = {"README.md", "docs/architecture.md",
                                           "resources/legal/terms-of-service.md",
                                           "resources/legal/privacy-policy.md"};
    for (const std::string& rel : docs) {
        SCOPED_TRACE(rel);
        const std::string path = std::string(TAVVEL_SOURCE_DIR) + "/" + rel;
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        // README.md has no slash: rfind gives npos, adding 1 wraps to 0, and the whole name is
        // kept.
        const auto expected = reference_headings(rel.substr(rel.rfind('/') + 1), text);
        // Keeps two empty lists from passing as a match, for instance if the tag pattern found
        // nothing.
        ASSERT_GT(expected.size(), 3u);
        std::vector<std::pair<std::size_t, int>> got;
        for (const SplitHeading& h : split_headings(text)) got.emplace_back(h.offset, h.level);
        EXPECT_EQ(got, expected);
    }
}

// A generated document: random heading levels, runs with no sentence end or no space at all,
// blank-line runs, CRLF lines and multi-byte text.
std::string generated_document(std::mt19937& rng) {
    const std::vector<std::string> words = {
        "clause", "\xC3\xA9t\xC3\xA9", "\xE6\x9D\xA1\xE6\xAC\xBE", "\xD0\xB4\xD0\xBE\xD0\xB3",
        "term",   "\xF0\x9F\x93\x9C"};
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::string doc;
    const std::size_t blocks = 1 + pick(40);
    for (std::size_t b = 0; b < blocks; ++b) {
        // Values 4 and 5 both fall to the default, so prose comes up twice as often as each other
        // kind of block.
        switch (pick(6)) {
            case 0:
                doc += std::string(1 + pick(6), '#') + " " + words[pick(words.size())] +
                       std::to_string(b) + "\n\n";
                break;
            case 1: {  // no sentence end, no space
                const std::size_t n = pick(300);
                for (std::size_t i = 0; i < n; ++i) doc += words[pick(words.size())];
                doc += "\n\n";
                break;
            }
            case 2:
                doc += std::string(1 + pick(4), '\n');
                break;
            case 3:
                doc += "line " + std::to_string(b) + ".\r\n\r\n";
                break;
            default: {
                // One to 60 words, about one in five closing a sentence. The block ends with a
                // single line feed, so the next one may continue the same paragraph.
                const std::size_t n = 1 + pick(60);
                for (std::size_t i = 0; i < n; ++i)
                    doc += words[pick(words.size())] + std::to_string(b * 100 + i) +
                           (pick(5) == 0 ? ". " : " ");
                doc += "\n";
                break;
            }
        }
    }
    return doc;
}

TEST(SectionSplitter, PromisesHoldOnGeneratedDocuments) {
    // mt19937 gives the same numbers everywhere for a seed, but how uniform_int_distribution uses
    // them is left to the library, so a round number names the same document only under the same
    // standard library.
    std::mt19937 rng(20240611);
    // Targets 0 and 1 leave four bytes for new text, the size of the longest character in the word
    // list.
    const std::vector<uint32_t> targets = {0, 1, 3, 16, 64, 300, 2048};
    for (int round = 0; round < 120; ++round) {
        const std::string doc = generated_document(rng);
        for (const uint32_t target : targets) {
            const std::vector<Chunk> chunks = chunk_document(doc, target);
            const std::string fault = tavvel_test::section_split_fault(doc, chunks);
            ASSERT_EQ(fault, "") << "round " << round << " target " << target;
        }
    }
}

TEST(SectionSplitter, PromiseCheckCatchesBrokenSplits) {
    const std::string doc = "## A\n\nOne two. Three\n\n## B\n\nFour five six.\n";
    // The same text and target as the last row of CutsPacksAndOverlaps, which gives two chunks, so
    // the edits to c[0] and c[1] stay in range.
    const std::vector<Chunk> good = chunk_document(doc, 6);
    ASSERT_EQ(tavvel_test::section_split_fault(doc, good), "");
    struct Break {
        const char* name;
        void (*apply)(std::vector<Chunk>&);
    };
    const std::vector<Break> breaks = {
        {"a gap in the indexes", [](std::vector<Chunk>& c) { c[1].index = 2; }},
        {"a wrong total", [](std::vector<Chunk>& c) { c[0].total = 9; }},
        {"wrong tokens", [](std::vector<Chunk>& c) { c[0].tokens += 1; }},
        {"a lost byte", [](std::vector<Chunk>& c) { c.back().text.pop_back(); }},
        {"bytes out of order", [](std::vector<Chunk>& c) { std::swap(c[0].text, c[1].text); }},
    };
    for (const Break& b : breaks) {
        std::vector<Chunk> chunks = good;
        b.apply(chunks);
        for (Chunk& c : chunks) {
            // The tokens are recounted after the edit so that a changed text has to be caught by
            // its bytes and not by a stale count. "wrong tokens" is left out because the recount
            // would undo it; it is found by its position, so it must stay the third row.
            if (b.apply != breaks[2].apply)
                c.tokens = static_cast<uint32_t>((c.text.size() + 3) / 4);
        }
        EXPECT_NE(tavvel_test::section_split_fault(doc, chunks), "") << b.name;
    }
}

}  // namespace
