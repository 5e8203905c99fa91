// The group-depth bound of the RTF tokenizer at its edge: the deepest nesting allowed is read
// whole, one level more is refused before any token of the extra group is delivered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "convert/rtf.hpp"
#include "convert/rtf_tokens.hpp"

namespace {

namespace rtf = tavvel_lib::convert::rtf;

constexpr const char* kTooDeep = "The RTF file nests groups too deeply (more than 1000 levels)";

std::string nested(std::size_t depth) {
    return std::string(depth, '{') + "x" + std::string(depth, '}');
}

TEST(RtfGroupDepth, TheBoundIsExact) {
    const struct {
        std::size_t depth;
        bool accepted;
        std::size_t opens_delivered;
    } cases[] = {
        {rtf::kMaxGroupDepth - 1, true, rtf::kMaxGroupDepth - 1},
        {rtf::kMaxGroupDepth, true, rtf::kMaxGroupDepth},
        {rtf::kMaxGroupDepth + 1, false, rtf::kMaxGroupDepth},
        {rtf::kMaxGroupDepth + 2, false, rtf::kMaxGroupDepth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string text = nested(c.depth);
        std::size_t opens = 0;
        std::size_t deepest = 0;
        std::size_t depth = 0;
        auto status = rtf::tokenize(text, [&](const rtf::Token& t) {
            if (t.kind == rtf::Token::Kind::Open) {
                ++opens;
                deepest = std::max(deepest, ++depth);
            } else if (t.kind == rtf::Token::Kind::Close) {
                --depth;
            }
        });
        EXPECT_EQ(opens, c.opens_delivered);
        EXPECT_LE(deepest, rtf::kMaxGroupDepth);
        auto walked = rtf::to_markdown(text, std::nullopt);
        if (c.accepted) {
            EXPECT_TRUE(status) << status.error().message();
            ASSERT_TRUE(walked) << walked.error().message();
            EXPECT_NE(walked->markdown.find('x'), std::string::npos);
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().message(), kTooDeep);
            ASSERT_FALSE(walked);
            EXPECT_EQ(walked.error().message(), kTooDeep);
        }
    }
}

// Depth is counted from the open groups, not from all groups seen: many siblings at the
// deepest level stay within the bound.
TEST(RtfGroupDepth, SiblingsAtTheDeepestLevelAreAccepted) {
    const std::string outer(rtf::kMaxGroupDepth - 1, '{');
    std::string text = outer;
    for (int i = 0; i < 50; ++i) text += "{y}";
    text += std::string(rtf::kMaxGroupDepth - 1, '}');
    auto walked = rtf::to_markdown(text, std::nullopt);
    ASSERT_TRUE(walked) << walked.error().message();

    // One sibling that opens a further group crosses it.
    std::string deeper = outer + "{y}{{z}}" + std::string(rtf::kMaxGroupDepth - 1, '}');
    auto refused = rtf::to_markdown(deeper, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kTooDeep);
}

}  // namespace
