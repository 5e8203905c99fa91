// The frame of the synchronous tools: the arm chosen by the exact tool name, and the guard arms
// of the tools that dispatch runs itself.

#include "services/chat/tools.hpp"

#include <array>
#include <utility>

#include "services/chat/tools_frame.hpp"
#include "services/chat_types/tavvel_run.hpp"

namespace tavvel_lib::services::chat::tools {

namespace {

using types::DocumentContext;

using Arm = ToolExecutionResult (*)(const Json&, DocumentContext&, std::size_t);

ToolExecutionResult guard_execute_tavvel(const Json& input) {
    auto read = chat_types::ExecuteTavvelInput::from_json(input);
    if (!read) return invalid_input(read.error());
    return failure("execute_tavvel for '" + read->tavvel_id +
                   "' requires async execution. This should be handled by the agent loop.");
}

ToolExecutionResult update_plan_arm(const Json& input) {
    ToolExecutionResult result;
    execute_update_plan(input, result);
    return result;
}

ToolExecutionResult prompt_user_arm(const Json& input) {
    ToolExecutionResult result;
    execute_prompt_user(input, result);
    return result;
}

constexpr std::array<std::pair<std::string_view, Arm>, 14> kArms = {{
    {"search_document",
     [](const Json& in, DocumentContext& c, std::size_t limit) {
         return execute_search_document(in, c.content, limit);
     }},
    {"get_outline", [](const Json& in, DocumentContext& c,
                       std::size_t limit) { return execute_get_outline(in, c.content, limit); }},
    {"get_document_content",
     [](const Json& in, DocumentContext& c, std::size_t limit) {
         return execute_get_document_content(in, c.content, limit);
     }},
    {"edit_document", [](const Json& in, DocumentContext& c,
                         std::size_t) { return execute_edit_document(in, c.content); }},
    {"append_content", [](const Json& in, DocumentContext& c,
                          std::size_t) { return execute_append_content(in, c.content); }},
    {"annotate", [](const Json& in, DocumentContext& c,
                    std::size_t) { return execute_annotate(in, c.content); }},
    {"assess",
     [](const Json& in, DocumentContext& c, std::size_t) { return execute_assess(in, c.content); }},
    {"annotate_document", [](const Json& in, DocumentContext& c,
                             std::size_t) { return execute_annotate_document(in, c.content); }},
    {"clear_markers",
     [](const Json& in, DocumentContext&, std::size_t) { return execute_clear_markers(in); }},
    {"create_plan",
     [](const Json& in, DocumentContext&, std::size_t) { return execute_create_plan(in); }},
    {"update_plan",
     [](const Json& in, DocumentContext&, std::size_t) { return update_plan_arm(in); }},
    {"prompt_user",
     [](const Json& in, DocumentContext&, std::size_t) { return prompt_user_arm(in); }},
    {"semantic_search",
     [](const Json&, DocumentContext&, std::size_t) {
         return outcome(types::ToolOutcomeKind::Async, "semantic_search");
     }},
    {"execute_tavvel",
     [](const Json& in, DocumentContext&, std::size_t) { return guard_execute_tavvel(in); }},
    // `view_image` runs in dispatch; reaching here it is an unknown tool.
}};

}  // namespace

ToolExecutionResult execute_tool(std::string_view name, const Json& input, DocumentContext& context,
                                 std::size_t result_limit) {
    for (const auto& [arm_name, arm] : kArms) {
        if (arm_name == name) return arm(input, context, result_limit);
    }
    return failure("Unknown tool: " + std::string(name));
}

}  // namespace tavvel_lib::services::chat::tools
