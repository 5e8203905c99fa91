// The front matter record: strict reading, defaults, and its YAML form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "util/time.hpp"

namespace {
using namespace tavvel_lib::filesystem::frontmatter;
namespace yaml = tavvel_lib::util::yaml;
using tavvel_lib::Json;

// Reads a block that the test expects to be valid. On failure it records the text and the message,
// then hands back a default record, so checks further down the same test may fail too; the first
// failure is the one to look at.
DocumentFrontmatter read(const std::string& yaml_text) {
    auto r = frontmatter_from_yaml(yaml_text);
    EXPECT_TRUE(r) << yaml_text << ": " << (r ? "" : r.error().message());
    return r ? *r : DocumentFrontmatter();
}

// On failure the result is an empty string, in which a search for an unwanted key finds nothing
// and so seems to pass; it is the check here that fails the test then.
std::string written(const DocumentFrontmatter& r) {
    auto text = serialize_frontmatter(r);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
}

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
tavvel_lib::util::SystemTime at(const std::string& text) {
    return *tavvel_lib::util::parse_rfc3339(text);
}

// Fixes the id and both dates, which would otherwise be minted or taken from the clock at each
// read, so that tests can compare whole output. It ends in a newline so that more keys can be
// appended directly.
constexpr const char* kBase =
    "id: doc_0123456789ab\ncreated: 2024-05-01T10:00:00Z\n"
    "modified: 2024-05-01T10:00:00Z\n";

// Each value is read and then written. Blank text and the word "untitled", in any case and with
// spaces around it, count as no title. The spaces are ignored only for that decision: `' Keep both
// '` keeps its own. A plain 2024 is taken as the text "2024", not refused as a number.
TEST(FrontmatterRecordTest, TitleRules) {
    struct Case {
        std::string value;
        std::optional<std::string> title;
    };
    const std::vector<Case> cases = {
        {"Untitled", std::nullopt},
        {"UNTITLED", std::nullopt},
        {"'  untitled  '", std::nullopt},
        {"'   '", std::nullopt},
        {"''", std::nullopt},
        {"~", std::nullopt},
        {"", std::nullopt},
        {"' Keep both '", " Keep both "},
        {"Untitled draft", "Untitled draft"},
        {"2024", "2024"},
    };
    for (const auto& c : cases) {
        auto r = read(std::string(kBase) + "title: " + c.value + "\n");
        EXPECT_EQ(r.title, c.title) << c.value;
        // No title must mean no key at all, rather than a key with an empty value. The leading
        // newline ties the match to the start of a line, and the opening `---` line guarantees
        // that a newline comes before the first key.
        const bool has_key = written(r).find("\ntitle:") != std::string::npos;
        EXPECT_EQ(has_key, c.title.has_value()) << c.value;
    }
}

// The needle is only part of the message, so the wording around it may change. What must stay is
// the path to the faulty value, such as `tags[0]` or `tavvel.constraints`, and for a missing field
// its name.
TEST(FrontmatterRecordTest, ReadingErrors) {
    struct Case {
        std::string name;
        std::string yaml;
        std::string needle;  // part of the message
    };
    const std::vector<Case> cases = {
        {"duplicate known key", "id: a\ntitle: x\nid: b\n", "duplicate key `id` at line 3"},
        {"duplicate title", "title: a\ntitle: b\n", "duplicate key `title`"},
        {"capital status", "status: Draft\n",
         "unknown variant `Draft`, expected `draft` or `active`"},
        {"bare date", "created: 2024-05-01\n", "created"},
        {"date as number", "modified: 2024\n", "modified: invalid type"},
        {"converted garbage", "converted: yesterday\n", "converted"},
        {"tags mapping", "tags: {a: 1}\n", "tags: invalid type: a mapping"},
        {"tag item list", "tags:\n- [a]\n", "tags[0]: invalid type"},
        {"related scalar", "related: x\n", "related: invalid type"},
        {"entity without type", "entities:\n- value: v\n", "entities[0]: missing field `type`"},
        {"entity without value", "entities:\n- type: t\n", "entities[0]: missing field `value`"},
        {"entity confidence text", "entities:\n- {type: t, value: v, confidence: high}\n",
         "confidence"},
        {"entities mapping", "entities: {a: 1}\n", "entities: invalid type"},
        {"workflow without status", "workflow:\n  id: w\n", "workflow: missing field `status`"},
        {"workflow scalar", "workflow: w\n", "workflow: invalid type"},
        {"memory block list", "tavvel: [a]\n", "tavvel: invalid type"},
        {"memory constraints mapping", "tavvel:\n  constraints: {a: 1}\n",
         "tavvel.constraints: invalid type"},
        {"memory tone list", "tavvel:\n  tone: [a]\n", "tavvel.tone: invalid type"},
        {"id list", "id: [a]\n", "id: invalid type"},
        {"not a mapping", "- a\n", "invalid type"},
        {"empty", "", "EOF while parsing"},
    };
    for (const auto& c : cases) {
        auto r = frontmatter_from_yaml(c.yaml);
        // This must stop the test, because the next check calls error(), which a successful result
        // does not have.
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message().find(c.needle), std::string::npos)
            << c.name << ": " << r.error().message();
    }
}

TEST(FrontmatterRecordTest, ErrorsCarryThePosition) {
    // The position is that of the value, not of the key: `status: ` fills columns 1 to 8 of the
    // second line, so `Draft` starts at column 9.
    auto r = frontmatter_from_yaml("id: a\nstatus: Draft\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("line 2 column 9"), std::string::npos)
        << r.error().message();
}

TEST(FrontmatterRecordTest, MissingKeysTakeDefaults) {
    // Taken ahead of the reads, so that a time filled in during a read can't be earlier than it.
    const auto before = std::chrono::system_clock::now();
    // The same text is read twice to show that the default id doesn't depend on the content.
    auto a = read("title: A\n");
    auto b = read("title: A\n");
    EXPECT_TRUE(is_remintable_id(a.id));
    EXPECT_NE(a.id, b.id);  // a fresh id at every read
    EXPECT_GE(a.created, before);
    EXPECT_EQ(a.status, DocumentStatus::Active);
    EXPECT_NE(written(a).find("\nstatus: active\n"), std::string::npos);

    // Defaults are filled in key by key. With `created` given and `modified` absent, `modified`
    // becomes the time of the read; had it been copied from `created`, it would be in 2024 and
    // fall before `before`.
    auto c = read("id: 12345\ncreated: 2024-05-01T10:00:00Z\n");
    EXPECT_EQ(c.id, "12345");  // any scalar's text
    EXPECT_GE(c.modified, before);

    // Once written out, the minted id is fixed: reading the combined text gives the same id
    // instead of a fresh one.
    auto text = combine_frontmatter_and_body(a, "body");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("id: " + a.id + "\n"), std::string::npos);
    EXPECT_EQ(read_id_from_yaml(frontmatter_bounds(*text)->yaml), a.id);
}

// The offset is worked into the time: 12:00 at +02:00 becomes 10:00Z, and 10:00 at -01:00 becomes
// 11:00Z. A fraction is written with 3, 6 or 9 digits, as few as hold the value, so .5 becomes
// .500 while one nanosecond needs all nine.
TEST(FrontmatterRecordTest, DatesAreWrittenInUtc) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
        {"2024-05-01T10:00:00.123456-01:00", "2024-05-01T11:00:00.123456Z"},
        {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
    };
    for (const auto& c : cases) {
        // One value goes into all three date fields, since `converted` is optional and the other
        // two are not, yet they must be written alike.
        auto r = read("created: " + c.in + "\nmodified: " + c.in + "\nconverted: " + c.in + "\n");
        const std::string text = written(r);
        EXPECT_NE(text.find("\ncreated: " + c.out + "\nmodified: " + c.out + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\nconverted: " + c.out + "\n"), std::string::npos) << text;
    }
}

TEST(FrontmatterRecordTest, ListsAndOptionalValues) {
    // A key with nothing after it is null in YAML. For lists that reads as empty, for the optional
    // fields as absent, and the empty text in `category` counts as absent too.
    auto r = read(std::string(kBase) +
                  "tags:\nrelated: []\nentities: []\ncategory: ''\n"
                  "summary: ~\nconverted:\nworkflow:\ntavvel:\n");
    EXPECT_TRUE(r.tags.empty());
    EXPECT_TRUE(r.related.empty());
    // Entities tell an empty list from an absent one, so `entities: []` is written back, while
    // empty `tags` and `related` lose their key.
    ASSERT_TRUE(r.entities.has_value());
    EXPECT_TRUE(r.entities->empty());
    EXPECT_FALSE(r.category || r.summary || r.converted || r.workflow || r.tavvel);
    EXPECT_EQ(written(r),
              "---\nid: doc_0123456789ab\ncreated: 2024-05-01T10:00:00Z\n"
              "modified: 2024-05-01T10:00:00Z\nstatus: active\nentities: []\n---\n");
}

TEST(FrontmatterRecordTest, ForeignKeysKeepTheirOrderAfterKnownKeys) {
    // The foreign keys stand before, between and after the known ones, so the output shows that
    // the known keys move to the front in their fixed order and the others follow in the order
    // they were read.
    auto r = read(
        "zeta: 1\nid: doc_0123456789ab\nalpha:\n  nested: [1, 2]\n"
        "created: 2024-05-01T10:00:00Z\nmodified: 2024-05-01T10:00:00Z\n42: answer\n");
    // Stops the test here if the size is wrong, as the lines below index into the list.
    ASSERT_EQ(r.extra.size(), 3u);
    EXPECT_EQ(r.extra[0].first, "zeta");
    EXPECT_EQ(r.extra[1].first, "alpha");
    EXPECT_EQ(r.extra[2].first, "42");
    // Keys keep their text as written too: the key 42 stays plain, and reads back as the text 42.
    EXPECT_EQ(written(r),
              "---\nid: doc_0123456789ab\ncreated: 2024-05-01T10:00:00Z\n"
              "modified: 2024-05-01T10:00:00Z\nstatus: active\nzeta: 1\nalpha:\n  nested:\n"
              "    - 1\n    - 2\n42: answer\n---\n");
    // This key is made in code and has no written form to keep. It is quoted because a plain 7
    // would be a number in YAML, whereas the 42 above keeps the plain form it was read in.
    r.extra.emplace_back("7", yaml::Node::string("new"));
    EXPECT_NE(written(r).find("\n\"7\": new\n"), std::string::npos) << written(r);
}

TEST(FrontmatterRecordTest, EntityForeignKeysAreDroppedMemoryKeysKept) {
    auto r = read(std::string(kBase) +
                  "entities:\n- type: party\n  value: ACME\n  source: ocr\n  confidence: 0.1\n"
                  "tavvel:\n  language: pl\n  custom_state: {a: 1}\n");
    ASSERT_TRUE(r.entities);
    ASSERT_EQ(r.entities->size(), 1u);
    // The comparison is with a float literal on purpose: 0.1f and the double 0.1 are different
    // values, so comparing with 0.1 would fail.
    EXPECT_EQ((*r.entities)[0].confidence, 0.1f);
    const std::string text = written(r);
    EXPECT_EQ(text.find("source: ocr"), std::string::npos) << text;
    EXPECT_NE(text.find("entities:\n  - type: party\n    value: ACME\n    confidence: 0.1\n"),
              std::string::npos)
        << text;
    // `custom_state` survives with its content, but the flow form `{a: 1}` is written as an
    // indented block.
    EXPECT_NE(text.find("tavvel:\n  language: pl\n  custom_state:\n    a: 1\n"), std::string::npos)
        << text;
}

// The number is written with the fewest digits that give the same float back. Widening 0.1f to
// double first would print 0.10000000149011612 instead. A whole number keeps its `.0`, and the
// special values use YAML's own words for them.
TEST(FrontmatterRecordTest, ConfidenceInShortestForm) {
    struct Case {
        float value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0.1f, "0.1"},
        {0.95f, "0.95"},
        {1.0f, "1.0"},
        {std::numeric_limits<float>::quiet_NaN(), ".nan"},
        {std::numeric_limits<float>::infinity(), ".inf"},
        {-std::numeric_limits<float>::infinity(), "-.inf"},
    };
    for (const auto& c : cases) {
        DocumentFrontmatter r;
        r.entities = std::vector<Entity>{{"t", "v", c.value}};
        const std::string text = written(r);
        EXPECT_NE(text.find("  confidence: " + c.text + "\n"), std::string::npos) << text;
        auto back = frontmatter_from_yaml(frontmatter_bounds(text)->yaml);
        ASSERT_TRUE(back);
        const float got = *(*back->entities)[0].confidence;
        // NaN is not equal even to itself, so an equality check would fail on a correct round
        // trip.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, c.value);
        }
    }
}

// Written plain, these texts would come back as something else: `true` as a boolean, `123` as a
// number, `#hash` as a comment, ` padded ` without its spaces. The writer has to quote such text
// or use a block form.
TEST(FrontmatterRecordTest, TextValuesReadBackAsTheSameText) {
    const std::vector<std::string> texts = {
        "true",
        "null",
        "123",
        "1.5",
        "",
        " padded ",
        "a: b",
        "#hash",
        "- dash",
        "line1\nline2",
        "trailing newline\n",
        "quote \" and 'single'",
        "zażółć",
        "~",
        "yes",
        "0x1F",
        "---",
    };
    for (const auto& t : texts) {
        DocumentFrontmatter r("Title");
        r.summary = t;
        r.category = t;
        // The second item shows that a text with line breaks ends where it should and doesn't
        // swallow the item after it.
        r.tags = {t, "x"};
        const std::string text = written(r);
        auto back = parse_frontmatter(text + "\nbody");
        ASSERT_TRUE(back) << text << back.error().message();
        const DocumentFrontmatter& got = back->first;
        if (t.empty()) {
            EXPECT_FALSE(got.summary) << text;  // an empty value reads as absent
        } else {
            EXPECT_EQ(got.summary, t) << text;
            EXPECT_EQ(got.category, t) << text;
        }
        // Holds for the empty text as well: as a list item it is kept, although as a summary it
        // reads as absent.
        EXPECT_EQ(got.tags, r.tags) << text;
    }
}

TEST(FrontmatterRecordTest, FullRecordRoundTrip) {
    DocumentFrontmatter r("Contract review");
    r.id = "doc_00aa11bb22cc";
    r.created = at("2025-03-05T08:00:00Z");
    r.modified = at("2025-03-05T09:30:00.250Z");
    r.tags = {"legal", "2024"};
    r.category = "clients/acme";
    r.status = DocumentStatus::Draft;
    r.summary = "First line\nSecond line";
    // The second entity has no confidence, so its item is written without that key.
    r.entities = std::vector<Entity>{{"party", "ACME", 0.5f}, {"date", "2024-01-01", std::nullopt}};
    r.related = {"doc_111111111111"};
    r.parent = "doc_222222222222";
    r.workflow = WorkflowMeta{"wf_1", "done", Json{{"ok", true}, {"n", 3}, {"list", {1, "a"}}}};
    r.source_file = "contract.docx";
    r.converted = at("2025-03-05T07:59:59Z");
    r.tavvel = *yaml::parse("language: en\nconstraints:\n- be brief\n");
    r.extra = {{"custom", yaml::Node::string("kept")}};

    const std::string text = written(r);
    // The whole text is compared, which pins the order of the keys, the indents and the quoting.
    // The tag 2024 is quoted because it would otherwise be a number, while the date 2024-01-01
    // stays plain. The summary gets `|-` because it doesn't end in a newline. `source: create`
    // comes from the constructor that takes a title.
    EXPECT_EQ(text,
              "---\n"
              "id: doc_00aa11bb22cc\n"
              "title: Contract review\n"
              "created: 2025-03-05T08:00:00Z\n"
              "modified: 2025-03-05T09:30:00.250Z\n"
              "tags:\n  - legal\n  - \"2024\"\n"
              "category: clients/acme\n"
              "status: draft\n"
              "source: create\n"
              "summary: |-\n  First line\n  Second line\n"
              "entities:\n  - type: party\n    value: ACME\n    confidence: 0.5\n"
              "  - type: date\n    value: 2024-01-01\n"
              "related:\n  - doc_111111111111\n"
              "parent: doc_222222222222\n"
              "workflow:\n  id: wf_1\n  status: done\n  output:\n    ok: true\n    n: 3\n"
              "    list:\n      - 1\n      - a\n"
              "source_file: contract.docx\n"
              "converted: 2025-03-05T07:59:59Z\n"
              "tavvel:\n  language: en\n  constraints:\n    - be brief\n"
              "custom: kept\n"
              "---\n");
    auto back = parse_frontmatter(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->first, r);
}

TEST(FrontmatterRecordTest, WritingBackKeepsTheTextOfUnchangedValues) {
    // Each value is in a form that a fresh write would be likely to lose: quotes that aren't
    // needed, a folded summary, trailing zeros as in 0.850 and 1.10, a leading zero, hex, a number
    // too large for 64 bits, a tag, an anchor and its alias.
    const std::string block =
        "---\n"
        "id: 'doc_0123456789ab'\n"
        "title: \"Quarterly: Q3\"\n"
        "created: 2024-05-01T10:00:00Z\n"
        "modified: 2024-05-01T10:00:00Z\n"
        "tags:\n  - a\n  - '2024'\n"
        "status: draft\n"
        "summary: >\n  folded\n  summary\n"
        "entities:\n  - type: party\n    value: ACME\n    confidence: 0.850\n"
        "big: 123456789012345678901234\n"
        "zip: 01234\n"
        "hex: 0xFF\n"
        "version: 1.10\n"
        "tagged: !!str 5\n"
        "shared: &s\n  - x\n  - y\n"
        "again: *s\n"
        "---\n";
    auto parsed = parse_frontmatter(block + "\nbody");
    ASSERT_TRUE(parsed) << parsed.error().message();
    DocumentFrontmatter r = parsed->first;
    // Untouched, the record writes back what it read.
    EXPECT_EQ(written(r), block);
    // A changed field is written afresh; the rest stays as it was.
    r.modified = at("2024-06-01T08:00:00Z");
    // Adding an item changes the list, but the items already there keep their text: `'2024'` stays
    // in single quotes below.
    r.tags.push_back("new");
    r.status = DocumentStatus::Active;
    const std::string text = written(r);
    EXPECT_NE(text.find("modified: 2024-06-01T08:00:00Z\ntags:\n  - a\n  - '2024'\n  - new\n"
                        "status: active\nsummary: >\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("big: 123456789012345678901234\nzip: 01234\nhex: 0xFF\nversion: 1.10\n"),
              std::string::npos)
        << text;
    auto back = parse_frontmatter(text);
    ASSERT_TRUE(back) << back.error().message();
    // Equality holds between a record changed in code and one read afresh, so it goes by the
    // values and not by where their text came from.
    EXPECT_EQ(back->first, r);
    // A record made in code has nothing to keep.
    DocumentFrontmatter made("Quarterly: Q3");
    // The quotes are needed here, as a colon followed by a space would otherwise start a mapping.
    EXPECT_NE(written(made).find("title: \"Quarterly: Q3\"\n"), std::string::npos);
}

TEST(FrontmatterRecordTest, ConstructorsSetSource) {
    DocumentFrontmatter fresh;
    EXPECT_FALSE(fresh.title || fresh.source);
    // Both dates must be the same instant; two separate clock readings could differ.
    EXPECT_EQ(fresh.created, fresh.modified);
    DocumentFrontmatter made("  My title ");
    // The constructor keeps the spaces around a title, just as reading a quoted title does.
    EXPECT_EQ(made.title, "  My title ");
    EXPECT_EQ(made.source, "create");
    auto imported = DocumentFrontmatter::for_import("Scan");
    EXPECT_EQ(imported.source, "import");
    EXPECT_EQ(imported.title, "Scan");
}

}  // namespace
