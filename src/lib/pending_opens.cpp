#include "lib/pending_opens.hpp"

#include <mutex>
#include <utility>

namespace tavvel_lib {
namespace {

struct Queue {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;
};

Queue& queue() {
    static Queue q;
    return q;
}

}  // namespace

void push_path(std::filesystem::path path) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    q.paths.push_back(std::move(path));
}

std::vector<std::filesystem::path> PendingOpens::drain() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return std::exchange(q.paths, {});
}

}  // namespace tavvel_lib
