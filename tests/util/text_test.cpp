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
