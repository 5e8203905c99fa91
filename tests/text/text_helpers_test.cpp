// The text helpers on the scripts our users write in (Polish, Japanese), on emoji (four-byte
// characters), on bytes that are no UTF-8 and on the empty text: one table per helper.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/count.hpp"
#include "text/trim.hpp"
#include "text/utf8_encode.hpp"
#include "util/text.hpp"

namespace {

using namespace tavvel_lib::text;
using tavvel_lib::util::debug_quoted;

// Holds tables of byte strings and code points with the exact result each helper must give for
// them. Trimming is checked from three sides: the text that is left, the number of bytes kept, and
// the white-space lengths reported for each end. Counting is checked together with cutting off the
// first characters, since both must agree on where a character ends. The tests share no state, and
// each failure prints the row's name, text or code point.
struct TrimCase {
    const char* name;
    std::string text;
    std::string start;  // trim_start_space
    std::string end;    // trim_end_space
};

// Each row gives the two one-sided results separately, so a trim that touches the wrong end shows
// up. Bytes that form no valid character count as text: they stop the trim and stay in the result,
// even where they resemble part of a space.
TEST(TextTrim, StopsAtTheFirstCharacterThatIsNoWhiteSpace) {
    const TrimCase cases[] = {
        {"empty", "", "", ""},
        {"only white space", " \t\n\xC2\xA0\xE3\x80\x80", "", ""},
        {"ASCII", "  ab cd  ", "ab cd  ", "  ab cd"},
        {"Polish between no-break spaces", "\xC2\xA0\xC5\xBC\xC3\xB3\xC5\x82w\xC2\xA0",
         "\xC5\xBC\xC3\xB3\xC5\x82w\xC2\xA0", "\xC2\xA0\xC5\xBC\xC3\xB3\xC5\x82w"},
        {"Japanese between ideographic spaces", "\xE3\x80\x80\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x80",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x80", "\xE3\x80\x80\xE6\x97\xA5\xE6\x9C\xAC"},
        {"emoji at the end", "ab\xF0\x9F\x98\x80", "ab\xF0\x9F\x98\x80", "ab\xF0\x9F\x98\x80"},
        {"line separator and thin space", "\xE2\x80\xA8x\xE2\x80\x89", "x\xE2\x80\x89",
         "\xE2\x80\xA8x"},
        {"byte-order mark is no white space", "\xEF\xBB\xBF a ", "\xEF\xBB\xBF a ",
         "\xEF\xBB\xBF a"},
        {"a lone continuation byte stops it", "\x80 a \x80", "\x80 a \x80", "\x80 a \x80"},
        {"lone continuation bytes inside", "a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80 ",
         "a\x80\x80\x80\x80"},
        {"a truncated lead byte stops it", " \xE2\x80", "\xE2\x80", " \xE2\x80"},
        {"a space's bytes after a stray byte", "\x80\xE2\x80\xA8", "\x80\xE2\x80\xA8", "\x80"},
        {"a space's tail is not a space", "a\x80\xA8", "a\x80\xA8", "a\x80\xA8"},
        {"an encoded surrogate is not a character", " \xED\xA0\x80 ", "\xED\xA0\x80 ",
         " \xED\xA0\x80"},
        {"an overlong space is not a space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0",
         "\xC0\xA0x\xC0\xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_start_space(c.text), c.start) << c.name;
        EXPECT_EQ(trim_end_space(c.text), c.end) << c.name;
        // The two-sided trim has no column of its own; it must equal the one-sided trims applied
        // in turn. For "  ab cd  " the start trim leaves "ab cd  " and the end trim then leaves
        // "ab cd".
        EXPECT_EQ(trim_space(c.text), trim_end_space(trim_start_space(c.text))) << c.name;
    }
}

// The ends of the texts the prompt's cutting helpers are checked on, in bytes kept.
TEST(TextTrim, EndKeepsWholeCharacters) {
    // The count is in bytes, not characters: "x", a three-byte ideographic space and "y" keep all
    // 5, because the space is not at the end. One literal is split before its "b", since a hex
    // escape takes in every hex digit that follows it.
    const struct {
        std::string text;
        std::size_t kept;
    } cases[] = {
        {"ab cd  ", 5},
        {"a\xC5\xBC", 3},
        {"ab\xF0\x9F\x98\x80", 6},
        {"ab\xF0\x9F\x98\x80x", 7},
        {"a b\xC2\xA0", 3},
        {"x\xE3\x80\x80y", 5},
        {"a\x80\x80\x80\x80"
         "b",
         6},
        {"a\xE2\x80 b", 5},
        {" abc", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_end_space(c.text).size(), c.kept) << debug_quoted(c.text);
    }
}

// The byte lengths the converters cut their runs by: the white space of each end and never
// a part of an ill-formed sequence, whichever end it is read from.
TEST(TextTrim, EndLengthsAreWhiteSpaceOnly) {
    const struct {
        const char* name;
        std::string text;
        // Each length is measured alone, so for a text of nothing but white space both cover all
        // of it: " \t\n" gives 3 and 3 for 3 bytes. Code that cuts by both must not simply
        // subtract their sum from the size.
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
        // Puts the row's name on both expectations below, and drops it when the iteration ends.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leading_space(c.text), c.leading);
        EXPECT_EQ(trailing_space(c.text), c.trailing);
    }
}

// Pairs the count with a cut at two characters, so one row shows both how many units a text has
// and where the second one ends.
struct CountCase {
    const char* name;
    std::string text;
    std::size_t chars;
    std::string first_two;  // first_chars(text, 2)
};

// Ill-formed input is counted byte by byte, not as one broken character. The three bytes of a cut
// emoji followed by "a" make 3 + 1 = 4, and the first two units are then its first two bytes.
TEST(TextCount, CountsCharactersAndAnIllFormedByteAsOne) {
    const CountCase cases[] = {
        {"empty", "", 0, ""},
        {"ASCII", "abc", 3, "ab"},
        {"Polish", "\xC5\xBC\xC3\xB3\xC5\x82w", 4, "\xC5\xBC\xC3\xB3"},
        {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89!", 3, "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89"},
        {"invalid bytes",
         "\xFF\xFE"
         "a",
         3, "\xFF\xFE"},
        {"truncated emoji",
         "\xF0\x9F\x98"
         "a",
         4, "\xF0\x9F"},
        {"lone surrogate", "\xED\xA0\x80", 3, "\xED\xA0"},
        {"one character", "\xC5\xBC", 1, "\xC5\xBC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(char_count(c.text), c.chars) << c.name;
        EXPECT_EQ(first_chars(c.text, 2), c.first_two) << c.name;
        EXPECT_EQ(first_chars(c.text, 0), "") << c.name;
        // Asking for exactly as many characters as were counted must give back the whole text,
        // which ties the two helpers to the same idea of a character.
        EXPECT_EQ(first_chars(c.text, c.chars), c.text) << c.name;
    }
}

// The rows sit on both sides of the points where the encoded length or the validity changes, such
// as 0x7F and 0x80, or 0xD7FF and 0xD800. For two bytes, 0x17C splits into 5 and 0x3C, giving 0xC0
// + 5 = 0xC5 and 0x80 + 0x3C = 0xBC.
TEST(TextUtf8Encode, WritesEachScalarAndReplacesWhatIsNone) {
    const struct {
        uint32_t cp;
        // The row for code point zero is built from a count and a character, because a string made
        // from a plain literal would end at the NUL and be empty.
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x17C, "\xC5\xBC"},  // ż
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x65E5, "\xE6\x97\xA5"},  // 日
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, "\xEF\xBF\xBD"},  // a lone surrogate
        {0xDFFF, "\xEF\xBF\xBD"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x1F600, "\xF0\x9F\x98\x80"},  // 😀
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // Starts with a byte already in place, so that overwriting the string instead of appending
        // to it would fail.
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.cp;
        // Holds for the replaced values too: whatever number comes in, the string stays valid
        // UTF-8.
        EXPECT_TRUE(tavvel_lib::util::valid_utf8(out)) << std::hex << c.cp;
    }
}

}  // namespace
