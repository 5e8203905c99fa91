// Heading anchors and document numbers: the title clean-up, the four number forms, and the
// slug with its Unicode folding and uniqueness suffixes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "markdown/heading_anchor.hpp"

namespace {

using namespace tavvel_lib::markdown::heading_anchor;

// Markers are removed in pairs where the pair is the marker: "~~~x" loses two tildes and keeps
// one, and a lone "~single~" is untouched. Underscores go even inside a word, so
// "snake_case__name" becomes "snakecasename". A title that is only "#" survives, since no white
// space stands before the run.
TEST(NormalizeTitle, StripsClosingHashesMarkersAndSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"Title #", "Title"},
        {"Title ###   ", "Title"},
        {"Title", "Title"},
        {"C#", "C#"},                // no white space before the run: kept
        {"a # #", "a #"},            // only the closing run goes
        {"Title\u3000##", "Title"},  // Unicode white space counts
        {"**Bold** `code` and _it_", "Bold code and it"},
        {"~~gone~~ ~single~", "gone ~single~"},
        {"~~~x", "~x"},
        {"snake_case__name", "snakecasename"},
        {"  \u00a0 padded \t", "padded"},
        {"#", "#"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(normalize_title(in), want) << in;
    }
}

// The result is the matched text, not a parsed integer, and nullopt means the title has no number.
// A plain number must match whole: "1.2. Things" gives "1.2" without the closing dot, but "1.2a"
// gives nothing rather than "1.2". After a section sign one trailing letter is taken, so "12ab"
// yields "12a". Roman numerals need capitals, then a dot or bracket, then white space, which is
// why "IV Remedies" and "IV.x" both fail.
TEST(ParseDocNumber, EachFormInOrder) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"1.2.3 Scope", "1.2.3"},
        {"4. Fees", "4"},
        {"2) Term", "2"},
        {"2024 Report", "2024"},
        {"7", "7"},
        {"1.2. Things", "1.2"},
        {"1.2a", std::nullopt},
        {"1..2 Odd", std::nullopt},
        {"12.x", std::nullopt},
        {"\u0661\u0662 Arabic-Indic", "\u0661\u0662"},  // any decimal digit
        {"\u00a7 12", "12"},
        {"\u00a712a", "12a"},
        {"\u00a7 12ab", "12a"},
        {"\u00a7 x", std::nullopt},
        {"Art. 5", "5"},
        {"ARTICLE 5", "5"},
        {"Artyku\u0142 5", "5"},
        {"ARTYKU\u0141 7", "7"},
        {"Artykul 5b", "5b"},
        {"art5", "5"},
        {"Article5c Title", "5c"},
        {"Artist 5", std::nullopt},
        {"IV. Remedies", "IV"},
        {"XII) Notes", "XII"},
        {"IV Remedies", std::nullopt},
        {"iv. remedies", std::nullopt},
        {"IVa. x", std::nullopt},
        {"IV.x", std::nullopt},
        {"**1.2** Bold number", "1.2"},  // markers go before matching
        {"Introduction", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [title, want] : cases) {
        EXPECT_EQ(parse_doc_number(title), want) << title;
    }
}

// Each space becomes its own hyphen, so "a  b" gives "a--b", while hyphens at the ends are
// trimmed. Dots vanish without a separator: "1.2 Scope" becomes "12-scope". A title with nothing
// left falls back to "section".
TEST(Slug, FoldsAndFiltersCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bold code and it", "bold-code-and-it"},
        {"**Bold** `code` and _it_", "bold-code-and-it"},
        {"\u0106wiczenie 1", "\u0107wiczenie-1"},
        {"It\u2019s here", "its-here"},
        {"It's here", "its-here"},
        {"a  b", "a--b"},
        {"1.2 Scope", "12-scope"},
        {"\u00a7 4 Fees", "4-fees"},
        {"Stra\u00dfe", "stra\u00dfe"},
        {"\u1e9e", "\u00df"},                 // capital sharp s lower-cases to \u00df
        {"E\u0301t\u00e9", "\u00e9t\u00e9"},  // composed before folding
        {"\u0130stanbul", "istanbul"},        // the combining dot is dropped
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
        {"Tab\there", "tabhere"},
        {"snake_case-name", "snakecase-name"},  // "_" is a marker before it is kept
        {"--Edge--", "edge"},
        {"\u2167 Roman", "\u2177-roman"},  // letter numbers fold and pass
        {"\u00bd cup", "\u00bd-cup"},      // other numbers pass
        {"!!!", "section"},
        {"", "section"},
    };
    for (const auto& [title, want] : cases) {
        // Every row gets a fresh register because several rows expect the same slug. With a shared
        // one, the second "bold-code-and-it" would come back with a suffix.
        AnchorRegister anchors;
        EXPECT_EQ(slug(title, anchors), want) << title;
    }
}

// A suffixed anchor counts as taken like any other. In the first case "Intro 1" slugs to
// "intro-1", which the second "Intro" already holds, so it becomes "intro-1-1". In the last case
// the title "Intro 1" comes first, so the repeated "Intro" skips "intro-1" and gets "intro-2".
TEST(Slug, SuffixesMakeAnchorsUnique) {
    struct Case {
        std::vector<std::string> titles;
        std::vector<std::string> anchors;
    };
    const Case cases[] = {
        {{"Intro", "Intro", "Intro", "Intro 1"}, {"intro", "intro-1", "intro-2", "intro-1-1"}},
        {{"A", "A", "A"}, {"a", "a-1", "a-2"}},
        {{"!!", "??"}, {"section", "section-1"}},
        {{"Intro 1", "Intro", "Intro"}, {"intro-1", "intro", "intro-2"}},
    };
    for (const auto& c : cases) {
        // One register spans all titles of a case, and the order of the calls decides who gets the
        // bare anchor.
        AnchorRegister anchors;
        std::vector<std::string> got;
        for (const auto& t : c.titles) got.push_back(slug(t, anchors));
        EXPECT_EQ(got, c.anchors) << ::testing::PrintToString(c.titles);
    }
}

}  // namespace
