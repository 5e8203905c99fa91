/*
 * Keeps the payloads of status events in arrival order under one mutex, so that a test thread can
 * wait for what another thread emits, and finds processes by scanning /proc. An emit appends first
 * and then wakes the waiters, which test their condition again on the whole list. After clear()
 * the counts start from zero.
 */
#include "support/engine_events.hpp"

#include <algorithm>
#include <filesystem>

#include "support/process.hpp"

namespace tavvel_test {

void StatusEvents::emit(const std::string& event, const tavvel_lib::Json& payload) {
    if (event != "local-engine:status") return;
    {
        std::lock_guard lock(mutex_);
        statuses_.push_back(payload);
    }
    changed_.notify_all();
}

std::vector<tavvel_lib::Json> StatusEvents::statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

std::vector<std::string> StatusEvents::texts() const {
    std::vector<std::string> out;
    // Works on the copy that statuses() returns, so the lock is not held while the JSON is dumped.
    for (const auto& s : statuses()) out.push_back(s.dump());
    return out;
}

bool StatusEvents::wait_until(
    const std::function<bool(const std::vector<tavvel_lib::Json>&)>& ready,
    std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // `ready` runs with mutex_ held, so it must not call back into this object. It is tested
    // before the first sleep, so events already kept count.
    return changed_.wait_for(lock, bound, [&] { return ready(statuses_); });
}

bool StatusEvents::wait_for_count(std::size_t n, std::chrono::milliseconds bound) const {
    return wait_until([n](const auto& s) { return s.size() >= n; }, bound);
}

void StatusEvents::clear() {
    std::lock_guard lock(mutex_);
    statuses_.clear();
}

std::vector<pid_t> processes_with_argument(const std::string& argument) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const auto args = process_arguments(pid);
        if (std::find(args.begin(), args.end(), argument) == args.end()) continue;
        if (process_gone(pid)) continue;
        out.push_back(pid);
    }
    return out;
}

}  // namespace tavvel_test
