#pragma once
// The merge of a batch's section results into one answer, routed by the tavvel's output type:
// the structured types merge deterministically; free text and JSON objects by one more model
// call over all section answers stitched together.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompts/types.hpp"
#include "providers/provider.hpp"
#include "providers/provider_type.hpp"
#include "services/execution/batch_outcome.hpp"
#include "services/execution/deterministic_merge.hpp"
#include "tavvels/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::prompts {
class PromptRegistry;
}
namespace tavvel_lib::runtime {
class Runtime;
}

namespace tavvel_lib::services::execution {

// The context a cloud merge may fill, and the room kept for its answer.
inline constexpr uint32_t kCloudReduceWindow = 200'000;
inline constexpr uint32_t kCloudReduceReserve = 4096;
// A local window the engine does not know counts as this.
inline constexpr uint32_t kUnknownLocalReduceWindow = 8192;
// The local reserve is an eighth of the window, at most this; a tavvel's max_tokens (else
// this) raises it.
inline constexpr uint32_t kMaxLocalReduceReserve = 2048;
inline constexpr uint32_t kDefaultReduceAnswer = 2048;
// What the merge prompt adds to the stitched sections.
inline constexpr uint32_t kReducePromptTokens = 400;

inline constexpr std::string_view kTooLargeToMerge =
    "The partial results from each section are too large to merge into one — run this Tavvel "
    "on a narrower selection.";
inline constexpr std::string_view kReduceRenderFailed = "Failed to render the reduce prompt";
inline constexpr std::string_view kReduceNoUserTemplate =
    "Reduce prompt is missing its user template";
inline constexpr std::string_view kMergeFailedPrefix = "Failed to merge section results: ";
inline constexpr std::string_view kMergeCutOff =
    "Failed to merge section results: the merged answer was cut off at the output limit";
inline constexpr std::string_view kMergeNotJson =
    "Failed to merge section results: the merged answer is not valid JSON";

// The tokens the stitched sections and the merge prompt may take.
uint32_t reduce_budget(providers::ProviderType provider, std::optional<uint32_t> local_window,
                       std::optional<uint32_t> tavvel_max_tokens);

// What a model merge calls through.
struct ReduceModel {
    runtime::Runtime& runtime;
    std::shared_ptr<providers::LLMProvider> provider;
    const prompts::PromptRegistry& prompts;
};

// One model call over the stitched sections with the prompt `prompt`; a cut-off answer is
// kept (marked) only when `keep_cut_off`. The content is the answer as received.
Result<Reduced> reduce_via_llm(const ReduceModel& model, const std::vector<ChunkOutcome>& outcomes,
                               const tavvels::types::Tavvel& tavvel, uint32_t budget,
                               prompts::PromptId prompt, const std::optional<Json>& response_format,
                               bool keep_cut_off);

// A merged object loses "missing_clauses" and gets "missing_check": "skipped"; anything else
// is kept as it is.
std::string mark_missing_check_skipped(std::string_view content);

// The merge of a batch: the one entry the batch commands call.
Result<Reduced> reduce_batch_result(const ReduceModel& model, const tavvels::types::Tavvel& tavvel,
                                    const std::vector<ChunkOutcome>& outcomes, uint32_t budget,
                                    bool cloud);

}  // namespace tavvel_lib::services::execution
