#pragma once
// Running one of the build's programs from a test and collecting what it printed.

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

}  // namespace tavvel_test
