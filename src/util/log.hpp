#pragma once
// The one logging facade. Messages are plain sentences; a component may add a prefix such
// as "[engine]" itself. Secrets never go through here.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tavvel_lib::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

void write(Level level, std::string_view message);
// Whether a line of `level` would reach a sink or a capture; the cheap lines skip their
// formatting when not.
bool wanted(Level level);

// Sends log lines also to `file` (created with its folder). Safe to call once at start-up.
void open_file(const std::filesystem::path& file);
void set_level(Level level);
// Keeps lines from reaching standard error (tests and tools that print their own output).
void set_quiet(bool quiet);

template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (!wanted(Level::Debug)) return;
    write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
    if (!wanted(Level::Trace)) return;
    write(Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}

// Lets tests see what was logged: every line written while a capture is alive is kept.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // "LEVEL message" lines, in order.
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;
};

}  // namespace tavvel_lib::log
