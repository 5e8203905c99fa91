#pragma once
// For tests of the local engines: an event sink that keeps the status events and lets a test
// wait (bounded) until they satisfy a condition, and a look-up of running processes by an
// argument, to tell whether a server a test started is still there.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/event_sink.hpp"
#include "util/json.hpp"

namespace tavvel_test {

class StatusEvents : public tavvel_lib::shell::EventSink {
  public:
    void emit(const std::string& event, const tavvel_lib::Json& payload) override;
    // The payloads of "local-engine:status", in the order sent.
    std::vector<tavvel_lib::Json> statuses() const;
    // Their compact JSON texts.
    std::vector<std::string> texts() const;
    // Waits until `ready` holds for the payloads so far (true) or `bound` has passed.
    bool wait_until(const std::function<bool(const std::vector<tavvel_lib::Json>&)>& ready,
                    std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // Waits until at least `n` status events have been sent.
    bool wait_for_count(std::size_t n,
                        std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<tavvel_lib::Json> statuses_;
};

// Processes (not zombies) whose argument list contains `argument`.
std::vector<pid_t> processes_with_argument(const std::string& argument);

}  // namespace tavvel_test
