#include "util/ids.hpp"

#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tavvel_lib::util {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lower_hex(const std::string& s) {
    for (char c : s) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

TEST(RandomHex, GivesExactlyTheDigitsAsked) {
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
    EXPECT_GT(values.size(), 200u);
    // The tail is written too, not just a prefix.
    std::set<unsigned char> tail(buf.end() - 64, buf.end());
    EXPECT_GT(tail.size(), 16u);
}

TEST(UuidV4, FormatVersionAndVariant) {
    std::set<std::string> seen;
    std::set<char> variants;
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) {
        std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE(is_lower_hex(id[k])) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(variants.size(), 4u);  // the two free variant bits are random
}

}  // namespace
}  // namespace tavvel_lib::util
