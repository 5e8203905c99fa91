#pragma once
// What the window benchmarks share: starting a program with its output on a pipe, reading
// its lines until one says what is awaited, stopping it by its id, and a private Xvfb display
// and D-Bus session bus with the home and XDG folders of a desktop session under one
// temporary folder. Both the application and the bare web view window report "first paint"
// on their output when TAVVEL_REPORT_FIRST_PAINT is set.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tavvel_bench {

using Clock = std::chrono::steady_clock;

struct Proc {
    pid_t pid = -1;
    int out = -1;        // read end of the child's standard output
    std::string unread;  // output read but not yet looked at, up to a line's end
};

// Starts `argv` with `extra` added to this process's environment. Its standard output (or,
// with `fd3`, its descriptor 3) is the pipe read by wait_for_line; its errors go to `err_file`.
inline Proc start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& extra, bool fd3 = false,
                  const std::string& err_file = "/dev/null") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (auto eq = kv.find('='); eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> env_text, args = argv;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int p[2];
    if (pipe(p) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], fd3 ? 3 : 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd3) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    Proc proc;
    if (posix_spawnp(&proc.pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0)
        proc.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    proc.out = p[0];
    return proc;
}

// Reads the child's output until a line contains `needle`, or the time runs out. The lines
// after it stay for the next call.
inline bool wait_for_line(Proc& p, const std::string& needle, std::string* line_out = nullptr,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = Clock::now() + limit;
    for (;;) {
        for (std::size_t nl; (nl = p.unread.find('\n')) != std::string::npos;) {
            std::string line = p.unread.substr(0, nl);
            p.unread.erase(0, nl + 1);
            if (needle.empty() || line.find(needle) != std::string::npos) {
                if (line_out) *line_out = line;
                return true;
            }
        }
        if (Clock::now() >= until) return false;
        pollfd pfd{p.out, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char chunk[512];
        ssize_t n = read(p.out, chunk, sizeof chunk);
        if (n <= 0) return false;
        p.unread.append(chunk, static_cast<std::size_t>(n));
    }
}

// SIGTERM, then SIGKILL when the child has not ended after five seconds.
inline void stop(Proc& p) {
    if (p.pid <= 0) return;
    kill(p.pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) break;
        if (i == 99) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
        }
        usleep(50 * 1000);
    }
    if (p.out >= 0) close(p.out);
    p = {};
}

// A D-Bus session bus of its own; what it starts on a program's behalf are its children.
struct Bus {
    Proc proc;
    std::string address;
    std::string error;

    Bus() {
        proc = start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, true);
        if (!wait_for_line(proc, "", &address, std::chrono::seconds(20)))
            error = "dbus-daemon did not start.";
    }
    ~Bus() { stop(proc); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

// One display and one bus under a temporary folder, removed with it.
struct Desktop {
    Proc xvfb;
    std::unique_ptr<Bus> bus;
    std::map<std::string, std::string> env;
    std::string error;
    std::filesystem::path root;

    Desktop() {
        char tmpl[] = "/tmp/tavvel-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "No temporary folder could be made.";
            return;
        }
        root = tmpl;
        // A desktop session has its home and XDG folders; without them the keyring the
        // program asks for secrets cannot start and every start would wait for it.
        for (const char* d : {"data", "config", "home"})
            std::filesystem::create_directories(root / d);
        xvfb =
            start({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                  {}, true);
        std::string display;
        if (!wait_for_line(xvfb, "", &display, std::chrono::seconds(20))) {
            error = "Xvfb did not start.";
            return;
        }
        bus = std::make_unique<Bus>();
        if (!bus->error.empty()) {
            error = bus->error;
            return;
        }
        env = {{"DISPLAY", ":" + display},
               {"DBUS_SESSION_BUS_ADDRESS", bus->address},
               {"XDG_DATA_HOME", (root / "data").string()},
               {"XDG_CONFIG_HOME", (root / "config").string()},
               {"HOME", (root / "home").string()},
               {"WAYLAND_DISPLAY", ""},
               {"NO_AT_BRIDGE", "1"},
               {"TAVVEL_REPORT_FIRST_PAINT", "1"}};
    }
    ~Desktop() {
        bus.reset();
        stop(xvfb);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
};

// The two programs the window benchmarks compare, the bare window first; empty (the reason
// printed) when either is not built or the desktop did not start.
inline std::vector<std::filesystem::path> window_programs(const Desktop& desktop) {
    const std::filesystem::path bin(TAVVEL_BIN_DIR);
    std::vector<std::filesystem::path> programs = {bin / "bare-webview-window", bin / "tavvel"};
    for (const auto& p : programs) {
        if (!std::filesystem::exists(p)) {
            std::fprintf(stderr, "%s is not built (it needs the GTK build).\n", p.c_str());
            return {};
        }
    }
    if (!desktop.error.empty()) {
        std::fprintf(stderr, "%s\n", desktop.error.c_str());
        return {};
    }
    return programs;
}

// The last `n` bytes of a file (a program's error output).
inline std::string tail_of(const std::filesystem::path& file, std::size_t n = 2000) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string tail = text.str();
    return tail.size() > n ? tail.substr(tail.size() - n) : tail;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace tavvel_bench
