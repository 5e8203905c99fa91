#pragma once
// Everything a chat turn settles before its first model call: the model, the offered tools and
// their schema form, the system prompt, the zoned prompt, the tier and the iteration budget;
// then, as steps of their own, what the turn writes before the loop: the evicted history
// handed to the memory block, the document's last use, the index of the open document, the
// search consent taken, and the freshness of the index read after them.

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
    providers::model_router::RoutingDecision routing;
    uint32_t iteration_budget = 0;
    std::vector<std::filesystem::path> workspace_roots;
    bool workspace_search_granted = false;
    bool embeddings_available = false;  // indexing on and the embedding model ready
    bool buffer_stale = false;
    std::optional<uint32_t> context_window;  // the local engine's; none on the cloud
};

// Cloud turns get 10 iterations; local ones 20 to 40 by the document's size.
uint32_t iteration_budget(providers::ProviderType provider, std::size_t document_bytes);

// Computes the turn and writes nothing; fails only when the system prompt cannot be rendered.
Result<PreparedTurn> prepare_turn(const DocumentChatRequest& request);

// The steps of a prepared turn that write or take something, in the order run_turn_steps runs
// them. Each logs its own failure and none ends the turn.
//
// Hands the tone and language requests of the turns the prompt evicted to the memory block in
// the document's file.
void persist_evicted_memory(const DocumentChatRequest& request, const PreparedTurn& turn);
// Stamps the document's last use, so the collector keeps it.
void touch_document(const DocumentChatRequest& request);
// With embeddings on: indexes and embeds an unsaved buffer, or a file outside every workspace
// root, that the index lacks.
void index_open_document(const DocumentChatRequest& request, const PreparedTurn& turn);
// Redeems the page's answer to the search consent of this document.
void take_search_consent(const DocumentChatRequest& request, PreparedTurn& turn);
// Read after the writes above, which may have just indexed the buffer.
void check_buffer_freshness(const DocumentChatRequest& request, PreparedTurn& turn);

void run_turn_steps(const DocumentChatRequest& request, PreparedTurn& turn);

// prepare_turn, then run_turn_steps.
Result<PreparedTurn> start_prepared_turn(const DocumentChatRequest& request);

}  // namespace tavvel_lib::services::chat
