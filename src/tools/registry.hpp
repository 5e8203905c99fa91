#pragma once
// The catalogue of one chat request: the tools offered for its facts, the provider's form of
// each, and the tools overview of the system prompt.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/records.hpp"
#include "tools/tool_spec.hpp"
#include "util/json.hpp"

namespace tavvel_lib::tools {

struct ResolvedTool {
    std::string name;
    std::string description;
    std::string short_label;
    Json input_schema;
    ToolCategory category = ToolCategory::Reading;

    providers::ToolDefinition to_tool_definition() const;
};

}  // namespace tavvel_lib::tools

namespace tavvel_lib::tools::registry {

class ToolRegistry {
  public:
    explicit ToolRegistry(std::vector<ToolSpec> specs) : specs_(std::move(specs)) {}

    // The tools whose requirements hold (and that stay in the simplified set when schemas
    // are simplified), in catalogue order.
    std::vector<ResolvedTool> resolve(const ToolAvailability& facts) const;
    // Among all tools, offered or not; the name compared byte for byte.
    const ToolSpec* find(std::string_view name) const;
    const std::vector<ToolSpec>& specs() const { return specs_; }

  private:
    std::vector<ToolSpec> specs_;
};

// The "<tools_overview>" section: the tools by category, then the advice for large
// documents (naming semantic_search when it is offered, else search_document).
std::string generate_tools_overview(const std::vector<ResolvedTool>& tools);

// The section when the model takes no tools.
inline constexpr std::string_view kNoToolsOverview =
    "<tools_overview>\nNo tools available for this model.\n</tools_overview>";

}  // namespace tavvel_lib::tools::registry
