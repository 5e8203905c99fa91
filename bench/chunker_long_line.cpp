// The Markdown chunker over one 50 MB line without a space, the text that has nowhere to be
// cut but the token ceiling, beside a UTF-8 check of the same bytes: the floor of any pass
// over them. Prints the time ratio, then the peak memory each needs beyond the text itself,
// each measured once in a child process of its own.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "peak_memory.hpp"
#include "services/index/chunker.hpp"
#include "util/text.hpp"

namespace {

constexpr std::size_t kLineBytes = 50u * 1024 * 1024;

const std::string& line() {
    static const std::string text = [] {
        std::string s;
        s.reserve(kLineBytes + 1);
        for (std::size_t i = 0; i < kLineBytes; ++i)
            s.push_back(static_cast<char>(i % 7 == 3 ? '0' + i % 10 : 'a' + i % 26));
        s.push_back('\n');
        return s;
    }();
    return text;
}

std::size_t chunk_once() {
    const tavvel_lib::services::chunking::MarkdownChunker chunker;
    auto r = chunker.chunk(line(), "Line");
    return r ? r->size() : 0;
}

std::size_t floor_once() { return tavvel_lib::util::valid_utf8(line()) ? line().size() : 0; }

void BM_Utf8Floor(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(floor_once());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line().size()));
}
BENCHMARK(BM_Utf8Floor)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ChunkLongLine(benchmark::State& state) {
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunks = chunk_once();
        if (chunks == 0) {
            state.SkipWithError("the line gave no chunks");
            return;
        }
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line().size()));
    state.counters["chunks"] = double(chunks);
}
BENCHMARK(BM_ChunkLongLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the bytes-per-second of both runs to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            if (name.find("BM_Utf8Floor") == 0) floor_ = it->second.value;
            if (name.find("BM_ChunkLongLine") == 0) chunk_ = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double floor_ = 0;
    double chunk_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)line();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double mb = line().size() / 1e6;
    if (reporter.floor_ > 0 && reporter.chunk_ > 0) {
        fmt::print(
            "line {:.1f} MB: UTF-8 check {:.1f} MB/s, chunker {:.1f} MB/s, "
            "chunker time / floor time = {:.1f}\n",
            mb, reporter.floor_ / 1e6, reporter.chunk_ / 1e6, reporter.floor_ / reporter.chunk_);
    }
    const long floor_kb = tavvel_bench::peak_kb_beyond_start(floor_once);
    const long chunk_kb = tavvel_bench::peak_kb_beyond_start(chunk_once);
    if (floor_kb >= 0 && chunk_kb >= 0) {
        fmt::print(
            "peak memory beyond the text: UTF-8 check {:.1f} MB, chunker {:.1f} MB "
            "({:.2f} x the text)\n",
            floor_kb / 1024.0, chunk_kb / 1024.0, chunk_kb * 1024.0 / line().size());
    }
    benchmark::Shutdown();
    return 0;
}
