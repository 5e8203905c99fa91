#pragma once
// Merging the section results of a batch without a model: the traffic light's worst status,
// the unions of annotations, lists and JSON arrays, and the stitching of every section's text
// that the model merge reads. Synchronous and pure.

#include <cstdint>
#include <string>
#include <vector>

#include "services/execution/batch_outcome.hpp"
#include "tavvels/types.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::execution {

inline constexpr std::string_view kNothingToMerge =
    "Every section failed to produce a usable result — nothing to merge.";
inline constexpr std::string_view kTextNeedsModel =
    "Text output must be merged by the LLM reduce path, not deterministically.";
inline constexpr std::string_view kVerdictsNotByType =
    "Playbook verdicts are merged with their run plan (reduce_playbook), not by type.";

// The result of every merge.
struct Reduced {
    std::string content;
    std::vector<uint32_t> failed;  // ascending: sections that gave nothing usable
    bool cut_off = false;          // a model-merged text kept although it hit the limit
    friend bool operator==(const Reduced&, const Reduced&) = default;
};

struct Stitched {
    std::string text;
    std::vector<uint32_t> failed;  // ascending
};

// The last heading of the section, or "Section n" (1-based) when it has none.
std::string section_label(const ChunkOutcome& outcome);

// The merge of every structured output type; text and playbook verdicts are refused.
Result<Reduced> reduce(tavvels::types::OutputType type, const std::vector<ChunkOutcome>& outcomes);

// "[Section i/n: label]" and the trimmed answer of each successful section, blank-line apart.
Result<Stitched> stitch_sections(const std::vector<ChunkOutcome>& outcomes);

}  // namespace tavvel_lib::services::execution
