// The tool catalogue: the fifteen specifications against their checked-in form, the choice of
// schemas by provider and model, the tools offered for a request's facts, their provider
// form, and the tools overview in its two advice forms.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model_registry.hpp"
#include "tools/definitions.hpp"
#include "tools/registry.hpp"
#include "tools/tool_spec.hpp"

namespace {

namespace tools = tavvel_lib::tools;
namespace reg = tavvel_lib::engine::model_registry;
using tavvel_lib::Json;
using tools::SchemaComplexity;
using tools::ToolAvailability;
using tools::registry::ToolRegistry;

// Follows the tool specifications from their definitions to the text a model is given. The
// specifications are compared with a fixture, then handed to a ToolRegistry, whose resolve() keeps
// the tools that a ToolAvailability allows and picks their full or simplified wording. The schema
// complexity in that availability is what for_chat_request() derives from provider, model and
// catalogue, tested here on its own. The resolved list is in turn the input for the tool
// definitions and the overview text. Fixture paths are built from TAVVEL_SOURCE_DIR.
const std::filesystem::path kFixtures =
    std::filesystem::path(TAVVEL_SOURCE_DIR) / "tests/tools/fixtures";

// Reads in binary mode, so line ends reach the comparison unchanged. A file that cannot be opened
// gives an empty string, and the caller then fails on the mismatch rather than on an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Spells out one specification as JSON for the fixture, with enum values as names, so a change in
// a tool shows up as a readable difference. A field added to ToolSpec is compared only once it is
// written here as well.
Json spec_json(const tools::ToolSpec& s) {
    // Indexed by the integer value of the requirement, so the names must stand in the order of
    // that enum, and a new requirement needs its name added here.
    static const char* const kRequirement[] = {"TavvelsAvailable", "EmbeddingsReady",
                                               "CloudProvider"};
    Json out = Json::object();
    out["name"] = s.name;
    out["category"] = std::string(tools::display_name(s.category));
    // Set before the loop so that a tool without requirements writes an empty array; otherwise the
    // key would be missing from its entry.
    out["requires"] = Json::array();
    for (auto r : s.requirements) out["requires"].push_back(kRequirement[static_cast<int>(r)]);
    out["in_simplified"] = s.in_simplified;
    out["short_label"] = s.short_label;
    out["description"] = s.description;
    // An absent simplified text is written as null, not left out, so gaining or losing one changes
    // the fixture. The simplified schema below is treated the same way.
    out["simplified_description"] =
        s.simplified_description ? Json(*s.simplified_description) : Json(nullptr);
    out["input_schema"] = s.input_schema;
    out["simplified_schema"] = s.simplified_schema ? *s.simplified_schema : Json(nullptr);
    return out;
}

// Compares the whole text, so the order of the tools counts as well as their content. The same
// text serves for writing the fixture and for checking it.
TEST(ToolCatalogue, SpecsMatchTheirCheckedInForm) {
    Json all = Json::array();
    for (const auto& s : tools::definitions::all_specs()) all.push_back(spec_json(s));
    // One space of indent, characters beyond ASCII written as they are, and a newline at the end:
    // the checked-in file has to match this byte for byte.
    const std::string text = all.dump(1, ' ', false) + "\n";
    const auto path = kFixtures / "tool_specs.json";
    // With this variable set, the fixture is rewritten before it is read back, so the comparison
    // below then passes against the new text. The stream is a temporary that closes at the end of
    // its statement, which gets the data to the file before read_file opens it.
    if (std::getenv("TAVVEL_WRITE_FIXTURES") != nullptr)
        std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(text, read_file(path));
}

TEST(ToolCatalogue, SchemasSerializeWithSortedKeysAndAnObjectAtTheTop) {
    for (const auto& s : tools::definitions::all_specs()) {
        // Takes the full schema and, where there is one, the simplified schema through the same
        // checks; a null pointer stands for a missing one and is skipped.
        for (const Json* schema :
             {&s.input_schema, s.simplified_schema ? &*s.simplified_schema : nullptr}) {
            if (schema == nullptr) continue;
            std::vector<std::string> keys;
            for (auto it = schema->begin(); it != schema->end(); ++it) keys.push_back(it.key());
            // The list is exact: a schema without "required", or with any further key at its top
            // level, fails here.
            EXPECT_EQ(keys, (std::vector<std::string>{"properties", "required", "type"})) << s.name;
            EXPECT_EQ(schema->at("type"), "object") << s.name;
            // Sorted at every level: a re-parse into a sorted map writes the same text.
            EXPECT_EQ(schema->dump(), nlohmann::json::parse(schema->dump()).dump()) << s.name;
        }
    }
}

// The model is optional because a request may name none, which is a case of its own for a local
// provider.
struct ComplexityCase {
    const char* name;
    std::string provider;
    std::optional<std::string> model;
    SchemaComplexity expected;
};

// Tests the order of precedence: a provider other than "llamacpp" gets the full schemas at once,
// then a catalogue entry decides, and only then the size in the model's name. The table covers the
// first and last steps with an empty catalogue, and the checks after it add the entries.
TEST(SchemaComplexity, ProviderCatalogueEntryThenTheSizeRule) {
    // A catalogue entry with two "{}" slots: the first takes the id, the second takes optional
    // lines between context_length and quants.
    const std::string entry =
        "  - id: {}\n    display_name: A\n    role: chat\n    repo: o/a\n    purpose: p\n"
        "    license: mit\n    context_length: 4096\n{}    quants:\n      - quant: Q4_K_M\n"
        "        file: a.gguf\n        size_bytes: 100\n";
    // Each replacement fills the first "{}" still left, so the id has to go in before the extra
    // text. The extra text brings its own indent and newline; an empty one leaves no blank line
    // behind.
    auto model = [&](const std::string& id, const std::string& extra) {
        std::string text = entry;
        text.replace(text.find("{}"), 2, id);
        text.replace(text.find("{}"), 2, extra);
        return text;
    };
    // The first two entries contradict what their names would give by size, 70b being set to
    // simplified and 3b to full, so the checks below can tell which rule decided. The third sets
    // nothing.
    const auto catalogue = reg::parse_catalogue(
        "models:\n" + model("acme-70b-q4", "    tool_schema: simplified\n") +
        model("acme-3b-mini", "    tool_schema: full\n") + model("acme-72b", ""));
    ASSERT_TRUE(catalogue.has_value()) << catalogue.error().message();
    const reg::CuratedCatalogue empty{};
    // The size is a number directly followed by "b" in either case, and 70 is the lowest that
    // gives the full schemas: 69b falls short and 72B passes. With several sizes one large enough
    // will do, so "acme-8b-moe-120b" is full through its 120. A number too large for 32 bits gives
    // the simplified schemas.
    const std::vector<ComplexityCase> cases = {
        {"cloud, any model", "cloud", "acme-1b", SchemaComplexity::Full},
        {"cloud, no model", "cloud", std::nullopt, SchemaComplexity::Full},
        {"provider name is exact", "LlamaCpp", "acme-1b", SchemaComplexity::Full},
        {"local, no model id", "llamacpp", std::nullopt, SchemaComplexity::Simplified},
        {"70b by the size rule", "llamacpp", "acme-70b-q4", SchemaComplexity::Full},
        {"128k does not end in b", "llamacpp", "acme-7b-128k", SchemaComplexity::Simplified},
        {"past 32 bits", "llamacpp", "acme-99999999999b", SchemaComplexity::Simplified},
        {"upper case", "llamacpp", "ACME-72B", SchemaComplexity::Full},
        {"any match counts", "llamacpp", "acme-8b-moe-120b", SchemaComplexity::Full},
        {"69 is below", "llamacpp", "acme-69b", SchemaComplexity::Simplified},
        {"no size", "llamacpp", "acme-mini", SchemaComplexity::Simplified},
        {"32b", "llamacpp", "acme-32b", SchemaComplexity::Simplified},
    };
    for (const auto& c : cases) {
        // The view borrows the string held in the table row, which outlives the call.
        const auto got = SchemaComplexity::for_chat_request(
            c.provider, c.model ? std::optional<std::string_view>(*c.model) : std::nullopt, empty);
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // A catalogue entry wins over the size rule both ways; an entry without the key leaves it.
    EXPECT_EQ(SchemaComplexity::for_chat_request("llamacpp", "acme-70b-q4", *catalogue),
              SchemaComplexity::Simplified);
    // By size, 3 is below 70 and would give the simplified schemas, so this result can only come
    // from the entry.
    EXPECT_EQ(SchemaComplexity::for_chat_request("llamacpp", "acme-3b-mini", *catalogue),
              SchemaComplexity::Full);
    // The entry is found but has no tool_schema, so the 72 in the name decides.
    EXPECT_EQ(SchemaComplexity::for_chat_request("llamacpp", "acme-72b", *catalogue),
              SchemaComplexity::Full);
    // The entry for this id asks for simplified schemas, yet the provider is looked at first and
    // the entry has no say.
    EXPECT_EQ(SchemaComplexity::for_chat_request("cloud", "acme-70b-q4", *catalogue),
              SchemaComplexity::Full);
    // The id is compared byte for byte: another case is not the entry.
    EXPECT_EQ(SchemaComplexity::for_chat_request("llamacpp", "ACME-70B-Q4", *catalogue),
              SchemaComplexity::Full);
    // The enumerator is wrapped in the class by hand, since debug_name() is a member of the class
    // and not of the bare value.
    EXPECT_EQ(SchemaComplexity(SchemaComplexity::Simplified).debug_name(), "Simplified");
    EXPECT_EQ(SchemaComplexity(SchemaComplexity::Full).debug_name(), "Full");
}

// Keeps the order of the resolved tools, so the comparisons below check the order as well as the
// choice.
std::vector<std::string> names(const std::vector<tools::ResolvedTool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
}

// Two filters work side by side: a tool must have its requirements met and, under the simplified
// setting, must also belong to the simplified set. The first two lists meet every requirement, so
// the difference between them comes from that set alone.
TEST(ToolRegistry, ResolveOffersByRequirementsAndTheSimplifiedSet) {
    const ToolRegistry registry(tools::definitions::all_specs());
    ASSERT_EQ(registry.specs().size(), 15u);
    const ToolAvailability everything{true, true, true, SchemaComplexity::Full};
    EXPECT_EQ(names(registry.resolve(everything)),
              (std::vector<std::string>{"search_document", "semantic_search", "get_outline",
                                        "get_document_content", "view_image", "edit_document",
                                        "append_content", "annotate", "assess", "annotate_document",
                                        "clear_markers", "create_plan", "update_plan",
                                        "prompt_user", "execute_tavvel"}));
    // The flags stay as they were and only the complexity changes. That drops six of the fifteen:
    // view_image, annotate, assess, create_plan, update_plan and prompt_user.
    const ToolAvailability simplified{true, true, true, SchemaComplexity::Simplified};
    const auto nine = registry.resolve(simplified);
    EXPECT_EQ(names(nine),
              (std::vector<std::string>{"search_document", "semantic_search", "get_outline",
                                        "get_document_content", "edit_document", "append_content",
                                        "annotate_document", "clear_markers", "execute_tavvel"}));
    // Simplified texts and schemas where a tool has them, the full ones where it has not.
    for (const auto& tool : nine) {
        const tools::ToolSpec* spec = registry.find(tool.name);
        ASSERT_NE(spec, nullptr);
        // The fallback works field by field, so a tool may have a simplified description and still
        // use its full schema, or the other way round.
        EXPECT_EQ(tool.description, spec->simplified_description.value_or(spec->description))
            << tool.name;
        EXPECT_EQ(tool.input_schema, spec->simplified_schema.value_or(spec->input_schema))
            << tool.name;
        EXPECT_EQ(tool.short_label, spec->short_label);
        EXPECT_EQ(tool.category, spec->category);
    }
    // The reverse check: under the full setting the simplified texts must not be used, even for
    // tools that have them.
    for (const auto& tool : registry.resolve(everything)) {
        const tools::ToolSpec* spec = registry.find(tool.name);
        EXPECT_EQ(tool.description, spec->description) << tool.name;
        EXPECT_EQ(tool.input_schema, spec->input_schema) << tool.name;
    }
    // No tavvels, no index, a local provider.
    const auto local = registry.resolve({false, false, false, SchemaComplexity::Full});
    // Three tools fall away here, semantic_search, view_image and execute_tavvel, which leaves 15
    // - 3 = 12.
    EXPECT_EQ(names(local),
              (std::vector<std::string>{"search_document", "get_outline", "get_document_content",
                                        "edit_document", "append_content", "annotate", "assess",
                                        "annotate_document", "clear_markers", "create_plan",
                                        "update_plan", "prompt_user"}));
    EXPECT_EQ(registry.find("view_image")->name, "view_image");  // found though not offered
    // Lookup is by the exact name, and a miss is a null pointer, so a caller with a name from
    // outside has to test for it.
    EXPECT_EQ(registry.find("View_image"), nullptr);
    EXPECT_EQ(registry.find("unknown"), nullptr);
}

TEST(ToolRegistry, ToolDefinitionCopiesTheResolvedTool) {
    const ToolRegistry registry(tools::definitions::all_specs());
    const auto offered = registry.resolve({true, true, false, SchemaComplexity::Simplified});
    // Position 4 follows search_document, semantic_search, get_outline and get_document_content.
    // The name is asserted next, so a change in the order stops the test there instead of
    // comparing another tool.
    const auto& edit = offered.at(4);
    ASSERT_EQ(edit.name, "edit_document");
    const auto def = edit.to_tool_definition();
    EXPECT_EQ(def.name, "edit_document");
    EXPECT_EQ(def.description, edit.description);
    // Compared with the simplified schema in the registry, which shows that the choice made by
    // resolve() carries through to the definition.
    EXPECT_EQ(def.input_schema, *registry.find("edit_document")->simplified_schema);
}

// The overview is built from the resolved tools alone, so a group appears only when it has a tool
// on offer. The advice names semantic_search if that is offered and search_document otherwise.
TEST(ToolsOverview, GroupsThenTheAdviceNamingTheSearchOnOffer) {
    const ToolRegistry registry(tools::definitions::all_specs());
    // Ends just before the name of the search tool, with the tail starting right after it, so the
    // same two pieces serve all three expected texts.
    const std::string advice_head =
        "**Large documents:** call get_outline first to see the section map, then read only the "
        "sections you need with get_document_content(section=\"#anchor\"), or locate specific "
        "content with ";
    const std::string advice_tail =
        ". Do NOT page sequentially through the whole document — for full-document analysis the "
        "user should run a Tavvel.";
    // Each group is a bold title, one line per tool and an empty line, the last group included.
    // The words after the colon are the short labels, not the descriptions.
    const std::string with_semantic =
        "<tools_overview>\n"
        "**Reading:**\n"
        "- search_document: Find exact text matches in document\n"
        "- semantic_search: Find content by meaning\n"
        "- get_outline: List section headings with anchors and sizes\n"
        "- get_document_content: Read a section, a page, or page 1 of the document\n"
        "\n"
        "**Writing:**\n"
        "- edit_document: Batch replace/insert/delete operations\n"
        "- append_content: Add content at end of document\n"
        "\n"
        "**Annotation:**\n"
        "- annotate_document: Mark text with colors, comments, and optional traffic-light status\n"
        "- clear_markers: Clear document markers by scope\n"
        "\n"
        "**Orchestration:**\n"
        "- execute_tavvel: Run a Tavvel template workflow\n"
        "\n" +
        advice_head + "semantic_search" + advice_tail + "\n</tools_overview>";
    EXPECT_EQ(tools::registry::generate_tools_overview(
                  registry.resolve({true, true, false, SchemaComplexity::Simplified})),
              with_semantic);
    // Indexing off and no tavvels: the advice names search_document and the last group is
    // Annotation, closed without a trailing empty line.
    const std::string without =
        "<tools_overview>\n"
        "**Reading:**\n"
        "- search_document: Find exact text matches in document\n"
        "- get_outline: List section headings with anchors and sizes\n"
        "- get_document_content: Read a section, a page, or page 1 of the document\n"
        "\n"
        "**Writing:**\n"
        "- edit_document: Batch replace/insert/delete operations\n"
        "- append_content: Add content at end of document\n"
        "\n"
        "**Annotation:**\n"
        "- annotate_document: Mark text with colors, comments, and optional traffic-light status\n"
        "- clear_markers: Clear document markers by scope\n"
        "\n" +
        advice_head + "search_document" + advice_tail + "\n</tools_overview>";
    // Without tavvels, execute_tavvel is not offered and the Orchestration title goes with it, as
    // that was its only tool.
    EXPECT_EQ(tools::registry::generate_tools_overview(
                  registry.resolve({false, false, false, SchemaComplexity::Simplified})),
              without);
    // With no tools there are no groups, but the advice still stands and names search_document as
    // its default, so that name does not depend on the tool being offered.
    EXPECT_EQ(tools::registry::generate_tools_overview({}), "<tools_overview>\n\n" + advice_head +
                                                                "search_document" + advice_tail +
                                                                "\n</tools_overview>");
}

}  // namespace
