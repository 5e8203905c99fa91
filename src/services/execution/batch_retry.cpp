/*
 * Checks a saved batch state against the present document in steps that each build on the one
 * before, then prepares and runs the failed sections through the caller's callbacks; nothing is
 * prepared or run until the last check has passed.
 */
#include "services/execution/batch_retry.hpp"

#include <string>
#include <utility>

#include "filesystem/markdown.hpp"

namespace tavvel_lib::services::execution {

Result<RetryRun> retry_failed_sections(const BatchRetryState& state, std::string_view content,
                                       const RetrySteps& steps) {
    if (filesystem::markdown::content_hash(content) != state.content_hash)
        return fail(std::string(kRetryDocumentChanged));
    RetryRun run;
    run.target = TRY(steps.section_target());
    if (run.target != state.chunk_target) return fail(std::string(kRetryWindowChanged));
    run.sections = chunk_document(content, run.target);
    if (run.sections.size() != state.failed.size() + state.preserved.size())
        return fail(std::string(kRetrySplitChanged));
    for (uint32_t index : state.failed)
        if (index >= run.sections.size())
            return fail("Cannot retry section " + std::to_string(index) +
                        ": it is out of range for this document.");
    // Matching counts do not prove coverage: with three sections, failed {0, 0} and preserved {1}
    // also add up to three, yet section 2 is never named.
    if (!indices_cover(state, run.sections.size())) return fail(std::string(steps.not_retryable));

    const std::vector<PreparedChunk> calls = TRY(steps.prepare(run.sections, state.failed));
    run.outcome = TRY(steps.run(calls));
    return run;
}

}  // namespace tavvel_lib::services::execution
