#pragma once
// How a tavvel run on a text is sized: the section target a local context window leaves, the
// plan of sections and model calls, and the refusal of a single run too large for the window.
// Every count is an estimate of one token per 4 bytes, rounded up; sums saturate at the u32
// maximum. Pure: no engine, no database.

#include <cstdint>
#include <optional>
#include <string>

#include "providers/provider_type.hpp"
#include "tavvels/types.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::execution {

using providers::ProviderType;

// The smallest section target a run can use; below it the window is too small.
inline constexpr uint32_t kMinSectionTarget = 2048;
// Tokens kept for the answer when the tavvel sets no max_tokens.
inline constexpr uint32_t kDefaultAnswerReserve = 2048;
// Cloud section targets by execution mode.
inline constexpr uint32_t kCloudQualityTarget = 12000;
inline constexpr uint32_t kCloudFastTarget = 24000;
// A ratio of 1000 permille means the 4-bytes-per-token estimate holds.
inline constexpr uint32_t kNeutralRatio = 1000;

// ceil(bytes / 4), capped at the u32 maximum.
uint32_t estimated_tokens(uint64_t bytes);

// The sizing inputs every section call shares.
struct SizingInputs {
    std::optional<uint32_t> local_ctx;  // absent for the cloud and an unknown local model
    uint32_t overhead_tokens = 0;
    uint32_t ratio_permille = kNeutralRatio;
};

// The tokens one section may hold, or nothing when no target of at least kMinSectionTarget
// fits (local provider only). Batches and retries take their section size from here.
std::optional<uint32_t> section_target(const tavvels::types::Tavvel& tavvel, ProviderType provider,
                                       const SizingInputs& inputs);

struct BatchEstimate {
    uint32_t chunks = 1;
    uint32_t actions_min = 0;
    uint32_t actions_max = 0;
    uint32_t chunk_target_tokens = kMinSectionTarget;
    uint32_t est_tokens = 0;
    bool will_batch = false;
    bool later_steps_estimated = false;
    bool execution_available = false;
    bool local_ctx_unavailable = false;
    bool needs_playbook = false;
    // The section answers, at their expected size, may not fit one merge call.
    bool merge_may_not_fit = false;
    // A local run with no chat model to size it for.
    bool no_local_model = false;
    friend bool operator==(const BatchEstimate&, const BatchEstimate&) = default;
};

// The wire form: will_batch, chunks, actions_min, actions_max, later_steps_estimated,
// execution_available, local_ctx_unavailable, chunk_target_tokens, est_tokens, and
// needs_playbook, merge_may_not_fit and no_local_model only when true.
Json to_json(const BatchEstimate& estimate);

// What one section's answer is expected to take in a model merge, by output type.
uint32_t expected_section_answer_tokens(tavvels::types::OutputType type);

// The plan of a run that is not a Playbook Check; `steps` 0 counts as 1. With `split_sections`
// (the splitter's count of the text at this target) a batch counts the sections the run will
// cut rather than the byte estimate's.
BatchEstimate estimate(const tavvels::types::Tavvel& tavvel, uint64_t content_bytes,
                       ProviderType provider, uint64_t steps, const SizingInputs& inputs,
                       std::optional<uint32_t> split_sections = std::nullopt);

// The message that refuses a single run whose text the local window cannot hold, or nothing.
std::optional<std::string> oversized_refusal(const tavvels::types::Tavvel& tavvel,
                                             uint64_t content_bytes, ProviderType provider,
                                             const SizingInputs& inputs);

}  // namespace tavvel_lib::services::execution
