// The fast id read over a folder of 10,000 documents, as the scanner and the watcher dispatch
// run it: files per second with a warm page cache, beside the floor of a bare open, read of
// 64 KiB and close over the same files. The ratio of the two is printed at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "filesystem/frontmatter.hpp"

namespace {
namespace fs = std::filesystem;
namespace frontmatter = tavvel_lib::filesystem::frontmatter;

constexpr int kDocuments = 10000;

// A corpus of realistic documents: a front matter block of a dozen keys and a body of a few
// kilobytes; every 50th document is larger than the 64 KiB head.
class Corpus {
  public:
    Corpus() {
        const char* tmp = std::getenv("TMPDIR");
        root_ =
            fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavvel-bench-ids-{}", ::getpid());
        fs::create_directories(root_);
        const std::string body = [] {
            std::string b;
            for (int i = 0; i < 60; ++i) {
                b += fmt::format(
                    "Paragraph {} of the agreement between the parties, with terms.\n\n", i);
            }
            return b;
        }();
        for (int i = 0; i < kDocuments; ++i) {
            const fs::path p = root_ / fmt::format("{:05}-document.md", i);
            std::ofstream out(p, std::ios::binary);
            out << "---\nid: " << frontmatter::generate_document_id() << "\ntitle: Document " << i
                << "\ncreated: 2025-03-05T08:00:00Z\nmodified: 2025-03-05T08:00:00Z\n"
                << "tags:\n  - legal\n  - draft\ncategory: clients/acme\nstatus: active\n"
                << "summary: A short summary of the document.\n---\n\n"
                << body;
            if (i % 50 == 0) out << std::string(70000, 'x') << "\n";
            paths_.push_back(p);
        }
    }
    ~Corpus() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const std::vector<fs::path>& paths() const { return paths_; }

  private:
    fs::path root_;
    std::vector<fs::path> paths_;
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

// Files per second of the last run of each benchmark.
double g_id_rate = 0;
double g_bare_rate = 0;

double rate(int64_t files, std::chrono::steady_clock::duration spent) {
    const double seconds = std::chrono::duration<double>(spent).count();
    return seconds > 0 ? static_cast<double>(files) / seconds : 0;
}

void BM_ReadFrontmatterId(benchmark::State& state) {
    const auto& paths = corpus().paths();
    int64_t files = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int found = 0;
        for (const auto& p : paths) {
            if (frontmatter::read_frontmatter_id(p)) ++found;
        }
        if (found != kDocuments) state.SkipWithError("an id was not found");
        files += static_cast<int64_t>(paths.size());
    }
    g_id_rate = rate(files, std::chrono::steady_clock::now() - start);
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFrontmatterId)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: what opening, reading the first 64 KiB and closing each file costs.
void BM_BareOpenRead64KiB(benchmark::State& state) {
    const auto& paths = corpus().paths();
    static char buffer[65536];
    int64_t files = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int64_t bytes = 0;
        for (const auto& p : paths) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) bytes += n;
            ::close(fd);
        }
        benchmark::DoNotOptimize(bytes);
        files += static_cast<int64_t>(paths.size());
    }
    g_bare_rate = rate(files, std::chrono::steady_clock::now() - start);
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareOpenRead64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_id_rate > 0 && g_bare_rate > 0) {
        std::printf(
            "read_frontmatter_id: %.0f files/s; bare open+read 64 KiB+close: %.0f files/s; "
            "ratio %.2f\n",
            g_id_rate, g_bare_rate, g_id_rate / g_bare_rate);
    }
    return 0;
}
