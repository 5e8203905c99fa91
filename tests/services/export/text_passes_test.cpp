// The two text passes before the PDF renderer: hard breaks for single line breaks inside
// paragraphs, and dollar signs escaped outside code. Both keep the line count.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "services/export/math_dollars.hpp"
#include "services/export/soft_breaks.hpp"

namespace {

using namespace tavvel_lib::services::pdf_export;

// Used by both tables of texts; the name appears in a failure's message.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// Counts line feeds only, so a CRLF is one line end and a last line without a line feed adds
// nothing.
std::size_t line_count(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// A line gets two spaces when it and the next are both text that would run together. Which line
// comes first matters: "> quote" before "lazy" gets them, "one" before "> quote" does not, since
// the quote starts a block of its own. List items work the same way: "* a" before "two" is given a
// break, "one" before "* a" is not.
TEST(SoftBreaks, Cases) {
    // Lines are split at the line feed alone, so in CRLF text the spaces land after the CR. A
    // fence line of either kind ends an open fence, which is why tildes close backticks here, and
    // Unicode spaces may stand before it. An underline with a space at its end is taken for text,
    // so the title above it gets a break.
    const Case cases[] = {
        {"two prose lines", "one\ntwo", "one  \ntwo"},
        {"empty line between", "one\n\ntwo", "one\n\ntwo"},
        {"already two spaces", "one  \ntwo", "one  \ntwo"},
        {"ends in a backslash", "one\\\ntwo", "one\\\ntwo"},
        {"hyphen list item next", "one\n- item", "one\n- item"},
        {"asterisk and plus items next", "one\n* a\ntwo\n+ b", "one\n* a  \ntwo\n+ b"},
        {"numbered item next", "one\n12. item", "one\n12. item"},
        {"parenthesis item next", "one\n3) item", "one\n3) item"},
        {"hyphen glued to a word", "one\n-word", "one  \n-word"},
        {"year and a word", "one\n1984 was", "one  \n1984 was"},
        {"year with a full stop but no space", "one\n1984.", "one  \n1984."},
        {"equals underline", "Title\n===", "Title\n==="},
        {"hyphen underline", "Title\n---", "Title\n---"},
        {"equals underline with a trailing space", "Title\n=== ", "Title  \n=== "},
        {"rule line is blocked", "***\nnext", "***\nnext"},
        {"spaced hyphens rule", "one\n- - -", "one\n- - -"},
        {"two hyphens are no rule", "one\n--", "one  \n--"},
        {"inside a fence", "```\na\nb\n```\nc", "```\na\nb\n```\nc"},
        {"line before the closing fence", "~~~\nx\ny\n~~~", "~~~\nx\ny\n~~~"},
        {"backticks closed by tildes", "```\na\n~~~\nb\nc", "```\na\n~~~\nb  \nc"},
        {"prose before a fence", "one\n```\ncode\n```", "one\n```\ncode\n```"},
        {"block quote and lazy line", "> quote\nlazy", "> quote  \nlazy"},
        {"prose before a block quote", "one\n> quote", "one\n> quote"},
        {"table rows", "| a | b |\n|---|---|\n| 1 | 2 |", "| a | b |\n|---|---|\n| 1 | 2 |"},
        {"prose before a table", "one\n| a |", "one\n| a |"},
        {"heading line", "# Head\ntext", "# Head\ntext"},
        {"prose before a heading", "text\n# Head", "text\n# Head"},
        {"last line", "only", "only"},
        {"final line feed kept", "one\ntwo\n", "one  \ntwo\n"},
        {"crlf text", "one\r\ntwo\r\n", "one\r  \ntwo\r\n"},
        {"crlf empty line", "one\r\n\r\ntwo", "one\r\n\r\ntwo"},
        {"unicode space before a fence", "\u3000```\na\nb\n\u00a0~~~\nc\nd",
         "\u3000```\na\nb\n\u00a0~~~\nc  \nd"},
        {"indented prose", "  one\n  two", "  one  \n  two"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        const std::string got = preserve_soft_line_breaks(c.in);
        EXPECT_EQ(got, c.out) << c.name;
        // Compared with the input, not with the expected text, so a table row that itself gains or
        // loses a line fails too.
        EXPECT_EQ(line_count(got), line_count(c.in)) << c.name;
    }
}

TEST(SoftBreaks, RuleAndUnderlineShapes) {
    // Hyphens, asterisks and underscores may have spaces between them but may not be mixed, while
    // a row of equals signs may hold no space at all. "_ _" is accepted although "--" is not. Em
    // dashes are not hyphens, and spaces alone make no rule.
    const std::pair<const char*, bool> cases[] = {
        {"---", true},   {"***", true},     {"___", true},  {"- - -", true},
        {"====", true},  {"===", true},     {"--", false},  {"= = =", false},
        {"---a", false}, {"-*-", false},    {"   ", false}, {"", false},
        {"== ", false},  {"* * * *", true}, {"_ _", true},  {"\u2014\u2014\u2014", false},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(is_hr_or_setext(line), want) << line;
}

TEST(MathDollars, Cases) {
    // A run of backticks closes only at a run of the same length on the same line. In "`a ``$``
    // $b` $c" the single backtick skips both double runs and closes after $b, so only $c is
    // escaped. An unclosed run protects nothing. A dollar directly after a backslash is left
    // alone, whether one backslash or two precede it, and indented code is escaped like prose.
    const Case cases[] = {
        {"prose dollars", "costs $5 and $6", "costs \\$5 and \\$6"},
        {"escaped dollar", "costs \\$5", "costs \\$5"},
        {"after two backslashes", "a \\\\$b", "a \\\\$b"},
        {"doubled dollar", "$$", "\\$\\$"},
        {"one-backtick span", "`$x` then $y", "`$x` then \\$y"},
        {"two-backtick span with a single backtick", "``a ` $b`` $c", "``a ` $b`` \\$c"},
        {"span skips runs of other lengths", "`a ``$`` $b` $c", "`a ``$`` $b` \\$c"},
        {"unclosed run", "`` $a ` $b", "`` \\$a ` \\$b"},
        {"display math block", "$$\nx^2 + y\n$$", "\\$\\$\nx^2 + y\n\\$\\$"},
        {"formula line with a dollar", "$$\na $ b\n$$", "\\$\\$\na \\$ b\n\\$\\$"},
        {"fence", "```\n$a\n```\n$b", "```\n$a\n```\n\\$b"},
        {"tilde closes backticks", "```\n$a\n~~~\n$b", "```\n$a\n~~~\n\\$b"},
        {"indented code is not told apart", "    $x", "    \\$x"},
        {"span across lines is not one", "`a\n$b`", "`a\n\\$b`"},
        {"no dollar", "A plain title", "A plain title"},
        {"crlf", "$a\r\n$b\r\n", "\\$a\r\n\\$b\r\n"},
        {"final line feed", "$a\n", "\\$a\n"},
        {"unicode space before a fence", "\u2003```\n$a\n\u2003```\n$b",
         "\u2003```\n$a\n\u2003```\n\\$b"},
        {"non-ASCII around", "\u00e9$\u00e9", "\u00e9\\$\u00e9"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const std::string got = escape_math_dollars(c.in);
        EXPECT_EQ(got, c.out) << c.name;
        // The escape adds characters within lines only, so line numbers in the result still match
        // those of the input.
        EXPECT_EQ(line_count(got), line_count(c.in)) << c.name;
    }
}

}  // namespace
