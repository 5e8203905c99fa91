// Start to first painted window: the application (setup, main window, front end from the
// compiled table) against a bare GTK window with a WebKitGTK view, on one private Xvfb
// display and D-Bus bus. Both programs signal the same moment: their page has loaded and
// produced two animation frames, and GTK has painted the window after that. Each is started
// once untimed first (the data folder, the caches and the keyring are then warm for both),
// then the two take turns, so a change in the machine's load falls on both alike. Prints
// every time, both medians and their ratio. Needs the GTK build (tavvel and
// bare-webview-window in the bin folder). `--runs N` sets the timed runs of each (15).
// `--memory` measures instead the memory of each at rest, 10 s after its first paint: the
// proportional set size summed over the program's processes (the web view's among them),
// each process's share printed for the first run (use `--runs 3`).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Proc {
    pid_t pid = -1;
    int out = -1;        // read end of the child's standard output
    std::string unread;  // output read but not yet looked at, up to a line's end
};

Proc start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
           bool fd3 = false, const std::string& err_file = "/dev/null") {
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
bool wait_for_line(Proc& p, const std::string& needle, std::string* line_out = nullptr,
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
        if (!mkdtemp(tmpl)) {
            error = "No temporary folder could be made.";
            return;
        }
        root = tmpl;
        // A desktop session has its home and XDG folders; without them the keyring the
        // program asks for secrets cannot start and every start would wait for it.
        for (const char* d : {"data", "config", "home"}) fs::create_directories(root / d);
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

// One start to the first paint, in milliseconds; nothing when it never came (why is in
// `why`). With `ready`, also the time until the program says its page is ready.
std::optional<double> time_start(const fs::path& binary, std::string* why,
                                 std::optional<double>* ready = nullptr) {
    auto& d = desktop();
    const fs::path log = d.root / (binary.filename().string() + ".err");
    auto t0 = Clock::now();
    Proc p = start({binary.string()}, d.env, false, log.string());
    if (p.pid <= 0) {
        *why = "it could not be started.";
        return std::nullopt;
    }
    bool painted = wait_for_line(p, "first paint");
    auto t1 = Clock::now();
    if (painted && ready) {
        *ready = std::nullopt;
        if (wait_for_line(p, ": ready", nullptr, std::chrono::seconds(30)))
            *ready = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    stop(p);
    if (!painted) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        std::string tail = text.str();
        if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
        *why = "it never reported its first paint. Its last output:\n" + tail;
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v);

// The process and every process below it (the web and network processes of WebKit).
std::vector<pid_t> tree_of(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The command name in parentheses may hold blanks; the parent comes after it.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (pid_t c : children[out[i]]) out.push_back(c);
    return out;
}

// The proportional set size of one process in MB, 0 when it is gone.
double pss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kb;
    std::string unit;
    while (in >> key) {
        if (key == "Pss:" && in >> kb >> unit) return static_cast<double>(kb) / 1024.0;
        std::getline(in, unit);
    }
    return 0;
}

// The memory of a started program at rest: `settle` after its first paint, summed over its
// processes. Each process's share is printed with `detail`.
std::optional<double> idle_memory(const fs::path& binary, std::chrono::seconds settle, bool detail,
                                  std::string* why) {
    auto& d = desktop();
    const fs::path log = d.root / (binary.filename().string() + ".err");
    Proc p = start({binary.string()}, d.env, false, log.string());
    if (p.pid <= 0 || !wait_for_line(p, "first paint")) {
        stop(p);
        *why = "it never reported its first paint.";
        return std::nullopt;
    }
    std::this_thread::sleep_for(settle);
    double total = 0;
    for (pid_t pid : tree_of(p.pid)) {
        const double mb = pss_mb(pid);
        total += mb;
        if (detail) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            std::printf("  %-22s %-24s %7.1f MB\n", binary.filename().c_str(), name.c_str(), mb);
        }
    }
    stop(p);
    return total;
}

int run_memory(int runs) {
    const fs::path bin(TAVVEL_BIN_DIR);
    const fs::path programs[2] = {bin / "bare-webview-window", bin / "tavvel"};
    if (!desktop().error.empty()) {
        std::fprintf(stderr, "%s\n", desktop().error.c_str());
        return 1;
    }
    std::vector<double> mb[2];
    std::string why;
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int which = (i + k) % 2;
            auto m = idle_memory(programs[which], std::chrono::seconds(10), i == 0, &why);
            if (!m) {
                std::fprintf(stderr, "%s: %s\n", programs[which].filename().c_str(), why.c_str());
                return 1;
            }
            mb[which].push_back(*m);
        }
    }
    const double bare = median(mb[0]), app = median(mb[1]);
    std::printf(
        "idle memory 10 s after the first paint (PSS of every process), median of %d: bare web "
        "view %.1f MB, tavvel %.1f MB, difference %+.1f MB\n",
        runs, bare, app, app - bare);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(int runs) {
    const fs::path bin(TAVVEL_BIN_DIR);
    const fs::path programs[2] = {bin / "bare-webview-window", bin / "tavvel"};
    for (const auto& p : programs) {
        if (!fs::exists(p)) {
            std::fprintf(stderr, "%s is not built (it needs the GTK build).\n", p.c_str());
            return 1;
        }
    }
    if (!desktop().error.empty()) {
        std::fprintf(stderr, "%s\n", desktop().error.c_str());
        return 1;
    }
    std::vector<double> times[2], ready_times;
    std::string why;
    // The untimed first start of each: its first launch on a fresh data folder.
    for (const auto& p : programs) {
        if (!time_start(p, &why)) {
            std::fprintf(stderr, "%s: %s\n", p.filename().c_str(), why.c_str());
            return 1;
        }
    }
    for (int i = 0; i < runs; ++i) {
        // Turns alternate which program goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            const int which = (i + k) % 2;
            std::optional<double> ready;
            auto ms = time_start(programs[which], &why, which == 1 ? &ready : nullptr);
            if (!ms) {
                std::fprintf(stderr, "%s: %s\n", programs[which].filename().c_str(), why.c_str());
                return 1;
            }
            times[which].push_back(*ms);
            if (ready) ready_times.push_back(*ready);
        }
    }
    for (int w = 0; w < 2; ++w) {
        std::printf("%-20s", programs[w].filename().c_str());
        for (double t : times[w]) std::printf(" %.0f", t);
        std::printf("  (ms)\n");
    }
    const double bare = median(times[0]), app = median(times[1]);
    std::printf(
        "start to first paint, median of %d: bare web view %.0f ms, tavvel %.0f ms, ratio %.2f\n",
        runs, bare, app, app / bare);
    // Not part of the ratio (the bare window has no panels): when the workbench is whole.
    if (!ready_times.empty())
        std::printf("tavvel page ready (every panel in place), median of %zu: %.0f ms\n",
                    ready_times.size(), median(ready_times));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    bool memory = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memory") == 0) memory = true;
        if (i + 1 < argc && std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    return memory ? run_memory(runs) : run(runs);
}
