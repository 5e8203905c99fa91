/*
 * Runs programs with posix_spawn in two ways and inspects other processes through /proc. The
 * blocking run sends output to temporary files and reads them after the exit. The background
 * object instead holds a pid and the read end of a pipe: start() fills both, read_some() is the
 * one place that moves bytes from the pipe to output_, and wait_for_output() and finish() call it
 * in a loop against a deadline. A pid or descriptor of -1 means there is nothing left to reap or
 * close.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tavvel_test {

std::string bin_path(const std::string& name) { return std::string(TAVVEL_BIN_DIR) + "/" + name; }

BackgroundProcess start_headless_program(const std::string& root) {
    BackgroundProcess::Options options;
    // nullopt removes a variable that the child would otherwise inherit, so no display is found
    // even when the tests run on a desktop.
    options.env = {{"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"HOME", root + "/home"},
                   {"XDG_DATA_HOME", root + "/data"},
                   {"XDG_CONFIG_HOME", root + "/config"}};
    return BackgroundProcess::start(bin_path("tavvel"), {}, options);
}

namespace {
// "a\0b\0" gives {"a", "b"}. A last piece without its NUL is still kept, an empty entry between
// two NULs stays as an empty string, and empty text gives an empty vector.
std::vector<std::string> nul_separated(const std::string& path) {
    std::string text = read_file(path);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}
}  // namespace

bool process_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
    // parentheses, so the search is for the last ')'. In "12 (a) b) Z 1" that is the one after b,
    // and the state Z stands two characters further on.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

std::vector<std::string> process_environment(pid_t pid) {
    return nul_separated("/proc/" + std::to_string(pid) + "/environ");
}

std::vector<std::string> process_arguments(pid_t pid) {
    return nul_separated("/proc/" + std::to_string(pid) + "/cmdline");
}

// The condition is checked before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Files take the output instead of pipes, so the child can print any amount without blocking while
// this side sits in waitpid and reads nothing.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir("tavvel-proc");
    auto out_path = (dir / "out").string();
    auto err_path = (dir / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProcessResult r;
    // posix_spawn returns the error number itself. On failure exit_code keeps its default of -1.
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        r.err = "could not start " + program;
        return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by signal 9 gives 137, as a shell reports it.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// ---- BackgroundProcess --------------------------------------------------------------------

BackgroundProcess BackgroundProcess::start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const Options& options) {
    BackgroundProcess p;
    int out[2];
    // Close-on-exec keeps both ends out of other children; one that held the write end would delay
    // the end of file. The copies made by dup2 below lose the flag and so survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return p;

    // Merging by name lets an override replace the inherited value rather than stand beside it as
    // a second entry.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken only once env_text is complete, since a growing vector moves its
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, options.stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    // Both streams share one write end. This process closes its own copy after the spawn, or
    // read() would never report the end of the output.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // finish() hands this text back in `out`, with exit code -1.
        p.output_ = "could not start " + program;
        return p;
    }
    p.pid_ = pid;
    p.out_fd_ = out[0];
    return p;
}

// The source is left with -1 in both fields, so its destructor neither kills the process nor
// closes the pipe.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      output_(std::move(other.output_)) {}

BackgroundProcess::~BackgroundProcess() {
    // The check is essential: kill() with pid -1 would signal every process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

// True means that the caller may go on, not that bytes arrived: a timeout or an interrupted call
// also returns true, so callers check the clock themselves.
bool BackgroundProcess::read_some(std::chrono::steady_clock::time_point until) {
    if (out_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pfd{out_fd_, POLLIN, 0};
    // A negative timeout would make poll wait without limit, so a deadline already passed becomes
    // 0.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready <= 0) return ready == 0 || errno == EINTR;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    ::close(out_fd_);
    // Reached at end of file or on a read error. With -1 here, later calls return false at once.
    out_fd_ = -1;
    return false;
}

bool BackgroundProcess::wait_for_output(std::string_view text, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // The search covers everything read so far, so text split over two reads is found, as is text
    // that arrived before this call.
    while (output_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until || !read_some(until)) {
            return output_.find(text) != std::string::npos;
        }
    }
    return true;
}

void BackgroundProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

ProcessResult BackgroundProcess::finish(std::chrono::milliseconds bound) {
    ProcessResult r;
    // One deadline covers both the reading and the wait for the exit below.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until && read_some(until)) {
    }
    if (pid_ > 0) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // The output closes as it exits; the bound also covers one that closed it and went on.
        if (done == 0) {
            // A pidfd becomes readable when the process ends, which gives a wait with a timeout.
            // If none can be opened, the process is killed without further waiting.
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            if (pidfd >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                pollfd pfd{pidfd, POLLIN, 0};
                ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
                ::close(pidfd);
                done = ::waitpid(pid_, &status, WNOHANG);
            }
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // Once reaped, the pid may be reused by the system, so signal() and the destructor must no
        // longer act on it.
        pid_ = -1;
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
    r.out = output_;
    return r;
}

}  // namespace tavvel_test
