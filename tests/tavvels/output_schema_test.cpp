// Response formats: which format each output type asks for, what the five compiled-in
// schemas demand, the whole-document variant, the per-call narrowing of Playbook Check
// positions, and the ascending key order of every object.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavvels/output_schema.hpp"
#include "tavvels/render_context.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::tavvels::output_schema;
using tavvels::types::OutputConfig;
using tavvels::types::OutputType;

// Every object, at every depth, has its keys in ascending byte order.
bool keys_ascend(const Json& value) {
    // Arrays have no keys of their own, so only their items are searched for objects. The order of
    // the items is not judged here.
    if (value.is_array()) {
        for (const auto& item : value)
            if (!keys_ascend(item)) return false;
        return true;
    }
    // Strings, numbers, booleans and null hold no keys and end the recursion.
    if (!value.is_object()) return true;
    std::string last;
    // The flag is needed because "" is a legal key. Comparing a first key of "" with the initial
    // empty value of last would fail the strict test below.
    bool first = true;
    for (const auto& [key, member] : value.items()) {
        // The comparison is strict, so a repeated key fails as well as a descending one.
        if (!first && !(last < key)) return false;
        if (!keys_ascend(member)) return false;
        last = key;
        first = false;
    }
    return true;
}

using Checks = std::vector<std::pair<std::string, Json>>;

// The target object that both the assessments and the annotations must demand. It is written here
// with "type" ahead of "additionalProperties", so it has to pass through sorted_keys before it is
// compared with a real schema.
const Json kTarget = {{"type", "object"},
                      {"additionalProperties", false},
                      {"required", {"type", "text"}},
                      {"properties",
                       {{"type", {{"type", "string"}, {"enum", {"pattern", "heading"}}}},
                        {"text", {{"type", "string"}}}}}};

// Rows come in three sorts. With no name and no checks, no format is expected; with checks but no
// name, the bare json_object format; with a name, a json_schema wrapper whose parts are looked up
// by JSON pointer.
TEST(ResponseFormats, EachOutputTypeAsksForItsShape) {
    // "type" stands before "items" on purpose of the check: the format must hold the caller's
    // schema with its keys put in ascending order, not as they were given.
    const Json own = {{"type", "array"}, {"items", {{"type", "integer"}}}};
    // Pointer prefixes for the properties of one assessment and of one finding. They are plain C
    // strings, so the rows wrap them in std::string before appending to them.
    const auto a = "/json_schema/schema/properties/assessments/items/properties";
    const auto f = "/json_schema/schema/properties/findings/items/properties";
    const struct {
        const char* label;
        std::optional<Json> format;
        std::optional<std::string> name;  // nothing: no format at all
        // Pairs of a JSON pointer into the format and the value wanted there. The pointer ""
        // stands for the whole format.
        Checks checks;
    } cases[] = {
        {"text", response_format_for_output_type(OutputType::Text, std::nullopt), {}, {}},
        {"text with a schema", response_format_for_output_type(OutputType::Text, own), {}, {}},
        {"json without a schema",
         response_format_for_output_type(OutputType::Json, std::nullopt),
         {},
         {{"", {{"type", "json_object"}}}}},
        {"json with its own schema",
         response_format_for_output_type(OutputType::Json, own),
         "tavvel_json",
         {{"/json_schema/schema", tavvels::types::sorted_keys(own)}}},
        {"json with a string schema",
         response_format_for_output_type(OutputType::Json, Json("anything")),
         "tavvel_json",
         {{"/json_schema/schema", "anything"}}},
        {"traffic light",
         response_format_for_output_type(OutputType::TrafficLight, std::nullopt),
         "traffic_light",
         {{"/json_schema/schema/required", {"overall_status", "summary", "assessments"}},
          {"/json_schema/schema/additionalProperties", false},
          {"/json_schema/schema/properties/overall_status/enum", {"green", "yellow", "red"}},
          {std::string(a) + "/status/enum", {"red", "yellow"}},
          {std::string(a) + "/target", tavvels::types::sorted_keys(kTarget)},
          {std::string(a) + "/severity", {{"type", "number"}}},
          {std::string(a) + "/category/enum",
           {"liability", "termination", "ip", "compliance", "ambiguity", "missing", "financial"}}}},
        {"annotations",
         response_format_for_output_type(OutputType::Annotations, std::nullopt),
         "annotations",
         {{"/json_schema/schema/required", {"annotations"}},
          {"/json_schema/schema/properties/annotations/items/required", {"target", "note"}},
          {"/json_schema/schema/properties/annotations/items/properties/target",
           tavvels::types::sorted_keys(kTarget)}}},
        {"list",
         response_format_for_output_type(OutputType::List, std::nullopt),
         "list",
         {{"/json_schema/schema", {{"items", {{"type", "string"}}}, {"type", "array"}}}}},
        {"playbook verdicts",
         response_format_for_output_type(OutputType::PlaybookVerdicts, std::nullopt),
         "playbook_verdicts",
         {{"/json_schema/schema/$schema", "https://json-schema.org/draft/2020-12/schema"},
          {"/json_schema/schema/required", {"findings"}},
          {std::string(f) + "/position", {{"type", "string"}}},
          {std::string(f) + "/verdict/enum",
           {"meets_preferred", "meets_acceptable", "meets_neither", "not_in_section"}},
          {std::string(f) + "/reason", {{"maxLength", 400}, {"type", "string"}}}}},
        {"whole document, no missing clauses",
         response_format_for_whole_document(OutputConfig{OutputType::TrafficLight, {}, false}),
         "traffic_light",
         {{"/json_schema/schema/required", {"overall_status", "summary", "assessments"}}}},
        {"whole document, missing clauses",
         response_format_for_whole_document(OutputConfig{OutputType::TrafficLight, {}, true}),
         "traffic_light",
         {{"/json_schema/schema/required",
           {"overall_status", "summary", "assessments", "missing_clauses"}},
          {"/json_schema/schema/properties/missing_clauses/items/required", {"clause", "reason"}}}},
        {"whole document, json keeps to the object format",
         response_format_for_whole_document(OutputConfig{OutputType::Json, own, false}),
         {},
         {{"", {{"type", "json_object"}}}}},
        {"narrowed positions",
         playbook_response_format({"p01", "p02"}),
         "playbook_verdicts",
         {{std::string(f) + "/position", {{"enum", {"p01", "p02"}}, {"type", "string"}}},
          {std::string(f) + "/quote", {{"type", "string"}}}}},
        {"no positions",
         playbook_response_format({}),
         "playbook_verdicts",
         {{std::string(f) + "/position", {{"enum", Json::array()}, {"type", "string"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both conditions are needed. The row "json without a schema" has no name either, but its
        // one check at "" shows that a format is expected, so no_format is false for it.
        const bool no_format = !c.name && c.checks.empty();
        // This must stop the test on a mismatch, because the optional is dereferenced below.
        // value_or(nullptr) lets the message print null when there is no format.
        ASSERT_EQ(c.format.has_value(), !no_format) << c.format.value_or(nullptr);
        if (no_format) continue;
        const Json& got = *c.format;
        // Covers the whole format, wrapper included, and not only the parts that the row's checks
        // point at.
        EXPECT_TRUE(keys_ascend(got)) << got;
        if (c.name) {
            EXPECT_EQ(got["type"], "json_schema");
            EXPECT_EQ(got["json_schema"]["name"], *c.name);
            // The sizes pin the wrapper: "type" and "json_schema" outside, "name" and "schema"
            // inside. An additional key at either level fails here.
            EXPECT_EQ(got.size(), 2u);
            EXPECT_EQ(got["json_schema"].size(), 2u);
        }
        for (const auto& [pointer, want] : c.checks) {
            SCOPED_TRACE(pointer);
            const Json::json_pointer at(pointer);
            // at() throws on a path that does not exist, so a missing path is reported first,
            // together with the whole format.
            ASSERT_TRUE(got.contains(at)) << got;
            // Json keeps its keys in insertion order, so the expected value is sorted while the
            // received one is taken as it is. Arrays are compared item by item, which makes the
            // order of enum and required values count.
            EXPECT_EQ(got.at(at), tavvels::types::sorted_keys(want));
        }
    }
}

// The playbook schema must carry all three descriptive keys and the other four schemas none of
// them; a schema with just one or two of them fails either way.
TEST(ResponseFormats, OnlyTheFindingsSchemaNamesAVersion) {
    const struct {
        std::string_view path;
        bool described;
    } cases[] = {
        {kTrafficLightSchema, false},    {kTrafficLightMissingClausesSchema, false},
        {kAnnotationsSchema, false},     {kListSchema, false},
        {kPlaybookVerdictsSchema, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const Json schema = bundled_schema(c.path);
        // A schema that did not parse would read as the plain object.
        EXPECT_NE(schema, Json({{"type", "object"}}));
        for (const char* key : {"$schema", "title", "description"})
            EXPECT_EQ(schema.contains(key), c.described) << key;
    }
    // Text that does not parse yields the plain object schema instead of an error. The inequality
    // in the loop relies on exactly this fallback to notice a bundled schema that cannot be read.
    EXPECT_EQ(parse_bundled("{not json"), Json({{"type", "object"}}));
}

}  // namespace
