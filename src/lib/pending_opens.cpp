/*
 * Keeps the waiting paths in one mutex-guarded vector, which push_path appends to and
 * PendingOpens::drain empties.
 */
#include "lib/pending_opens.hpp"

#include <mutex>
#include <utility>

#include "util/thread_annotations.hpp"

namespace tavvel_lib {
namespace {

struct Queue {
    util::Mutex mutex;
    std::vector<std::filesystem::path> paths GUARDED_BY(mutex);
};

Queue& queue() {
    static Queue q;
    return q;
}

}  // namespace

void push_path(std::filesystem::path path) {
    auto& q = queue();
    util::MutexLock lock(q.mutex);
    q.paths.push_back(std::move(path));
}

std::vector<std::filesystem::path> PendingOpens::drain() {
    auto& q = queue();
    util::MutexLock lock(q.mutex);
    // Swaps in an empty vector under the lock, so a concurrent push lands in this batch or the
    // next.
    return std::exchange(q.paths, {});
}

}  // namespace tavvel_lib
