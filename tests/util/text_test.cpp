#include "util/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavvel_lib::util {
namespace {

TEST(DecodeUtf8At, GivesCodePointAndLengthOrZero) {
    struct Case {
        std::string text;
        std::size_t length;
        uint32_t cp;  // checked only when length > 0
    };
    const Case cases[] = {
        {"A", 1, 0x41},
        {"\xC2\xA0", 2, 0xA0},
        {"\xE2\x80\xA8", 3, 0x2028},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xE2\x80", 0, 0},          // truncated
        {"\x80", 0, 0},              // lone continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t cp = 0xDEAD;
        EXPECT_EQ(decode_utf8_at(c.text, 0, cp), c.length);
        EXPECT_EQ(cp, c.length ? c.cp : 0xDEAD) << "a failed decode leaves the code point alone";
    }
    uint32_t cp = 0;
    EXPECT_EQ(decode_utf8_at("a\xC3\xA9", 1, cp), 2u);
    EXPECT_EQ(cp, 0xE9u);
}

// The one word count: the documents' word counts, the details panel, the template helper
// and the model router all read this.
TEST(CountWords, RunsOfCharactersThatAreNotWhiteSpace) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        uint64_t words;
    } cases[] = {
        {"", 0},
        {" \t\n\r\v\f", 0},
        {"one", 1},
        {"  one two\tthree\nfour  ", 4},
        {"a\u00a0b\u3000c\u2009d\u200ae\u2028f\u2029g\u1680h\u205fi\u202fj\u0085k", 11},
        {"a\u200bb", 1},  // a zero-width space is not white space
        {"a\ufeffb", 1},  // nor is the byte-order mark
        {"a\u180eb", 1},  // nor the Mongolian vowel separator
        {"\xff", 1},      // an ill-formed byte is a character
        {"\xff \xfe\xfd", 2},
        {"a\xe2\x80", 1},  // a cut-off sequence joins the word before it
        {"\xe2\x80 a", 2},
        {" \0 "s, 1},             // NUL is no white space
        {"a\034b\037c\177d", 1},  // nor are the separators and DEL
        {"za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105", 2},
        {"\u65e5\u672c\u8a9e", 1},  // no spaces, one run
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << debug_quoted(c.text);
    EXPECT_TRUE(is_unicode_space(0x3000));
    EXPECT_FALSE(is_unicode_space(0xFEFF));
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"Title", R"("Title")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0x", 5), R"("nul\u{0}x")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"caf\xE9", "\"caf\xEF\xBF\xBD\""},  // ill-formed bytes show as U+FFFD
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << in;
}

// What outside text is escaped with before it goes into a log line: nothing in it can end or
// rewrite the line.
TEST(EscapeControls, LeavesNoLineBreakOrControlInTheText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain \"quoted\" text", "plain \"quoted\" text"},
        {"C:\\dir", R"(C:\\dir)"},
        {"a\nb\rc\td", R"(a\nb\rc\td)"},
        {"esc\x1b[2K\x7f", R"(esc\u{1b}[2K\u{7f})"},
        {"nel\xC2\x85 csi\xC2\x9B", R"(nel\u{85} csi\u{9b})"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"(ls\u{2028}ps\u{2029})"},
        {"caf\xC3\xA9 \xF0\x9F\x99\x82", "caf\xC3\xA9 \xF0\x9F\x99\x82"},
        {"caf\xE9", "caf\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escape_controls(in), out) << debug_quoted(in);
        EXPECT_EQ(debug_quoted(in).find_first_of("\n\r"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavvel_lib::util
