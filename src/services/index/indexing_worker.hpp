#pragma once
// The one background consumer of the indexing queue. A loop claims the highest-priority
// pending job, chunks or embeds or removes the document's index data, settles the outcome
// in the queue (three attempts, with a back-off between them) and reports each step in
// `indexing:progress` and the counts in `indexing:stats`.
//
// Exactly one loop runs per worker: a start while a loop is ending waits (bounded) until
// that loop has finished, so the old loop's clearing of `running` never undoes the new one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "services/index/embedding_provider.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::services::indexing_worker {

// The `indexing:progress` payload.
struct IndexingProgress {
    int64_t job_id = 0;
    std::string document_id;
    std::string operation;
    std::string status;  // "processing", "completed", "retrying" or "failed"
    float progress = 0;
    std::string message;
};
void to_json(Json& j, const IndexingProgress& p);

inline constexpr int32_t kMaxAttempts = 3;

// The pauses of the loop, told apart so a test can replace any of them.
enum class WaitKind { Paused, EmptyQueue, DequeueError, Backoff, BetweenJobs };

class IndexingWorker;

struct WorkerHooks {
    // Called for each pause of the loop; returns when the pause is over. Empty: the worker
    // waits for the length, or less when it is stopped (wait_interruptibly).
    std::function<void(IndexingWorker&, WaitKind, runtime::Duration)> wait;
    // Builds the provider of an embedding model. Empty: create_provider over the app's engine.
    std::function<Result<std::unique_ptr<embedding_providers::EmbeddingProvider>>(
        const shell::App&, std::string_view model_name)>
        provider;
    // Called when a start finds the previous loop still ending and begins to wait for it
    // (under the worker's own lock: it must not call the worker).
    std::function<void()> waiting_for_previous_loop;
    // How long a start waits for the previous loop to end, and a job for the run lock.
    runtime::Duration previous_loop_limit = std::chrono::minutes(5);
    runtime::Duration run_lock_limit = std::chrono::minutes(5);
    // How long the loop waits for a file read or a chunk synchronisation on the blocking pool.
    runtime::Duration blocking_task_limit = std::chrono::minutes(5);
};

class IndexingWorker {
  public:
    explicit IndexingWorker(WorkerHooks hooks = {});
    IndexingWorker(const IndexingWorker&) = delete;
    IndexingWorker& operator=(const IndexingWorker&) = delete;

    // The loop ends at its next check; a job in progress finishes first, a job claimed but
    // not yet started goes back to the queue. A pause of the loop in progress ends early.
    void stop();
    // The loop keeps running but claims nothing; a claimed job not yet started goes back.
    void pause();
    void resume();

    bool is_running() const { return running_.load(); }
    // How many stops there have been; a start asked before a later stop starts nothing.
    uint64_t stop_count() const { return stops_.load(); }
    bool is_paused() const { return paused_.load(); }
    // The job being worked on; 0 when none.
    int64_t current_job_id() const { return current_job_id_.load(); }

    // Waits until no job is being processed: true then, false when `limit` passed first.
    // Callers stop or pause the worker first.
    bool wait_for_idle(runtime::Duration limit);

    // Runs `work` holding the run lock (at most run_lock_limit to get it).
    template <class F>
    auto run_locked(F&& work) -> Result<std::invoke_result_t<F&>> {
        auto permit = run_lock_.acquire_for(hooks_.run_lock_limit);
        if (!permit) return fail("The indexing worker's run lock did not come free in time.");
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            return {};
        } else {
            return work();
        }
    }

    // Waits `d`, or until stop() is called, whichever comes first.
    void wait_interruptibly(runtime::Duration d);

    const WorkerHooks& hooks() const { return hooks_; }

  private:
    friend Status start_worker(const shell::App& app, std::shared_ptr<IndexingWorker> worker,
                               std::optional<uint64_t> asked_at_stop_count);
    friend class Loop;

    WorkerHooks hooks_;
    std::atomic<int64_t> current_job_id_{0};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> stops_{0};
    std::atomic<bool> paused_{false};
    runtime::FifoSemaphore run_lock_;

    // A loop owns the worker from its start until its final statistics event is sent.
    util::Mutex loop_mutex_;
    std::condition_variable_any loop_changed_;
    bool loop_active_ GUARDED_BY(loop_mutex_) = false;
};

// The worker task: runs the loop on the calling thread until the worker is stopped. A start
// while a live loop owns the worker does nothing; while a stopped loop is still ending, it
// waits for that loop first. A start asked at `asked_at_stop_count` (the worker's stop_count()
// then) does nothing once the worker has been stopped since: a queued start never outlives a
// later stop. Fails only when the loop cannot start.
Status start_worker(const shell::App& app, std::shared_ptr<IndexingWorker> worker,
                    std::optional<uint64_t> asked_at_stop_count = std::nullopt);

// True when the error, or one it wraps, is a missing foreign-key target.
bool is_fk_constraint_error(const Error& error);

}  // namespace tavvel_lib::services::indexing_worker
