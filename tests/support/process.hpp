#pragma once
// Running one of the build's programs from a test and collecting what it printed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_test {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `program` (a path) with `args`, without a shell; waits for it to end.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args);

// A program started in the background, for tests that need several at once or one that
// runs until it is told to stop. Standard output and standard error share one pipe, read
// into `output()`. Destroying a process that still runs kills and reaps it.
class BackgroundProcess {
  public:
    struct Options {
        // Variables to set, or to remove (nullopt), on top of this process's environment.
        std::map<std::string, std::optional<std::string>> env;
        // Standard input; -1 gives /dev/null.
        int stdin_fd = -1;
    };

    static BackgroundProcess start(const std::string& program, const std::vector<std::string>& args,
                                   const Options& options);
    static BackgroundProcess start(const std::string& program,
                                   const std::vector<std::string>& args) {
        return start(program, args, Options{});
    }

    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&&) = delete;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // What it printed so far.
    const std::string& output() const { return output_; }

    // Reads its output until `text` appears (true), or until it closes its output or
    // `bound` has passed (false).
    bool wait_for_output(std::string_view text, std::chrono::milliseconds bound);
    // Sends a signal; nothing when it has already been reaped.
    void signal(int sig) const;
    // Waits up to `bound` for it to end, reading the rest of its output; after the bound it
    // is killed. `out` holds everything it printed; the exit code is 128 + the signal for a
    // process ended by one, and -1 when it could not be started.
    ProcessResult finish(std::chrono::milliseconds bound);

  private:
    BackgroundProcess() = default;
    // Reads what is available within `until`; false once the pipe is closed.
    bool read_some(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
};

// build/bin/<name>
std::string bin_path(const std::string& name);

// The program itself, started without a display and with its folders under `root`.
BackgroundProcess start_headless_program(const std::string& root);

// True when no process has this pid any more, or only its zombie is left.
bool process_gone(pid_t pid);
// The environment a running process was started with, "NAME=value" entries.
std::vector<std::string> process_environment(pid_t pid);
// Its command line, one entry per argument.
std::vector<std::string> process_arguments(pid_t pid);

// Checks `done` until it holds or `limit` has passed; for the state of other processes,
// which no latch of ours can see.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tavvel_test
