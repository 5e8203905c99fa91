#pragma once
// sidecar-owner (a tool of the tests) running one server through the engine's sidecar spawn,
// so the server carries that process's marker; kill_owner() ends the owner the hard way and
// leaves the server behind, as a crash of the program would.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/child_process.hpp"

namespace tavvel_test {

class OwnerProcess {
  public:
    // Waits (bounded) until the owner has printed its server's pid; a failure is recorded in
    // the running test and server_pid() stays -1.
    OwnerProcess(const std::filesystem::path& program, const std::vector<std::string>& args = {});
    ~OwnerProcess();

    pid_t server_pid() const { return server_pid_; }
    // SIGKILL to the owner, which is then reaped; its server keeps running.
    void kill_owner();

  private:
    std::unique_ptr<tavvel_lib::engine::process::Child> child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string first_line_;
    bool ended_ = false;
    pid_t server_pid_ = -1;
};

// SIGKILL through a pidfd, so a pid reused meanwhile is never hit.
void kill_process(pid_t pid);

}  // namespace tavvel_test
