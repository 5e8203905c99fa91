// Memory at rest with the window open: the application against a bare GTK window with a
// WebKitGTK view, on one private Xvfb display. Each start gets a D-Bus session bus of its
// own; 10 s after the start (and after its first paint) the proportional set size of every
// process of the program is summed: the program, every process below it (WebKit's web and
// network processes, any server it started) and whatever its bus started for it (a keyring,
// a portal). The application runs on a fresh data folder with one small workspace root. Each
// is started once unmeasured first (caches and the data folder warm for both), then the two
// take turns. Prints a table of every process for each start (PSS split into anonymous,
// file-backed and shared memory, and the thread count), both sums and their difference, and
// at the end the medians by process. Needs the GTK build. `--runs N` sets the measured starts
// of each (3); `--settle S` the seconds from the start to the measure (10).

#include <algorithm>
#include <cctype>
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

#include "window_session.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_bench::Clock;
using tavvel_bench::median;

tavvel_bench::Desktop& desktop() {
    static tavvel_bench::Desktop d;
    return d;
}

// The process and every process below it.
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

struct ProcMemory {
    std::string name;
    double pss = 0, anon = 0, file = 0, shmem = 0;  // MB
    int threads = 0;
};

// One process's share, from smaps_rollup and status; nothing when it is gone.
std::optional<ProcMemory> memory_of(pid_t pid, std::string name) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::ifstream in(dir + "smaps_rollup");
    if (!in) return std::nullopt;
    ProcMemory m;
    m.name = std::move(name);
    const std::map<std::string, double*> fields = {
        {"Pss:", &m.pss}, {"Pss_Anon:", &m.anon}, {"Pss_File:", &m.file}, {"Pss_Shmem:", &m.shmem}};
    std::string key, rest;
    bool any = false;
    while (in >> key) {
        long kb = 0;
        if (auto it = fields.find(key); it != fields.end() && in >> kb) {
            *it->second = static_cast<double>(kb) / 1024.0;
            any = true;
        }
        std::getline(in, rest);
    }
    if (!any) return std::nullopt;
    std::ifstream status(dir + "status");
    while (std::getline(status, rest))
        if (rest.rfind("Threads:", 0) == 0) m.threads = std::atoi(rest.c_str() + 8);
    return m;
}

std::string comm_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Every process of one started program, at rest: the program itself is "main", what its
// bus started is marked so.
std::optional<std::vector<ProcMemory>> idle_memory(const fs::path& binary, int settle_s,
                                                   std::string* why) {
    auto& d = desktop();
    tavvel_bench::Bus bus;
    if (!bus.error.empty()) {
        *why = bus.error;
        return std::nullopt;
    }
    auto env = d.env;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    const fs::path log = d.root / (binary.filename().string() + ".err");
    const auto t0 = Clock::now();
    tavvel_bench::Proc p = tavvel_bench::start({binary.string()}, env, false, log.string());
    if (p.pid <= 0 || !tavvel_bench::wait_for_line(p, "first paint")) {
        tavvel_bench::stop(p);
        *why = "it never reported its first paint. Its last output:\n" + tavvel_bench::tail_of(log);
        return std::nullopt;
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(settle_s));
    std::vector<ProcMemory> out;
    for (pid_t pid : tree_of(p.pid))
        if (auto m = memory_of(pid, pid == p.pid ? "main" : comm_of(pid))) out.push_back(*m);
    for (pid_t pid : tree_of(bus.proc.pid))
        if (pid != bus.proc.pid)
            if (auto m = memory_of(pid, comm_of(pid) + " (bus)")) out.push_back(*m);
    tavvel_bench::stop(p);
    return out;
}

double total(const std::vector<ProcMemory>& procs) {
    double sum = 0;
    for (const auto& m : procs) sum += m.pss;
    return sum;
}

void print_table(const char* side, const std::vector<ProcMemory>& procs) {
    for (const auto& m : procs)
        std::printf("  %-6s %-26s %7.1f %7.1f %7.1f %7.1f %4d\n", side, m.name.c_str(), m.pss,
                    m.anon, m.file, m.shmem, m.threads);
    std::printf("  %-6s %-26s %7.1f\n", side, "sum", total(procs));
}

// The data folder's settings, naming one small workspace root of ten notes (written as the
// window tests write them).
void write_data_folder(const fs::path& root) {
    const fs::path notes = root / "notes";
    fs::create_directories(notes / "letters");
    for (int i = 0; i < 5; ++i) {
        std::ofstream(notes / ("note-" + std::to_string(i) + ".md"))
            << "# Note " << i << "\n\nA short note about the matter, with *some* markup.\n";
        std::ofstream(notes / "letters" / ("letter-" + std::to_string(i) + ".md"))
            << "# Letter " << i << "\n\nDear reader,\n\n- one\n- two\n";
    }
    const fs::path data = root / "data" / "com.tavvel.app";
    fs::create_directories(data);
    std::ofstream(data / "settings.yaml") << "workspaces:\n  roots:\n    - path: \""
                                          << notes.string() << "\"\n      indexing: false\n";
}

int run(int runs, int settle_s) {
    const std::vector<fs::path> programs = tavvel_bench::window_programs(desktop());
    if (programs.empty()) return 1;
    const char* sides[2] = {"bare", "tavvel"};
    write_data_folder(desktop().root);
    std::string why;
    for (int k = 0; k < 2; ++k) {
        if (!idle_memory(programs[k], 1, &why)) {
            std::fprintf(stderr, "%s: %s\n", programs[k].filename().c_str(), why.c_str());
            return 1;
        }
    }
    std::vector<double> sums[2], diffs;
    std::map<std::string, std::vector<double>> by_name[2];
    for (int i = 0; i < runs; ++i) {
        std::printf("run %d: %-6s %-26s %7s %7s %7s %7s %4s\n", i + 1, "side", "process", "PSS MB",
                    "anon", "file", "shmem", "thr");
        double run_sum[2] = {0, 0};
        // Turns alternate which program goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            const int which = (i + k) % 2;
            auto procs = idle_memory(programs[which], settle_s, &why);
            if (!procs) {
                std::fprintf(stderr, "%s: %s\n", programs[which].filename().c_str(), why.c_str());
                return 1;
            }
            print_table(sides[which], *procs);
            run_sum[which] = total(*procs);
            sums[which].push_back(run_sum[which]);
            std::map<std::string, double> named;
            for (const auto& m : *procs) named[m.name] += m.pss;
            for (const auto& [name, mb] : named) by_name[which][name].push_back(mb);
        }
        diffs.push_back(run_sum[1] - run_sum[0]);
        std::printf("run %d: bare %.1f MB, tavvel %.1f MB, difference %+.1f MB\n\n", i + 1,
                    run_sum[0], run_sum[1], diffs.back());
    }
    std::printf("median by process (MB)          bare   tavvel  difference\n");
    std::map<std::string, int> names;
    for (const auto& side : by_name)
        for (const auto& [name, v] : side) names[name] = 0;
    for (const auto& [name, unused] : names) {
        double m[2];
        for (int k = 0; k < 2; ++k) {
            auto v = by_name[k][name];
            v.resize(static_cast<std::size_t>(runs), 0.0);  // absent in a run counts as 0
            m[k] = median(v);
        }
        std::printf("  %-28s %7.1f %7.1f %+9.1f\n", name.c_str(), m[0], m[1], m[1] - m[0]);
    }
    std::printf(
        "idle memory %d s after start (PSS of every process), median of %d: bare web view "
        "%.1f MB, tavvel %.1f MB, difference %+.1f MB\n",
        settle_s, runs, median(sums[0]), median(sums[1]), median(diffs));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3, settle = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--settle") == 0) settle = std::max(1, std::atoi(argv[i + 1]));
    }
    return run(runs, settle);
}
