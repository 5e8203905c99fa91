#pragma once
// A private D-Bus session bus for one test (its own dbus-daemon, no service activation) and a
// fake desktop file manager on it that records the items it is asked to show.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_test {

class PrivateSessionBus {
  public:
    PrivateSessionBus();
    // The address clients connect to; empty when the daemon did not start.
    const std::string& address() const { return address_; }

  private:
    TempDir dir_{"tavvel-bus"};
    std::optional<BackgroundProcess> daemon_;
    std::string address_;
};

// Owns org.freedesktop.FileManager1 on the bus and serves ShowItems on its own thread. One
// that does not answer takes each call and never replies, like a hung file manager.
class FakeFileManager {
  public:
    FakeFileManager(const std::string& address, bool answers);
    ~FakeFileManager();
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    // True once the name is owned and calls are served.
    bool ready() const { return ready_; }
    // The URI lists of the calls received so far, in order.
    std::vector<std::vector<std::string>> calls() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    bool ready_ = false;
};

}  // namespace tavvel_test
