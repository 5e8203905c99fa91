#pragma once
// Where one validated tool call of the chat model runs: the dispatch arm of its row in the
// tool table when it has one (`semantic_search` and `execute_tavvel` need the index, the
// embedding engine or a second model call; `view_image` the image viewer), else its arm on
// the working copy. Around the
// routing: a search of the other documents needs the user's consent in this request, a
// request runs at most two tavvels, and the reading tools' text reaches the model as an
// excerpt, never as instructions.
//
// Calls block until the tool has its answer; the chat turn runs them on its worker, one
// after another.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.hpp"
#include "providers/provider_type.hpp"
#include "providers/records.hpp"
#include "services/chat/search_consent.hpp"
#include "services/chat/view_image.hpp"
#include "services/chat_types/document_context.hpp"
#include "services/chat_types/response.hpp"
#include "services/chat_types/tool_outcome.hpp"
#include "services/index/vector_search.hpp"
#include "shell/app.hpp"
#include "util/json.hpp"

namespace tavvel_lib::database {
class Database;
}
namespace tavvel_lib::tavvels::registry {
class TavvelRegistry;
}

namespace tavvel_lib::services::chat::tool_dispatch {

struct ToolOutcome {
    std::string output;  // the text form of the kind, for the model and the reply record
    types::ToolOutcomeKind kind = types::ToolOutcomeKind::Result;
    std::vector<types::TextMutation> mutations;
    std::optional<providers::ToolResultImage> image;
    // The one-time token of the core's consent prompt: for the page beside the reply, never
    // for the model.
    std::optional<std::string> consent_token;
    std::optional<types::ToolFailure> failure;  // set with the Failed kind

    bool is_error() const { return kind == types::ToolOutcomeKind::Failed; }
};

// The request as the loop holds it, filled before each call. The pointers are required and
// point into the loop's own state; only the counter, the shown images and the document's
// working copy (by the editing tools) are changed.
struct ToolDispatchContext {
    shell::App app;  // the configuration, the chat engine and the embedding engine
    std::shared_ptr<providers::LLMProvider> provider;
    providers::ProviderType provider_kind = providers::ProviderType::Local;
    std::optional<uint32_t> context_window_hint;
    types::DocumentContext* document = nullptr;
    std::optional<std::string> memory_language;
    std::optional<std::string> file_path;
    std::optional<std::filesystem::path> document_root;
    std::vector<std::filesystem::path> workspace_roots;
    view_image::ShownImages* viewed_images = nullptr;
    // The messages already sent and this iteration's blocks, searched for a tool result that
    // still carries its image. Either may be null.
    const std::vector<providers::ChatMessageWithTools>* conversation = nullptr;
    const std::vector<providers::MessageContent>* current_blocks = nullptr;
    std::shared_ptr<database::Database> database;
    std::shared_ptr<tavvels::registry::TavvelRegistry> registry;
    std::size_t result_limit = 4000;
    uint32_t* execute_tavvel_calls = nullptr;
    // The user allowed the search of the other documents for this request
    // (`search_consent::decide`, once per request).
    bool workspace_search_granted = false;
    bool index_lags_buffer = false;
    // The embedding providers of the search; empty: those of the application's engine.
    search::ProviderFactory embedding_providers;
};

inline constexpr uint32_t kExecuteTavvelLimit = 2;
inline constexpr std::string_view kConsentChoiceId = "semantic_search_all";
inline constexpr std::string_view kReservedChoiceId =
    "The question id semantic_search_all is reserved for the application's own question; ask "
    "with another id.";
inline constexpr std::string_view kPermissionLine =
    "Searched other documents in the workspace with the user's permission for this turn; each "
    "result below names its document.";

// The consent check (the prompt with its token issued under the application's
// `search_consent::SearchConsents`), the routing, then the excerpt framing of the reading
// tools.
ToolOutcome dispatch_tool(std::string_view name, const Json& input, const std::string& tool_call_id,
                          ToolDispatchContext& context);
// The routing alone.
ToolOutcome dispatch_tool_raw(std::string_view name, const Json& input,
                              const std::string& tool_call_id, ToolDispatchContext& context);

// A failed outcome: its text for the model and why it failed.
ToolOutcome failed_outcome(types::ToolFailure why, std::string text);

// Nothing when one more tavvel may run (the counter is raised), else the refusal.
std::optional<std::string> charge_execute_tavvel(uint32_t& calls);

// The number of index rows of other documents; nothing when it cannot be counted.
std::optional<uint64_t> count_other_documents(const database::Database& db,
                                              std::string_view document_id);

// The choice prompt that stops the turn until the user allows or refuses the search.
std::string workspace_search_consent_stop(std::string_view query, std::optional<uint64_t> count);

using search_consent::kConsentAllowLine;
using search_consent::message_grants_workspace_search;

}  // namespace tavvel_lib::services::chat::tool_dispatch
