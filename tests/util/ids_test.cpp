/*
 * Checks random hex, random bytes, and the making and parsing of UUIDs. Random output has no fixed
 * answer to compare with, so those tests draw many samples and look at length, alphabet and
 * spread, with limits loose enough that chance failures are negligible. The parser is held to a
 * table of exact results, and at the end a generated id is fed back into it.
 */
#include "util/ids.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tavvel_lib::util {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An empty string passes, so the length has to be checked separately, as the callers do.
bool all_lower_hex(const std::string& s) {
    for (char c : s) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

TEST(RandomHex, GivesExactlyTheDigitsAsked) {
    // A byte makes two digits, so the odd counts 1, 7 and 65 need half a byte at the end.
    for (std::size_t count : {0u, 1u, 7u, 16u, 32u, 65u}) {
        std::string s = random_hex(count);
        EXPECT_EQ(s.size(), count);
        EXPECT_TRUE(all_lower_hex(s)) << s;
    }
}

TEST(RandomHex, UsesEveryDigit) {
    // An odd count must not leave the last digit fixed, and every digit should turn up.
    std::array<int, 16> seen{};
    std::set<char> last_digits;
    for (int i = 0; i < 2000; ++i) {
        std::string s = random_hex(5);
        // Maps '0' to '9' onto 0 to 9 and 'a' to 'f' onto 10 to 15, so 'c' counts in slot 12. The
        // index stays in range only for lower-case hex digits.
        for (char c : s) ++seen[c <= '9' ? c - '0' : c - 'a' + 10];
        last_digits.insert(s.back());
    }
    for (int n : seen) EXPECT_GT(n, 0);
    EXPECT_EQ(last_digits.size(), 16u);
}

TEST(RandomBytes, FillsTheWholeBuffer) {
    std::array<unsigned char, 4096> buf{};
    random_bytes(buf.data(), buf.size());
    std::set<unsigned char> values(buf.begin(), buf.end());
    // 4096 uniform bytes hit nearly all 256 values, so 200 leaves a wide margin.
    EXPECT_GT(values.size(), 200u);
    // The tail is written too, not just a prefix.
    std::set<unsigned char> tail(buf.end() - 64, buf.end());
    // The buffer starts zeroed, so an unwritten tail would give one value, while 64 random bytes
    // give about 57 different ones.
    EXPECT_GT(tail.size(), 16u);
}

TEST(UuidV4, FormatVersionAndVariant) {
    std::set<std::string> seen;
    std::set<char> variants;
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) {
        std::string id = uuid_v4();
        // This is an ASSERT because the fixed positions read below would lie outside a shorter
        // string.
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE(is_lower_hex(id[k])) << id;
            }
        }
        // Position 14 opens the third group and holds the version. Position 19 opens the fourth,
        // where the top bits 10 leave 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    // A set drops duplicates, so a smaller size means that an id came up twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(variants.size(), 4u);  // the two free variant bits are random
}

TEST(ParseUuid, AcceptsTheUsualSpellingsAndRefusesTheRest) {
    const std::string canon = "0123abcd-45ef-4678-9abc-def012345678";
    const struct {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"0123abcd-45ef-4678-9abc-def012345678", canon},
        {"0123ABCD-45EF-4678-9ABC-DEF012345678", canon},
        {"0123abcd45ef46789abcdef012345678", canon},
        {"{0123abcd-45ef-4678-9abc-def012345678}", canon},
        {"urn:uuid:0123abcd-45ef-4678-9abc-def012345678", canon},
        {"URN:UUID:0123abcd-45ef-4678-9abc-def012345678", canon},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"", std::nullopt},
        {"notes", std::nullopt},
        {"0123abcd-45ef-4678-9abc-def01234567", std::nullopt},    // one digit short
        {"0123abcd-45ef-4678-9abc-def0123456789", std::nullopt},  // one too many
        {"0123abcd_45ef-4678-9abc-def012345678", std::nullopt},   // wrong separator
        {"0123abcd-45ef-4678-9abc-def01234567g", std::nullopt},
        {"../23abcd-45ef-4678-9abc-def012345678", std::nullopt},
        {" 0123abcd-45ef-4678-9abc-def012345678", std::nullopt},  // callers trim
        {"{0123abcd-45ef-4678-9abc-def012345678", std::nullopt},
        {"0123abcd-45ef-4678-9abc-def012345678}", std::nullopt},
        {"0123abcd45ef-4678-9abc-def0123456789", std::nullopt},  // 36 without hyphens in place
    };
    for (const auto& c : cases) EXPECT_EQ(parse_uuid(c.text), c.want) << c.text;
    // The nil check gets the parser's canonical form here, since the input has no hyphens.
    EXPECT_TRUE(is_nil_uuid(*parse_uuid("00000000000000000000000000000000")));
    EXPECT_FALSE(is_nil_uuid(canon));
    // value() throws if the parser refuses a generated id, which also fails the test.
    EXPECT_EQ(parse_uuid(uuid_v4()).value().size(), 36u);
}

}  // namespace
}  // namespace tavvel_lib::util
