#pragma once
// Runs fn(i) for every i below `count` on at most `workers` threads (the caller's among
// them), each taking the next index as it frees up. Returns once every call has returned.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tavvel_lib::util {

template <class F>
void parallel_for(std::size_t count, std::size_t workers, F&& fn) {
    if (count == 0) return;
    workers = std::clamp<std::size_t>(workers, 1, count);
    std::atomic<std::size_t> cursor{0};
    const auto work = [&] {
        for (std::size_t i = cursor++; i < count; i = cursor++) fn(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t t = 1; t < workers; ++t) helpers.emplace_back(work);
    work();
    for (auto& h : helpers) h.join();
}

}  // namespace tavvel_lib::util
