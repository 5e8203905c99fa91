#pragma once
// The start of one document chat turn: what the page sent (`TurnStart`), the services it is
// gathered from (`TurnServices`), the gathering of every input the agent loop needs (the
// stored conversation, this message's attachments and the earlier images a cloud model is sent
// again, the document as the index or the page knows it, the memory block at the head of its
// file, the provider, the workspace root) and the turn run on them.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.hpp"
#include "providers/provider_factory.hpp"
#include "providers/provider_type.hpp"
#include "services/chat/document_chat.hpp"
#include "services/chat_history/attachment_wire.hpp"
#include "services/chat_types/response.hpp"
#include "services/chat_types/user_context.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
}
namespace tavvel_lib::cancellation {
class CancelRegistry;
}

namespace tavvel_lib::services::chat {

inline constexpr std::string_view kNoSummary = "No summary available.";
inline constexpr std::string_view kDocumentNotFound = "Document not found and no title provided";

// One user message as the page sent it.
struct TurnStart {
    providers::ProviderType provider = providers::ProviderType::Local;
    std::string document_id;
    std::string message;
    std::optional<std::string> document_content;
    std::optional<std::string> document_title;  // used when the index has no row
    std::optional<std::string> model;
    std::optional<chat_types::UserContext> user_context;
    std::optional<std::string> auth_token;
    std::optional<std::string> workspace_search_consent;
    std::optional<std::string> file_path;  // wins over the index row's path
    std::vector<chat_attachments::AttachmentMetaIn> attachments;
};

using ProviderBuilder = std::function<Result<std::unique_ptr<providers::LLMProvider>>(
    providers::ProviderType, std::optional<std::string> token)>;

struct TurnServices {
    explicit TurnServices(shell::App handle) : app(std::move(handle)) {}

    shell::App app;  // the data folder; the agent loop's state
    std::shared_ptr<database::Database> database;
    std::shared_ptr<filesystem::TavvelConfig> config;
    std::shared_ptr<tavvels::registry::TavvelRegistry> tavvels;
    std::shared_ptr<const prompts::PromptRegistry> prompts;
    std::shared_ptr<cancellation::CancelRegistry> cancels;
    providers::ProviderSources provider_sources;
    // Empty: providers::create_provider over `provider_sources`.
    ProviderBuilder build_provider;
    // Runs on the caller's thread just before the memory block is read from the file.
    std::function<void(const std::string& path)> before_memory_head;
};

// Every input of the turn, read and built, nothing written. The stored conversation drops a
// last user turn equal to this message (the page saved it before sending); a document neither
// indexed nor titled is kDocumentNotFound; an attachment whose file is gone is sent without
// its bytes. Fails with the history's or the provider's error.
Result<DocumentChatRequest> gather_turn(const TurnServices& services, TurnStart start,
                                        std::shared_ptr<const std::atomic<bool>> cancel);

// The turn of one message: registered under its document id before anything is gathered (so a
// stop pressed meanwhile counts), gathered, and run.
Result<types::ChatWithToolsResponse> start_turn(const TurnServices& services, TurnStart start);

}  // namespace tavvel_lib::services::chat
