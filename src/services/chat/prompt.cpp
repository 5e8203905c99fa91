/*
 * Renders a tavvel listing as one tagged section of the system prompt. A failed, an empty and a
 * filled listing all get the same opening and closing tags, and the error text, ids, descriptions
 * and variable names pass through neutralize before they are joined in.
 */
#include "services/chat/prompt.hpp"

#include "services/prompt_text/prompt_text.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::prompt {

namespace {
using prompt_text::neutralize;
using tavvels::types::OutputType;
constexpr std::string_view kOpen = "<available_tavvels>\n";
constexpr std::string_view kClose = "\n</available_tavvels>";
}  // namespace

std::string available_tavvels_section(const Result<std::vector<tavvels::types::Tavvel>>& listing) {
    if (!listing) {
        return std::string(kOpen) +
               "Error loading Tavvels: " + neutralize(listing.error().message()) +
               std::string(kClose);
    }
    std::string lines;
    for (const auto& t : *listing) {
        // Skipped before the separator is added, so a left-out entry leaves no blank line.
        if (t.output.type == OutputType::PlaybookVerdicts) continue;
        if (!lines.empty()) lines += '\n';
        // With variables x and y the line ends in ", variables: x, y)"; without any, the bracket
        // closes right after the output type.
        lines += "- **" + neutralize(t.id) + "**: " + neutralize(t.description) +
                 " (output: " + util::ascii_lower(tavvels::types::display_name(t.output.type));
        if (!t.variables.empty()) {
            lines += ", variables: ";
            bool first = true;
            for (const auto& [name, def] : t.variables) {
                if (!first) lines += ", ";
                lines += neutralize(name);
                first = false;
            }
        }
        lines += ")";
    }
    // Tests the rendered lines, not the listing, so a listing of playbook verdicts alone also ends
    // here.
    if (lines.empty()) return std::string(kOpen) + "No Tavvels available." + std::string(kClose);
    return std::string(kOpen) + "Use execute_tavvel tool with these Tavvel IDs:\n" + lines +
           std::string(kClose);
}

std::string build_available_tavvels_section(const tavvels::registry::TavvelRegistry& registry) {
    return available_tavvels_section(registry.list());
}

}  // namespace tavvel_lib::services::chat::prompt
