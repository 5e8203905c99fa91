// The Markdown chunker over one 50 MB line without a space, the text that has nowhere to be
// cut but the token ceiling, beside a UTF-8 check of the same bytes: the floor of any pass
// over them. Prints the time ratio, then the peak memory each needs beyond the text itself,
// each measured once in a child process of its own.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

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

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = -1;
    std::string rest;
    while (in >> key) {
        if (key.size() == std::strlen(field) + 1 && key.compare(0, key.size() - 1, field) == 0) {
            in >> value;
            return value;
        }
        std::getline(in, rest);
    }
    return -1;
}

// The peak resident memory `work` adds beyond what the process held when it began, run once
// in a fresh child (the text is already built and resident there); -1 when it cannot tell.
long peak_kb_beyond_start(std::size_t (*work)()) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(fds[0]);
        const long start = status_kb("VmRSS");
        const std::size_t result = work();
        const long peak = status_kb("VmHWM");
        const long out = result > 0 && start >= 0 && peak >= 0 ? peak - start : -1;
        (void)!::write(fds[1], &out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    long out = -1;
    if (::read(fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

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
    const long floor_kb = peak_kb_beyond_start(floor_once);
    const long chunk_kb = peak_kb_beyond_start(chunk_once);
    if (floor_kb >= 0 && chunk_kb >= 0) {
        fmt::print(
            "peak memory beyond the text: UTF-8 check {:.1f} MB, chunker {:.1f} MB "
            "({:.2f} x the text)\n",
            floor_kb / 1024.0, chunk_kb / 1024.0, chunk_kb * 1024.0 / line().size());
    }
    benchmark::Shutdown();
    return 0;
}
