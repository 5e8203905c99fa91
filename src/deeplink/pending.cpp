#include "deeplink/pending.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tavvel_lib::deeplink {
namespace {

struct Queue {
    std::mutex mutex;
    std::vector<std::string> links;
};

Queue& queue() {
    static Queue q;
    return q;
}

}  // namespace

void push_url(std::string text) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.links.size() >= kMaxQueuedLinks) return;
    if (std::find(q.links.begin(), q.links.end(), text) != q.links.end()) return;
    q.links.push_back(std::move(text));
}

std::vector<std::string> drain_urls() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return std::exchange(q.links, {});
}

}  // namespace tavvel_lib::deeplink
