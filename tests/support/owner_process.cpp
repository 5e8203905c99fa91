/*
 * Starts a helper process that runs a server, and learns the server's pid from the first line the
 * helper prints. The output callback fills in the line under a mutex and wakes the constructor,
 * which waits for it. Afterwards a test can kill the helper and the server separately.
 */
#include "support/owner_process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tavvel_test {

using tavvel_lib::engine::process::Child;
using tavvel_lib::engine::process::Command;
using tavvel_lib::engine::process::environment_with;
using tavvel_lib::engine::process::Event;

OwnerProcess::OwnerProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
    Command c{bin_path("sidecar-owner"), {program.string()}, environment_with({}, {})};
    c.args.insert(c.args.end(), args.begin(), args.end());
    auto child = Child::start(c, [this](Event e) {
        std::lock_guard lock(mutex_);
        if (e.kind == Event::Kind::Stdout && first_line_.empty()) first_line_ = e.text;
        // Wakes the wait at once when the owner dies early, instead of letting it run the full 60
        // seconds.
        if (e.kind == Event::Kind::Terminated) ended_ = true;
        changed_.notify_all();
    });
    if (!child) {
        ADD_FAILURE() << "sidecar-owner did not start: " << child.error().message();
        return;
    }
    child_ = std::move(*child);
    std::unique_lock lock(mutex_);
    // A real server may take a while to load its model.
    if (!changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return !first_line_.empty() || ended_; })) {
        ADD_FAILURE() << "sidecar-owner printed nothing";
        return;
    }
    std::istringstream in(first_line_);
    std::string word;
    in >> word >> server_pid_;
    // A line "pid 1234" gives 1234. An owner that ended without printing leaves the word empty and
    // is reported here too.
    if (word != "pid") {
        ADD_FAILURE() << "sidecar-owner: " << first_line_;
        server_pid_ = -1;
    }
}

// Ends the owner only; a test that wants the server gone passes its pid to kill_process().
OwnerProcess::~OwnerProcess() {
    if (child_ && !child_->has_ended()) kill_owner();
}

void OwnerProcess::kill_owner() {
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->kill());
    ASSERT_TRUE(child_->wait_for_termination(std::chrono::seconds(10)));
}

// A pid of -1, as left by a failed start, fails to open and nothing is signalled, whereas a plain
// kill() would take it to mean every process it may signal.
void kill_process(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
}

}  // namespace tavvel_test
