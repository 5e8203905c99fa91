#pragma once
// One retry of a batch result: before any request the state is checked against the document
// as it is now (its text, the section size it splits at, the split itself), then only the
// sections that failed are prepared and run; those that succeeded stay in the state as they
// were, for the caller to merge with the fresh ones.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "services/execution/batch_outcome.hpp"
#include "services/execution/map_prompt.hpp"
#include "services/execution/retry_state.hpp"
#include "services/execution/section_splitter.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::execution {

// What differs between the batches a retry serves.
struct RetrySteps {
    // The section size the document splits at now; its error ends the retry.
    std::function<Result<uint32_t>()> section_target;
    // The refusal of a state whose failed and preserved sections do not name each section once.
    std::string_view not_retryable;
    // The calls of the failed sections (indices into `sections`, in the state's order).
    std::function<Result<std::vector<PreparedChunk>>(const std::vector<Chunk>& sections,
                                                     const std::vector<uint32_t>& failed)>
        prepare;
    // Runs the calls under the caller's registration, progress and provider.
    std::function<Result<BatchOutcome>(const std::vector<PreparedChunk>& calls)> run;
};

struct RetryRun {
    uint32_t target = 0;
    std::vector<Chunk> sections;  // the whole document's split
    BatchOutcome outcome;         // of the failed sections alone, in the state's order
};

Result<RetryRun> retry_failed_sections(const BatchRetryState& state, std::string_view content,
                                       const RetrySteps& steps);

}  // namespace tavvel_lib::services::execution
