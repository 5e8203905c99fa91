// Start to first painted window: the application (setup, main window, front end from the
// compiled table) against a bare GTK window with a WebKitGTK view. Each run starts the
// program on a private Xvfb display and D-Bus bus, waits for its "first paint" line and
// stops it. Needs the GTK build (tavvel and bare-webview-window in the bin folder).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Proc {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output
};

Proc start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
           bool fd3 = false) {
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
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (fd3) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    Proc proc;
    if (posix_spawnp(&proc.pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0)
        proc.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    proc.out = p[0];
    return proc;
}

// Reads the child's output until a line contains `needle`, or the time runs out.
bool wait_for_line(const Proc& p, const std::string& needle, std::string* line_out = nullptr,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string buffer;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        pollfd pfd{p.out, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char chunk[512];
        ssize_t n = read(p.out, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, n);
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;
             buffer.erase(0, nl + 1)) {
            std::string line = buffer.substr(0, nl);
            if (needle.empty() || line.find(needle) != std::string::npos) {
                if (line_out) *line_out = line;
                return true;
            }
        }
    }
    return false;
}

void stop(Proc& p) {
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

// One display and one bus for every run of the program.
struct Desktop {
    Proc xvfb, bus;
    std::map<std::string, std::string> env;
    std::string error;
    fs::path root;

    Desktop() {
        char tmpl[] = "/tmp/tavvel-bench-XXXXXX";
        root = mkdtemp(tmpl);
        xvfb =
            start({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                  {}, true);
        std::string display;
        if (!wait_for_line(xvfb, "", &display, std::chrono::seconds(20))) {
            error = "Xvfb did not start.";
            return;
        }
        bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, true);
        std::string address;
        if (!wait_for_line(bus, "", &address, std::chrono::seconds(20))) {
            error = "dbus-daemon did not start.";
            return;
        }
        env = {{"DISPLAY", ":" + display},
               {"DBUS_SESSION_BUS_ADDRESS", address},
               {"XDG_DATA_HOME", (root / "data").string()},
               {"XDG_CONFIG_HOME", (root / "config").string()},
               {"HOME", (root / "home").string()},
               {"WAYLAND_DISPLAY", ""},
               {"NO_AT_BRIDGE", "1"},
               {"TAVVEL_REPORT_FIRST_PAINT", "1"}};
    }
    ~Desktop() {
        stop(bus);
        stop(xvfb);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

void run_start(benchmark::State& state, const char* program, const char* marker) {
    const fs::path binary = fs::path(TAVVEL_BIN_DIR) / program;
    if (!fs::exists(binary)) {
        state.SkipWithError((binary.string() + " is not built (it needs the GTK build).").c_str());
        return;
    }
    auto& d = desktop();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto t0 = Clock::now();
        Proc p = start({binary.string()}, d.env);
        bool painted = wait_for_line(p, marker);
        auto t1 = Clock::now();
        stop(p);
        if (!painted) {
            state.SkipWithError(
                (std::string(program) + " never reported its first paint.").c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

void BM_StartToFirstPaint_Tavvel(benchmark::State& state) {
    run_start(state, "tavvel", "first paint");
}
void BM_StartToFirstPaint_BareWebView(benchmark::State& state) {
    run_start(state, "bare-webview-window", "first paint");
}

BENCHMARK(BM_StartToFirstPaint_BareWebView)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_StartToFirstPaint_Tavvel)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
