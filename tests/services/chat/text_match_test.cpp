// Quotes to byte ranges: the three stages, full lower-casing with offsets of the caller's
// text, the fuzzy bound and the best window of a run (checked against every window compared
// in full), insert positions, replacement, previews, cuts and colours.

#include "services/chat/text_match.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "services/chat/fuzzy_windows.hpp"
#include "services/chat/text_fold.hpp"
#include "support/naive_text_match.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

namespace tm = tavvel_lib::services::chat::text_match;
using tm::ByteRange;
using tm::InsertTarget;

std::string cut(std::string_view text, const ByteRange& r) {
    return std::string(text.substr(r.start, r.end - r.start));
}

struct MatchCase {
    const char* name;
    std::string text;
    std::string pattern;
    bool all;
    bool case_sensitive;
    std::vector<std::string> found;  // the texts of the ranges
};

TEST(FindPatternMatches, StagesFindWhatThePartPromises) {
    const std::string fox = "The quick brown fox jumps over the lazy dog near the river bank.";
    const std::vector<MatchCase> cases = {
        {"case folded",
         "See Payment Terms below; payment terms apply.",
         "Payment Terms",
         true,
         false,
         {"Payment Terms", "payment terms"}},
        {"case sensitive keeps case", "See payment terms.", "Payment Terms", true, true, {}},
        {"first only", "ab ab ab", "ab", false, false, {"ab"}},
        {"exact hits never overlap", "aaaa", "aa", true, true, {"aa", "aa"}},
        {"white space runs",
         "x the  quick\nbrown y",
         "the quick brown",
         true,
         false,
         {"the  quick\nbrown"}},
        {"pattern white space is normalised",
         "foo\n  bar",
         "  foo   bar ",
         false,
         false,
         {"foo\n  bar"}},
        // 40 characters, one in ten changed: 0.9 similar, found; the window covers the quote.
        {"one typo in ten",
         "Intro. " + fox,
         "The quixk brown fox jumps over the lazy",
         false,
         true,
         {"The quick brown fox jumps over the lazy"}},
        // One in five changed: 0.8, not found.
        {"one typo in five", fox, "Thx quixk bxown fox jxmps ovxr thx lazx", false, true, {}},
        {"empty pattern", "text", "", true, false, {}},
        // A pattern ending in a lone lead byte matches no part of a character.
        {"ill-formed pattern never cuts a character",
         "a\xC4\xB0"
         "b",
         "a\xC4",
         true,
         true,
         {}},
        {"pattern longer than text", "ab", "abcdefghijkl", true, false, {}},
    };
    for (const MatchCase& c : cases) {
        const auto ranges = tm::find_pattern_matches(c.text, c.pattern, c.all, c.case_sensitive);
        std::vector<std::string> texts;
        for (const auto& r : ranges) texts.push_back(cut(c.text, r));
        EXPECT_EQ(texts, c.found) << c.name;
    }
}

TEST(FindPatternMatches, WhiteSpaceOnlyPatternReachesOnlyTheFuzzyStage) {
    // No blank run of the pattern's length is in the text; the fuzzy stage compares windows
    // of three characters, none of which is 85 % blank.
    for (const bool all : {false, true}) {
        EXPECT_TRUE(tm::find_pattern_matches("one two three", "   ", all, false).empty());
    }
    // Twenty blanks against a text with nineteen of them and a letter: 0.95 similar.
    const std::string text = "x" + std::string(19, ' ') + "y";
    const auto hits = tm::find_pattern_matches(text, std::string(20, '\t'), true, true);
    EXPECT_TRUE(hits.empty());  // tabs are not blanks: every window is 20 substitutions away
    const auto blanks = tm::find_pattern_matches(text, std::string(20, ' '), false, true);
    ASSERT_EQ(blanks.size(), 1u);
    EXPECT_EQ(blanks[0], (ByteRange{0, 20}));
}

TEST(FindPatternMatches, LowerCasingThatChangesLengthsGivesRangesOfTheCallersText) {
    // "İ" lowers to "i" and a combining dot (two characters, three bytes from two).
    const std::string text = "Ab İSTANBUL ve İzmir ΟΔΟΣ.";
    struct Case {
        std::string pattern;
        std::string found;
    };
    const std::vector<Case> cases = {
        {"i̇stanbul", "İSTANBUL"},
        {"İZMIR", "İzmir"},
        {"ve i̇zm", "ve İzm"},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto hits = tm::find_pattern_matches(text, cases[n].pattern, true, false);
        ASSERT_EQ(hits.size(), 1u) << cases[n].pattern;
        EXPECT_EQ(cut(text, hits[0]), cases[n].found);
    }
    // The final sigma lowers to ς, which a σ does not match; four characters allow no edit.
    EXPECT_TRUE(tm::find_pattern_matches(text, "οδοσ", true, false).empty());
    const auto final_sigma = tm::find_pattern_matches(text, "ΟΔΟΣ", true, false);
    ASSERT_EQ(final_sigma.size(), 1u);
    EXPECT_EQ(cut(text, final_sigma[0]), "ΟΔΟΣ");
    // A fuzzy window starting on the combining dot still starts on a character of the text.
    const std::string long_text = "xxİabcdefghijklmnopqrs";
    for (const auto& r : tm::find_pattern_matches(long_text,
                                                  "\xCC\x87"
                                                  "abcdefghijklmnopqrX",
                                                  true, false)) {
        EXPECT_EQ(cut(long_text, r).substr(0, 2), "İ");
    }
}

TEST(TextFold, LowerCasingAgreesWithIcuCharacterByCharacter) {
    using tavvel_lib::services::chat::text_match::detail::fold_lower;
    // Every scalar value between blanks, so no sigma has a cased neighbour.
    std::string text;
    for (UChar32 cp = 1; cp < 0x30000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        icu::UnicodeString(cp).toUTF8String(text);
        text.push_back(' ');
    }
    std::string expected;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(expected);
    EXPECT_EQ(fold_lower(text), expected);
    // Sigma in and out of a word, with case-ignorable marks around it.
    for (const std::string& words :
         {std::string("ΟΔΟΣ ΣΑΣ Σ ΑΣ. Α'Σ'Α ΑΣ' x.Σ"), std::string("ὈΔΥΣΣΕΎΣ")}) {
        std::string icu;
        icu::UnicodeString::fromUTF8(words).toLower(icu::Locale::getRoot()).toUTF8String(icu);
        EXPECT_EQ(fold_lower(words), icu) << words;
    }
}

TEST(FuzzyWindows, AgreeWithEveryWindowComparedInFull) {
    std::mt19937 rng(46);
    const std::vector<uint32_t> alphabet = {'a', 'b', 'c', ' ', 0x142 /* ł */};
    for (int round = 0; round < 3000; ++round) {
        std::uniform_int_distribution<std::size_t> text_len(0, 90);
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::vector<uint32_t> text(text_len(rng));
        for (auto& c : text) c = alphabet[pick(rng)];
        std::vector<uint32_t> pattern;
        std::uniform_int_distribution<std::size_t> pat_len(1, 40);
        const std::size_t n = pat_len(rng);
        if (round % 2 == 0 && text.size() >= n) {
            // A piece of the text with a few edits, so qualifying windows are common.
            std::uniform_int_distribution<std::size_t> at(0, text.size() - n);
            const std::size_t from = at(rng);
            pattern.assign(text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(from + n));
            std::uniform_int_distribution<std::size_t> where(0, n - 1);
            for (int e = 0; e < round % 5; ++e) pattern[where(rng)] = alphabet[pick(rng)];
        } else {
            pattern.resize(n);
            for (auto& c : pattern) c = alphabet[pick(rng)];
        }
        for (const bool all : {false, true}) {
            const auto fast = tm::detail::fuzzy_windows(text, pattern, all);
            const auto slow = tavvel_test::naive_fuzzy_windows(text, pattern, all);
            ASSERT_EQ(fast.size(), slow.size()) << "round " << round;
            for (std::size_t i = 0; i < fast.size(); ++i) {
                EXPECT_EQ(fast[i].start, slow[i].start) << "round " << round;
                EXPECT_EQ(fast[i].distance, slow[i].distance) << "round " << round;
            }
        }
    }
}

TEST(FuzzyWindows, BestWindowOfARunCoversTheQuoteNotItsNeighbours) {
    // A 40-character quote with one typo: the window two characters early scores 0.875 too.
    const std::string quote = "payment is due within thirty days of in";
    const std::string text = "The buyer agrees that " + quote + "voice, unless agreed otherwise.";
    std::string typo = quote + "v";
    typo[10] = 'X';
    ASSERT_EQ(typo.size(), 40u);
    const auto one = tm::find_pattern_matches(text, typo, false, true);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(cut(text, one[0]), quote + "v");
    // With `all`, one window per run; two distant copies make two runs.
    const std::string twice = text + " Again: " + text;
    const auto both = tm::find_pattern_matches(twice, typo, true, true);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(cut(twice, both[0]), quote + "v");
    EXPECT_EQ(cut(twice, both[1]), quote + "v");
}

TEST(FuzzyWindows, QuotesPastTheLimitOrTheBudgetFindNothing) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "Clause " + std::to_string(i) + " says the seller pays. ";
    std::string quote = text.substr(100, 2001);
    quote[50] = '#';
    EXPECT_TRUE(tm::find_pattern_matches(text, quote, false, true).empty());
    quote.pop_back();  // 2,000 characters: the fuzzy stage runs
    const auto hits = tm::find_pattern_matches(text, quote, false, true);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (ByteRange{100, 2100}));
    // The same search with a budget too small for it gives nothing.
    const auto chars = tavvel_test::naive_chars(text);
    const auto pattern = tavvel_test::naive_chars(quote);
    EXPECT_FALSE(tm::detail::fuzzy_windows(chars, pattern, false).empty());
    EXPECT_TRUE(tm::detail::fuzzy_windows(chars, pattern, false, 1000).empty());
    // The hint has a budget of its own.
    EXPECT_TRUE(tm::detail::nearest_window(chars, pattern).has_value());
    EXPECT_FALSE(tm::detail::nearest_window(chars, pattern, 1000).has_value());
}

TEST(EditDistance, BitVectorsAgreeWithTheFullTable) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> letter(0, 3);
    for (int round = 0; round < 400; ++round) {
        std::uniform_int_distribution<std::size_t> len(0, round < 200 ? 70 : 300);
        std::vector<uint32_t> a(len(rng)), b(len(rng));
        for (auto& c : a) c = static_cast<uint32_t>('a' + letter(rng));
        for (auto& c : b) c = static_cast<uint32_t>('a' + letter(rng));
        ASSERT_EQ(tm::detail::edit_distance(a, b), tavvel_test::naive_edit_distance(a, b))
            << a.size() << "x" << b.size();
    }
}

TEST(FindNearestMatch, BestWindowAboveHalfWithTheCallersCharacters) {
    const std::string text = "Intro\nThe Termination Clause applies.\nEnd";
    const auto near = tm::find_nearest_match(text, "termination clavse");
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ(near->snippet, "Termination Clause");
    EXPECT_DOUBLE_EQ(near->similarity, 1.0 - 1.0 / 18.0);
    EXPECT_FALSE(tm::find_nearest_match(text, "zzzzzzzz").has_value());
    EXPECT_FALSE(tm::find_nearest_match("", "a").has_value());
    EXPECT_FALSE(tm::find_nearest_match("abc", "").has_value());
    EXPECT_FALSE(tm::find_nearest_match("ab", "abc").has_value());
    // Exactly half similar is not above half.
    EXPECT_FALSE(tm::find_nearest_match("abxy", "abcd").has_value());
}

TEST(ReplaceAtPositions, SkipsOverlapsAndCountsWhatItReplaced) {
    tavvel_lib::log::Capture log;
    const auto out = tm::replace_at_positions("abcdefgh", {{0, 2}, {1, 3}, {5, 4}, {4, 6}}, "X");
    EXPECT_EQ(out.text, "XcdXgh");
    EXPECT_EQ(out.count, 2u);
    EXPECT_TRUE(
        log.contains("[replace_at_positions] Skipping overlapping match (1, 3), last_end=2"));
    EXPECT_TRUE(
        log.contains("[replace_at_positions] Skipping overlapping match (5, 4), last_end=2"));
    EXPECT_EQ(tm::replace_at_positions("abc", {{1, 2}}, "").text, "ac");
    // A fuzzy pattern with `all`: the overlapping windows do not count twice.
    const std::string text = "alpha beta gamma delta epsilon";
    const auto windows =
        tm::find_pattern_matches(text, "alpha beta gamma delta epsiloX", true, true);
    const auto replaced = tm::replace_at_positions(text, windows, "Z");
    EXPECT_EQ(replaced.text, "Z");
    EXPECT_EQ(replaced.count, 1u);
}

TEST(MatchedSubstring, ValidRangesOnlyElseTheFallback) {
    EXPECT_EQ(tm::matched_substring("zażółć", 0, 4, "fb"), "zaż");
    EXPECT_EQ(tm::matched_substring("zażółć", 0, 2, "fb"), "za");
    EXPECT_EQ(tm::matched_substring("zażółć", 0, 3, "fb"), "fb");  // inside ż
    EXPECT_EQ(tm::matched_substring("zażółć", 3, 4, "fb"), "fb");
    EXPECT_EQ(tm::matched_substring("zażółć", 3, 2, "fb"), "fb");
    EXPECT_EQ(tm::matched_substring("abc", 1, 9, "fb"), "fb");
}

struct InsertCase {
    const char* name;
    std::string text;
    std::string position;
    InsertTarget::Kind kind;
    std::size_t offset;
    std::string anchor;
    std::string said;  // description, or message when Failed
};

TEST(ResolveInsertPosition, KeywordsLinesAndAnchors) {
    using K = InsertTarget::Kind;
    const std::string doc = "Intro\nBody text\n\nAfter: Intro\nlast";
    const std::vector<InsertCase> cases = {
        {"end", doc, " end ", K::AtEnd, doc.size(), "", "end of document"},
        {"start", doc, "START", K::AtPosition, 0, "", "start of document"},
        {"line 0", doc, "after line 0", K::AtPosition, 0, "", "after line 0 (start)"},
        {"line upper case", doc, "AFTER LINE 2", K::AfterAnchor, 16, "Body text", "after line 2"},
        {"line with plus", doc, "after line +1", K::AfterAnchor, 6, "Intro", "after line 1"},
        {"empty line", doc, "after line 3", K::AtPosition, 17, "", "after line 3"},
        {"past the end", "a\nb\nc\n", "after line 7", K::AtEnd, 6, "", "after line 7 (at end)"},
        {"not a number", "see after line x here\nz", "after line x", K::AfterAnchor, 21,
         "after line x", "after \"after line x\""},
        {"case-sensitive prefix", doc, "After: Intro", K::AfterAnchor, 29, "After: Intro",
         "after \"After: Intro\""},
        {"after prefix", doc, "after:  body TEXT ", K::AfterAnchor, 15, "Body text",
         "after \"body TEXT\""},
        {"after on a last line without a feed", "one\ntwo three", "after: two", K::AfterAnchor, 7,
         "two", "after \"two\""},
        {"before on the first line", doc, "before: tro", K::BeforeAnchor, 0, "tro",
         "before \"tro\""},
        {"before later", doc, "before:last", K::BeforeAnchor, 30, "last", "before \"last\""},
        {"empty anchor", doc, "after:   ", K::Failed, 0, "",
         "Empty anchor text for insert position"},
        {"not found", doc, "before: Zebra crossing", K::Failed, 0, "",
         "Anchor text not found: 'Zebra crossing'"},
        // 23 of 40 characters: 57.5 %, a half that goes to the even 58.
        {"nearest hint at an exact half", "abcdefghijklmnopqrstuvw#################",
         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", K::Failed, 0, "",
         "Anchor text not found: 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN'. Nearest match (58% "
         "similar): 'abcdefghijklmnopqrstuvw#################'"},
        {"nearest hint", doc, "Bady tixt", K::Failed, 0, "",
         "Anchor text not found: 'Bady tixt'. Nearest match (78% similar): 'Body text'"},
    };
    for (const InsertCase& c : cases) {
        const InsertTarget t = tm::resolve_insert_position(c.text, c.position);
        EXPECT_EQ(t.kind, c.kind) << c.name;
        EXPECT_EQ(t.offset, c.offset) << c.name;
        EXPECT_EQ(t.anchor, c.anchor) << c.name;
        EXPECT_EQ(c.kind == K::Failed ? t.message : t.description, c.said) << c.name;
    }
}

TEST(Previews, ContextPreviewTruncationAndColours) {
    EXPECT_EQ(tm::extract_context_around("abcdefghij", 5, 3), "«...cdefgh...»");
    EXPECT_EQ(tm::extract_context_around("abcdef", 2, 3), "«abcde...»");
    EXPECT_EQ(tm::extract_context_around("abc", 99, 5), "«abc»");
    EXPECT_EQ(tm::extract_context_around("żółw", 3, 1), "«żó...»");  // offset 3 is inside ó
    EXPECT_EQ(tm::preview_text("zażółć", 3), "zaż...");
    EXPECT_EQ(tm::preview_text("zażółć", 6), "zażółć");

    EXPECT_EQ(tm::truncate_tool_result("short", 5), "short");
    EXPECT_EQ(
        tm::truncate_tool_result("one two three", 9),
        "one two...\n\n[Truncated - 6 more characters. Use semantic_search for specific queries.]");
    EXPECT_EQ(
        tm::truncate_tool_result("abcdefgh", 3),
        "abc...\n\n[Truncated - 5 more characters. Use semantic_search for specific queries.]");
    EXPECT_EQ(tm::truncate_tool_result("żółw", 0),
              "...\n\n[Truncated - 4 more characters. Use semantic_search for specific queries.]");

    const std::vector<std::pair<std::string, std::string>> colours = {
        {"red", "#ef4444"},     {"GREY", "#6b7280"},
        {"gray", "#6b7280"},    {"Purple", "#8b5cf6"},
        {"#ABC", "#abc"},       {"#aBcD", "#abcd"},
        {"#A1B2C3", "#a1b2c3"}, {"#a1b2c3d4", "#a1b2c3d4"},
        {"#abcd1", "#eab308"},  {"#ggg", "#eab308"},
        {"", "#eab308"},        {"magenta", "#eab308"},
        {"#", "#eab308"},
    };
    for (const auto& [name, hex] : colours) EXPECT_EQ(tm::resolve_color(name), hex) << name;
}

}  // namespace

namespace {

// The checked-in distances are python3-levenshtein's (levenshtein_distances.py checks them).
TEST(Similarity, AgreesWithPythonLevenshteinOnPolishAndGermanText) {
    std::ifstream in(std::filesystem::path(TAVVEL_SOURCE_DIR) /
                         "tests/services/chat/fixtures/levenshtein_pairs.json",
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto pairs = tavvel_lib::Json::parse(text.str());
    ASSERT_GE(pairs.size(), 30u);
    for (const auto& p : pairs) {
        const auto a = p.at("a").get<std::string>();
        const auto b = p.at("b").get<std::string>();
        const auto d = p.at("distance").get<std::size_t>();
        EXPECT_EQ(tm::levenshtein_distance(a, b), d) << a << " | " << b;
        const std::size_t longer =
            std::max(tavvel_test::naive_chars(a).size(), tavvel_test::naive_chars(b).size());
        const double expected =
            longer == 0 ? 1.0 : 1.0 - static_cast<double>(d) / static_cast<double>(longer);
        EXPECT_DOUBLE_EQ(tm::similarity(a, b), expected) << a << " | " << b;
    }
}

}  // namespace
