/*
 * Sends each log line to one process-wide spdlog logger and, while a capture is alive, to an
 * in-memory list as well. The logger starts with a standard error sink; opening a file adds a
 * second sink beside it. Writing, swapping the file sink, quieting and capturing take the same
 * mutex, while level checks do without it. Captures share one list and a count, so they are
 * windows onto common state rather than separate recordings.
 */
#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::log {
namespace {

struct State {
    util::Mutex mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::sink> stderr_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink GUARDED_BY(mutex);
    bool quiet GUARDED_BY(mutex) = false;
    // Changed under the mutex; read without it by wanted().
    std::atomic<int> captures{0};
    std::vector<std::string> captured GUARDED_BY(mutex);
};

State& state() {
    static State* s = [] {
        auto* st = new State;  // lives for the process: logging may happen during exit
        st->stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        st->logger = std::make_shared<spdlog::logger>("tavvel", st->stderr_sink);
        st->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
        st->logger->set_level(spdlog::level::info);
        // Lines below warn may stay buffered in the file sink until a warning or error flushes
        // them.
        st->logger->flush_on(spdlog::level::warn);
        return st;
    }();
    return *s;
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            return "OFF";
    }
    return "INFO";
}

}  // namespace

bool wanted(Level level) {
    auto& s = state();
    // A live capture wants every level: at the default info level, Debug gives false here until a
    // Capture exists, then true.
    return s.captures.load() > 0 || s.logger->should_log(to_spd(level));
}

void write(Level level, std::string_view message) {
    auto& s = state();
    util::MutexLock lock(s.mutex);
    // Captured before the logger applies its level, so a Debug line "x" is kept as "DEBUG x" even
    // when no sink prints it.
    if (s.captures > 0)
        s.captured.push_back(std::string(level_name(level)) + " " + std::string(message));
    // Passing the message as an argument keeps braces in it from being read as format fields.
    s.logger->log(to_spd(level), "{}", message);
}

void open_file(const std::filesystem::path& file) {
    auto& s = state();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    try {
        // Built before the old sink is removed, so a failed open leaves the previous log file in
        // use. The false means append, not truncate.
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
        sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
        util::MutexLock lock(s.mutex);
        // One log file at a time: a second start-up in the same process moves it.
        auto& sinks = s.logger->sinks();
        if (s.file_sink)
            sinks.erase(std::remove(sinks.begin(), sinks.end(), s.file_sink), sinks.end());
        sinks.push_back(sink);
        s.file_sink = sink;
    } catch (const spdlog::spdlog_ex& e) {
        s.logger->warn("Could not open the log file {}: {}", file.string(), e.what());
    }
}

void set_level(Level level) { state().logger->set_level(to_spd(level)); }

void set_quiet(bool quiet) {
    auto& s = state();
    util::MutexLock lock(s.mutex);
    if (quiet == s.quiet) return;
    s.quiet = quiet;
    // Only this sink's level changes, so the file and captures still get their lines; trace hands
    // filtering back to the logger's level.
    s.stderr_sink->set_level(quiet ? spdlog::level::off : spdlog::level::trace);
}

Capture::Capture() {
    auto& s = state();
    util::MutexLock lock(s.mutex);
    // Only the first of overlapping captures clears the list; one opened inside another also sees
    // the lines kept before it began.
    if (s.captures++ == 0) s.captured.clear();
}

Capture::~Capture() {
    auto& s = state();
    util::MutexLock lock(s.mutex);
    --s.captures;
}

std::vector<std::string> Capture::lines() const {
    auto& s = state();
    util::MutexLock lock(s.mutex);
    return s.captured;
}

bool Capture::contains(std::string_view needle) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace tavvel_lib::log
