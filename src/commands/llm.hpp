#pragma once
// The model provider of one request over the services record (`create_provider`) and the
// direct model commands:
// `chat` (one completion as the front end composed it, stoppable through `cancel_chat` when it
// names a `cancelId`), `embed` (which both providers refuse), the document chat
// `chat_document_with_tools` (one agent turn per user message, stoppable under its document id)
// and `cancel_chat`, which raises the cancel flag of every run registered under a key.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_table.hpp"
#include "prompts/types.hpp"
#include "providers/provider.hpp"
#include "providers/provider_factory.hpp"
#include "providers/provider_type.hpp"
#include "tavvels/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}
namespace tavvel_lib::prompts {
class PromptRegistry;
}
namespace tavvel_lib::tavvels::registry {
class TavvelRegistry;
}
namespace tavvel_lib::shell {
class App;
class Invocation;
}  // namespace tavvel_lib::shell
namespace tavvel_lib::runtime {
class Runtime;
}

namespace tavvel_lib::commands::llm {

// The answer of a `chat` call stopped by `cancel_chat`: the user's own stop, not a fault.
inline constexpr std::string_view kCancelled = "cancelled";

// The `provider` argument: "Local" or "Cloud", as written.
Result<providers::ProviderType> provider_arg(const shell::Invocation& inv);

// The provider factory's sources from the services record.
providers::ProviderSources provider_sources(const Services& svc);

// `providers::create_provider` over the services record's cloud settings and chat engine.
Result<std::unique_ptr<providers::LLMProvider>> create_provider(
    providers::ProviderType provider, std::optional<std::string> token,
    const database::Database* db, const Services& svc, std::function<bool()> stop = {},
    std::optional<std::chrono::milliseconds> cloud_limit = std::nullopt);

// One `complete` on the blocking pool, waited for at most `limit`. The provider goes with the
// job; a call that outlives the wait has `stop` raised, its answer is never read, and the
// answer is `timed_out`. The error of a call that ran is the provider's, unprefixed.
Result<providers::CompletionResponse> complete_within(runtime::Runtime& rt,
                                                      std::shared_ptr<providers::LLMProvider> model,
                                                      std::shared_ptr<std::atomic<bool>> stop,
                                                      providers::CompletionRequest request,
                                                      std::chrono::milliseconds limit,
                                                      std::string_view timed_out);

// The one-message request of a prompt: its system text and its user message rendered from
// `data`. A failed render is `render_failed` followed by the reason; a prompt without a user
// template is `no_user_template`.
Result<providers::CompletionRequest> prompt_request(const prompts::PromptRegistry& prompts,
                                                    prompts::PromptId id, const Json& data,
                                                    std::string_view render_failed,
                                                    std::string_view no_user_template);

// True when the answer stopped at its length or context limit: its end is missing.
bool cut_off(const providers::CompletionResponse& response);

// Points of the document chat command where a test may step in; looked up in the managed
// state, absent in the product.
struct DocumentChatHooks {
    // Runs on the command's worker just before the memory block is read from the file.
    std::function<void(const std::string& path)> before_memory_head;
};

// The response format `chat` sends: for `Local` with an output type, the whole-document format
// of the named tavvel when it is known and of that type, else the type's own (none for text);
// otherwise `sent`, unchanged.
std::optional<Json> chat_response_format(providers::ProviderType provider, std::optional<Json> sent,
                                         std::optional<tavvels::types::OutputType> output_type,
                                         const std::optional<std::string>& whole_document_id,
                                         const tavvels::registry::TavvelRegistry& registry);

}  // namespace tavvel_lib::commands::llm

namespace tavvel_lib::commands {

void register_llm_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
