#pragma once
// The map step of a batch: the prepared sections run one after another, each section's
// failure kept in its outcome, with a report as each starts and ends. The cancellation flag is
// read before each section, so a cancel takes effect at the next section boundary.

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "providers/provider.hpp"
#include "services/execution/batch_outcome.hpp"
#include "services/execution/batch_progress.hpp"
#include "services/execution/map_prompt.hpp"

namespace tavvel_lib::runtime {
class Runtime;
}

namespace tavvel_lib::services::execution {

// The failure text of a section whose answer stopped at the output or context limit.
inline constexpr std::string_view kSectionCutOff =
    "The answer was cut off at the output limit (stop_reason max_tokens).";

// Never fails as a whole; `cancelled` tells a run that stopped on its flag.
BatchOutcome run_batch(runtime::Runtime& runtime, const std::vector<PreparedChunk>& sections,
                       const std::shared_ptr<providers::LLMProvider>& provider,
                       BatchProgress& progress, const std::atomic<bool>& cancelled);

}  // namespace tavvel_lib::services::execution
