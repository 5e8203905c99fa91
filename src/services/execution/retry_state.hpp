#pragma once
// What a batch result carries so that a later run does only the sections that failed: the
// split it was made with, the failed sections and the raw answers of the ones that succeeded.
// The front end keeps it and sends it back unchanged; the core keeps no copy. Reading is
// strict (a missing key, a wrong type or a value out of range refuses it; unknown keys are
// ignored; a key given twice is refused by the JSON reader).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/execution/batch_outcome.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::execution {

inline constexpr std::string_view kRetryDocumentChanged =
    "This document changed since it was analysed. Run the Tavvel again on the full document.";
inline constexpr std::string_view kRetryWindowChanged =
    "The document's context window changed since it was analysed. Run the Tavvel again on the "
    "full document.";
inline constexpr std::string_view kRetrySplitChanged =
    "The way this document splits into sections has changed. Run the Tavvel again on the full "
    "document.";
inline constexpr std::string_view kRetryNotPossible =
    "This result cannot be retried. Run the Tavvel again on the full document.";

struct PreservedSection {
    uint32_t index = 0;
    std::vector<std::string> heading_path;
    std::string raw;
    friend bool operator==(const PreservedSection&, const PreservedSection&) = default;
};

struct PlaybookRetry {
    std::string path;
    std::string hash;
    uint64_t group_size = 0;
    friend bool operator==(const PlaybookRetry&, const PlaybookRetry&) = default;
};

struct BatchRetryState {
    std::string tavvel_id;
    std::string content_hash;
    uint32_t chunk_target = 0;
    std::optional<std::string> shared_head;
    std::vector<uint32_t> failed;
    std::vector<PreservedSection> preserved;
    std::optional<uint32_t> token_ratio_permille;
    std::optional<PlaybookRetry> playbook;

    // Nothing when `failed` is empty. Failed outcomes and those listed as failed are not kept.
    static std::optional<BatchRetryState> from_outcomes(std::string tavvel_id,
                                                        std::string content_hash,
                                                        uint32_t chunk_target,
                                                        std::optional<std::string> shared_head,
                                                        const std::vector<ChunkOutcome>& outcomes,
                                                        std::vector<uint32_t> failed);
    // The same state even when `failed` is empty: a run whose merge failed keeps its sections.
    static BatchRetryState keeping(std::string tavvel_id, std::string content_hash,
                                   uint32_t chunk_target, std::optional<std::string> shared_head,
                                   const std::vector<ChunkOutcome>& outcomes,
                                   std::vector<uint32_t> failed);
    BatchRetryState with_playbook(PlaybookRetry part) const;

    static Result<BatchRetryState> from_json(const Json& value);
    friend bool operator==(const BatchRetryState&, const BatchRetryState&) = default;
};

// Keys in the order tavvel_id, content_hash, chunk_target, shared_head (when present),
// failed, preserved, token_ratio_permille (when present), playbook (when present).
Json to_json(const BatchRetryState& state);
// Strict JSON text, then the state.
Result<BatchRetryState> retry_state_from_text(std::string_view text);

// The ratio a retry sizes with: absent counts as 1000, below 1000 is raised to 1000, anything
// else is used as stored, so the target check sees a tampered or out-of-range ratio.
uint32_t ratio_from_state(const BatchRetryState& state);

// Whether failed and preserved together name 0 … sections − 1, each exactly once.
bool indices_cover(const BatchRetryState& state, std::size_t sections);

// The preserved sections as successful outcomes beside the new ones, sorted by index.
std::vector<ChunkOutcome> merge_with_preserved(const BatchRetryState& state,
                                               std::vector<ChunkOutcome> fresh);

}  // namespace tavvel_lib::services::execution
