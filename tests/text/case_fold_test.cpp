// Full lower-casing: the root locale's rules (final sigma included) on long texts, lowered
// whole however they are split for the case mapper.

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "text/case_fold.hpp"

namespace {

using tavvel_lib::text::lower_full;

TEST(LowerFull, FollowsTheRootLocale) {
    const struct {
        std::string text;
        std::string lowered;
    } cases[] = {
        {"", ""},
        {"Hello, WORLD 42", "hello, world 42"},
        {"\xC3\x84PFEL \xC3\x9C"
         "BER",
         "\xC3\xA4pfel \xC3\xBC"
         "ber"},                                                                   // ÄPFEL ÜBER
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final ς
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: σ first
        {"\xC4\xB0", "i\xCC\x87"},  // İ: i and a dot
        {"A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},  // an invalid byte becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(lower_full(c.text), c.lowered) << c.text;
}

// The process's default locale never reaches the result: under a Turkish one a capital I
// still lowers to i, not to a dotless one. Polish and Japanese come through as the root has them.
TEST(LowerFull, IgnoresTheDefaultLocale) {
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    const struct {
        std::string text;
        std::string lowered;
    } cases[] = {
        {"ICON", "icon"},
        {"\xC3\x84ICON", "\xC3\xA4icon"},                            // ÄICON: past the ASCII path
        {"\xC5\xBB\xC3\x93\xC5\x81W", "\xC5\xBC\xC3\xB3\xC5\x82w"},  // ŻÓŁW
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},    // 日本: no case
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                            // fullwidth Ａ
    };
    for (const auto& c : cases) EXPECT_EQ(lower_full(c.text), c.lowered) << c.text;
    icu::Locale::setDefault(before, status);
}

// ASCII takes a path of its own: every byte below 0x80, at every place of a short text, comes
// out as A-Z lowered and nothing else changed; one byte from 0x80 up sends the text to the case
// mapper.
TEST(LowerFull, LowersEveryAsciiByteAtEveryPlace) {
    for (std::size_t length = 1; length <= 19; ++length) {
        for (int byte = 0; byte < 0x80; ++byte) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'Q');
                text[at] = static_cast<char>(byte);
                std::string expected(length, 'q');
                expected[at] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
                ASSERT_EQ(lower_full(text), expected) << "byte " << byte << " at " << at;
            }
        }
    }
    EXPECT_EQ(lower_full("ABCDEFGH\xC3\x84"), "abcdefgh\xC3\xA4");
    EXPECT_EQ(lower_full("\xC3\x84"
                         "ABCDEFGHIJ"),
              "\xC3\xA4"
              "abcdefghij");
}

// Megabytes of words ending in a sigma, so that the pieces the case mapper is handed meet
// inside words, between them and next to a sigma: each sigma comes out as it would in the
// whole text, final only where no cased letter follows past case-ignorable characters.
TEST(LowerFull, ALongTextLowersAsAWhole) {
    const std::string word = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";    // ΟΔΟΣ
    const std::string medial = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83";  // οδοσ
    const std::string final = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82";   // οδος
    const struct {
        std::string between;
        std::size_t words;
        bool each_final;
    } cases[] = {
        {" ", 400'000, true},    // a space ends each word
        {"", 300'000, false},    // one word of 2.4 MB
        {"'", 300'000, false},   // the look goes past an apostrophe to the next word
        {"'.", 300'000, false},  // and past a run of such characters
    };
    for (const auto& c : cases) {
        std::string text, expected;
        for (std::size_t i = 0; i < c.words; ++i) {
            text += word + c.between;
            const bool last = i + 1 == c.words;
            expected += (c.each_final || last ? final : medial) + c.between;
        }
        const std::string got = lower_full(text);
        ASSERT_EQ(got.size(), expected.size()) << "between '" << c.between << "'";
        EXPECT_TRUE(got == expected)
            << "between '" << c.between << "': first difference at "
            << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    }
}

}  // namespace
