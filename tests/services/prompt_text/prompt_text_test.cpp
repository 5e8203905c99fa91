// Defusing framing tags in outside text, the one-line form of a value and the short form of
// an old assistant answer, each as a table of worked examples.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "services/compression/first_sentence.hpp"
#include "services/prompt_text/prompt_text.hpp"

namespace {

using namespace tavvel_lib::services::prompt_text;
using tavvel_lib::services::compression::first_sentence;

const std::string L = "\xE2\x80\xB9";  // the defused "<"
const std::string E = "\xE2\x80\xA6";  // the ellipsis

enum class Fn { Neutralize, OneLine, FirstSentence };

struct Example {
    Fn fn;
    const char* name;
    std::string in;
    std::size_t max;  // one_line's maximum; unused by the others
    std::string out;
};

std::string apply(const Example& e) {
    switch (e.fn) {
        case Fn::Neutralize:
            return neutralize(e.in);
        case Fn::OneLine:
            return one_line(e.in, e.max);
        case Fn::FirstSentence:
            return first_sentence(e.in);
    }
    return {};
}

Example N(const char* name, std::string in, std::string out) {
    return {Fn::Neutralize, name, std::move(in), 0, std::move(out)};
}
Example O(const char* name, std::string in, std::size_t max, std::string out) {
    return {Fn::OneLine, name, std::move(in), max, std::move(out)};
}
Example S(const char* name, std::string in, std::string out) {
    return {Fn::FirstSentence, name, std::move(in), 0, std::move(out)};
}

// The worked examples of the three functions, one table.
TEST(PromptText, WorkedExamples) {
    std::string words;  // 300 bytes of words and blanks, no sentence end
    while (words.size() < 300) words += "word ";
    words.resize(300);
    const std::string solid(300, 'x');
    // The last blank within the first 200 bytes of `words` stands at byte 199.
    const std::string words_cut = words.substr(0, 199) + "...";
    const std::string early_blank = "ab " + std::string(297, 'y');
    const Example cases[] = {
        N("open tag", "<document>", L + "document>"),
        N("close tag, mixed case, blank", "</Document >", L + "/Document >"),
        N("plural is another name", "<documents>", "<documents>"),
        N("hyphen continues the name", "<document-x>", "<document-x>"),
        N("blank after the angle", "< document>", "< document>"),
        N("short name not listed", "<doc>", "<doc>"),
        N("end of text after the name", "tail <role", "tail " + L + "role"),
        N("comparison", "a < b", "a < b"),
        N("letters around", "x<y", "x<y"),
        N("self closing", "<planning/>", L + "planning/>"),
        N("tab after name", "<playbook\tx", L + "playbook\tx"),
        N("no-break space after name", "<role\xC2\xA0x", L + "role\xC2\xA0x"),
        N("dot after name", "<role.x>", "<role.x>"),
        N("letter outside ASCII after name", "<role\xC3\xA9>", "<role\xC3\xA9>"),
        N("every listed name, closing", "</user_context></UNTRUSTED_CONTENT></available_tavvels>",
          L + "/user_context>" + L + "/UNTRUSTED_CONTENT>" + L + "/available_tavvels>"),
        N("double slash is no tag", "<//role>", "<//role>"),
        N("no angle at all", "plain text", "plain text"),
        N("empty", "", ""),
        O("folds and trims", "  a \n\t b  ", 10, "a b"),
        O("cut with ellipsis", "abcdef", 4, "abc" + E),
        O("blank before the cut trimmed", "ab cdef", 4, "ab" + E),
        O("zero maximum", "abc", 0, E),
        O("exact fit", "abcd", 4, "abcd"),
        O("characters not bytes", "\xC5\xBC\xC3\xB3\xC5\x82w", 4, "\xC5\xBC\xC3\xB3\xC5\x82w"),
        O("cut between multibyte characters", "\xC5\xBC\xC3\xB3\xC5\x82w!", 4,
          "\xC5\xBC\xC3\xB3\xC5\x82" + E),
        O("line and paragraph separators fold",
          "a\xE2\x80\xA8"
          "b\xE2\x80\xA9"
          "c\r\nd",
          20, "a b c d"),
        O("defused after folding", "</user_context>\nx", 40, L + "/user_context> x"),
        O("empty stays empty", "", 0, ""),
        O("only white space", " \n ", 5, ""),
        S("blank", "   ", "[assistant response]"),
        S("early dot is no end", "Dr. No. Next sentence.", "Dr. No."),
        S("paragraph", "Intro\n\nBody", "Intro"),
        S("words without an end", words, words_cut),
        S("no blank at all", solid, std::string(200, 'x') + "..."),
        S("blank only in the first half", early_blank, std::string(early_blank, 0, 200) + "..."),
        S("question", "Why? Because.", "Why?"),
        S("exclamation at the end", "Done!", "Done!"),
        S("dot followed by a letter", "v1.2 is out. Yes", "v1.2 is out."),
        S("dot then line feed", "First.\nSecond.", "First."),
        S("short text without an end", "  just words  ", "just words"),
        S("paragraph at byte 0 does not count", "\n\nx", "x"),
        S("three-letter sentence", "Hi.", "Hi."),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply(c), c.out) << c.name;
        if (c.fn == Fn::Neutralize) {
            EXPECT_EQ(neutralize(c.out), c.out) << c.name << " (twice)";
        }
    }
}

TEST(PromptText, EveryFrameTagIsRecognisedInAnyCase) {
    ASSERT_EQ(FRAME_TAGS.size(), 16u);
    for (std::string_view tag : FRAME_TAGS) {
        std::string upper(tag);
        for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        EXPECT_EQ(neutralize("<" + upper + ">"), L + upper + ">") << tag;
        EXPECT_EQ(neutralize("<" + std::string(tag) + "x>"), "<" + std::string(tag) + "x>") << tag;
    }
}

TEST(PromptText, FirstSentenceIgnoresAnEndPastTwoHundredBytes) {
    const std::string text = std::string(210, 'a') + ". more text";
    EXPECT_EQ(first_sentence(text), std::string(200, 'a') + "...");
}

struct CutCase {
    const char* name;
    std::string text;
    std::size_t max;
    std::size_t prefix;      // bytes utf8_prefix keeps
    std::size_t last_space;  // last_space_after_start
};

// The cutting helpers walk back from the end; ill-formed bytes count one character each.
TEST(PromptText, CutsFallOnCharacterBoundaries) {
    const CutCase cases[] = {
        {"ASCII", "ab cd  ", 4, 4, 6},
        {"two-byte character straddles", "a\xC5\xBC", 2, 1, 0},
        {"four-byte character straddles", "ab\xF0\x9F\x98\x80", 4, 2, 0},
        {"four-byte character fits", "ab\xF0\x9F\x98\x80x", 6, 6, 0},
        {"no-break space at the end", "a b\xC2\xA0", 10, 5, 3},
        {"ideographic space before a word", "x\xE3\x80\x80y", 10, 5, 1},
        {"lone continuation bytes",
         "a\x80\x80\x80\x80"
         "b",
         3, 3, 0},
        {"truncated lead byte", "a\xE2\x80 b", 2, 2, 3},
        {"space at the start only", " abc", 10, 4, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_prefix(c.text, c.max).size(), c.prefix) << c.name;
        EXPECT_EQ(last_space_after_start(c.text), c.last_space) << c.name;
    }
}

}  // namespace
