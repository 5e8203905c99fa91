#pragma once
// The Playbook Check steps of the batch commands: the approved playbook of a run, the section
// size of a check, the run and its retry, and the estimate of a check.

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/tavvel_batches.hpp"
#include "playbook/playbook_source.hpp"
#include "playbook/run_plan.hpp"
#include "services/execution/sizing.hpp"

namespace tavvel_lib::commands::playbook_batch {

inline constexpr std::string_view kChoosePlaybook = "Choose a playbook to run Playbook Check.";
inline constexpr std::string_view kCheckNotRetryable =
    "This result cannot be retried. Run Playbook Check again.";
inline constexpr std::string_view kPlaybookChangedSinceCheck =
    "The playbook changed since this check. Run Playbook Check again.";
inline constexpr std::string_view kGroupedDifferently =
    "The positions are grouped differently on this engine. Run Playbook Check again.";

// The managed source, or "This output type is not available in this version.".
Result<std::shared_ptr<playbook::PlaybookSource>> playbook_source(const shell::App& app);

Result<playbook::ApprovedPlaybook> approved_playbook(
    const tavvels::types::ExecutionContext& context, const playbook::PlaybookSource& source);

// The section size of a check, and whether it can run: on the local engine only with a known
// window leaving at least 2048 tokens a section (the size is meaningless without a window).
// Every step saturates at 2^32 - 1.
struct ChunkTarget {
    bool runnable = false;
    uint32_t size = 0;
    friend bool operator==(const ChunkTarget&, const ChunkTarget&) = default;
};
ChunkTarget playbook_chunk_target(const tavvels::types::Tavvel& tavvel,
                                  providers::ProviderType provider,
                                  const services::execution::SizingInputs& inputs,
                                  const playbook::PlaybookRunPlan* plan);

Result<tavvel_batches::BatchExecutionResult> run_playbook_check(
    tavvel_batches::BatchRequest& request);
Result<tavvel_batches::BatchExecutionResult> retry_playbook_check(
    tavvel_batches::BatchRequest& request, const services::execution::BatchRetryState& state);

// The estimate of a check of `content_bytes` bytes.
services::execution::BatchEstimate estimate_playbook_check(
    const shell::App& app, const tavvels::types::Tavvel& tavvel, uint64_t content_bytes,
    providers::ProviderType provider, const services::execution::SizingInputs& inputs,
    const std::optional<std::string>& playbook_path);

}  // namespace tavvel_lib::commands::playbook_batch
