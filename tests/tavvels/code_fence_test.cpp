// Taking the code fence off a model's answer.

#include <gtest/gtest.h>

#include <string>

#include "tavvels/code_fence.hpp"

namespace {

// Only a text that, once trimmed, starts with three backticks counts as fenced. The whole opening
// line goes, language word included, and closing backticks go only at the very end:
// "```\na\n```\nb" keeps its inner fence and becomes "a\n```\nb". What is left is trimmed again,
// so "  a: 1" loses its indent.
TEST(StripCodeFence, TakesOffAFenceAroundTheWholeAnswerOnly) {
    const struct {
        const char* label;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain text is trimmed", "  \n Hello world \n\t", "Hello world"},
        {"a fence with a language", "```markdown\nHello **x**\n```", "Hello **x**"},
        {"a fence without a language", "```\nline 1\nline 2\n```\n", "line 1\nline 2"},
        {"white space around the fence", "\n\n  ```yaml\n  a: 1\n```  \n", "a: 1"},
        {"no closing fence", "```json\n{\"a\": 1}", "{\"a\": 1}"},
        {"a fence line alone", "```python", ""},
        {"an empty fence", "```\n```", ""},
        {"backticks later in the text stay", "Use ```code``` here", "Use ```code``` here"},
        {"a closing fence inside stays", "```\na\n```\nb", "a\n```\nb"},
        {"two backticks are no fence", "``\nx\n``", "``\nx\n``"},
        {"Unicode white space is trimmed", "\u00a0\u2003```\nTekst \u017c\n```\u3000",
         "Tekst \u017c"},
        {"CRLF line ends", "```md\r\nText\r\n```\r\n", "Text"},
    };
    for (const auto& c : cases) {
        // The label goes into the failure message, since every row fails on this same line.
        EXPECT_EQ(tavvel_lib::tavvels::strip_code_fence(c.text), c.expected) << c.label;
    }
}

}  // namespace
