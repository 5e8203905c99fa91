// The synchronous executor: the arm of the tool's row on the working copy.

#include "services/chat/tools.hpp"

#include "services/chat/tool_table.hpp"
#include "services/chat/tools_frame.hpp"

namespace tavvel_lib::services::chat::tools {

ToolExecutionResult execute_tool(std::string_view name, const Json& input,
                                 types::DocumentContext& context, std::size_t result_limit) {
    const tool_table::ToolRow* row = tool_table::find(name);
    // `view_image` runs in dispatch alone; reaching here it is an unknown tool.
    if (!row || !row->on_document) return bad_arguments("Unknown tool: " + std::string(name));
    return row->on_document(input, context, result_limit);
}

}  // namespace tavvel_lib::services::chat::tools
