// What the memory block reads from models and users: the label and language normalisers,
// the memory tag, the classification answer, tone and language requests, and the
// classification without a model.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/documents/memory_block.hpp"

namespace {

using namespace tavvel_lib::services::memory_block;
using opt = std::optional<std::string>;

// Labels are trimmed and lowercased, letters beyond ASCII included, and an inner space becomes an
// underscore. Hyphens stay, while a slash, a dot or an inner tab refuses the whole label. The
// limit is 32 characters, not bytes.
TEST(LabelValue, TrimsFoldsAndRefuses) {
    const std::pair<std::string, opt> cases[] = {
        {" Meeting Notes ", "meeting_notes"},
        {"CONTRACT", "contract"},
        {"umowa-o-dzie\u0142o", "umowa-o-dzie\u0142o"},
        {"\u00c9T\u00c9", "\u00e9t\u00e9"},
        {"a/b", std::nullopt},
        {"a.b", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(32, 'x'), std::string(32, 'x')},
        {std::string(33, 'x'), std::nullopt},
        {"\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105"
         "\u0105\u0105\u0105\u0105\u0105\u0105",
         "\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105\u0105"
         "\u0105\u0105\u0105\u0105\u0105\u0105"},  // 20 characters, 40 bytes
        {"a\tb", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(label_value(in), want) << in;
}

// The first part has two or three letters and is lowercased; the second part keeps its case, so
// "EN_gb" gives "en-gb" but "pt-BR" stays as it is. An underscore is read as a hyphen. Second
// parts of two to four characters pass here, one or six do not, and a third part refuses the code.
TEST(LanguageCode, ShapesOfACode) {
    const std::pair<std::string, opt> cases[] = {
        {"PL", "pl"},
        {" en ", "en"},
        {"deu", "deu"},
        {"EN_gb", "en-gb"},
        {"pt-BR", "pt-BR"},
        {"es-419", "es-419"},
        {"zh-Hant", "zh-Hant"},
        {"english", std::nullopt},
        {"e", std::nullopt},
        {"pt-", std::nullopt},
        {"pt-BRAZIL", std::nullopt},
        {"p1", std::nullopt},
        {"pt-B", std::nullopt},
        {"pt-BR-x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(language_code(in), want) << in;
}

// When several tags are present the last one counts, and the earlier ones stay in the text with
// their values unused. A tag without one usable value is treated as not found. If a key is
// repeated, its last value decides even when it does not read: "type=report, type=a/b" leaves the
// type empty.
TEST(MemoryTag, ReadsTheLastTagAndCutsTheAnswer) {
    struct Case {
        std::string answer;
        bool found;
        opt type, lang, tone;
        std::string rest;
    };
    // The tag must stand near the end of the answer: 100 characters after it are accepted and
    // dropped with it, 101 make it not found.
    const std::string hundred(100, 'x');
    const Case cases[] = {
        {"Report text\n[MEMORY: type=Meeting Notes, lang=PL, tone=formal]  \n", true,
         "meeting_notes", "pl", "formal", "Report text"},
        {"[MEMORY: type=contract lang=pl]", false, {}, {}, {}, ""},
        {"a [MEMORY: type=x] b [MEMORY: tone=casual]",
         true,
         {},
         {},
         "casual",
         "a [MEMORY: type=x] b"},
        {"a\n[MEMORY: type=report]" + hundred, true, "report", {}, {}, "a"},
        {"a\n[MEMORY: type=report]" + hundred + "y", false, {}, {}, {}, ""},
        {"a [MEMORY: type=report", false, {}, {}, {}, ""},
        {"a [MEMORY: lang=english, tone=a/b]", false, {}, {}, {}, ""},
        {"a [MEMORY: type=report, type=a/b, lang=en]", true, {}, "en", {}, "a"},
        {"a [MEMORY: tone=formal, lang=pl, lang=polish]", true, {}, {}, "formal", "a"},
        {"a [MEMORY: novalue, size=big, tone = Technical ]", true, {}, {}, "technical", "a"},
        {"no tag at all", false, {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_memory_bootstrap_tag(c.answer);
        ASSERT_EQ(r.has_value(), c.found) << c.answer;
        // Where no tag is found there is no cut text either, so the empty rest in those cases is
        // not compared.
        if (!r) continue;
        EXPECT_EQ(r->first.document_type, c.type) << c.answer;
        EXPECT_EQ(r->first.language, c.lang) << c.answer;
        EXPECT_EQ(r->first.tone, c.tone) << c.answer;
        // This tag does not carry rules; they come from the separate constraint tags tested next.
        EXPECT_TRUE(r->first.constraints.empty());
        EXPECT_EQ(r->second, c.rest) << c.answer;
    }
}

// A tag ends at the first closing bracket and is taken out with one line feed after it; then
// longer runs of line feeds shrink to two and the end is trimmed. In the first case "a\n", the tag
// and "\n\n\nb" leave "a\n\n\nb", which shrinks to "a\n\nb". An empty tag disappears without
// giving a rule, and an unclosed one stays as text. Repeated rules are kept here, since
// add_constraint is the place that ignores them.
TEST(ConstraintTags, RulesAndTheCleanedText) {
    struct Case {
        std::string answer;
        std::vector<std::string> rules;
        std::string text;
    };
    // A rule is cut to 200 characters, ellipsis included: 250 letters become 199 and the ellipsis.
    const std::string long_rule(250, 'r');
    const Case cases[] = {
        {"a\n[CONSTRAINT: Use formal tone]\n\n\nb", {"Use formal tone"}, "a\n\nb"},
        {"a [CONSTRAINT: ] b", {}, "a  b"},
        {"a [CONSTRAINT: x", {}, "a [CONSTRAINT: x"},
        {"[CONSTRAINT: one]\n[CONSTRAINT:two]\ntext", {"one", "two"}, "text"},
        {"[CONSTRAINT: same] [CONSTRAINT: same]", {"same", "same"}, ""},
        // Only one line break after the tag goes with it.
        {"x[CONSTRAINT: r]\n\ny", {"r"}, "x\ny"},
        {"x[CONSTRAINT: r]\r\ny", {"r"}, "x\r\ny"},
        // A tag made whole by taking out the one inside it is read too.
        {"[CONS[CONSTRAINT: inner]TRAINT: outer]", {"inner", "outer"}, ""},
        {"[CONSTRAINT: a\n  b\tc ]", {"a b c"}, ""},
        {"[CONSTRAINT: keep <document_memory> out]", {"keep \u2039document_memory> out"}, ""},
        {"[CONSTRAINT: " + long_rule + "]", {std::string(199, 'r') + "\u2026"}, ""},
        {"[CONSTRAINT: a] ] trailing ]", {"a"}, " ] trailing ]"},
        {"no tag\n\n\n\n\nat all \n\t ", {}, "no tag\n\nat all"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        const auto tags = parse_constraint_tags(c.answer);
        EXPECT_EQ(tags.rules, c.rules) << c.answer;
        EXPECT_EQ(tags.text, c.text) << c.answer;
    }
}

// Without fill_only a readable value replaces the stored one, and a rule list replaces the whole
// old list. With it, fields that already hold something stay and the gaps are filled. The summary
// is returned beside the block in both modes. An answer that is valid JSON but not an object
// changes nothing.
TEST(ClassificationApply, OverwritingAndFillingOnly) {
    // The language is left unset on purpose, so that the fill-only case has one field to fill next
    // to the type, tone and rules it must keep.
    DocumentMemoryBlock stored;
    stored.document_type = "contract";
    stored.tone = "formal";
    stored.constraints = {"old rule"};
    stored.focus = "penalties";

    struct Case {
        std::string answer;
        bool fill_only;
        opt type, language, tone;
        std::vector<std::string> rules;
        opt summary;
    };
    // Builds a JSON list from "r1" to "r11", one more than a block holds. Here the first ten are
    // kept, unlike enforce_limits, which keeps the last ten.
    std::string eleven = "[";
    for (int i = 1; i <= 11; ++i) eleven += (i > 1 ? ", \"r" : "\"r") + std::to_string(i) + "\"";
    eleven += "]";
    const Case cases[] = {
        {"```json\n{\"type\": \"Meeting Notes\", \"language\": \"EN_gb\", \"tone\": "
         "\"Casual\", \"constraints\": [\"Short  sentences\", 7, \"  \", \"No jargon\"], "
         "\"summary\": \"  A\\n summary \"}\n```",
         false,
         "meeting_notes",
         "en-gb",
         "casual",
         {"Short sentences", "No jargon"},
         "A summary"},
        {"{\"type\": \"invoice\", \"language\": \"pl\", \"tone\": \"casual\", "
         "\"constraints\": [\"new\"], \"summary\": \"s\"}",
         true,
         "contract",
         "pl",
         "formal",
         {"old rule"},
         "s"},
        // Values that do not read leave the field; a rule list without usable items empties it.
        {"{\"type\": \"a/b\", \"language\": \"english\", \"tone\": 5, \"constraints\": "
         "[1, null], \"summary\": \"  \"}",
         false,
         "contract",
         {},
         "formal",
         {},
         {}},
        {"{\"constraints\": " + eleven + "}",
         false,
         "contract",
         {},
         "formal",
         {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"},
         {}},
        {"{\"constraints\": \"not a list\", \"summary\": 3}",
         false,
         "contract",
         {},
         "formal",
         {"old rule"},
         {}},
        {"[{\"type\": \"invoice\"}]", false, "contract", {}, "formal", {"old rule"}, {}},
        {"\"invoice\"", false, "contract", {}, "formal", {"old rule"}, {}},
    };
    for (const auto& c : cases) {
        // Parsing succeeds for arrays and plain strings too; it is apply_classification_json that
        // has to cope with them.
        auto value = parse_classification_json(c.answer);
        ASSERT_TRUE(value) << c.answer << ": " << value.error().message();
        const auto applied = apply_classification_json(*value, stored, c.fill_only);
        EXPECT_EQ(applied.block.document_type, c.type) << c.answer;
        EXPECT_EQ(applied.block.language, c.language) << c.answer;
        EXPECT_EQ(applied.block.tone, c.tone) << c.answer;
        EXPECT_EQ(applied.block.constraints, c.rules) << c.answer;
        // The focus is not taken from the classification, so "penalties" must survive in both
        // modes.
        EXPECT_EQ(applied.block.focus, stored.focus) << c.answer;
        EXPECT_EQ(applied.summary, c.summary) << c.answer;
    }
    // A summary is cut to one line of 600 characters.
    const tavvel_lib::Json long_summary = {{"summary", std::string(700, 's')}};
    // 700 letters come out as 599, because the ellipsis counts as the last of the 600 characters.
    EXPECT_EQ(apply_classification_json(long_summary, {}, false).summary,
              std::string(599, 's') + "\u2026");
}

// Blanks and code fences around the answer are removed before parsing, repeated fences included,
// and the value may be of any JSON kind. After the value nothing else may follow.
TEST(ClassificationJson, FencesAndErrors) {
    const std::pair<std::string, std::string> good[] = {
        {"{\"type\": \"contract\"}", R"({"type":"contract"})"},
        {"  ```json\n{\"a\": 1}\n```  ", R"({"a":1})"},
        {"```\n[1, 2]\n```", "[1,2]"},
        {"```json```json{\"a\": 2}``````", R"({"a":2})"},
        {"\"text\"", "\"text\""},
    };
    // A bare fence first: "json" is then left in front of the value.
    EXPECT_FALSE(parse_classification_json("``````json{\"a\": 2}``````"));
    for (const auto& [answer, want] : good) {
        auto r = parse_classification_json(answer);
        ASSERT_TRUE(r) << answer << ": " << r.error().message();
        EXPECT_EQ(r->dump(), want) << answer;
    }
    // The error must quote the answer as it came, with its fences, cut to 200 bytes. The last
    // answer is longer than that, so it shows the cut; the others appear whole.
    for (const std::string& answer :
         {std::string("not json"), std::string("{\"a\": 1} trailing"),
          std::string("```json\n{\n```"),
          std::string("{oops ") + std::string(250, 'z') + "\u0142\u0142\u0142"}) {
        auto r = parse_classification_json(answer);
        ASSERT_FALSE(r) << answer;
        const std::string& m = r.error().message();
        EXPECT_TRUE(m.starts_with("Invalid JSON: ")) << m;
        // The parser's own text stands between the prefix and this marker and may vary, so the
        // test checks just the two fixed parts and what follows the marker.
        const std::size_t raw = m.find(" \u2014 raw: ");
        ASSERT_NE(raw, std::string::npos) << m;
        const std::string shown = m.substr(raw + std::string(" \u2014 raw: ").size());
        EXPECT_EQ(shown, answer.substr(0, std::min<std::size_t>(answer.size(), 200))) << m;
    }
    // A cut inside a character goes back to its start.
    const std::string wide = std::string(199, 'a') + "\u0142 and more";
    auto r = parse_classification_json(wide);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(" \u2014 raw: " + std::string(199, 'a')))
        << r.error().message();
}

TEST(ExtractUpdates, ToneAndLanguageRequests) {
    struct Case {
        std::vector<RoleText> messages;
        opt start_tone;
        opt tone, language;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {{{"user", "napisz to w spos\u00f3b nieformalny"}},
         {},
         "casual",
         {},
         {"tone set to casual"}},
        {{{"user", "use a less formal tone"}}, {}, "casual", {}, {"tone set to casual"}},
        {{{"user", "Make it FORMAL"}}, {}, "formal", {}, {"tone set to formal"}},
        {{{"user", "formal tone please"}, {"user", "more casual"}},
         {},
         "casual",
         {},
         {"tone set to formal", "tone formal\u2192casual"}},
        {{{"user", "more technical"}}, "technical", "technical", {}, {}},
        {{{"assistant", "more formal"}, {"system", "in polish"}}, {}, {}, {}, {}},
        {{{"user", "Write in English, then PO POLSKU"}}, {}, {}, "en", {}},
        {{{"user", "pisz po polsku"}, {"user", "auf Deutsch bitte"}}, {}, {}, "de", {}},
        {{{"user", "r\u00e9ponds EN FRAN\u00c7AIS"}}, {}, {}, "fr", {}},
        {{{"User", "more formal"}}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        DocumentMemoryBlock block;
        // The starting tone decides whether a request is new, a change or a repeat, so it is set
        // before the messages are read.
        block.tone = c.start_tone;
        extract_updates(c.messages, block);
        // The first message names the case in failures; cases with two messages are labelled by
        // the first alone.
        const std::string name(c.messages.front().content);
        EXPECT_EQ(block.tone, c.tone) << name;
        EXPECT_EQ(block.language, c.language) << name;
        EXPECT_EQ(block.constraints, c.rules) << name;
    }
}

TEST(AddConstraint, DropsTheOldestAndIgnoresRepeats) {
    DocumentMemoryBlock block;
    for (int i = 0; i < 10; ++i) block.add_constraint("r" + std::to_string(i));
    // The list is full at this point. If the repeat were added, r0 would be pushed out, and the
    // two checks below would show it.
    block.add_constraint("r3");
    EXPECT_EQ(block.constraints.size(), 10u);
    EXPECT_EQ(block.constraints.front(), "r0");
    // A new rule on a full list costs the oldest one: r0 goes, r1 moves to the front and the size
    // stays ten.
    block.add_constraint("r10");
    ASSERT_EQ(block.constraints.size(), 10u);
    EXPECT_EQ(block.constraints.front(), "r1");
    EXPECT_EQ(block.constraints.back(), "r10");
}

// Digits and blanks do not count as letters, and 49 letters are too few to decide. Otherwise the
// share of special letters decides and must lie above 0.01: one in 99 is about 0.0101 and gives
// Polish, one in 100 is exactly 0.01 and stays English.
TEST(Heuristic, LanguageFromLetters) {
    const std::string english(60, 'a');
    const std::pair<std::string, opt> cases[] = {
        {"", std::nullopt},
        {"   \n\t", std::nullopt},
        {std::string(49, 'a') + " 1234567890", std::nullopt},  // 49 letters
        {english, "en"},
        {std::string(60, 'a') + "\u0105", "pl"},
        {std::string(99, 'a') + "\u0105", "en"},  // 1/100 is not above 0.01
        {std::string(98, 'a') + "\u0105", "pl"},
        {std::string(60, 'a') + "\u00fc", "de"},
        {std::string(60, 'a') + "\u00e9", "fr"},
        {"\u041f\u0440\u0438\u0432\u0435\u0442 " +
             [] {
                 // Together with the first word this makes 86 Cyrillic letters, so it is not a
                 // short text that leaves the language open but the lack of ASCII letters.
                 std::string s;
                 for (int i = 0; i < 20; ++i) s += "\u0434\u0440\u0443\u0433 ";
                 return s;
             }(),
         std::nullopt},                                    // Cyrillic without ASCII letters
        {std::string(2000, '1') + english, std::nullopt},  // letters only past the sample
    };
    for (const auto& [content, want] : cases) {
        EXPECT_EQ(bootstrap_memory_heuristic(content, "x.md").language, want)
            << content.substr(0, 40);
    }
}

TEST(Heuristic, DocumentTypeFromHeadingHeadAndName) {
    struct Case {
        std::string content;
        std::string file;
        opt type;
    };
    const Case cases[] = {
        {"# Umowa o dzie\u0142o\n", "a.md", "contract"},
        {"plain words only", "Invoice-2024.pdf", "invoice"},
        {"# Notes\n\nThe quarterly REPORT", "a.md", "report"},
        {"# Protok\u00f3\u0142 odbioru\n", "a.md", "acceptance_protocol"},
        {"# Protok\u00f3\u0142 ze spotkania\n", "a.md", "meeting_notes"},
        {"# Acceptance protocol\n", "a.md", "acceptance_protocol"},
        {"# Minutes of the acceptance protocol review\n", "a.md", "acceptance_protocol"},
        {"# Odbi\u00f3r lokalu\n", "a.md", "acceptance_protocol"},
        {"# Odbi\u00f3r: raport\n", "a.md", "report"},  // "odbiór" keeps its late place
        {"nothing here", "notes.txt", std::nullopt},
        {"the inspector arrived", "a.md", "specification"},           // "spec" inside a word
        {std::string(600, 'z') + " contract", "a.md", std::nullopt},  // past the head
        {"x\r\n# Policy draft\r\n" + std::string(600, 'z'), "a.md", "policy"},
    };
    for (const auto& c : cases) {
        const auto block = bootstrap_memory_heuristic(c.content, c.file);
        EXPECT_EQ(block.document_type, c.type) << c.content.substr(0, 40) << " / " << c.file;
        // The heuristic guesses type and language; tone and rules must stay empty, as nothing in
        // the text is taken as a wish of the user.
        EXPECT_FALSE(block.tone);
        EXPECT_TRUE(block.constraints.empty());
    }
}

}  // namespace
