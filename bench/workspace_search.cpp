// The plain workspace line search over a generated tree of 10,000 Markdown documents (front
// matter, a few paragraphs, one document in ten holding the word searched for, in mixed case),
// every hit collected, beside ripgrep searching the same tree case-insensitively with one
// thread and with its default threads. Warm: the tree in the kernel's caches. Without `rg`
// on the PATH the peer rows are skipped with a message.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "search_tree.hpp"
#include "services/workspace/workspace_search.hpp"

namespace {
namespace fs = std::filesystem;
namespace ws = tavvel_lib::services::workspace_search;

constexpr int kDocuments = tavvel_bench::kSearchDocuments;
constexpr int kMatching = tavvel_bench::kSearchMatching;
constexpr const char* kQuery = tavvel_bench::kSearchQuery;

struct Tree {
    tavvel_bench::SearchTree files{"textsearch"};
    fs::path root() const { return files.tree(); }
};

const Tree& tree() {
    static const Tree t;
    return t;
}

std::size_t search() {
    auto hits = ws::search_workspace_multi({tree().root()}, kQuery, 1'000'000);
    return hits ? hits->size() : 0;
}

bool have_rg() { return std::system("command -v rg >/dev/null 2>&1") == 0; }

// ripgrep over the same documents, its matching lines counted.
std::size_t rg_lines(int threads) {
    const std::string command =
        fmt::format("rg --ignore-case --no-heading --line-number --threads {} -g '*.md' '{}' '{}'",
                    threads, kQuery, tree().root().string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::size_t lines = 0;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    ::pclose(pipe);
    return lines;
}
std::size_t rg_one_thread() { return rg_lines(1); }
std::size_t rg_default_threads() { return rg_lines(0); }

double g_search = 0;
double g_rg_one = 0;
double g_rg_default = 0;

template <std::size_t (*Run)()>
void run_warm(benchmark::State& state, double& rate) {
    int64_t files = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (Run() != static_cast<std::size_t>(kMatching)) state.SkipWithError("hits were missed");
        files += kDocuments;
    }
    rate = static_cast<double>(files) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

void BM_SearchWorkspaceWarm(benchmark::State& state) { run_warm<search>(state, g_search); }
BENCHMARK(BM_SearchWorkspaceWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RipgrepOneThreadWarm(benchmark::State& state) {
    if (!have_rg()) {
        state.SkipWithError("rg is not installed; peer run skipped");
        return;
    }
    run_warm<rg_one_thread>(state, g_rg_one);
}
BENCHMARK(BM_RipgrepOneThreadWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RipgrepThreadsWarm(benchmark::State& state) {
    if (!have_rg()) {
        state.SkipWithError("rg is not installed; peer run skipped");
        return;
    }
    run_warm<rg_default_threads>(state, g_rg_default);
}
BENCHMARK(BM_RipgrepThreadsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)tree();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_rg_one > 0 && g_rg_default > 0) {
        // Ratios of time: below 1 the search is the faster.
        std::printf(
            "warm: search_workspace_multi %.0f files/s, rg -j1 %.0f files/s (time ratio %.2f), "
            "rg %.0f files/s (time ratio %.2f)\n",
            g_search, g_rg_one, g_rg_one / g_search, g_rg_default, g_rg_default / g_search);
    } else {
        std::printf("warm: search_workspace_multi %.0f files/s; rg not installed, no peer run\n",
                    g_search);
    }
    return 0;
}
