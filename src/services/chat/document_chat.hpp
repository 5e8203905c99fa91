#pragma once
// One turn of the document chat: the turn is prepared (model, tools, system prompt, zoned
// prompt, index freshness, tier and iteration budget), then the model is called once per
// iteration, its tool calls run against the turn's working copy of the document, and the turn
// ends with one reply record: an answer, a question for the user, an error in words, or the
// user's stop.
//
// The provider calls block; the command runs the turn on its worker, one call after another.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider.hpp"
#include "providers/provider_type.hpp"
#include "providers/records.hpp"
#include "services/chat_types/document_context.hpp"
#include "services/chat_types/response.hpp"
#include "services/chat_types/user_context.hpp"
#include "services/documents/memory_block.hpp"
#include "services/index/vector_search.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}
namespace tavvel_lib::tavvels::registry {
class TavvelRegistry;
}
namespace tavvel_lib::prompts {
class PromptRegistry;
}

namespace tavvel_lib::services::chat {

struct DocumentChatRequest {
    explicit DocumentChatRequest(shell::App handle) : app(std::move(handle)) {}

    shell::App app;  // the configuration, the chat engine, the write guard
    std::shared_ptr<providers::LLMProvider> provider;
    providers::ProviderType provider_type = providers::ProviderType::Local;
    types::DocumentContext document;
    std::string message;
    std::vector<providers::ChatMessage> history;
    std::vector<providers::ChatAttachment> attachments;  // of this message
    std::shared_ptr<database::Database> database;
    std::optional<std::string> model;  // the user's choice
    std::shared_ptr<tavvels::registry::TavvelRegistry> tavvels;
    std::optional<chat_types::UserContext> user_context;
    std::shared_ptr<const prompts::PromptRegistry> prompts;
    std::optional<memory_block::DocumentMemoryBlock> memory_block;
    std::optional<std::string> file_path;
    std::optional<std::filesystem::path> owning_root;
    std::shared_ptr<const std::atomic<bool>> cancel;
    // The token the page answers the search consent with; without the pending one of this
    // document the search of the other documents stays ungranted.
    std::optional<std::string> workspace_search_consent;
    // The embedding providers of the search tools; empty: those of the application's engine.
    search::ProviderFactory embedding_providers;
};

// The turn's reply, or the error of a system prompt that cannot be rendered or of a provider
// call the turn cannot answer in words of its own.
Result<types::ChatWithToolsResponse> execute_document_chat(DocumentChatRequest request);

// The ending texts.
inline constexpr std::string_view kRefusalText =
    "The cloud model declined to answer this request. Try rephrasing it, or use the local model.";
inline constexpr std::string_view kEmptyTwiceText =
    "Model returned an empty response. Try rephrasing your question or switching to a different "
    "model.";
inline constexpr std::string_view kEmptyNudge =
    "Please provide a final answer based on the information gathered so far. Answer in the "
    "language of the conversation.";
inline constexpr std::string_view kRepeatedToolErrors =
    "I encountered repeated tool errors and cannot complete this operation. The model may not "
    "support the required tool calling capabilities. Try a different model or rephrase your "
    "request without document edits.";
inline constexpr std::string_view kOverflowText =
    "This part of the document is too large for the current model's context window. Try asking "
    "about a smaller section, increase the Context Window in Settings → AI, or switch to a model "
    "with a larger window.";
inline constexpr std::string_view kToolLimitText =
    "I gathered information from the document but couldn't complete a full answer within the "
    "tool-call limit. Try asking about a specific section.";

}  // namespace tavvel_lib::services::chat
