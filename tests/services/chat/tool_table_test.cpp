// The tool table: every row's schemas and argument check, the tool list the model receives
// read from the rows exactly as the catalogue gives it, and the arms each row names.

#include "services/chat/tool_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "services/chat/tools.hpp"
#include "tavvels/schema/schema.hpp"
#include "tools/definitions.hpp"
#include "tools/registry.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::Json;
namespace table = tavvel_lib::services::chat::tool_table;
namespace tools = tavvel_lib::tools;
using tavvel_lib::services::chat::types::ToolOutcomeKind;
using tools::SchemaComplexity;

// Holds the tool table to outside measures: its schemas must compile, its argument check must
// refuse in fixed words, and the list it offers must equal the one the catalogue's registry
// resolves. missing spells out the expected refusal and model_list turns a resolved list into one
// string, so both sides of a comparison are plain text. A row found by name goes to
// check_arguments with a schema form and a CompiledSchemas object, while offered and resolve are
// given the same ToolAvailability. The last test goes through execute_tool and looks at the text
// and failure kind it answers with.
std::string missing(std::string_view tool, std::vector<std::string_view> keys) {
    std::string out = "Invalid input for '" + std::string(tool) + "'. Errors:\n";
    // Line feeds stand only between the entries; the closing sentence brings its own. For assess
    // the keys status and reason give two entries, and as the whole text is compared, their order
    // counts.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += "\n";
        out += "- \"" + std::string(keys[i]) + "\" is a required property";
    }
    return out + "\nPlease fix the input and try again.";
}

// The list as the provider sends it: each tool's name, description and schema, in order.
std::string model_list(const std::vector<tools::ResolvedTool>& resolved) {
    Json list = Json::array();
    for (const auto& tool : resolved) {
        const auto definition = tool.to_tool_definition();
        list.push_back(Json{{"name", definition.name},
                            {"description", definition.description},
                            {"input_schema", definition.input_schema}});
    }
    // The prose overview is joined on so that one string comparison covers it together with the
    // JSON.
    return list.dump() + "\n" + tools::registry::generate_tools_overview(resolved);
}

TEST(ToolTable, EveryRowHasValidSchemasAnArmAndAFailure) {
    std::set<std::string_view> names;
    // Pinned by hand: a new row needs this number raised and a line in the case table of the next
    // test.
    ASSERT_EQ(table::rows().size(), 15u);
    for (const auto& row : table::rows()) {
        SCOPED_TRACE(std::string(row.name()));
        EXPECT_TRUE(names.insert(row.name()).second) << "a second row of the same name";
        EXPECT_FALSE(row.spec.description.empty());
        // Compares addresses, so find has to return the element of rows() itself; an equal copy
        // would fail here.
        EXPECT_EQ(table::find(row.name()), &row);
        std::vector<const Json*> schemas{&row.spec.input_schema};
        if (row.spec.simplified_schema) schemas.push_back(&*row.spec.simplified_schema);
        for (const Json* schema : schemas) {
            ASSERT_TRUE(schema->is_object());
            EXPECT_EQ(schema->value("type", ""), "object");
            // A value that JSON text cannot carry unchanged would come back different from this
            // round trip.
            EXPECT_EQ(Json::parse(schema->dump()), *schema);
            auto compiled = tavvel_lib::tavvels::schema::SchemaValidator::compile(*schema);
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // asked of a schema that compiled.
            EXPECT_TRUE(compiled) << compiled.error().message();
        }
        EXPECT_TRUE(row.on_document || row.in_dispatch) << "a row that runs nothing";
        EXPECT_TRUE(row.outcomes.has(ToolOutcomeKind::Failed));
    }
    EXPECT_EQ(table::find("Search_document"), nullptr);
    EXPECT_EQ(table::find(""), nullptr);
}

TEST(ToolTable, AMissingRequiredArgumentIsRefusedInTheWordsTheModelKnows) {
    struct Case {
        std::string_view tool;
        std::vector<std::string_view> required;  // empty: an empty object may run
    };
    const Case cases[] = {
        {"search_document", {"query"}},
        {"semantic_search", {"query"}},
        {"get_outline", {}},
        {"get_document_content", {}},
        {"view_image", {"path"}},
        {"edit_document", {"operations"}},
        {"append_content", {"content"}},
        {"annotate", {"annotations"}},
        {"assess", {"status", "reason"}},
        {"annotate_document", {"markers"}},
        {"clear_markers", {"scope"}},
        {"create_plan", {"steps"}},
        {"update_plan", {"updates"}},
        {"prompt_user", {"prompts"}},
        {"execute_tavvel", {"tavvel_id"}},
    };
    // The fifteen names above are distinct and each must be found, so equal counts mean that no
    // row is left out.
    ASSERT_EQ(std::size(cases), table::rows().size());
    tools::validation::CompiledSchemas schemas;
    for (const Case& c : cases) {
        const auto* row = table::find(c.tool);
        ASSERT_NE(row, nullptr) << c.tool;
        // Both forms must refuse with the same keys: a simplified schema may offer fewer choices,
        // but not another list of required arguments.
        for (SchemaComplexity complexity : {SchemaComplexity::Full, SchemaComplexity::Simplified}) {
            SCOPED_TRACE(std::string(c.tool) + " " + std::string(complexity.debug_name()));
            const auto checked = table::check_arguments(*row, Json::object(), complexity, schemas);
            if (c.required.empty()) {
                EXPECT_TRUE(checked) << checked.error();
            } else {
                // Fatal, because the next line reads error(), which is there only after a refusal.
                ASSERT_FALSE(checked);
                EXPECT_EQ(checked.error(), missing(c.tool, c.required));
            }
        }
    }
}

TEST(ToolTable, TheSimplifiedSchemaIsTheOneCheckedForSmallModels) {
    // The simplified edit takes only replacements; the full one also inserts.
    const Json insert{
        {"operations",
         Json::array({Json{{"action", "insert"}, {"position", "end"}, {"content", "More."}}})}};
    // One object serves both forms in turn. The same insert passes as Full and must then fail as
    // Simplified, so a compiled schema kept under the tool's name alone would show here.
    tools::validation::CompiledSchemas schemas;
    const auto* row = table::find("edit_document");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(table::check_arguments(*row, insert, SchemaComplexity::Full, schemas));
    EXPECT_FALSE(table::check_arguments(*row, insert, SchemaComplexity::Simplified, schemas));
    // An array the model sent as a string is read back before the check.
    const Json replace =
        Json::array({Json{{"action", "replace"}, {"find", "a"}, {"replace", "b"}}});
    // Here operations holds the text of the array, not the array. The check hands back the
    // repaired arguments, so a caller must go on with the returned value and not with what it
    // passed in.
    const auto read = table::check_arguments(*row, Json{{"operations", replace.dump()}},
                                             SchemaComplexity::Simplified, schemas);
    ASSERT_TRUE(read) << read.error();
    // The outer parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(*read, (Json{{"operations", replace}}));
}

// The model receives, byte for byte, the lists the catalogue's own registry makes, for every
// set of facts and both schema forms.
TEST(ToolTable, TheToolListIsTheCataloguesByteForByte) {
    const tools::registry::ToolRegistry catalogue(tools::definitions::all_specs());
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(table::specs().size(), tools::definitions::all_specs().size());
    for (std::size_t i = 0; i < table::specs().size(); ++i)
        EXPECT_EQ(table::specs()[i].name, tools::definitions::all_specs()[i].name) << i;
    std::set<std::string> distinct;
    for (SchemaComplexity complexity : {SchemaComplexity::Full, SchemaComplexity::Simplified}) {
        for (int facts = 0; facts < 8; ++facts) {
            // Each bit of the counter is one fact: 5 is binary 101 and sets the first and the
            // third but not the second.
            const tools::ToolAvailability availability{(facts & 1) != 0, (facts & 2) != 0,
                                                       (facts & 4) != 0, complexity};
            SCOPED_TRACE(std::string(complexity.debug_name()) + " facts " + std::to_string(facts));
            const std::string from_table = model_list(table::offered(availability));
            EXPECT_EQ(from_table, model_list(catalogue.resolve(availability)));
            // Keeps the texts themselves, so availabilities that give the same list count once:
            // sixteen rounds leave twelve entries.
            distinct.insert(from_table);
        }
    }
    // The comparison saw every list there is: eight full ones, and four simplified ones
    // (small models never get view_image, so the cloud fact does not change theirs).
    EXPECT_EQ(distinct.size(), 12u);
}

TEST(ToolTable, TheSynchronousExecutorRunsTheRowsArm) {
    tavvel_lib::services::chat::types::DocumentContext context;
    context.content = "Alpha.\nBeta.\n";
    // The lower-case query finds "Beta." on the second line, reported as L2: lines count from one
    // and the match ignores case.
    const auto found = tavvel_lib::services::chat::tools::execute_tool(
        "search_document", Json{{"query", "beta"}}, context, 4000);
    EXPECT_EQ(found.output, "Found 1 matches for 'beta':\n\n  L2: Beta.");
    // view_image has a row, as the case table above shows, yet this executor answers as it would
    // to an unknown name and classes the failure as bad arguments.
    const auto unknown = tavvel_lib::services::chat::tools::execute_tool(
        "view_image", Json{{"path", "a.png"}}, context, 4000);
    EXPECT_EQ(unknown.output, "Unknown tool: view_image");
    EXPECT_EQ(unknown.failure, tavvel_lib::services::chat::types::ToolFailure::BadArguments);
}

}  // namespace
