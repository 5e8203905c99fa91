// The playbook records' one JSON form (key order, nulls, escapes), the snapshot reader over
// the strict JSON reader, and the content hash: what it covers and what it leaves out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playbook/compact_json.hpp"
#include "playbook/content_hash.hpp"
#include "playbook/parser.hpp"
#include "playbook/types.hpp"
#include "util/json.hpp"

namespace {

using namespace tavvel_lib::playbook;
using tavvel_lib::Json;
using types::PlaybookContent;

// Records are compared as whole strings, so a moved, renamed or dropped key fails here. Fields
// left unset still appear in the full record: a missing optional as null, an empty list as [].
TEST(PlaybookRecords, CompactFormsInDeclarationOrder) {
    types::Position bare;
    bare.id = "a";
    bare.title = "A";
    bare.preferred = "p";
    EXPECT_EQ(
        compact_json(types::to_json_value(bare)),
        R"({"id":"a","title":"A","required":false,"priority":"medium","preferred":"p",)"
        R"("acceptable":[],"unacceptable":null,"model_wording":null,"note":null,"source":null})");

    // Aggregate initialisation follows the field order, which is also the key order of the JSON
    // expected below.
    const types::ParseIssue none{std::nullopt, types::IssueKind::NoPositions, "positions",
                                 std::nullopt};
    EXPECT_EQ(compact_json(types::to_json_value(none)),
              R"({"position_id":null,"kind":"no_positions","field":"positions","line":null})");

    types::PlaybookHeader header;
    header.our_side = "Customer";
    EXPECT_EQ(compact_json(types::to_json_value(header)),
              R"({"agreement_type":null,"our_side":"Customer","governing_law":null})");

    // The note is parsed but must not reach the ReviewFields form, which also leaves out required,
    // priority, model_wording and source.
    const types::Playbook book = parser::parse("# T\n## A\n- Preferred: x\n- Note: n\n");
    EXPECT_EQ(types::to_compact_json(types::ReviewFields::from_playbook(book)),
              R"({"name":"T","header":{"agreement_type":null,"our_side":null,)"
              R"("governing_law":null},"positions":[{"id":"a","title":"A","preferred":"x",)"
              R"("acceptable":[],"unacceptable":null}]})");
}

TEST(PlaybookRecords, StringEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\tb", R"("a\tb")"},
        {"a\nb", R"("a\nb")"},
        {std::string("a\x01"
                     "b"),
         R"("a\u0001b")"},
        {std::string("\x1f"), R"("\u001f")"},
        {"\b\f\r", R"("\b\f\r")"},
        {"\"\\", R"("\"\\")"},
        {"/\x7f", "\"/\x7f\""},
        {"\u0105", "\"\xc4\x85\""},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        // The function appends to its target, so starting from an empty string lets the whole
        // output be compared, quotes included.
        append_json_string(out, in);
        EXPECT_EQ(out, want) << in;
    }
    // Deep nesting is written without recursion.
    Json deep = Json::array();
    // Wrapping the empty array 10000 times gives 10001 arrays, and each writes one opening and one
    // closing bracket, hence 20002 characters.
    for (int i = 0; i < 10000; ++i) deep = Json::array({std::move(deep)});
    EXPECT_EQ(compact_json(deep).size(), 2u * 10001);
}

TEST(PlaybookRecords, SnapshotReader) {
    // The optional keys such as note are left out on purpose, to show that they may be absent.
    const std::string position =
        R"({"id":"a","title":"A","required":true,"priority":"high","preferred":"p","acceptable":["x"]})";
    // TRY returns early with the parser's error, so text the strict parser refuses and JSON of the
    // wrong shape both come back as a failed Result. The cases below do not tell which step
    // refused them.
    auto read = [](const std::string& text) -> tavvel_lib::Result<PlaybookContent> {
        auto json = TRY(tavvel_lib::util::json::parse_strict(text));
        return PlaybookContent::from_json(json);
    };
    // This ends inside the open positions array; a caller adds the positions and then the closing
    // "]}".
    const std::string head = R"({"name":"N","description":"D","header":{},"positions":[)";
    auto ok = read(head + position + "]}");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE(ok->positions[0].note.has_value());
    EXPECT_EQ(ok->positions[0].priority, types::Priority::High);
    EXPECT_EQ(ok->positions[0].acceptable, std::vector<std::string>{"x"});

    struct Bad {
        const char* name;
        std::string text;
    };
    // The last three cases have an empty positions list, which the reader accepts in the text with
    // extra keys further down, so they fail for the reason in their name.
    const std::vector<Bad> bad = {
        {"no priority",
         head + R"({"id":"a","title":"A","required":true,"preferred":"p","acceptable":[]}]})"},
        {"an unknown priority",
         head +
             R"({"id":"a","title":"A","required":true,"priority":"urgent","preferred":"p","acceptable":[]}]})"},
        {"no description", R"({"name":"N","header":{},"positions":[]})"},
        {"a key given twice",
         R"({"name":"N","name":"M","description":"","header":{},"positions":[]})"},
        {"a wrong type", R"({"name":1,"description":"","header":{},"positions":[]})"},
    };
    for (const Bad& b : bad) EXPECT_FALSE(read(b.text)) << b.name;

    // Unknown keys are skipped both in the header ("x") and at the top level ("later"), and an
    // explicit null reads like a missing key.
    auto extra = read(R"({"name":"N","description":"","header":{"our_side":null,"x":[1]},)"
                      R"("positions":[],"later":{"a":1}})");
    ASSERT_TRUE(extra);
    EXPECT_FALSE(extra->header.our_side.has_value());
}

// The text holds a tab, a non-ASCII letter, quotes, a backslash and a slash, so writing and
// reading must undo each other exactly.
TEST(PlaybookRecords, ContentRoundTripsThroughItsSnapshot) {
    const types::Playbook book = parser::parse(
        "# Tab\there \u0105\n\nDesc \"quoted\" \\ /\n\n- Our side: Buyer\n"
        "## A\n- Preferred: x\n- Acceptable: y\n  - z\n- Source: s\n");
    const PlaybookContent content = PlaybookContent::from_playbook(book);
    auto json = tavvel_lib::util::json::parse_strict(types::to_compact_json(content));
    ASSERT_TRUE(json);
    auto back = PlaybookContent::from_json(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);
    // The hash of a stored snapshot must equal the hash of the playbook it came from, or the two
    // could not be compared.
    EXPECT_EQ(content_hash(*back), canonical_hash(book));
}

TEST(PlaybookHash, CoversTheContentOnly) {
    const std::string base =
        "# NDA\n\n- Our side: Buyer\n- Governing law: Polish\n\nA description that\nwraps.\n\n"
        "## First\n- Preferred: one\n\n## Second\n- Preferred: two\n";
    const std::string hash = canonical_hash(parser::parse(base));
    EXPECT_TRUE(is_well_formed_hash(hash)) << hash;

    // These texts differ from base as files but parse to the same content: line breaks within a
    // paragraph and extra blanks after a colon do not count.
    const std::vector<std::pair<const char*, std::string>> same = {
        {"front matter", "---\nid: doc_1\n---\n\n" + base},
        {"line wrapping",
         "# NDA\n\n- Our side: Buyer\n- Governing law: Polish\n\nA description\nthat wraps.\n\n"
         "## First\n- Preferred:   one\n\n## Second\n- Preferred: two\n"},
        {"a code block", base + "\n```\ncomment\n```\n"},
        {"header items in another order",
         "# NDA\n\n- Governing law: Polish\n- Our side: Buyer\n\nA description that\nwraps.\n\n"
         "## First\n- Preferred: one\n\n## Second\n- Preferred: two\n"},
    };
    for (const auto& [name, text] : same)
        EXPECT_EQ(canonical_hash(parser::parse(text)), hash) << name;

    // Unlike header items, positions are ordered content, so swapping two of them must change the
    // hash.
    const std::string swapped =
        "# NDA\n\n- Our side: Buyer\n- Governing law: Polish\n\nA description that\nwraps.\n\n"
        "## Second\n- Preferred: two\n\n## First\n- Preferred: one\n";
    EXPECT_NE(canonical_hash(parser::parse(swapped)), hash);

    // A well-formed hash is "sha256:" and 64 lower-case hex digits; the third text has 63.
    const std::vector<std::pair<const char*, bool>> forms = {
        {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {"sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", false},
        {"sha512:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {"", false},
    };
    for (const auto& [text, well] : forms) EXPECT_EQ(is_well_formed_hash(text), well) << text;
}

}  // namespace
