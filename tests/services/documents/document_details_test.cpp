// The value conversions of the details panel (display text and typed text back), the
// property keys it accepts, and the memory edit.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "services/documents/document_details.hpp"
#include "support/temp_dir.hpp"
#include "util/yaml.hpp"

namespace {

using namespace tavvel_lib::services::document_details;
namespace yaml = tavvel_lib::util::yaml;
using tavvel_lib::services::memory_block::DocumentMemoryBlock;

// Reports text that does not parse and hands back a default node, so the calling loop can go on to
// its next row.
yaml::Node parsed(const std::string& text) {
    auto node = yaml::parse(text);
    EXPECT_TRUE(node) << text;
    return node ? *node : yaml::Node();
}

TEST(ScalarToString, ShowsEachKindOfValue) {
    // Shows the value and not its spelling in the file: 0x10 becomes 16 and 1e3 becomes 1000.0.
    // Whole floats keep their ".0", so the text, typed back, is a float again and not an integer.
    // Quotes disappear but the spaces inside them stay, a date remains as written, null is empty,
    // and a map falls back to its YAML text.
    const std::pair<std::string, std::string> cases[] = {
        {"~", ""},
        {"null", ""},
        {"true", "true"},
        {"false", "false"},
        {"5", "5"},
        {"-12", "-12"},
        {"0x10", "16"},
        {"007", "7"},
        {"1.0", "1.0"},
        {"6.5", "6.5"},
        {"1e3", "1000.0"},
        {".nan", ".nan"},
        {".inf", ".inf"},
        {"-.inf", "-.inf"},
        {"'quoted 5'", "quoted 5"},
        {"2024-01-01", "2024-01-01"},
        {"\"  spaced  \"", "  spaced  "},
        {"{a: 1}", "a: 1"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(scalar_to_string(parsed(text)), want) << text;
    }
}

TEST(ParseUserScalar, TypesTextInOrder) {
    // The kind is checked apart from the text because an integer 5 and a string "5" look the same
    // once shown.
    struct Case {
        std::string text;
        yaml::Kind kind;
        std::string shown;  // scalar_to_string of the result
    };
    // Empty text is null, then integer, float and the exact words true and false are tried, and
    // the rest stays a string. 9223372036854775808 is one above the signed 64-bit maximum and
    // becomes a string, not a rounded float. 1e400 overflows a double and stays a string too,
    // while 1e-400 underflows to 0.0. Forms that a C number parser would take, such as inf, nan, a
    // hexadecimal float or a leading space, are refused as numbers. Unlike in YAML, "null" and "~"
    // typed by the user are ordinary strings.
    const Case cases[] = {
        {"", yaml::Kind::Null, ""},
        {"6", yaml::Kind::Int, "6"},
        {"+6", yaml::Kind::Int, "6"},
        {"-6", yaml::Kind::Int, "-6"},
        {"007", yaml::Kind::Int, "7"},
        {"9223372036854775807", yaml::Kind::Int, "9223372036854775807"},
        {"9223372036854775808", yaml::Kind::String, "9223372036854775808"},
        {"+", yaml::Kind::String, "+"},
        {"-", yaml::Kind::String, "-"},
        {"6.0", yaml::Kind::Float, "6.0"},
        {"1.5", yaml::Kind::Float, "1.5"},
        {".5", yaml::Kind::Float, "0.5"},
        {"5.", yaml::Kind::Float, "5.0"},
        {"1e5", yaml::Kind::Float, "100000.0"},
        {"-2.5E-1", yaml::Kind::Float, "-0.25"},
        {"1e400", yaml::Kind::String, "1e400"},
        {"1e-400", yaml::Kind::Float, "0.0"},
        {".", yaml::Kind::String, "."},
        {"e5", yaml::Kind::String, "e5"},
        {"1.2.3", yaml::Kind::String, "1.2.3"},
        {"0x1.8p1", yaml::Kind::String, "0x1.8p1"},
        {" 5", yaml::Kind::String, " 5"},
        {"inf", yaml::Kind::String, "inf"},
        {"nan", yaml::Kind::String, "nan"},
        {"true", yaml::Kind::Bool, "true"},
        {"false", yaml::Kind::Bool, "false"},
        {"True", yaml::Kind::String, "True"},
        {"null", yaml::Kind::String, "null"},
        {"~", yaml::Kind::String, "~"},
        {"1_000", yaml::Kind::String, "1_000"},
        {"abc", yaml::Kind::String, "abc"},
    };
    for (const auto& c : cases) {
        const yaml::Node v = parse_user_scalar(c.text);
        EXPECT_EQ(v.kind(), c.kind) << c.text;
        EXPECT_EQ(scalar_to_string(v), c.shown) << c.text;
    }
}

TEST(PropertyKeys, ReservedAndValidKeys) {
    for (const char* key :
         {"id", "tags", "title", "status", "source", "parent", "tavvel", "created", "summary",
          "related", "modified", "category", "entities", "workflow", "converted", "source_file"}) {
        EXPECT_TRUE(is_reserved_key(key)) << key;
    }
    // Reserved names are matched with their case, so this spelling remains free for a user's own
    // property.
    EXPECT_FALSE(is_reserved_key("Title"));
    // A key starts with an ASCII letter or an underscore and goes on with those, digits or
    // hyphens, 1 to 64 characters in all. The rows with 64 and 65 letters stand on either side of
    // the limit, and the accented letter is refused because it is not ASCII.
    const std::pair<std::string, bool> cases[] = {
        {"Title", true},
        {"_x", true},
        {"a-b_c9", true},
        {std::string(64, 'k'), true},
        {std::string(65, 'k'), false},
        {"1abc", false},
        {"my key", false},
        {"\u0105", false},
        {"", false},
        {"-a", false},
        {"a.b", false},
    };
    for (const auto& [key, valid] : cases) {
        EXPECT_EQ(is_valid_property_key(key), valid) << key;
    }
}

TEST(Displayable, ScalarsAndFlatListsOnly) {
    // Lists qualify when each element is a scalar, and an empty list does too. A custom tag rules
    // a value out even when it is a plain scalar or sits inside a list, while the standard !!str
    // tag does not.
    const std::pair<std::string, bool> cases[] = {
        {"5", true},           {"~", true},       {"[1, a, ~]", true}, {"[]", true},
        {"{a: 1}", false},     {"[[1]]", false},  {"[{a: 1}]", false}, {"!thing x", false},
        {"[!thing x]", false}, {"!!str 5", true},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(is_displayable(parsed(text)), shown) << text;
    }
}

TEST(MemoryUpdate, EditsFieldsAndDropsAnEmptyBlock) {
    DocumentMemoryBlock rules_only;
    rules_only.constraints = {"a"};
    DocumentMemoryUpdate clear_rules;
    // An empty list given in the update means clear the rules; it differs from leaving the field
    // unset.
    clear_rules.constraints = std::vector<std::string>{};
    // The rules were the block's only content, so the result is no block at all rather than an
    // empty one.
    EXPECT_FALSE(apply_memory_update(rules_only, clear_rules));

    DocumentMemoryBlock with_extra = rules_only;
    // One entry in `extra` is enough to keep the block alive after the same update, so data under
    // other keys is not lost with the last rule.
    with_extra.extra.emplace("later", yaml::Node::integer(1));
    auto kept = apply_memory_update(with_extra, clear_rules);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->constraints.empty());
    EXPECT_EQ(kept->extra.size(), 1u);

    DocumentMemoryUpdate set;
    set.tone = "formal";
    // An empty string clears a text field: the result has no language, not an empty one.
    set.language = "";
    // Without an existing block the update starts from an empty one, and the tone alone is enough
    // for a block to be returned.
    auto fresh = apply_memory_update(std::nullopt, set);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->tone, "formal");
    EXPECT_FALSE(fresh->language);
}

TEST(CountWords, RunsOfNonSpace) {
    // Separators include the no-break space and the ideographic space, so "a", "b" and "c" count
    // as 3. The bytes of accented letters do not split a word, which keeps the last row at 2.
    const std::pair<std::string, uint64_t> cases[] = {
        {"", 0},
        {"   ", 0},
        {"one", 1},
        {" a  b\tc\n", 3},
        {"a\u00a0b\u3000c", 3},
        {"za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105", 2},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(count_words(text), words) << text;
}

}  // namespace

namespace {

TEST(ParseOrStart, OpensOrStartsTheFrontMatter) {
    // Text without front matter gets a fresh one titled after the file name without its extension,
    // and the body is left as it was.
    auto started = parse_or_start("Plain text.\n", "/w/My Notes.md");
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->frontmatter.title, "My Notes");
    EXPECT_EQ(started->frontmatter.source, "create");
    EXPECT_EQ(started->body, "Plain text.\n");

    // These bytes are not valid UTF-8, so the name cannot serve as a title and the fixed fallback
    // is used.
    auto unnamed = parse_or_start("x", std::string("/w/\xff\xfe.md"));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->frontmatter.title, "Untitled");

    // The blank line between the closing mark and the text belongs to neither part, so the body
    // begins at "body".
    auto opened = parse_or_start("---\nid: doc_abcabcabcabc\ntitle: T\n---\n\nbody\n", "/w/x.md");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->frontmatter.id, "doc_abcabcabcabc");
    EXPECT_EQ(opened->body, "body\n");

    // Three different failures: broken YAML, a status outside the accepted values, and a list
    // under tavvel. They end in the same message. The second row also shows that front matter is
    // recognised after a leading blank line; starting a new one there would hide the user's own
    // properties.
    for (const char* broken :
         {"---\nbad: [x\n---\nbody\n", "  \n---\nstatus: nope\n---\n", "---\ntavvel: [1]\n---\n"}) {
        auto r = parse_or_start(broken, "/w/x.md");
        ASSERT_FALSE(r) << broken;
        EXPECT_EQ(r.error().message(), kUnreadablePropertiesMessage) << broken;
    }
    // Without a closing mark there is no front matter to be broken, so this is no error and the
    // whole text, opening dashes included, becomes the body.
    auto unclosed = parse_or_start("---\nnever closed\n", "/w/x.md");
    ASSERT_TRUE(unclosed);
    EXPECT_EQ(unclosed->body, "---\nnever closed\n");
}

}  // namespace

namespace {

// A time the front matter does not hold is not made up: only the file's own words, or the
// file system's times where there is no front matter at all.
TEST(DocumentDetailsTimes, ShownOnlyWhereTheDocumentHasThem) {
    // The two flags say whether a time is expected at all; `created_text` is how the shown
    // creation time must begin, or empty when that is not checked.
    struct Case {
        const char* name;
        std::string text;
        bool created, modified;
        std::string created_text;
    };
    // Each row leaves out a different time. The last one repeats a missing creation time with CR
    // LF line ends, which must not hide the front matter or its modified key.
    const std::vector<Case> cases = {
        {"both",
         "---\ntitle: A\ncreated: 2024-01-02T03:04:05Z\nmodified: 2024-02-03T04:05:06Z\n---\nx\n",
         true, true, "2024-01-02T03:04:05"},
        {"created only", "---\ntitle: A\ncreated: 2024-01-02T03:04:05Z\n---\nx\n", true, false,
         "2024-01-02T03:04:05"},
        {"neither", "---\ntitle: A\n---\nx\n", false, false, ""},
        {"CR LF", "---\r\ntitle: A\r\nmodified: 2024-02-03T04:05:06Z\r\n---\r\nx\r\n", false, true,
         ""},
    };
    tavvel_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row writes the same path again before reading it, so the details must come from
        // the current content.
        const auto path = dir.path() / "doc.md";
        tavvel_test::write_file(path, c.text);
        auto d = get_document_details(path);
        ASSERT_TRUE(d) << d.error().message();
        // Only presence is compared. A time borrowed from the file system would make the field
        // non-empty and fail the rows that expect none.
        EXPECT_EQ(!d->created.empty(), c.created) << d->created;
        EXPECT_EQ(!d->modified.empty(), c.modified) << d->modified;
        if (!c.created_text.empty())
            EXPECT_EQ(d->created.rfind(c.created_text, 0), 0u) << d->created;
    }
    // No front matter: the file system's times, which the file does have.
    const auto plain = dir.path() / "plain.md";
    tavvel_test::write_file(plain, "just text\n");
    auto d = get_document_details(plain);
    ASSERT_TRUE(d) << d.error().message();
    // Only the modified time is required here; the test makes no demand on the creation time.
    EXPECT_FALSE(d->modified.empty());
}

}  // namespace
