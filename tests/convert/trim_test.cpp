// The white space at the ends of converter text: Unicode White_Space only, and never a part
// of an ill-formed sequence, whichever end it is read from.

#include <gtest/gtest.h>

#include <string>

#include "convert/trim.hpp"

namespace {

namespace trim = tavvel_lib::convert::trim;

TEST(Trim, EndsOfTextAreItsWhiteSpaceOnly) {
    const struct {
        const char* name;
        std::string text;
        std::size_t leading, trailing;
    } cases[] = {
        {"empty", "", 0, 0},
        {"all space", " \t\n", 3, 3},
        {"ASCII around a word", "  a b \r\n", 2, 3},
        {"no-break and ideographic spaces", "\xC2\xA0x\xE3\x80\x80", 2, 3},
        {"em space after a word", "x\xE2\x80\x83", 0, 3},
        {"a lone continuation byte is no space", "x\x80", 0, 0},
        {"a cut sequence before a space", "x\xE2\x80 ", 0, 1},
        {"a space's bytes after a stray lead byte", "x\xF0\xE2\x80\x83", 0, 3},
        {"continuation bytes past four are no character", "x\x80\x80\x80\x80", 0, 0},
        {"an overlong space is none", "x\xC0\xA0", 0, 0},
        {"a stray byte after a space", "\xE2\x80\xA8\xA8", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim::leading_space(c.text), c.leading);
        EXPECT_EQ(trim::trailing_space(c.text), c.trailing);
    }
}

}  // namespace
