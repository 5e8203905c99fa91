/*
 * Builds the JSON of a batch's two events and sends both through one emit helper. That helper
 * catches standard exceptions and logs them at debug level, so a failed delivery does not reach
 * the run.
 */
#include "services/execution/batch_progress.hpp"

#include <exception>

#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::execution {

Json progress_payload(std::string_view execution_id, uint32_t index, uint32_t total) {
    Json p = Json::object();
    p["execution_id"] = execution_id;
    p["index"] = index;
    p["total"] = total;
    return p;
}

Json chunk_result_payload(std::string_view execution_id, uint32_t index, uint32_t total,
                          const ChunkOutcome& outcome) {
    Json p = progress_payload(execution_id, index, total);
    // One key or the other is present, so a listener can tell a failed section by the key alone.
    p[outcome.failed ? "error" : "raw"] = outcome.text;
    return p;
}

void EventProgress::section_start(uint32_t index, uint32_t total) {
    emit(kBatchProgressEvent, progress_payload(execution_id_, index, total));
}

void EventProgress::chunk_result(uint32_t index, uint32_t total, const ChunkOutcome& outcome) {
    emit(kBatchChunkResultEvent, chunk_result_payload(execution_id_, index, total, outcome));
}

// The object holds the app by reference, so the app must outlive it.
void EventProgress::emit(std::string_view event, const Json& payload) const {
    try {
        app_.emit(std::string(event), payload);
    } catch (const std::exception& e) {
        log::debug("[batch] {} not delivered: {}", event, e.what());
    }
}

}  // namespace tavvel_lib::services::execution
