// 10,000 files written in one burst inside a watched folder: the time until the watcher
// has handed out the last of them, beside the time the burst itself took to write (the
// floor). The watcher cannot finish before the burst plus its quiet period of 500 ms, so
// "overhead" is what it adds beyond both.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "filesystem/watcher.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_WatcherBurst(benchmark::State& state) {
    tavvel_lib::log::set_quiet(true);
    const int files = static_cast<int>(state.range(0));
    const fs::path root = fs::temp_directory_path() / "tavvel-bench-watch";
    double burst_ms = 0, last_ms = 0;
    for (auto _ : state) {
        fs::remove_all(root);
        for (int d = 0; d < 100; ++d) fs::create_directories(root / std::to_string(d));
        auto watcher = tavvel_lib::filesystem::watcher::FileWatcher::create({root});
        if (!watcher) {
            state.SkipWithError(watcher.error().message().c_str());
            return;
        }
        const auto start = Clock::now();
        for (int i = 0; i < files; ++i) {
            std::ofstream(root / std::to_string(i % 100) / (std::to_string(i) + ".md")) << "# x\n";
        }
        const auto written = Clock::now();
        std::set<fs::path> seen;
        const auto deadline = written + std::chrono::seconds(60);
        auto last = written;
        while (static_cast<int>(seen.size()) < files && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (auto& c : (*watcher)->poll_changes()) {
                seen.insert(c.path);
                last = Clock::now();
            }
        }
        if (static_cast<int>(seen.size()) < files) {
            state.SkipWithError("the watcher lost changes");
            return;
        }
        burst_ms = std::chrono::duration<double, std::milli>(written - start).count();
        last_ms = std::chrono::duration<double, std::milli>(last - start).count();
        state.SetIterationTime(last_ms / 1000.0);
    }
    fs::remove_all(root);
    state.counters["burst_ms"] = burst_ms;
    state.counters["last_change_ms"] = last_ms;
    state.counters["overhead_ms"] = last_ms - burst_ms - 500.0;
    state.counters["files_per_s"] = files / (last_ms / 1000.0);
}
BENCHMARK(BM_WatcherBurst)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
