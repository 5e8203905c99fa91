#pragma once
// Runs fn(i) for every i below `count` on at most `workers` threads (the caller's among
// them), each taking the next index as it frees up. Returns once every call has returned.
// Helpers get small stacks: a batch starts several rounds of them, and full-size stacks past
// the C library's cache of them are mapped and unmapped each round. A helper that cannot be
// started leaves its share to the others.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

namespace tavvel_lib::util {

inline constexpr std::size_t kHelperStackBytes = std::size_t{1} << 20;

namespace detail {
inline void* run_helper(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}
}  // namespace detail

template <class F>
void parallel_for(std::size_t count, std::size_t workers, F&& fn) {
    if (count == 0) return;
    workers = std::clamp<std::size_t>(workers, 1, count);
    std::atomic<std::size_t> cursor{0};
    const std::function<void()> work = [&] {
        for (std::size_t i = cursor++; i < count; i = cursor++) fn(i);
    };
    std::vector<pthread_t> helpers;
    helpers.reserve(workers - 1);
    pthread_attr_t attr;
    const bool sized = pthread_attr_init(&attr) == 0;
    if (sized) pthread_attr_setstacksize(&attr, kHelperStackBytes);
    for (std::size_t t = 1; t < workers; ++t) {
        pthread_t id;
        void* arg = const_cast<std::function<void()>*>(&work);
        if (pthread_create(&id, sized ? &attr : nullptr, detail::run_helper, arg) != 0) break;
        helpers.push_back(id);
    }
    if (sized) pthread_attr_destroy(&attr);
    work();
    for (pthread_t id : helpers) pthread_join(id, nullptr);
}

}  // namespace tavvel_lib::util
