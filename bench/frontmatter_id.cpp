// The fast id read over a folder of 10,000 documents, as the scanner and the watcher dispatch
// run it: files per second with a warm page cache.

#include <benchmark/benchmark.h>

#include <unistd.h>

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

void BM_ReadFrontmatterId(benchmark::State& state) {
    const auto& paths = corpus().paths();
    int64_t files = 0;
    for (auto _ : state) {
        int found = 0;
        for (const auto& p : paths) {
            if (frontmatter::read_frontmatter_id(p)) ++found;
        }
        if (found != kDocuments) state.SkipWithError("an id was not found");
        files += static_cast<int64_t>(paths.size());
    }
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFrontmatterId)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
