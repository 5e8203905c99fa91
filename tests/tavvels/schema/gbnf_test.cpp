// JSON Schema to grammar: the exact text for the response formats' schemas, and nothing for
// every schema outside the subset, wherever the unsupported part sits.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tavvels/schema/gbnf.hpp"

namespace {

using tavvel_lib::Json;
using tavvel_lib::tavvels::gbnf::json_literal;
using tavvel_lib::tavvels::gbnf::json_schema_to_gbnf;

// Expected text of the shared whitespace rule. It may match nothing, one space, or one or two line
// breaks with at most 20 spaces or tabs after them. The bounds stop a model from producing blank
// space without end.
const std::string kSpace = R"(space ::= | " " | "\n"{1,2} [ \t]{0,20})";
const std::string kChar =
    R"(char ::= [^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))";
// The closing quote is followed by the whitespace rule, so a rule that uses string does not add
// space after it.
const std::string kString = R"(string ::= "\"" char* "\"" space)";

// Returns an empty text when no grammar was made. The failure is then reported with its schema,
// and the caller's own comparison fails as well instead of reading a missing value.
std::string grammar(const char* schema) {
    const auto g = json_schema_to_gbnf(Json::parse(schema));
    EXPECT_TRUE(g.has_value()) << schema;
    return g.value_or("");
}

// Collects what stands before " ::= " on each line. The set drops order and repeats, so a test of
// the order has to read the lines itself. The text must end with a line break, since the next
// start is computed from the one found.
std::set<std::string> rule_names(const std::string& text) {
    std::set<std::string> names;
    static const std::regex line(R"(^([a-z0-9-]+) ::= )");
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::smatch m;
        // A named string and not a temporary, because the match object keeps iterators into it and
        // is read afterwards.
        const std::string l = text.substr(start, end - start);
        if (std::regex_search(l, m, line)) names.insert(m[1]);
        start = end + 1;
    }
    return names;
}

// Three levels of nesting with an array between them, which exercises how rule names grow with the
// path. Every object is closed and requires all its members, as the supported subset demands.
const char* kAnnotations = R"({
  "type": "object", "additionalProperties": false, "required": ["annotations"],
  "properties": {
    "annotations": {
      "type": "array",
      "items": {
        "type": "object", "additionalProperties": false, "required": ["target", "note"],
        "properties": {
          "target": {
            "type": "object", "additionalProperties": false, "required": ["type", "text"],
            "properties": {
              "type": {"type": "string", "enum": ["pattern", "heading"]},
              "text": {"type": "string"}
            }
          },
          "note": {"type": "string"}
        }
      }
    }
  }
})";

TEST(JsonSchemaToGbnf, TheListSchemaIsFourLines) {
    // A plain string item needs no rule of its own, so root refers to string directly. The
    // optional group allows an empty list, and the rules come out in byte order: char, root,
    // space, string.
    EXPECT_EQ(grammar(R"({"type": "array", "items": {"type": "string"}})"),
              kChar + "\n" + R"(root ::= "[" space (string ("," space string)*)? "]" space)" +
                  "\n" + kSpace + "\n" + kString + "\n");
}

TEST(JsonSchemaToGbnf, TheAnnotationsSchemaHasItsRulesInByteOrder) {
    const std::string g = grammar(kAnnotations);
    // A name is the path to the value: "-item" for an array's element, the member's name for its
    // value, and "-kv" for the pair of key and value. The members text and note are plain strings,
    // so they have a "-kv" rule but no value rule, while type has both because of its enum.
    EXPECT_EQ(rule_names(g),
              (std::set<std::string>{
                  "root", "root-annotations", "root-annotations-item",
                  "root-annotations-item-note-kv", "root-annotations-item-target",
                  "root-annotations-item-target-kv", "root-annotations-item-target-text-kv",
                  "root-annotations-item-target-type", "root-annotations-item-target-type-kv",
                  "root-annotations-kv", "char", "space", "string"}));
    // Lines in byte order: "root" before "root-…", "-" before letters.
    std::vector<std::string> order;
    // Takes the name at the start of each line in the order written, which rule_names() would have
    // lost.
    std::size_t start = 0;
    while (start < g.size()) {
        const auto end = g.find('\n', start);
        order.push_back(g.substr(start, g.find(' ', start) - start));
        start = end + 1;
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << g;
    // Each choice includes the JSON quotes, so the grammar matches "pattern" as it stands in the
    // output, quotes and all.
    EXPECT_NE(
        g.find(R"(root-annotations-item-target-type ::= ("\"pattern\"" | "\"heading\"") space)"),
        std::string::npos)
        << g;
    EXPECT_NE(g.find(R"(root ::= "{" space root-annotations-kv "}" space)"), std::string::npos)
        << g;
    EXPECT_NE(
        g.find(R"(root-annotations-kv ::= "\"annotations\"" space ":" space root-annotations)"),
        std::string::npos)
        << g;
    // Members keep the order of the schema, target before note, although the rules themselves are
    // sorted. The grammar accepts this one order and no other.
    EXPECT_NE(
        g.find(
            R"(root-annotations-item ::= "{" space root-annotations-item-target-kv "," space root-annotations-item-note-kv "}" space)"),
        std::string::npos)
        << g;
    EXPECT_NE(g.find(R"(root-annotations-item-note-kv ::= "\"note\"" space ":" space string)"),
              std::string::npos)
        << g;
}

// A length limit gives the string a rule of its own, with a counted repetition in place of the
// shared string rule. $schema, title and description restrict nothing, so they are accepted and
// leave no trace.
TEST(JsonSchemaToGbnf, ABoundedStringCountsItsCharacters) {
    const std::string g = grammar(R"({
      "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "t", "description": "d",
      "type": "object", "additionalProperties": false, "required": ["reason", "count", "ok"],
      "properties": {"reason": {"type": "string", "maxLength": 400},
                     "count": {"type": "integer"}, "ok": {"type": "boolean"}}})");
    EXPECT_NE(g.find(R"(root-reason ::= "\"" char{0,400} "\"" space)"), std::string::npos) << g;
    EXPECT_NE(g.find("integer ::= "), std::string::npos) << g;
    EXPECT_NE(g.find("boolean ::= "), std::string::npos) << g;
    // Shared rules are added when something refers to them, and an integer does not bring in
    // number.
    EXPECT_EQ(g.find("number ::= "), std::string::npos) << g;
}

// The schemas true and {} both allow any value. The value rule needs the other shared rules in
// turn, and number already covers whole numbers, so integer is left out.
TEST(JsonSchemaToGbnf, AnyValueBringsEveryPrimitiveButInteger) {
    for (const char* schema : {"true", "{}"}) {
        const std::string g = grammar(schema);
        EXPECT_EQ(rule_names(g),
                  (std::set<std::string>{"array", "boolean", "char", "null", "number", "object",
                                         "root", "space", "string", "value"}))
            << schema;
        EXPECT_NE(g.find("root ::= value\n"), std::string::npos) << g;
        EXPECT_NE(g.find("value ::= object | array | string | number | boolean | null\n"),
                  std::string::npos);
    }
    // Nothing here refers to string, so neither string nor char is written.
    EXPECT_EQ(grammar(R"({"type": "null"})"),
              "null ::= \"null\" space\nroot ::= null\n" + kSpace + "\n");
}

// A keyword the converter cannot express makes it refuse the whole schema, even deep inside a
// member. Ignoring it would give a grammar that lets through output the schema forbids, such as an
// empty list under minItems 1.
TEST(JsonSchemaToGbnf, EverythingOutsideTheSubsetGivesNothing) {
    // In the pair "a b" and "a-b" both names turn into root-a-b, yet their length limits differ,
    // so one rule could not serve both. An object without a properties key is refused too,
    // although an empty properties object is accepted, as the next test shows.
    const char* cases[] = {
        "false",
        "1",
        "\"string\"",
        "null",
        "[]",
        R"({"type": "array", "items": {"type": "string"}, "minItems": 1})",
        R"({"type": "array", "items": {"type": "string", "format": "date"}})",
        R"({"type": "object", "additionalProperties": false, "required": ["a"],
            "properties": {"a": {"const": "x"}}})",
        R"({"type": "object", "additionalProperties": false, "required": ["a"],
            "properties": {"a": {"$ref": "#/defs/a"}}})",
        R"({"anyOf": [{"type": "string"}]})",
        R"({"type": "string", "pattern": "^a$"})",
        R"({"type": "integer", "minimum": 0})",
        // An optional member, a missing required name, a duplicate, an open object.
        R"({"type": "object", "additionalProperties": false, "required": ["a"],
            "properties": {"a": {"type": "string"}, "b": {"type": "string"}}})",
        R"({"type": "object", "additionalProperties": false, "required": ["a", "c"],
            "properties": {"a": {"type": "string"}, "b": {"type": "string"}}})",
        R"({"type": "object", "additionalProperties": false, "required": ["a", "a"],
            "properties": {"a": {"type": "string"}, "b": {"type": "string"}}})",
        R"({"type": "object", "required": ["a"], "properties": {"a": {"type": "string"}}})",
        R"({"type": "object", "additionalProperties": true, "required": ["a"],
            "properties": {"a": {"type": "string"}}})",
        R"({"type": "object", "additionalProperties": false, "required": [1],
            "properties": {"a": {"type": "string"}}})",
        R"({"type": "object", "additionalProperties": false, "required": []})",
        // Two names that become the same rule name.
        R"({"type": "object", "additionalProperties": false, "required": ["a b", "a-b"],
            "properties": {"a b": {"type": "string", "maxLength": 3},
                           "a-b": {"type": "string", "maxLength": 4}}})",
        R"({"enum": ["a", 1]})",
        R"({"enum": []})",
        R"({"enum": "a"})",
        R"({"type": ["string", "null"]})",
        R"({"title": "no type"})",
        R"({"type": "date"})",
        R"({"type": "array"})",
        R"({"type": "integer", "maxLength": 3})",
        R"({"type": "string", "maxLength": -1})",
        R"({"type": "string", "maxLength": 2.5})",
    };
    for (const char* schema : cases) {
        EXPECT_FALSE(json_schema_to_gbnf(Json::parse(schema)).has_value()) << schema;
    }
}

TEST(JsonSchemaToGbnf, AnEnumBesideATypeAndAnEmptyObject) {
    // The enum decides and the type beside it is not consulted: the type is integer, yet the only
    // accepted value is the string "x".
    EXPECT_EQ(grammar(R"({"type": "integer", "enum": ["x"]})"), R"(root ::= ("\"x\"") space)"
                                                                "\n" +
                                                                    kSpace + "\n");
    // Closed and without members, the object allows just the braces with whitespace between them.
    // A missing required list is fine when there is nothing to require.
    EXPECT_EQ(grammar(R"({"type": "object", "additionalProperties": false, "properties": {}})"),
              R"(root ::= "{" space "}" space)"
              "\n" +
                  kSpace + "\n");
}

TEST(JsonSchemaToGbnf, LiteralsMatchTheJsonEncodingOfTheirText) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"status", R"("\"status\"")"},
        {"say \"hi\"", R"("\"say \\\"hi\\\"\"")"},
        {"a\\b", R"("\"a\\\\b\"")"},
        {"line\nbreak", R"("\"line\\nbreak\"")"},
        {std::string("nul\x01"), R"("\"nul\\u0001\"")"},
        {"é→", "\"\\\"é→\\\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_literal(c.text), c.literal) << c.text;
    }
}

// Characters that a rule name cannot hold become hyphens, one for each character and not for each
// byte: ï takes two bytes in UTF-8 but gives one hyphen in root-na-ve-key. The key inside the
// literal keeps its true spelling, since that is what the output must contain.
TEST(JsonSchemaToGbnf, MemberNamesBecomeRuleNamesCharacterByCharacter) {
    const std::string g = grammar(R"({"type": "object", "additionalProperties": false,
        "required": ["naïve key", "x_1"],
        "properties": {"naïve key": {"type": "string", "maxLength": 2},
                       "x_1": {"type": "string", "enum": ["a"]}}})");
    EXPECT_NE(g.find("root-na-ve-key ::= "), std::string::npos) << g;
    EXPECT_NE(
        g.find("root-na-ve-key-kv ::= \"\\\"naïve key\\\"\" space \":\" space root-na-ve-key"),
        std::string::npos)
        << g;
    // The underscore is replaced as well, so x_1 becomes x-1.
    EXPECT_NE(g.find("root-x-1 ::= "), std::string::npos) << g;
}

// The converter must give up at some depth and return nothing, because following ten thousand
// levels by recursion could exhaust the stack.
TEST(JsonSchemaToGbnf, DeepNestingIsRefusedNotFollowed) {
    Json schema = {{"type", "string"}};
    // Each turn wraps the schema built so far in one more array. Moving it in avoids copying a
    // structure that grows with every turn.
    for (int i = 0; i < 10000; ++i) schema = Json{{"type", "array"}, {"items", std::move(schema)}};
    EXPECT_FALSE(json_schema_to_gbnf(schema).has_value());
    Json shallow = {{"type", "string"}};
    // Twenty levels must still work, so the limit has to lie above any nesting this shallow.
    for (int i = 0; i < 20; ++i) shallow = Json{{"type", "array"}, {"items", std::move(shallow)}};
    EXPECT_TRUE(json_schema_to_gbnf(shallow).has_value());
}

}  // namespace
