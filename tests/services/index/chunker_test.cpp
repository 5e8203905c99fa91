// The Markdown chunker: section paths, cuts, merges and offsets, over the edge cases of its
// rules and over real documents whose chunks must point back at their own source text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "index_fixture.hpp"
#include "services/index/chunker.hpp"
#include "services/token_budget/sentence_boundary.hpp"

namespace {

using namespace tavvel_lib::services::chunking;

// On failure the test is marked as failed and an empty list is returned. A caller that indexes
// into the result has to assert its size first.
std::vector<ChunkResult> chunk(const std::string& text, const std::string& title = "Doc") {
    auto r = MarkdownChunker().chunk(text, title);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<ChunkResult>{};
}

using tavvel_test::index::prose;

// The byte offset of a UTF-16 position of `text`.
std::size_t byte_at(const std::string& text, uint64_t units) {
    std::size_t i = 0;
    uint64_t u = 0;
    while (i < text.size() && u < units) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the character, which holds only for valid UTF-8 read
        // from a character boundary. Four-byte characters are surrogate pairs in UTF-16 and count
        // as two units: in "\U0001F600a", unit 2 is byte 4. A position inside a pair is moved to
        // the end of the character.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        u += len == 4 ? 2 : 1;
        i += len;
    }
    return i;
}

std::string slice(const std::string& text, const ChunkResult& c) {
    const std::size_t b = byte_at(text, c.start_offset);
    const std::size_t e = byte_at(text, c.end_offset);
    return text.substr(b, e - b);
}

// Runs of Unicode whitespace as one space, trimmed.
std::string squeeze(std::string_view s) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : 0;
        if (len > 1) {
            cp = b & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (tavvel_lib::services::token_budget::is_unicode_whitespace(cp)) {
            // A space is only remembered here and written before the next visible character.
            // Whitespace at the start is never remembered and whitespace at the end is never
            // written, which does the trimming: " a  b " becomes "a b".
            space = !out.empty();
        } else {
            if (space) out.push_back(' ');
            space = false;
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

TEST(Chunker, BlankTextGivesNoChunks) {
    // Blank includes the no-break space and the ideographic space, not just ASCII whitespace. An
    // HTML comment gives no text either, so no empty chunk may come out of it.
    for (const char* text : {"", "   ", "\n\n\t\r\n", "\u00a0\u3000\n", "<!-- only html -->\n"})
        EXPECT_TRUE(chunk(text).empty()) << text;
}

TEST(Chunker, SectionPathsFollowTheHeadingStack) {
    const std::string p = prose(100);
    {
        SCOPED_TRACE("no headings: the title");
        auto cs = chunk(p + "\n\n" + p + "\n");
        ASSERT_EQ(cs.size(), 1u);
        EXPECT_EQ(cs[0].section_path, "Doc");
    }
    {
        SCOPED_TRACE("A, text, B, text");
        auto cs = chunk("# A\n\n" + p + "\n\n## B\n\n" + p + "\n");
        ASSERT_EQ(cs.size(), 2u);
        EXPECT_EQ(cs[0].section_path, "A");
        EXPECT_EQ(cs[0].content.substr(0, 3), "A\n\n");
        EXPECT_EQ(cs[1].section_path, "A > B");
        EXPECT_EQ(cs[1].content.substr(0, 3), "B\n\n");
    }
    {
        SCOPED_TRACE("a lone heading absorbs the next chunk and keeps its path");
        // The title "A" on its own is far below the minimum, so the chunk after it is folded in.
        // The result keeps the path of the chunk it started from, "A", and not "A > B".
        auto cs = chunk("# A\n## B\n\n" + p + "\n");
        ASSERT_EQ(cs.size(), 1u);
        EXPECT_EQ(cs[0].section_path, "A");
        EXPECT_EQ(cs[0].content, "A\n\nB\n\n" + p);
    }
    {
        SCOPED_TRACE("a shallower heading pops deeper ones; the same level replaces");
        // The stack goes from A to A, C; B at level 2 pops C at level 3, which leaves A, B; D at
        // the same level takes the place of B. C must not survive as the parent of B.
        auto cs = chunk("# A\n\n" + p + "\n\n### C\n\n" + p + "\n\n## B\n\n" + p + "\n\n## D\n\n" +
                        p + "\n");
        ASSERT_EQ(cs.size(), 4u);
        EXPECT_EQ(cs[1].section_path, "A > C");
        EXPECT_EQ(cs[2].section_path, "A > B");
        EXPECT_EQ(cs[3].section_path, "A > D");
    }
    EXPECT_EQ(MarkdownChunker::build_section_path("T", {}), "T");
    // Levels may be skipped: 1 followed by 3 gives two parts and no placeholder for the missing
    // level 2.
    EXPECT_EQ(MarkdownChunker::build_section_path("T", {{1, "x"}, {3, "y"}}), "x > y");
}

TEST(Chunker, CodeBlocksAndListsAreTheirOwnChunks) {
    const std::string p = prose(100);
    std::string code;
    for (int i = 0; i < 40; ++i) code += "let value_" + std::to_string(i) + " = 1;\n";
    const std::string text = p + "\n\n```rust\n# not a heading\n" + code + "```\n";
    auto cs = chunk(text);
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[1].chunk_type, ChunkType::Code);
    // The content is the code without its fences and without the last line feed. The "#" line
    // stays code: it opens no section, so the path is still the document title.
    EXPECT_EQ(cs[1].content, "# not a heading\n" + code.substr(0, code.size() - 1));
    EXPECT_EQ(cs[1].section_path, "Doc");
    // The paragraph ends where the fence starts.
    EXPECT_EQ(cs[0].end_offset, text.find("```"));
    // The range in the source starts at the fence although the fence is not part of the content.
    // Offsets and content of a code chunk therefore differ in length.
    EXPECT_EQ(cs[1].start_offset, text.find("```"));

    for (const char* list :
         {"- one\n- two\n- three\n", "1. one\n2. two\n3. three\n", "* one\n\n* two\n\n* three\n"}) {
        SCOPED_TRACE(list);
        auto ls = chunk(list);
        ASSERT_EQ(ls.size(), 1u);
        EXPECT_EQ(ls[0].chunk_type, ChunkType::List);
        // Tight lists have one exact form, in which "1." and "*" markers both become "- ". For the
        // loose list the blank space between items is left open and only the words and their order
        // are checked.
        if (std::string(list).find("\n\n") == std::string::npos) {
            EXPECT_EQ(ls[0].content, "- one\n- two\n- three");
        } else {
            EXPECT_EQ(squeeze(ls[0].content), "- one - two - three");
        }
    }
}

TEST(Chunker, InlineTextAsTheParserReadsIt) {
    // What these cases pin down: raw tags go but the text between them stays; a formula vanishes
    // and leaves the spaces on both sides of it; inline code keeps its backticks; straight quotes,
    // dashes and dots become typographic; a footnote's mark is dropped while its body is kept as
    // text.
    struct Case {
        const char* text;
        const char* content;
    } cases[] = {
        {"| a | b |\n|---|---|\n| c | d |\n", "abcd"},
        // Table cells take no formulas: the dollars stay text.
        {"| a | $x$ |\n|---|---|\n| c | d |\n", "a$x$cd"},
        {"Use `x = 1` here.\n", "Use `x = 1` here."},
        {"Hi <b>bold</b> and $e=mc^2$ end.\n", "Hi bold and  end."},
        {"A -- dash and \"quotes\" and...\n", "A \u2013 dash and \u201cquotes\u201d and\u2026"},
        {"[link text](http://x.test) ![alt text](i.png)\n", "link text alt text"},
        {"- [x] done task\n", "- done task"},
        {"Note[^1].\n\n[^1]: Footnote body.\n", "Note.\n\nFootnote body."},
        {"&amp; &#169; \\*literal\\*\n", "& \u00a9 *literal*"},
        {"# Title {#id .cls}\n\nBody.\n", "Title\n\nBody."},
        {"> [!NOTE]\n> Quoted body.\n", "Quoted body."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto cs = chunk(c.text);
        ASSERT_EQ(cs.size(), 1u);
        EXPECT_EQ(cs[0].content, c.content);
    }
}

TEST(Chunker, MergesFollowTheMinimumAndTheCeiling) {
    {
        SCOPED_TRACE("490 + 30 tokens stay apart: together they would pass the ceiling");
        const std::string text = prose(490) + "\n\n## Next\n\n" + prose(30) + "\n";
        auto cs = chunk(text);
        ASSERT_EQ(cs.size(), 2u);
        EXPECT_EQ(cs[0].section_path, "Doc");
        EXPECT_EQ(cs[0].start_offset, 0u);
        EXPECT_EQ(cs[0].token_count, 490u);
        EXPECT_EQ(cs[1].section_path, "Next");
        EXPECT_EQ(cs[1].content.substr(0, 6), "Next\n\n");
    }
    {
        SCOPED_TRACE("40 then 480 stay apart");
        // The first chunk is below the minimum of 50 tokens and would normally be merged, but 40 +
        // 480 is 520, over the ceiling of 500. The ceiling wins, and a chunk that is too small is
        // allowed to stand.
        auto cs = chunk("# One\n\n" + prose(40) + "\n\n# Two\n\n" + prose(480) + "\n");
        ASSERT_EQ(cs.size(), 2u);
        EXPECT_LT(cs[0].token_count, 50u);
    }
    {
        SCOPED_TRACE("short chunks after a full one fold together, not into it");
        std::string text = "# Big\n\n" + prose(480) + "\n";
        // Each short section is about 21 tokens with its title. Added to the 480 of "Big" even the
        // first would pass 500, so S0 starts a chunk of its own and the other four join it, for a
        // little over 100 tokens in all.
        for (int i = 0; i < 5; ++i) text += "\n# S" + std::to_string(i) + "\n\n" + prose(20) + "\n";
        auto cs = chunk(text);
        ASSERT_EQ(cs.size(), 2u);
        EXPECT_EQ(cs[0].section_path, "Big");
        EXPECT_EQ(cs[1].section_path, "S0");
        EXPECT_EQ(cs[1].content.substr(0, 4), "S0\n\n");
        EXPECT_NE(cs[1].content.find("S4\n\n"), std::string::npos);
        for (const ChunkResult& c : cs) EXPECT_LE(estimate_tokens(c.content.size()), 500u);
    }
    {
        SCOPED_TRACE("a fold is measured with its separator");
        // A title and a 1996-byte code chunk count 1 + 499 tokens either way; with the blank
        // line between them "AB" makes 2000 bytes, which fit, and "ABCD" 2002, which do not.
        for (const std::string title : {"AB", "ABCD"}) {
            SCOPED_TRACE(title);
            auto cs = chunk("# " + title + "\n\n```\n" + std::string(1996, 'c') + "\n```\n");
            for (const ChunkResult& c : cs) EXPECT_LE(estimate_tokens(c.content.size()), 500u);
            EXPECT_EQ(cs.size(), title == "AB" ? 1u : 2u);
        }
    }
    // Trimming comes before counting. The raw text is 9 bytes, which would be 3 tokens; the
    // trimmed one is 5 bytes and counts 2. Four bytes make a token, rounded up, and bytes are
    // counted, not characters.
    const ChunkResult c =
        MarkdownChunker::create_chunk("  \u00e9t\u00e9 \n", ChunkType::Text, "P", 3, 9);
    EXPECT_EQ(c.content, "\u00e9t\u00e9");
    EXPECT_EQ(c.token_count, 2u);  // 5 bytes
    EXPECT_EQ(estimate_tokens(8), 2u);
    EXPECT_EQ(estimate_tokens(9), 3u);
}

TEST(Chunker, OffsetsCountUtf16Units) {
    // The emoji line is short and is merged with the section after it, so the single chunk starts
    // at 0 and ends after the emoji. An end counted in bytes would come out 4 too high.
    const std::string head = "\U0001F600\U0001F680 emoji line.\n\n";
    const std::string text = head + "# H\n\n" + prose(100) + "\n";
    auto cs = chunk(text);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].start_offset, 0u);
    // Two astral characters: 8 bytes, 4 units.
    const uint64_t units = (text.size() - 8 + 4) - 1;  // without the final line feed
    EXPECT_EQ(cs[0].end_offset, units);
}

TEST(Chunker, ALongParagraphIsCutAtSentenceEndsUntilEveryPieceFits) {
    const std::string p = prose(3000);
    auto cs = chunk(p + "\n");
    ASSERT_GE(cs.size(), 6u);
    // The expected cut comes from the same function that looks for sentence ends elsewhere, given
    // 500 tokens, which is 2000 bytes. The cut is one past the full stop, so the byte before it
    // has to be the stop itself.
    const std::size_t cut = tavvel_lib::services::token_budget::sentence_boundary(p, 500);
    EXPECT_LE(cut, 2000u);
    EXPECT_EQ(p[cut - 1], '.');
    EXPECT_EQ(cs[0].content, p.substr(0, cut));
    // The cut falls inside text the parser took verbatim, so both sides point at it.
    EXPECT_EQ(cs[0].end_offset, cut);
    // The space between two sentences belongs to neither chunk, which is why the next one starts
    // at cut + 1 and why joining with single spaces below rebuilds the paragraph exactly.
    EXPECT_EQ(cs[1].start_offset, cut + 1);
    std::string joined;
    for (std::size_t i = 0; i < cs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(cs[i].token_count, 500u);
        EXPECT_EQ(cs[i].token_count, estimate_tokens(cs[i].content.size()));
        EXPECT_EQ(cs[i].content.back(), '.');
        // Offsets are used directly as byte positions, which is right only because this prose is
        // ASCII, with one byte to each UTF-16 unit.
        EXPECT_EQ(p.substr(cs[i].start_offset, cs[i].end_offset - cs[i].start_offset),
                  cs[i].content);
        if (i > 0) {
            EXPECT_EQ(cs[i].start_offset, cs[i - 1].end_offset + 1);
        }
        joined += (i > 0 ? " " : "") + cs[i].content;
    }
    EXPECT_EQ(joined, p);
}

// Byte offsets of UTF-16 positions of one text, asked for in rising order: one pass in all.
class Utf16Bytes {
  public:
    explicit Utf16Bytes(const std::string& text) : text_(text) {}
    std::size_t at(uint64_t units) {
        // A position before the last one restarts the scan from the beginning. The answer is still
        // right, but asking in falling order over a 50 MB text would scan it again for each call.
        if (units < unit_) byte_ = unit_ = 0;
        while (byte_ < text_.size() && unit_ < units) {
            const auto b = static_cast<unsigned char>(text_[byte_]);
            const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            unit_ += len == 4 ? 2 : 1;
            byte_ += len;
        }
        return byte_;
    }

  private:
    // Only a reference is held, so the text must outlive this object and must not change while the
    // saved position is in use.
    const std::string& text_;
    std::size_t byte_ = 0;
    uint64_t unit_ = 0;
};

bool only_whitespace(std::string_view s) { return squeeze(s).empty(); }

std::string without_whitespace(std::string_view s) {
    // squeeze has already turned each kind of Unicode whitespace into an ASCII space, so removing
    // that one character is enough.
    std::string out = squeeze(s);
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    return out;
}

// Text longer than the ceiling with no sentence or word end to cut at is cut at the ceiling
// itself, between characters, whatever block holds it; together the chunks hold the text
// once, each stands where its text stands in the source, and nothing but whitespace lies
// between them.
TEST(Chunker, NoChunkPassesTheCeiling) {
    // Adds whole units until the size is reached. The result can be a little longer than asked
    // for, but a multi-byte character is never cut in half.
    auto repeat = [](std::string_view unit, std::size_t bytes) {
        std::string s;
        s.reserve(bytes + unit.size());
        while (s.size() < bytes) s += unit;
        return s;
    };
    std::string no_spaces;
    no_spaces.reserve(50u * 1024 * 1024);
    // Letters and digits only: no whitespace and no punctuation that could end a sentence or a
    // word, so the ceiling is the only place left to cut.
    for (std::size_t i = 0; no_spaces.size() < 50u * 1024 * 1024; ++i)
        no_spaces.push_back(static_cast<char>(i % 7 == 3 ? '0' + i % 10 : 'a' + i % 26));
    const std::string cjk = repeat("\u6f22\u5b57\u304b\u306a\u30ab\u30bf", 3u << 20);
    const std::string emoji = repeat("\U0001F600", 2u << 20);
    const std::string url = "https://example.test/" + repeat("segment-", 300000) + "end?q=1";
    const std::string around = prose(300);
    const std::string code_line = repeat("x=f(x);", 2u << 20);
    const std::string title = repeat("Title", 1u << 20);
    const std::string word = repeat("word", 1u << 20);
    // Straight apostrophes arrive as typographic ones, so this text is not the source's bytes.
    const std::string quoted = repeat("it's", 1u << 20);
    // The source unit is 4 bytes and the typographic one 6, because the curly apostrophe takes
    // three bytes. Dividing by 4 and multiplying by 6 gives the same number of repeats.
    const std::string curled = repeat("it\u2019s", quoted.size() / 4 * 6);

    struct Case {
        const char* name;
        std::string source;
        std::string text;  // what the chunks hold together
        bool spaced;       // the text has whitespace, which cuts may drop
        bool verbatim;     // the parser's text is the source's bytes
    };
    const Case cases[] = {
        {"one 50 MB line without spaces", no_spaces + "\n", no_spaces, false, true},
        {"a long line of CJK text without spaces", cjk + "\n", cjk, false, true},
        {"a long run of one emoji", emoji + "\n", emoji, false, true},
        {"a long URL-like word inside normal text", around + " " + url + " " + around + "\n",
         around + " " + url + " " + around, true, true},
        {"a long code block line", "```\n" + code_line + "\n```\n", code_line, false, true},
        {"a long indented code line", "    " + code_line + "\n", code_line, false, true},
        {"a long heading line", "# " + title + "\n", title, false, true},
        {"a long list item", "- " + word + "\n", "- " + word, true, true},
        {"a long inline code span", "`" + word + "`\n", "`" + word + "`", false, false},
        {"a long line the parser rewrites", quoted + "\n", curled, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cs = chunk(c.source);
        ASSERT_GT(cs.size(), 1u);
        // Starts and ends are asked for in rising order as long as the chunks do not overlap, so
        // the whole source is scanned once for all chunks.
        Utf16Bytes bytes(c.source);
        std::string joined;
        std::size_t previous_end = 0;
        for (std::size_t i = 0; i < cs.size(); ++i) {
            const ChunkResult& ch = cs[i];
            // These are assertions and not expectations because the 50 MB line alone gives more
            // than 26,000 chunks. One broken rule should stop the case and not print thousands of
            // failures.
            ASSERT_LE(ch.token_count, kMaxChunkTokens) << "chunk " << i;
            ASSERT_LE(estimate_tokens(ch.content.size()), kMaxChunkTokens) << "chunk " << i;
            ASSERT_LE(ch.start_offset, ch.end_offset) << "chunk " << i;
            const std::size_t begin = bytes.at(ch.start_offset);
            const std::size_t end = bytes.at(ch.end_offset);
            ASSERT_LE(end, c.source.size()) << "chunk " << i;
            if (i > 0) {
                // This has to hold before the gap is taken: the subtraction below is unsigned, and
                // an overlap would turn it into a huge length.
                ASSERT_LE(previous_end, begin) << "chunk " << i << " overlaps the one before";
                const std::string_view gap =
                    std::string_view(c.source).substr(previous_end, begin - previous_end);
                ASSERT_TRUE(only_whitespace(gap))
                    << "text lost between chunks " << i - 1 << " and " << i;
                // A cut inside a word drops nothing; one at whitespace drops that whitespace.
                if (!gap.empty()) joined += ' ';
            }
            previous_end = end;
            const std::string_view slice = std::string_view(c.source).substr(begin, end - begin);
            if (c.verbatim) {
                // The content is searched for in the slice and not compared with it, because the
                // range may also cover markup such as a fence or "# ".
                ASSERT_NE(slice.find(ch.content), std::string_view::npos)
                    << "chunk " << i << " does not stand where its text does";
            } else {
                // Offsets are proportional inside rewritten text: near its length.
                ASSERT_LE(slice.size(), ch.content.size() + ch.content.size() / 2 + 8)
                    << "chunk " << i;
            }
            joined += ch.content;
        }
        // Nothing visible may follow the last chunk, so a closing fence or backtick has to lie
        // inside that chunk's range.
        ASSERT_TRUE(only_whitespace(std::string_view(c.source).substr(previous_end)));
        if (c.spaced) {
            // A cut at whitespace may leave it inside either chunk's range, trimmed away.
            EXPECT_TRUE(without_whitespace(joined) == without_whitespace(c.text))
                << "the chunks lose or repeat text";
        } else {
            // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both texts on
            // failure, up to 50 MB each.
            EXPECT_TRUE(joined == c.text) << "the chunks lose or repeat text";
        }
        for (const ChunkResult& ch : cs) {
            // The path is repeated in each chunk of its section. Without a limit the title of 1 MB
            // would be stored again with each of its several hundred chunks.
            ASSERT_LE(ch.section_path.size(), kMaxSectionTitleBytes);
            if (std::string_view(c.name) == "a long heading line") {
                ASSERT_EQ(ch.section_path, title.substr(0, kMaxSectionTitleBytes));
            }
        }
    }
}

// Real documents: every chunk's offsets cut its own text from the source (whitespace runs
// aside, which the parser turns into single spaces) for prose, and for any document the
// chunks stand in order, do not overlap and hold their words in source order.
TEST(Chunker, RealDocumentsPointBackAtTheirSource) {
    std::string long_lines;
    for (int i = 0; i < 30; ++i) long_lines += prose(30, "line") + "\n";
    const std::string prose_docs[] = {
        prose(120) + "\n\n" + prose(700) + "\n\n" + prose(60) + "\n",
        long_lines + "\n" + long_lines,
        prose(400, "\u0437\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439") + "\n\n" +
            prose(900, "\u6f22\u5b57\u304b\u306a") + "\n",
        prose(300, "emoji\U0001F600") + "\r\n\r\n" + prose(800, "crlf") + "\r\n",
    };
    for (const std::string& text : prose_docs) {
        auto cs = chunk(text);
        ASSERT_FALSE(cs.empty());
        // The parser turns line breaks inside a paragraph into spaces, so both sides are squeezed
        // before the comparison. The words themselves have to agree exactly, also in the texts
        // with multi-byte letters, where an offset counted in bytes would miss.
        for (const ChunkResult& c : cs) EXPECT_EQ(squeeze(slice(text, c)), squeeze(c.content));
    }

    std::string nested;
    // Each level is indented by two more spaces, the width of "- ", so each item is nested in the
    // one before it, twelve deep.
    for (int d = 0; d < 12; ++d)
        nested += std::string(2 * d, ' ') + "- level " + std::to_string(d) + "\n";
    const std::string docs[] = {
        "# " + std::string(300, 'H') + " long heading\n\n" + prose(200) + "\n",
        nested + "\n" + prose(80) + "\n",
        "| name | value |\n|---|---|\n| alpha | one |\n| beta | two |\n\n" + prose(100) + "\n",
        "```md\n# inside code\n## also inside\n```\n\n# Outside\n\n" + prose(100) + "\n",
        "Title: x --- y\n---\n\n" + prose(60) + "\n\n## Z\u00fcrich \u65e5\u672c\n\n" + prose(90) +
            "\n",
        "Line one\r\n\r\n# Heading\r\n\r\n" + prose(150) + "\r\n- a\r\n- b\r\n",
        "> quoted " + prose(200) + "\n>\n> > deeper " + prose(100) + "\n",
    };
    for (const std::string& text : docs) {
        SCOPED_TRACE(text.substr(0, 60));
        auto cs = chunk(text);
        ASSERT_FALSE(cs.empty());
        uint64_t last_end = 0;
        for (const ChunkResult& c : cs) {
            EXPECT_LE(c.start_offset, c.end_offset);
            EXPECT_GE(c.start_offset, last_end);
            last_end = c.end_offset;
            // The ASCII letters and digits of the content appear in the chunk's slice in the same
            // order (table cells and list items run together in the content, so words may
            // join; markup, fences and separators are the slice's extra bytes).
            const std::string src = slice(text, c);
            std::size_t at = 0;
            for (char ch : c.content) {
                const auto u = static_cast<unsigned char>(ch);
                if (u >= 0x80 || !std::isalnum(u))
                    continue;  // typographic marks come from the parser
                // Each letter of the content is looked for after the one found before it, so the
                // content has to be a subsequence of the slice. "alphaone" is found in "| alpha |
                // one |", while letters in another order or from outside the slice fail.
                at = src.find(ch, at);
                ASSERT_NE(at, std::string::npos) << c.content;
                ++at;
            }
        }
    }
}

TEST(Chunker, HostileInputNeitherCrashesNorHangs) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string lists;
    // All markers stand on one line and each opens a list inside the last, so the depth is
    // 100,000. A parser or chunker that recursed once per level could run out of stack.
    for (int i = 0; i < 100000; ++i) lists += "- ";
    std::string long_line;
    while (long_line.size() < 50u * 1024 * 1024) long_line += "words without end ";
    // Four megabytes of words with no full stop, then 20,000 short lines, all in one paragraph.
    // The work of each cut must not grow with the text that is still left.
    std::string many_cuts = long_line.substr(0, 4 << 20) + "\n";
    for (int i = 0; i < 20000; ++i) many_cuts += "line " + std::to_string(i) + "\n";
    const Case cases[] = {
        {"100,000 nested quotes", std::string(100000, '>') + " deep text\n"},
        {"100,000 nested lists", lists + "deep\n"},
        {"a 50 MB line", long_line},
        {"a huge paragraph followed by many lines", many_cuts},
        {"NUL bytes", std::string("a\0b\0\0c\n\0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cs = chunk(c.text);
        ASSERT_FALSE(cs.empty());
        for (const ChunkResult& ch : cs) {
            // NUL bytes in the source must not reach the stored text, where C string functions
            // would stop at them.
            EXPECT_EQ(ch.content.find('\0'), std::string::npos);
            EXPECT_LE(ch.start_offset, ch.end_offset);
        }
    }
    // C3 announces a two-byte character, but 28 is a plain "(" and cannot continue it. Counting
    // from 0, the bad sequence starts at byte 6, after "valid ". The whole text is refused, and
    // the valid part before it is not chunked.
    auto bad = MarkdownChunker().chunk("valid \xc3\x28 invalid", "Doc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "The Markdown text is not valid UTF-8 (byte 6).");
}

}  // namespace
