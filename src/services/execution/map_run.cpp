/*
 * Runs prepared sections one at a time and turns each response into an outcome: a provider error
 * or a cut-off answer becomes a failure and the loop goes on. Only the cancellation flag ends the
 * run early, and the outcomes gathered until then are returned with it. A cancelled run can
 * therefore hold fewer outcomes than sections.
 */
#include "services/execution/map_run.hpp"

#include <chrono>

#include "services/execution/provider_call.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::execution {

BatchOutcome run_batch(runtime::Runtime& runtime, const std::vector<PreparedChunk>& sections,
                       const std::shared_ptr<providers::LLMProvider>& provider,
                       BatchProgress& progress, const std::atomic<bool>& cancelled) {
    BatchOutcome out;
    for (const PreparedChunk& section : sections) {
        if (cancelled.load()) {
            out.cancelled = true;
            return out;
        }
        const uint64_t number = uint64_t{section.index} + 1;
        log::debug("[batch-perf] section {}/{} start", number, section.total);
        progress.section_start(section.index, section.total);
        const auto started = std::chrono::steady_clock::now();
        auto response = complete_on_blocking_pool(runtime, provider, section.request);
        // A Stop pressed while the section ran drops its answer: the run ends where it was.
        if (cancelled.load()) {
            // This section has had its section_start but gets no chunk_result, so a progress
            // listener must not count on the two being paired.
            out.cancelled = true;
            return out;
        }
        ChunkOutcome outcome;
        // The error case must come first, because the limit check and the success branch both
        // dereference the response.
        if (!response) {
            outcome = ChunkOutcome::failure(response.error().message(), section.heading_path,
                                            section.index, section.total);
        } else if (stopped_at_limit(*response)) {
            log::warn("[batch] section {}/{} cut off at the output limit; reported as failed",
                      number, section.total);
            outcome = ChunkOutcome::failure(std::string(kSectionCutOff), section.heading_path,
                                            section.index, section.total);
        } else {
            outcome = ChunkOutcome::success(std::move(response->content), section.heading_path,
                                            section.index, section.total);
        }
        // Reported before the outcome is moved into the list; the log line below also still reads
        // its text. The measured time includes this call.
        progress.chunk_result(section.index, section.total, outcome);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        log::debug("[batch-perf] section {}/{} done in {} ms (raw {} bytes)", number, section.total,
                   ms, outcome.failed ? 0 : outcome.text.size());
        out.outcomes.push_back(std::move(outcome));
    }
    return out;
}

}  // namespace tavvel_lib::services::execution
