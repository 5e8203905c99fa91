// Tool input validation: the tools' schemas give the verdicts and error locations of
// python3-jsonschema (draft 7) on a table of example and malformed inputs; stringified arrays
// and objects are read back where the schema asks for them; the error text's shape.

#include "tools/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavvels/schema/schema.hpp"
#include "tools/definitions.hpp"
#include "tools/registry.hpp"
#include "util/log.hpp"

namespace {

namespace tools = tavvel_lib::tools;
namespace validation = tavvel_lib::tools::validation;
using tavvel_lib::Json;

// Runs tool inputs through the schemas of the catalogue and checks both the verdict and what is
// reported. validate_tool_input() first repairs stringified values, then validates, and returns
// either the repaired input or a list of error lines, which format_validation_error() joins into
// one message. The compiled SchemaValidator underneath is also called directly, because its faults
// carry a path and a message as separate fields.
const std::filesystem::path kFixtures =
    std::filesystem::path(TAVVEL_SOURCE_DIR) / "tests/tools/fixtures";

// A missing or malformed file ends in an exception from the parser, so the test fails instead of
// running on an empty table.
Json read_json(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return Json::parse(s.str());
}

// Each row of the fixture names a tool, the schema to use, an input, the verdict and the expected
// fault locations. The row goes through the bare validator and then through the tool-input check,
// and the two must agree.
TEST(ToolInputValidation, SameVerdictsAndLocationsAsPythonJsonschema) {
    const tools::registry::ToolRegistry registry(tools::definitions::all_specs());
    const Json cases = read_json(kFixtures / "validation_cases.json");
    // Guards against a fixture that has shrunk or been emptied, with which the loop would pass
    // without checking much.
    ASSERT_GE(cases.size(), 100u);
    std::size_t valid = 0;
    for (const Json& c : cases) {
        const tools::ToolSpec* spec = registry.find(c.at("tool").get<std::string>());
        ASSERT_NE(spec, nullptr) << c.dump();
        // Only the exact word "simplified" picks the simplified schema; any other value in the
        // fixture means the full one.
        const auto complexity = c.at("schema") == "simplified" ? tools::SchemaComplexity::Simplified
                                                               : tools::SchemaComplexity::Full;
        const Json& schema = tools::schema_for(*spec, complexity);
        auto compiled = tavvel_lib::tavvels::schema::SchemaValidator::compile(schema);
        ASSERT_TRUE(compiled.has_value()) << spec->name << ": " << compiled.error().message();
        std::vector<std::string> pointers;
        for (const auto& fault : compiled->validate(c.at("input"))) pointers.push_back(fault.path);
        // The order in which faults are found is not part of the check. The fixture's own list is
        // compared as it stands and so must be stored sorted, with a location repeated once for
        // each fault at it.
        std::sort(pointers.begin(), pointers.end());
        EXPECT_EQ(pointers, c.at("pointers").get<std::vector<std::string>>()) << c.dump();
        // The tool-input check gives the same verdict, with one line per fault.
        const auto checked = validation::validate_tool_input(c.at("input"), schema);
        EXPECT_EQ(checked.has_value(), c.at("valid").get<bool>()) << c.dump();
        if (!checked) {
            EXPECT_EQ(checked.error().size(), pointers.size()) << c.dump();
        } else {
            // A valid input has to come back unchanged, so no row expected to be valid may hold a
            // string that the repair would turn into an array or object.
            EXPECT_EQ(*checked, c.at("input")) << c.dump();
            ++valid;
        }
    }
    // Makes sure that inputs which pass are covered too; a table of faulty inputs alone would not
    // notice a validator that refuses everything.
    EXPECT_GT(valid, 20u);
}

TEST(ToolInputValidation, StringifiedArraysAndObjectsAreReadBackWhereTheSchemaAsks) {
    const Json edit = tools::definitions::edit_document::spec().input_schema;
    // Set up ahead of the first validation call, so that the line logged by the repair is caught.
    tavvel_lib::log::Capture log;
    // A list of operations sent as a JSON string: repaired, logged, and then valid.
    const Json ops = Json::array({{{"action", "replace"}, {"find", "a"}, {"replace", "b"}}});
    const auto repaired = validation::validate_tool_input({{"operations", ops.dump()}}, edit);
    ASSERT_TRUE(repaired.has_value());
    // The returned value holds the parsed array and not the string, so callers must go on with the
    // result rather than with the input they passed in.
    EXPECT_EQ(repaired->at("operations"), ops);
    EXPECT_TRUE(log.contains("[Validation] Coerced stringified array from string"));

    // A stringified object where an array is asked for stays a string and fails by type.
    const auto object_for_array = validation::validate_tool_input(
        {{"operations", R"({"action":"delete","find":"x"})"}}, edit);
    ASSERT_FALSE(object_for_array.has_value());
    ASSERT_EQ(object_for_array.error().size(), 1u);
    // A fault below the root is written as its path, a colon and a space, then the message.
    EXPECT_TRUE(object_for_array.error()[0].starts_with("/operations: "))
        << object_for_array.error()[0];

    struct Case {
        const char* name;
        Json value;
        Json schema;
        Json expected;
    };
    const Json array_schema = {{"type", "array"}};
    const Json object_schema = {{"type", "object"}};
    // These rows call the repair alone, without validation. A string is replaced only if it parses
    // and the result is of the one type the schema names; in other cases the value is left for the
    // validator to judge. The repair descends through "properties" but not through "items": in the
    // nested row "b" is described and becomes an array, while "c" is not described and stays a
    // string.
    const std::vector<Case> cases = {
        {"not JSON stays", "[1, 2", array_schema, "[1, 2"},
        {"object wanted", R"({"a":1})", object_schema, Json{{"a", 1}}},
        {"array for object stays", "[1]", object_schema, "[1]"},
        {"type list is not read", "[1]", {{"type", Json::array({"array", "null"})}}, "[1]"},
        {"no type", "[1]", Json::object(), "[1]"},
        {"null schema", "[1]", nullptr, "[1]"},
        {"numbers stay", 5, array_schema, 5},
        {"nested by properties",
         {{"a", {{"b", "[true]"}, {"c", "[1]"}}}},
         {{"properties", {{"a", {{"properties", {{"b", array_schema}}}}}}}},
         {{"a", {{"b", Json::array({true})}, {"c", "[1]"}}}}},
        {"arrays are not visited",
         Json::array({"[1]"}),
         {{"type", "array"}, {"items", array_schema}},
         Json::array({"[1]"})},
        {"object without properties copied", {{"x", "[1]"}}, object_schema, {{"x", "[1]"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validation::coerce_value(c.value, c.schema), c.expected) << c.name;

    // An undescribed key stays in the input.
    const auto extra = validation::validate_tool_input(
        {{"query", "x"}, {"other", 1}}, tools::definitions::search_document::spec().input_schema);
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->at("other"), 1);
    // A top-level string holding an object is not repaired: a type fault at the root, with
    // no location in front of its message.
    const auto top = validation::validate_tool_input(
        R"({"query":"x"})", tools::definitions::search_document::spec().input_schema);
    ASSERT_FALSE(top.has_value());
    ASSERT_EQ(top.error().size(), 1u);
    // The path of the root is empty, so the line starts with the message itself instead of a bare
    // colon.
    EXPECT_FALSE(top.error()[0].starts_with("/")) << top.error()[0];
    EXPECT_NE(top.error()[0].find("is not of type \"object\""), std::string::npos)
        << top.error()[0];
}

TEST(ToolInputValidation, CompilationFailureAndTheErrorText) {
    // A schema that does not compile is reported in the same way as a faulty input, as a single
    // error line, so callers need no separate path for it.
    const auto broken =
        validation::validate_tool_input(Json::object(), {{"type", "object"}, {"maxLength", 3}});
    ASSERT_FALSE(broken.has_value());
    ASSERT_EQ(broken.error().size(), 1u);
    EXPECT_TRUE(broken.error()[0].starts_with("Schema compilation error: ")) << broken.error()[0];

    // This one input draws two faults, which lets the text below show how several lines are
    // joined.
    const auto two = validation::validate_tool_input(
        {{"status", "amber"}}, tools::definitions::assess::spec().input_schema);
    ASSERT_FALSE(two.has_value());
    ASSERT_EQ(two.error().size(), 2u);
    const std::string text = validation::format_validation_error("assess", two.error());
    EXPECT_EQ(text, "Invalid input for 'assess'. Errors:\n- " + two.error()[0] + "\n- " +
                        two.error()[1] + "\nPlease fix the input and try again.");
    // One newline after "Errors:", one between the two faults and one before the closing sentence
    // make three. This also shows that neither message contains a line break and that the text
    // does not end in one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(ToolInputValidation, MaxItemsIsCheckedAndOtherUncheckedKeywordsStayRefused) {
    const Json schema = {{"type", "array"}, {"maxItems", 2}};
    auto compiled = tavvel_lib::tavvels::schema::SchemaValidator::compile(schema);
    ASSERT_TRUE(compiled.has_value());
    // The limit is inclusive: two items pass with maxItems 2, and the third is what makes the
    // array too long.
    EXPECT_TRUE(compiled->validate(Json::array({1, 2})).empty());
    const auto faults = compiled->validate(Json::array({1, 2, 3}));
    ASSERT_EQ(faults.size(), 1u);
    // The fault belongs to the array as a whole, which is the root here, so its path is empty.
    EXPECT_EQ(faults[0].path, "");
    EXPECT_EQ(faults[0].message, "[1,2,3] is too long");
    // A keyword the validator does not check is refused at compilation instead of being ignored,
    // so a schema cannot state a limit that nobody enforces.
    for (const char* bad : {"maxLength", "uniqueItems", "anyOf", "exclusiveMaximum"}) {
        EXPECT_FALSE(
            tavvel_lib::tavvels::schema::SchemaValidator::compile({{"type", "array"}, {bad, 1}})
                .has_value())
            << bad;
    }
    // The limit itself is checked when the schema is compiled: a negative number is refused, and
    // so is a number written as a string.
    EXPECT_FALSE(
        tavvel_lib::tavvels::schema::SchemaValidator::compile({{"maxItems", -1}}).has_value());
    EXPECT_FALSE(
        tavvel_lib::tavvels::schema::SchemaValidator::compile({{"maxItems", "2"}}).has_value());
}

}  // namespace
