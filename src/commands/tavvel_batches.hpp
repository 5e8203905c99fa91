#pragma once
// The batch commands: `execute_tavvel_batch` runs a tavvel over a large document section by
// section and merges the answers, `retry_tavvel_batch` runs again only the sections that
// failed, `estimate_tavvel_execution` says how a run would go, and `cancel_tavvel_batch` stops
// a run under way. A Playbook Check takes its own route through the same commands.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancellation/cancel_registry.hpp"
#include "lib/command_table.hpp"
#include "providers/provider_type.hpp"
#include "services/execution/batch_journal.hpp"
#include "services/execution/retry_state.hpp"
#include "services/execution/sizing.hpp"
#include "tavvels/render_context.hpp"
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
}

namespace tavvel_lib::commands::tavvel_batches {

inline constexpr std::string_view kIdUnderWay =
    "A batch run with this execution id is already under way.";
inline constexpr std::string_view kPlainWindowTooSmall =
    "This document needs a larger local context window than is currently available. Increase "
    "it in Settings → AI → Context Window, or run the Tavvel on a selection.";
inline constexpr std::string_view kCheckWindowTooSmall =
    "This document needs a larger local context window than is currently available. Increase "
    "it in Settings → AI → Context Window.";

inline constexpr std::string_view kNoChatModel =
    "No chat model is loaded, so there is no model to run this on. Load a chat model in Models "
    "(at the top of the window), then run it again.";

// Why a local run has no section target: no chat model at all, or a window too small
// (`too_small`, the route's own words).
std::string no_target_message(providers::ProviderType kind,
                              const services::execution::SizingInputs& inputs,
                              std::string_view too_small);

struct BatchExecutionResult {
    std::string content;
    tavvels::types::OutputType output_type = tavvels::types::OutputType::Text;
    std::vector<uint32_t> failed_sections;
    bool cancelled = false;
    std::optional<services::execution::BatchRetryState> retry;
    bool cut_off = false;
    // The merge's message when it failed although some section was usable.
    std::optional<std::string> merge_error;
};

// "content", "output_type", "failed_sections", "cancelled", "retry" (when present),
// "cut_off", "merge_error" (when present).
Json to_json(const BatchExecutionResult& result);
BatchExecutionResult cancelled_result(tavvels::types::OutputType type);

// What both running routes of a batch command work with.
struct BatchRequest {
    const shell::App& app;
    // The record the command was handed; the request lives no longer than its body.
    const Services& services;
    std::shared_ptr<database::Database> db;
    std::shared_ptr<tavvels::registry::TavvelRegistry> registry;
    std::shared_ptr<prompts::PromptRegistry> prompts;
    std::shared_ptr<cancellation::CancelRegistry> cancels;
    std::string execution_id;
    tavvels::types::ExecutionContext context;
    providers::ProviderType kind = providers::ProviderType::Local;
    std::optional<std::string> token;
    tavvels::types::Tavvel tavvel;
};

// The provider of one run: made by the factory, every call entered in the cost log and
// journaled. Dropping it drops the journal rows the run wrote or used, so every way out of a
// run that answers clears them.
class RunProvider {
  public:
    static Result<RunProvider> open(const BatchRequest& request);
    RunProvider(RunProvider&&) = default;
    RunProvider& operator=(RunProvider&&) = default;
    ~RunProvider();
    std::shared_ptr<providers::LLMProvider> get() const { return journaled_; }

  private:
    RunProvider() = default;
    std::shared_ptr<services::execution::JournaledProvider> journaled_;
};

// Registers the run under its execution id in the batch key space, or refuses an id already
// under way.
Result<cancellation::CancelRegistry::Registration> register_run(const BatchRequest& request);

}  // namespace tavvel_lib::commands::tavvel_batches

namespace tavvel_lib::commands {

void register_tavvel_batch_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
