/*
 * Turns the stored tool specs into what one chat request offers. resolve filters them by the
 * request's facts and copies the fitting texts and schema into ResolvedTool records;
 * to_tool_definition then gives the provider's form and generate_tools_overview the prompt text.
 * Both should work from the same resolved list, or the prompt would name tools the model was not
 * given.
 */
#include "tools/registry.hpp"

#include <algorithm>

namespace tavvel_lib::tools {

providers::ToolDefinition ResolvedTool::to_tool_definition() const {
    return providers::ToolDefinition{name, description, input_schema};
}

}  // namespace tavvel_lib::tools

namespace tavvel_lib::tools::registry {

namespace {

bool holds(ToolRequirement requirement, const ToolAvailability& facts) {
    switch (requirement) {
        case ToolRequirement::TavvelsAvailable:
            return facts.tavvels_available;
        case ToolRequirement::EmbeddingsReady:
            return facts.embeddings_ready;
        case ToolRequirement::CloudProvider:
            return facts.cloud_provider;
    }
    // Reached just for a value without a case above. It counts as unmet, so a new requirement
    // hides its tools until it gets a case here.
    return false;
}

}  // namespace

std::vector<ResolvedTool> ToolRegistry::resolve(const ToolAvailability& facts) const {
    std::vector<ResolvedTool> out;
    const bool simplified = facts.complexity == SchemaComplexity::Simplified;
    for (const ToolSpec& spec : specs_) {
        // all_of is true for an empty list, so a spec without requirements passes.
        const bool available = std::all_of(spec.requirements.begin(), spec.requirements.end(),
                                           [&](ToolRequirement r) { return holds(r, facts); });
        if (!available || (simplified && !spec.in_simplified)) continue;
        ResolvedTool tool;
        tool.name = spec.name;
        // A tool without a simplified text, such as search_document, falls back to its full
        // description.
        tool.description = simplified && spec.simplified_description ? *spec.simplified_description
                                                                     : spec.description;
        tool.short_label = spec.short_label;
        tool.input_schema = schema_for(spec, facts.complexity);
        tool.category = spec.category;
        out.push_back(std::move(tool));
    }
    return out;
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
    for (const ToolSpec& spec : specs_) {
        // The pointer leads into specs_, so it must not outlive the registry.
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

std::string generate_tools_overview(const std::vector<ResolvedTool>& tools) {
    std::vector<std::string> lines{"<tools_overview>"};
    // This list sets the order of the groups. A tool of a category not named here would be offered
    // but missing from the overview.
    for (const ToolCategory category : {ToolCategory::Reading, ToolCategory::Writing,
                                        ToolCategory::Annotation, ToolCategory::Orchestration}) {
        bool any = false;
        for (const ResolvedTool& tool : tools) {
            if (tool.category != category) continue;
            if (!any) lines.push_back("**" + std::string(display_name(category)) + ":**");
            any = true;
            lines.push_back("- " + tool.name + ": " + tool.short_label);
        }
        if (any) lines.emplace_back();
    }
    // Drops the blank line after the last group, so that the one added below stays single. With no
    // tools the last line is the opening tag and nothing is removed.
    if (lines.back().empty()) lines.pop_back();
    const bool semantic = std::any_of(tools.begin(), tools.end(), [](const ResolvedTool& t) {
        return t.name == "semantic_search";
    });
    lines.emplace_back();
    lines.push_back(
        "**Large documents:** call get_outline first to see the section map, then read only the "
        "sections you need with get_document_content(section=\"#anchor\"), or locate specific "
        "content with " +
        std::string(semantic ? "semantic_search" : "search_document") +
        ". Do NOT page sequentially through the whole document — for full-document analysis the "
        "user should run a Tavvel.");
    lines.push_back("</tools_overview>");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace tavvel_lib::tools::registry
