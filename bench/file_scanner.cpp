// The workspace walk over a generated tree of 10,000 Markdown documents (front matter with
// ids, in nested folders beside skipped build folders), in files per second, beside `find`
// listing the same files. Warm: the tree in the kernel's caches. Cold: after the dentry and
// inode caches are dropped, which needs root and TAVVEL_BENCH_DROP_CACHES=1 (it slows every
// other program on the machine for a moment); without it the cold rows are skipped.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "filesystem/frontmatter.hpp"
#include "services/workspace/file_scanner.hpp"

namespace {
namespace fs = std::filesystem;
using tavvel_lib::services::file_scanner::FileScanner;

constexpr int kDocuments = 10000;

class Tree {
  public:
    Tree() {
        const char* tmp = std::getenv("TMPDIR");
        root_ =
            fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavvel-bench-scan-{}", ::getpid());
        for (int i = 0; i < kDocuments; ++i) {
            // 20 clients, 10 matters each, 50 documents per matter.
            const fs::path folder =
                root_ / fmt::format("client-{:02}", i % 20) / fmt::format("matter-{}", i / 20 % 10);
            if (i < 200) fs::create_directories(folder);
            std::ofstream(folder / fmt::format("{:05}-note.md", i))
                << "---\nid: " << tavvel_lib::filesystem::frontmatter::generate_document_id()
                << "\ntitle: Note " << i << "\n---\n\nText.\n";
        }
        // What the walk skips and find does not: kept out of both counts.
        fs::create_directories(root_ / "node_modules" / "pkg");
        std::ofstream(root_ / "node_modules" / "pkg" / "readme.md") << "x";
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

const Tree& tree() {
    static const Tree t;
    return t;
}

std::size_t scan() {
    auto found = FileScanner(tree().root()).scan_documents();
    return found ? found->size() : 0;
}

// find over the same tree, its output counted line by line.
std::size_t find_files() {
    const std::string command =
        fmt::format("find '{}' -path '*/node_modules' -prune -o -type f -name '*.md' -print",
                    tree().root().string());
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

bool drop_caches() {
    const char* allowed = std::getenv("TAVVEL_BENCH_DROP_CACHES");
    if (!allowed || std::string(allowed) != "1") return false;
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "2\n";
    return static_cast<bool>(out.flush());
}

template <class F>
double files_per_second(F&& walk) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t files = walk();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (files != kDocuments) std::fprintf(stderr, "walk found %zu files\n", files);
    return seconds > 0 ? static_cast<double>(files) / seconds : 0;
}

double g_scan_warm = 0;
double g_find_warm = 0;

template <std::size_t (*Walk)()>
void run_warm(benchmark::State& state, double& rate) {
    int64_t files = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::size_t n = Walk();
        if (n != kDocuments) state.SkipWithError("the walk missed files");
        files += static_cast<int64_t>(n);
    }
    rate = static_cast<double>(files) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

void BM_ScanDocumentsWarm(benchmark::State& state) { run_warm<scan>(state, g_scan_warm); }
BENCHMARK(BM_ScanDocumentsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindWarm(benchmark::State& state) { run_warm<find_files>(state, g_find_warm); }
BENCHMARK(BM_FindWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)tree();
    double scan_cold = 0, find_cold = 0;
    if (drop_caches()) {
        scan_cold = files_per_second(scan);
        if (drop_caches()) find_cold = files_per_second(find_files);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("warm: scan_documents %.0f files/s, find %.0f files/s, ratio %.2f\n", g_scan_warm,
                g_find_warm, g_find_warm > 0 ? g_scan_warm / g_find_warm : 0);
    if (scan_cold > 0 && find_cold > 0) {
        std::printf("cold: scan_documents %.0f files/s, find %.0f files/s, ratio %.2f\n", scan_cold,
                    find_cold, scan_cold / find_cold);
    } else {
        std::printf("cold: skipped (needs root and TAVVEL_BENCH_DROP_CACHES=1)\n");
    }
    return 0;
}
