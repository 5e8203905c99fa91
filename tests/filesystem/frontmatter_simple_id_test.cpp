// The id reader that skips the YAML parse: where it answers, it must answer as the parse
// does; where the block holds anything it cannot vouch for, it must leave it to the parse.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filesystem/frontmatter.hpp"

namespace {

using tavvel_lib::filesystem::frontmatter::read_id_from_simple_yaml;
using tavvel_lib::filesystem::frontmatter::read_id_from_yaml;

// There is no expected id in a case, because the full parse supplies it. `decided` says whether
// the simple reader may answer, and "this block has no id" is an answer too: a block holding only
// a title and a summary is decided.
struct Case {
    const char* name;
    std::string yaml;
    bool decided;  // the simple reader answers on its own
};

TEST(SimpleIdReader, AnswersAsTheParseDoesOrLeavesItToTheParse) {
    // An undecided case needn't be invalid YAML. `id: 1234` and `tags: [a, b]` are fine for the
    // parse, but the simple reader steps back from them. Trouble anywhere in the block counts,
    // even after the id: `id: doc_15` followed by `: broken` is left to the parse, since a reader
    // that stopped at the id would miss the error.
    const std::vector<Case> cases = {
        {"plain id", "id: doc_0123456789ab\ntitle: A", true},
        {"id after other keys", "title: A\ncategory: clients/acme\nid: contract-2024", true},
        {"list before id", "tags:\n  - legal\n  - draft\nid: doc_1", true},
        {"list at column 0", "tags:\n- a\n- b\nid: x1", true},
        {"double quoted", "id: \"doc 1\"", true},
        {"single quoted", "id: 'doc_1'", true},
        {"empty quoted", "id: \"\"", true},
        {"no id", "title: A\nsummary: text", true},
        {"empty id", "id:\ntitle: A", true},
        {"null word", "id: null", true},
        {"true word", "id: True", true},
        {"id holding a list", "id:\n  - a", true},
        {"comments and blanks", "# note\n\nid: doc_2 \n  # more", true},
        {"crlf lines", "id: doc_3\r\ntitle: B\r", true},
        {"time value", "created: 2025-03-05T08:00:00Z\nid: doc_4", true},
        {"non-ASCII value",
         "title: Umowa \xC5\x82\xC3\xB3"
         "d\xC5\xBA\nid: doc_5",
         true},
        {"numeric id", "id: 1234", false},
        {"id starting with a digit", "id: 2024-contract", false},
        {"float word", "id: .nan", false},
        {"tilde", "id: ~", false},
        {"duplicate key", "id: a\nid: b", false},
        {"nested mapping", "meta:\n  id: inner\nid: outer", false},
        {"continued plain value", "summary: one\n  two\nid: doc_6", false},
        {"flow list", "tags: [a, b]\nid: doc_7", false},
        {"anchor", "id: &a doc_8", false},
        {"alias", "x: a\nid: *x", false},
        {"tag", "id: !!str 12", false},
        {"escape in double quotes", "id: \"doc\\t9\"", false},
        {"quote doubled", "id: 'it''s'", false},
        {"colon space in value", "title: a: b\nid: doc_10", false},
        {"trailing comment", "id: doc_11 # note", false},
        {"tab", "id:\tdoc_12", false},
        {"block scalar", "summary: |\n  text\nid: doc_13", false},
        {"key without space", "id:doc_14", false},
        {"items at two indents", "tags:\n  - a\n    - b\nid: x", false},
        {"item without a key", "- a\nid: x", false},
        {"lone carriage return", "title: a\rid: b", false},
        {"invalid later line", "id: doc_15\n: broken", false},
        {"directive", "%YAML 1.2\nid: x", false},
        {"byte-order mark inside", "title: \xEF\xBB\xBFx\nid: y", false},
        {"quoted key", "\"id\": doc_16", false},
    };
    for (const auto& c : cases) {
        const auto simple = read_id_from_simple_yaml(c.yaml);
        // Checked in both directions. Refusing a case marked true would give up the shortcut, and
        // answering one marked false fails even if the id happens to be right.
        EXPECT_EQ(simple.has_value(), c.decided) << c.name;
        if (simple) EXPECT_EQ(*simple, read_id_from_yaml(c.yaml)) << c.name;
    }
}

// Blocks made of the pieces that are easy to get wrong, many times over: whatever the
// simple reader answers must be the parse's answer.
TEST(SimpleIdReader, AgreesWithTheParseOnGeneratedBlocks) {
    // `id` stands beside names that could be mistaken for it or for something else: `id2` begins
    // with it, and `null` is also a YAML word.
    const std::vector<std::string> keys = {"id", "title", "tags", "null", "a-b", "_x", "id2"};
    const std::vector<std::string> values = {
        "",    "doc_1", "\"q\"",    "'s'", "null", "TRUE", "12",   "x: y", "a #b",
        "a#b", "-x",    "[a]",      "\"a", "~",    ".inf", "It's", "a:b",  "\"\"",
        "x,y", "0x1F",  "\xC5\x82", "yes", "No",   "1e3",  "a  b", "?x",   "%x"};
    // The shapes vary indents, a missing space after the colon and a trailing space. Joined at
    // random they also give duplicate keys, items without a key and continued values.
    const std::vector<std::string> shapes = {"{k}: {v}", "{k}:",    "  - {v}", "- {v}",    "# c",
                                             "",         "{k}:{v}", "   {v}",  "{k}: {v} "};
    // The seed is fixed and the standard defines this generator's sequence, so a failing block
    // comes back on every run. The plain remainder is used below because the results of the
    // standard distributions may differ between libraries.
    std::mt19937 rng(20261215);
    int decided = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string yaml;
        const int lines = 1 + static_cast<int>(rng() % 6);
        for (int l = 0; l < lines; ++l) {
            std::string line = shapes[rng() % shapes.size()];
            // Both placeholders are three characters long, hence the 3 in replace. A shape without
            // one, such as `# c`, is used as it stands.
            if (auto at = line.find("{k}"); at != std::string::npos) {
                line.replace(at, 3, keys[rng() % keys.size()]);
            }
            if (auto at = line.find("{v}"); at != std::string::npos) {
                line.replace(at, 3, values[rng() % values.size()]);
            }
            yaml += line;
            // The last line gets no line end. About one break in five is CRLF, so a single block
            // can mix both kinds.
            if (l + 1 < lines) yaml += rng() % 5 == 0 ? "\r\n" : "\n";
        }
        const auto simple = read_id_from_simple_yaml(yaml);
        // Leaving a block to the parse is never wrong, so such rounds are skipped and only the
        // answers are compared.
        if (!simple) continue;
        ++decided;
        // Stops at the first mismatch and prints its block, rather than reporting thousands of
        // rounds.
        ASSERT_EQ(*simple, read_id_from_yaml(yaml)) << "block:\n" << yaml;
    }
    // The generator must reach the answering side often, or the test shows nothing.
    EXPECT_GT(decided, 2000);
}

}  // namespace
