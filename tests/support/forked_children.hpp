#pragma once
// Child processes forked by a test to act at once on the same files: each waits behind one
// gate until all are started, and all are reaped within a bound (those still running then are
// killed). Fork only from a test that has started no threads of its own.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavvel_test {

class ForkedChildren {
  public:
    ForkedChildren() {
        if (::pipe(gate_) != 0) gate_[0] = gate_[1] = -1;
    }
    ~ForkedChildren() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        close_gate();
        if (gate_[0] >= 0) ::close(gate_[0]);
    }
    ForkedChildren(const ForkedChildren&) = delete;
    ForkedChildren& operator=(const ForkedChildren&) = delete;

    // Runs `body` in a new process once the gate opens; what it returns is its exit code.
    bool spawn(const std::function<int()>& body) {
        if (gate_[0] < 0) return false;
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::close(gate_[1]);
            char go = 0;
            while (::read(gate_[0], &go, 1) < 0) {
            }
            ::_exit(body());
        }
        pids_.push_back(pid);
        return true;
    }

    // Every child waiting at the gate goes on (each reads the end of the pipe).
    void open_gate() { close_gate(); }

    // Waits for every child until `bound` has passed; kills those still running. True when
    // every child ended with exit code 0; `report` says how each one that did not ended.
    bool finish(std::chrono::seconds bound, std::string& report) {
        open_gate();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool all_ok = true;
        for (const pid_t pid : pids_) {
            const int status = reap(pid, deadline);
            if (status == 0) continue;
            all_ok = false;
            report += "child " + std::to_string(pid) + ": " + describe(status) + "\n";
        }
        pids_.clear();
        return all_ok;
    }

  private:
    void close_gate() {
        if (gate_[1] >= 0) ::close(gate_[1]);
        gate_[1] = -1;
    }

    // The wait status of `pid`, killed first when it outlives the deadline.
    static int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd p {
                pidfd, POLLIN, 0
            };
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
                ::kill(pid, SIGKILL);
            }
            ::close(pidfd);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        return status;
    }

    static std::string describe(int status) {
        if (status == -1) return "could not be reaped";
        if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
        return "status " + std::to_string(status);
    }

    int gate_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

}  // namespace tavvel_test
