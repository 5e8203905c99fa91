// The sentence cut: sentence ends first, then word ends, then the budget itself, never
// through a character nor past the budget, and always forward for a budget of at least one
// token.

#include <gtest/gtest.h>

#include <string>

#include "services/token_budget/sentence_boundary.hpp"

namespace {

using tavvel_lib::services::token_budget::is_unicode_whitespace;
using tavvel_lib::services::token_budget::sentence_boundary;

struct Case {
    const char* name;
    std::string text;
    uint64_t budget;
    std::size_t cut;
};

TEST(SentenceBoundary, Cases) {
    const Case cases[] = {
        {"empty text", "", 5, 0},
        {"empty text, zero budget", "", 0, 0},
        {"exactly the budget fits", "abcdefgh", 2, 8},
        {"zero budget", "abc def", 0, 0},
        {"huge budget", "abc", uint64_t(1) << 62, 3},
        {"sentence end leaves the space with the rest", "One. Two. Three.", 2, 4},
        {"last sentence end in the window", "Aa. Bb! Cc? Dd ee ff gg hh", 3, 11},
        {"a full stop inside a number is no sentence end", "Version 1.5 is out now ok", 3, 12},
        {"no space at all: cut at the budget", "abcdefghijklmnop", 2, 8},
        {"full stop just before the window edge, space at it", "abcdefg. tail tail", 2, 8},
        {"full stop followed by a quote is no sentence end", "He said \"no.\" and left it", 4, 14},
        {"ellipsis character is no sentence end", "Wait\u2026 then more text", 2, 8},
        {"non-breaking space counts as whitespace", "ab.\u00a0cdefghijkl", 2, 3},
        {"ideographic space ends a word", "\u6f22\u5b57\u3000\u6f22\u5b57\u6f22\u5b57", 3, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sentence_boundary(c.text, c.budget), c.cut);
    }
}

TEST(SentenceBoundary, NoBoundaryCutsAtTheBudgetNeverThroughACharacterNorPastIt) {
    // Runs without whitespace of one- to four-byte characters: every budget lands on the
    // last character boundary at or before budget * 4, so the head never passes the budget.
    struct Run {
        const char* name;
        std::string unit;
    };
    const Run runs[] = {
        {"ASCII", "a"},
        {"two-byte", "\u00e9"},
        {"three-byte", "\u20ac"},
        {"CJK", "\u6f22"},
        {"four-byte emoji", "\U0001F600"},
        {"mixed", "a\u00e9\u6f22\U0001F600"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        std::string text;
        while (text.size() < 200) text += run.unit;
        for (uint64_t budget = 1; budget * 4 < text.size(); ++budget) {
            const std::size_t cut = sentence_boundary(text, budget);
            ASSERT_LE(cut, budget * 4) << budget;
            ASSERT_GT(cut + 4, budget * 4) << budget;
            ASSERT_NE(static_cast<unsigned char>(text[cut]) & 0xC0, 0x80) << budget;
        }
    }
}

TEST(SentenceBoundary, PagingAlwaysAdvances) {
    const std::string text =
        "First sentence here. \u00e9\u00e9\u00e9 second bit without end  and   more words. "
        "\U0001F600\U0001F600\U0001F600\U0001F600 done.";
    for (uint64_t budget = 1; budget < 10; ++budget) {
        std::size_t pos = 0;
        int steps = 0;
        while (pos < text.size()) {
            const std::size_t cut = sentence_boundary(std::string_view(text).substr(pos), budget);
            ASSERT_GT(cut, 0u) << "budget " << budget << " at " << pos;
            pos += cut;
            ASSERT_LT(++steps, 1000);
        }
        EXPECT_EQ(pos, text.size());
    }
}

TEST(SentenceBoundary, WhitespaceIsTheUnicodeProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                       U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
        EXPECT_TRUE(is_unicode_whitespace(c)) << uint32_t(c);
    for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u00ad', U'.', U'\u2026', U'\u200c'})
        EXPECT_FALSE(is_unicode_whitespace(c)) << uint32_t(c);
}

}  // namespace
