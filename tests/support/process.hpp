#pragma once
// Running one of the build's programs from a test and collecting what it printed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavvel_test {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `program` (a path) with `args`, without a shell; waits for it to end.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args);

// build/bin/<name>
std::string bin_path(const std::string& name);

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
