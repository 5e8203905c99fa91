#pragma once
// The Playbook Check of a document: one model call per section and position group, each
// answer read as findings (whole, or salvaged object by object from a broken answer), judged
// complete, partial or failed against its group, and merged across the sections into one
// outcome per position with its quoted evidence: the playbook_verdicts envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "playbook/run_plan.hpp"
#include "services/execution/batch_outcome.hpp"
#include "services/execution/map_prompt.hpp"
#include "services/execution/retry_state.hpp"
#include "services/execution/section_splitter.hpp"
#include "tavvels/render_context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::prompts {
class PromptRegistry;
}
namespace tavvel_lib::tavvels::registry {
class TavvelRegistry;
}

namespace tavvel_lib::services::execution {

inline constexpr std::string_view kPlaybookBlockFailed = "Failed to render the playbook block";
inline constexpr std::string_view kNothingToMergePlaybook =
    "Every section failed to produce a usable result, so there is nothing to merge.";
// Answer room of one call: this plus kTokensPerPosition for each position of its group.
inline constexpr uint32_t kCallBaseTokens = 400;
inline constexpr uint32_t kTokensPerPosition = 180;

struct RawFinding {
    std::string position;
    std::string verdict;
    std::string quote;
    std::string reason;
    friend bool operator==(const RawFinding&, const RawFinding&) = default;
};

enum class CallState { Complete, Partial, Failed };

struct CallStatus {
    CallState state = CallState::Failed;
    std::vector<RawFinding> findings;
    friend bool operator==(const CallStatus&, const CallStatus&) = default;
};

struct CallResult {
    CallStatus status;
    std::vector<std::size_t> group;  // plan position indices
    uint32_t section = 0;
    // Findings an earlier run dropped for naming no position of their call, which a kept
    // section no longer holds but still counts.
    uint32_t dropped = 0;
};

struct PlaybookCalls {
    std::vector<PreparedChunk> calls;
    std::vector<std::pair<uint32_t, std::size_t>> pairs;  // (section, group) per call
};

struct PlaybookReduced {
    std::string content;
    std::vector<uint32_t> failed;
    uint32_t dropped = 0;
    uint32_t merged = 0;
    bool complete = true;
};

Result<PlaybookCalls> prepare_calls(
    const tavvels::registry::TavvelRegistry& tavvels, const prompts::PromptRegistry& prompts,
    std::string_view tavvel_id, const tavvels::types::ExecutionContext& context,
    const std::vector<Chunk>& sections, const std::vector<uint32_t>& indices,
    const playbook::PlaybookRunPlan& plan, const std::optional<std::string>& shared_head,
    bool cloud, std::string_view mode);

// A finding's four members that are strings; others count as "". Nothing for a non-object.
std::optional<RawFinding> finding_from(const Json& value);
// The answer as one JSON value (leniently, else its outermost braces) with a "findings" array.
std::optional<std::vector<RawFinding>> parse_whole(std::string_view text);
// The finding objects that can be read one by one after "findings" in a broken answer.
std::vector<RawFinding> salvage_findings(std::string_view text);
CallStatus parse_call(const ChunkOutcome& outcome);

std::optional<std::size_t> answered_position(const playbook::PlaybookRunPlan& plan,
                                             const RawFinding& finding);
CallStatus effective_status(const playbook::PlaybookRunPlan& plan,
                            const std::vector<std::size_t>& group, CallStatus status);
// Lower-cased, white-space runs made one space, trimmed.
std::string norm_quote(std::string_view text);

// A section kept from an earlier run, judged against every position: it holds only findings
// of the positions their calls asked about (section_outcomes), so this loses no group.
CallResult preserved_call(const playbook::PlaybookRunPlan& plan, const PreservedSection& kept);
Result<PlaybookReduced> reduce_playbook(const playbook::PlaybookRunPlan& plan,
                                        std::string_view document_hash,
                                        const std::vector<CallResult>& calls);
// One outcome per section: when every call of it was complete, a success holding, in call
// order, the findings of each call for its own group's positions and the count ("dropped") of
// the others the merge dropped; else "Section n failed".
std::vector<ChunkOutcome> section_outcomes(const playbook::PlaybookRunPlan& plan,
                                           const std::vector<Chunk>& sections,
                                           const std::vector<CallResult>& calls);

}  // namespace tavvel_lib::services::execution
