#pragma once
// The background runs that switch a workspace root's indexing on: registering 100,000 files
// takes minutes, so the command records the switch and answers, and the run goes on here.
// Runs go one at a time in the order started, each on the pool `post` hands it to; a run
// is cancelled by a new run for the same root, by cancel_within (the switch going off, the
// root going away) and by the program's shutdown, and sees it at its next file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::root_indexing {

// The cancel flag a run checks between files.
using CancelFlag = std::atomic<bool>;

class RootIndexingRuns : public std::enable_shared_from_this<RootIndexingRuns> {
  public:
    using Work = std::function<void(const CancelFlag& cancelled)>;
    using Post = std::function<void(std::function<void()>)>;

    // `post` runs a task on a worker (the app's blocking pool); a task it drops (shutdown)
    // leaves the queued runs undone.
    static std::shared_ptr<RootIndexingRuns> create(Post post);

    // Queues `work` for the canonical root, cancelling any run for that root queued or
    // running.
    void start(const std::filesystem::path& root, Work work);
    // Cancels every run queued or running for `folder` or a root inside it; gives how many.
    std::size_t cancel_within(const std::filesystem::path& folder);
    // True once no run is queued or running; false when `bound` passed first.
    bool wait_idle(std::chrono::milliseconds bound) const;
    // Roots with a run queued or running.
    std::size_t active() const;

  private:
    explicit RootIndexingRuns(Post post) : post_(std::move(post)) {}

    struct Run {
        std::filesystem::path root;
        std::shared_ptr<CancelFlag> cancelled;
        Work work;
    };
    void drain();
    std::size_t cancel_locked(const std::function<bool(const std::filesystem::path&)>& which)
        REQUIRES(mutex_);

    Post post_;
    mutable util::Mutex mutex_;
    mutable std::condition_variable_any idle_;
    std::deque<Run> queued_ GUARDED_BY(mutex_);
    std::vector<Run> running_ GUARDED_BY(mutex_);  // at most one: the run in hand
    bool draining_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavvel_lib::services::root_indexing
