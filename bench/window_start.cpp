// Start to first painted window: the application (setup, main window, front end from the
// compiled table) against a bare GTK window with a WebKitGTK view, on one private Xvfb
// display and D-Bus bus. Both programs signal the same moment: their page has loaded and
// produced two animation frames, and GTK has painted the window after that. Each is started
// once untimed first (the data folder, the caches and the keyring are then warm for both),
// then the two take turns, so a change in the machine's load falls on both alike. Prints
// every time, both medians and their ratio. Needs the GTK build (tavvel and
// bare-webview-window in the bin folder). `--runs N` sets the timed runs of each (15). The
// memory of both at rest is bench_idle_memory's.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "window_session.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_bench::Clock;
using tavvel_bench::median;
using tavvel_bench::Proc;
using tavvel_bench::start;
using tavvel_bench::stop;
using tavvel_bench::wait_for_line;

tavvel_bench::Desktop& desktop() {
    static tavvel_bench::Desktop d;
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
        *why = "it never reported its first paint. Its last output:\n" + tavvel_bench::tail_of(log);
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int run(int runs) {
    const std::vector<fs::path> programs = tavvel_bench::window_programs(desktop());
    if (programs.empty()) return 1;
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
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    return run(runs);
}
