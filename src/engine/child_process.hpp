#pragma once
// Child processes: a program started with posix_spawn, its standard output and standard error
// read through pipes as lines by a reader thread of its own, and its end seen through a pidfd
// and reaped there. The reader hands out events in order: lines as they come, then at most
// one termination, after the output written before the end has been read.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::engine::process {

// A line longer than this is handed out in pieces of this size, so output without line
// breaks costs bounded memory.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

struct Termination {
    std::optional<int> code;    // the exit status, when it exited
    std::optional<int> signal;  // the signal, when one ended it
};

struct Event {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind = Kind::Stdout;
    std::string text;  // a line without its line break, or an error text
    Termination termination;
};

// Called on the reader thread, one event at a time.
using EventHandler = std::function<void(Event)>;

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;         // after the program's own name
    std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
};

// This process's environment without the variables whose names begin with one of
// `drop_prefixes`, and with `set` added (each replacing a variable of its name).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& drop_prefixes);

class Child {
  public:
    // Starts the program with standard input from /dev/null, no inherited descriptors past
    // standard error, an empty signal mask and default signal dispositions.
    static Result<std::unique_ptr<Child>> start(const Command& command, EventHandler on_event);

    // A child still running is left running: the reader goes on reading and reaps it.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const;

    // SIGKILL. An error when the process has already ended.
    Status kill();
    // True once the process has ended (it may not have been reaped yet).
    bool has_ended() const;
    // Waits at most `limit` for the reader to hand out the termination.
    bool wait_for_termination(std::chrono::milliseconds limit);

    struct Shared;

  private:
    explicit Child(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace tavvel_lib::engine::process
