#include "engine/orphan_sidecars.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/program_location.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::engine::sidecar {
namespace {

namespace fs = std::filesystem;

// Environments are small; a larger file is not one of ours.
constexpr std::streamsize kMaxEnvironBytes = 1024 * 1024;

struct ProcStat {
    char state = '?';
    unsigned long long start_time = 0;
};

std::optional<std::string> read_small_file(const fs::path& path, std::streamsize limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out(static_cast<size_t>(limit), '\0');
    in.read(out.data(), limit);
    if (in.bad()) return std::nullopt;
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// State and start time from /proc/<pid>/stat. The command name may hold spaces and
// parentheses, so the fields are counted from the last ')'.
std::optional<ProcStat> read_stat(pid_t pid) {
    auto text = read_small_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text) return std::nullopt;
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    ProcStat st;
    std::string field;
    fields >> st.state;
    // Fields 4 to 21 come before the start time (field 22).
    for (int i = 4; i <= 21; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    if (!(fields >> st.start_time)) return std::nullopt;
    return st;
}

std::optional<fs::path> executable_of(pid_t pid) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return std::nullopt;  // gone, a kernel thread, or not ours to look at
    fs::path resolved = fs::canonical(exe, ec);
    return ec ? exe : resolved;
}

// The marker in the environment the process was started with, if any.
std::optional<std::string> marker_of(pid_t pid) {
    auto environ_text = read_small_file(fmt::format("/proc/{}/environ", pid), kMaxEnvironBytes);
    if (!environ_text) return std::nullopt;
    const std::string prefix = std::string(kOwnerVariable) + "=";
    size_t at = 0;
    while (at < environ_text->size()) {
        size_t end = environ_text->find('\0', at);
        if (end == std::string::npos) end = environ_text->size();
        std::string_view entry(environ_text->data() + at, end - at);
        if (entry.rfind(prefix, 0) == 0) return std::string(entry.substr(prefix.size()));
        at = end + 1;
    }
    return std::nullopt;
}

// True while the process a marker names still runs: same pid, same start time, not a zombie.
bool owner_alive(std::string_view marker) {
    const size_t colon = marker.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string pid_text(marker.substr(0, colon));
    const std::string start_text(marker.substr(colon + 1));
    char* end = nullptr;
    const long pid = std::strtol(pid_text.c_str(), &end, 10);
    if (pid_text.empty() || *end != '\0' || pid <= 0) return false;
    const unsigned long long start = std::strtoull(start_text.c_str(), &end, 10);
    if (start_text.empty() || *end != '\0') return false;
    const auto st = read_stat(static_cast<pid_t>(pid));
    return st && st->start_time == start && st->state != 'Z' && st->state != 'X';
}

std::vector<pid_t> list_pids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
    }
    return out;
}

bool is_left_over_server(pid_t pid, const fs::path& sidecar, bool log_decision) {
    const auto exe = executable_of(pid);
    // Exact bytes: a lossy comparison could take another folder for ours.
    if (!exe || exe->native() != sidecar.native()) return false;
    const auto marker = marker_of(pid);
    if (!marker) {
        if (log_decision) {
            log::debug("[engine] sidecar pid {} was not started by Tavvel; left alone", pid);
        }
        return false;
    }
    if (owner_alive(*marker)) {
        if (log_decision) log::debug("[engine] sidecar pid {} has a live owner; left alone", pid);
        return false;
    }
    return true;
}

// Kills `pid` once a pidfd holds it and the process behind it still qualifies, so a pid
// reused in between is never signalled.
void kill_left_over(pid_t pid, const fs::path& sidecar) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        if (is_left_over_server(pid, sidecar, false)) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        }
        ::close(pidfd);
        return;
    }
    if (errno != ENOSYS) return;  // already gone
#endif
    ::kill(pid, SIGKILL);
}

}  // namespace

std::string owner_marker() {
    const pid_t self = ::getpid();
    const auto st = read_stat(self);
    return fmt::format("{}:{}", self, st ? st->start_time : 0);
}

void reap_orphan_sidecars(const fs::path& sidecar_program) {
    const pid_t self = ::getpid();
    for (pid_t pid : list_pids()) {
        if (pid == self || !is_left_over_server(pid, sidecar_program, true)) continue;
        log::warn("[engine] reaping orphaned sidecar pid {} ({})", pid,
                  util::lossy_utf8(sidecar_program.string()));
        kill_left_over(pid, sidecar_program);
    }
}

void reap_orphan_sidecars() {
    auto exe = own_executable();
    if (!exe || exe->parent_path().empty()) return;
    const fs::path candidate = exe->parent_path() / std::string(kSidecarProgram);
    std::error_code ec;
    const fs::path sidecar = fs::canonical(candidate, ec);
    if (ec) {
        log::debug("[engine] reap: sidecar path {} did not resolve ({}); skipping orphan match",
                   util::lossy_utf8(candidate.string()), ec.message());
        return;
    }
    reap_orphan_sidecars(sidecar);
}

}  // namespace tavvel_lib::engine::sidecar
