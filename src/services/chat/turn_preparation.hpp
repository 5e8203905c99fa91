#pragma once
// Everything a chat turn settles before its first model call: the model, the offered tools and
// their schema form, the system prompt, the zoned prompt, the history handed to the memory
// block, the index of the open document, the tier and the iteration budget.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/model_router.hpp"
#include "providers/records.hpp"
#include "services/chat/document_chat.hpp"
#include "services/chat/turn_budget.hpp"
#include "services/prompt_pipeline/build_prompt.hpp"
#include "tools/tool_spec.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat {

struct PreparedTurn {
    std::string model;
    tavvel_lib::tools::SchemaComplexity complexity = tavvel_lib::tools::SchemaComplexity::Full;
    std::vector<providers::ToolDefinition> tool_definitions;
    prompt_pipeline::BuiltPrompt prompt;
    TurnBudget budget;
    model_router::RoutingDecision routing;
    uint32_t iteration_budget = 0;
    std::vector<std::filesystem::path> workspace_roots;
    bool workspace_search_granted = false;
    bool buffer_stale = false;
    std::optional<uint32_t> context_window;  // the local engine's; none on the cloud
};

// Cloud turns get 10 iterations; local ones 20 to 40 by the document's size.
uint32_t iteration_budget(providers::ProviderType provider, std::size_t document_bytes);

// Fails only when the system prompt cannot be rendered.
Result<PreparedTurn> prepare_turn(const DocumentChatRequest& request);

}  // namespace tavvel_lib::services::chat
