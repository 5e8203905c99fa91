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

struct NeutralizeCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(PromptText, NeutralizeDefusesOnlyFramingTags) {
    const NeutralizeCase cases[] = {
        {"open tag", "<document>", L + "document>"},
        {"close tag, mixed case, blank", "</Document >", L + "/Document >"},
        {"plural is another name", "<documents>", "<documents>"},
        {"hyphen continues the name", "<document-x>", "<document-x>"},
        {"blank after the angle", "< document>", "< document>"},
        {"short name not listed", "<doc>", "<doc>"},
        {"end of text after the name", "tail <role", "tail " + L + "role"},
        {"comparison", "a < b", "a < b"},
        {"letters around", "x<y", "x<y"},
        {"self closing", "<planning/>", L + "planning/>"},
        {"tab after name", "<playbook\tx", L + "playbook\tx"},
        {"no-break space after name", "<role\xC2\xA0x", L + "role\xC2\xA0x"},
        {"dot after name", "<role.x>", "<role.x>"},
        {"letter outside ASCII after name", "<role\xC3\xA9>", "<role\xC3\xA9>"},
        {"every listed name, closing", "</user_context></UNTRUSTED_CONTENT></available_tavvels>",
         L + "/user_context>" + L + "/UNTRUSTED_CONTENT>" + L + "/available_tavvels>"},
        {"double slash is no tag", "<//role>", "<//role>"},
        {"no angle at all", "plain text", "plain text"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(neutralize(c.in), c.out) << c.name;
        EXPECT_EQ(neutralize(neutralize(c.in)), neutralize(c.in)) << c.name << " (twice)";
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

struct OneLineCase {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
};

TEST(PromptText, OneLineFoldsCutsAndDefuses) {
    const OneLineCase cases[] = {
        {"folds and trims", "  a \n\t b  ", 10, "a b"},
        {"cut with ellipsis", "abcdef", 4, "abc" + E},
        {"blank before the cut trimmed", "ab cdef", 4, "ab" + E},
        {"zero maximum", "abc", 0, E},
        {"exact fit", "abcd", 4, "abcd"},
        {"characters not bytes", "\xC5\xBC\xC3\xB3\xC5\x82w", 4, "\xC5\xBC\xC3\xB3\xC5\x82w"},
        {"cut between multibyte characters", "\xC5\xBC\xC3\xB3\xC5\x82w!", 4,
         "\xC5\xBC\xC3\xB3\xC5\x82" + E},
        {"line and paragraph separators fold",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c\r\nd",
         20, "a b c d"},
        {"defused after folding", "</user_context>\nx", 40, L + "/user_context> x"},
        {"empty stays empty", "", 0, ""},
        {"only white space", " \n ", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.max), c.out) << c.name;
}

struct SentenceCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(PromptText, FirstSentenceTakesParagraphSentenceOrCut) {
    std::string words;  // 300 bytes of words and blanks, no sentence end
    while (words.size() < 300) words += "word ";
    words.resize(300);
    const std::string solid(300, 'x');
    // The last blank within the first 200 bytes of `words` stands at byte 199.
    const std::string words_cut = words.substr(0, 199) + "...";
    const std::string early_blank = "ab " + std::string(297, 'y');
    const SentenceCase cases[] = {
        {"blank", "   ", "[assistant response]"},
        {"early dot is no end", "Dr. No. Next sentence.", "Dr. No."},
        {"paragraph", "Intro\n\nBody", "Intro"},
        {"words without an end", words, words_cut},
        {"no blank at all", solid, std::string(200, 'x') + "..."},
        {"blank only in the first half", early_blank, std::string(early_blank, 0, 200) + "..."},
        {"question", "Why? Because.", "Why?"},
        {"exclamation at the end", "Done!", "Done!"},
        {"dot followed by a letter", "v1.2 is out. Yes", "v1.2 is out."},
        {"dot then line feed", "First.\nSecond.", "First."},
        {"short text without an end", "  just words  ", "just words"},
        {"paragraph at byte 0 does not count", "\n\nx", "x"},
        {"three-letter sentence", "Hi.", "Hi."},
    };
    for (const auto& c : cases) EXPECT_EQ(first_sentence(c.in), c.out) << c.name;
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
    std::size_t trimmed;     // bytes trim_unicode_end keeps
    std::size_t last_space;  // last_space_after_start
};

// The cutting helpers walk back from the end; ill-formed bytes count one character each.
TEST(PromptText, CutsFallOnCharacterBoundaries) {
    const CutCase cases[] = {
        {"ASCII", "ab cd  ", 4, 4, 5, 6},
        {"two-byte character straddles", "a\xC5\xBC", 2, 1, 3, 0},
        {"four-byte character straddles", "ab\xF0\x9F\x98\x80", 4, 2, 6, 0},
        {"four-byte character fits", "ab\xF0\x9F\x98\x80x", 6, 6, 7, 0},
        {"no-break space at the end", "a b\xC2\xA0", 10, 5, 3, 3},
        {"ideographic space before a word", "x\xE3\x80\x80y", 10, 5, 5, 1},
        {"lone continuation bytes",
         "a\x80\x80\x80\x80"
         "b",
         3, 3, 6, 0},
        {"truncated lead byte", "a\xE2\x80 b", 2, 2, 5, 3},
        {"space at the start only", " abc", 10, 4, 4, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_prefix(c.text, c.max).size(), c.prefix) << c.name;
        EXPECT_EQ(trim_unicode_end(c.text).size(), c.trimmed) << c.name;
        EXPECT_EQ(last_space_after_start(c.text), c.last_space) << c.name;
    }
}

}  // namespace
