/*
 * Works off queued runs in a single drain task, so at most one is in hand. start queues a run and
 * posts the drain unless one is pending; drain goes on until the queue is empty and then wakes
 * wait_idle. The mutex guards the bookkeeping but is not held while the work runs, so starts and
 * cancellations get through meanwhile.
 */
#include "services/workspace/root_indexing.hpp"

#include <utility>

#include "filesystem/paths.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::root_indexing {
namespace fs = std::filesystem;

std::shared_ptr<RootIndexingRuns> RootIndexingRuns::create(Post post) {
    return std::shared_ptr<RootIndexingRuns>(new RootIndexingRuns(std::move(post)));
}

std::size_t RootIndexingRuns::cancel_locked(const std::function<bool(const fs::path&)>& which) {
    std::size_t hit = 0;
    for (auto& run : running_) {
        if (which(run.root)) {
            run.cancelled->store(true);
            ++hit;
        }
    }
    for (auto& run : queued_) {
        if (which(run.root)) {
            run.cancelled->store(true);
            ++hit;
        }
    }
    return hit;
}

void RootIndexingRuns::start(const fs::path& root, Work work) {
    bool post = false;
    {
        util::MutexLock lock(mutex_);
        // Comes before the push, or the new run would be cancelled with the old ones.
        cancel_locked([&](const fs::path& r) { return r == root; });
        queued_.push_back({root, std::make_shared<CancelFlag>(false), std::move(work)});
        if (!draining_) draining_ = post = true;
    }
    // Posted without the lock, since drain locks the same mutex and `post` might run it at once.
    if (post) post_([self = shared_from_this()] { self->drain(); });
}

std::size_t RootIndexingRuns::cancel_within(const fs::path& folder) {
    util::MutexLock lock(mutex_);
    return cancel_locked(
        [&](const fs::path& r) { return filesystem::paths::path_contains(folder, r); });
}

void RootIndexingRuns::drain() {
    for (;;) {
        Run run;
        {
            util::MutexLock lock(mutex_);
            running_.clear();
            if (queued_.empty()) {
                // Cleared under the lock that found the queue empty, so the next start posts a new
                // drain.
                draining_ = false;
                idle_.notify_all();
                return;
            }
            run = std::move(queued_.front());
            queued_.pop_front();
            running_.push_back({run.root, run.cancelled, {}});
        }
        // A run cancelled while it waited is dropped without a start.
        if (!run.cancelled->load()) run.work(*run.cancelled);
    }
}

bool RootIndexingRuns::wait_idle(std::chrono::milliseconds bound) const {
    util::UniqueMutexLock lock(mutex_);
    return idle_.wait_for(lock, bound, [&]() REQUIRES(mutex_) { return !draining_; });
}

std::size_t RootIndexingRuns::active() const {
    util::MutexLock lock(mutex_);
    // Cancelled runs count until drain is past them.
    return queued_.size() + running_.size();
}

}  // namespace tavvel_lib::services::root_indexing
