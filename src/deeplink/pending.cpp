/*
 * Holds the texts in a function-local static, built on first use, so a push works however early it
 * comes.
 */
#include "deeplink/pending.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::deeplink {
namespace {

struct Queue {
    util::Mutex mutex;
    std::vector<std::string> links GUARDED_BY(mutex);
};

Queue& queue() {
    static Queue q;
    return q;
}

}  // namespace

void push_url(std::string text) {
    auto& q = queue();
    util::MutexLock lock(q.mutex);
    if (q.links.size() >= kMaxQueuedLinks) return;
    if (std::find(q.links.begin(), q.links.end(), text) != q.links.end()) return;
    q.links.push_back(std::move(text));
}

std::vector<std::string> drain_urls() {
    auto& q = queue();
    util::MutexLock lock(q.mutex);
    // Swapped under the lock, so a concurrent push lands in this batch or the next.
    return std::exchange(q.links, {});
}

}  // namespace tavvel_lib::deeplink
