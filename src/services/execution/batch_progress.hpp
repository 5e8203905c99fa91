#pragma once
// How a batch run reports its sections as they start and finish: an interface for the run,
// and the one implementation that turns each report into an event to the front end.

#include <cstdint>
#include <string>
#include <string_view>

#include "services/execution/batch_outcome.hpp"
#include "util/json.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::services::execution {

inline constexpr std::string_view kBatchProgressEvent = "tavvels:batch_progress";
inline constexpr std::string_view kBatchChunkResultEvent = "tavvels:batch_chunk_result";

// Reports never fail the run.
class BatchProgress {
  public:
    virtual ~BatchProgress() = default;
    virtual void section_start(uint32_t index, uint32_t total) = 0;
    virtual void chunk_result(uint32_t index, uint32_t total, const ChunkOutcome& outcome) = 0;
};

// {"execution_id", "index", "total"}.
Json progress_payload(std::string_view execution_id, uint32_t index, uint32_t total);
// {"execution_id", "index", "total"} and "raw" for a section that succeeded or "error" for one
// that failed.
Json chunk_result_payload(std::string_view execution_id, uint32_t index, uint32_t total,
                          const ChunkOutcome& outcome);

// Emits the two events of a run to the front end under its execution id; an emit that fails
// is dropped.
class EventProgress final : public BatchProgress {
  public:
    EventProgress(const shell::App& app, std::string execution_id)
        : app_(app), execution_id_(std::move(execution_id)) {}
    void section_start(uint32_t index, uint32_t total) override;
    void chunk_result(uint32_t index, uint32_t total, const ChunkOutcome& outcome) override;

  private:
    void emit(std::string_view event, const Json& payload) const;
    const shell::App& app_;
    std::string execution_id_;
};

}  // namespace tavvel_lib::services::execution
