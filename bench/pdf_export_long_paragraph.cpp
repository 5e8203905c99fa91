// The PDF export of one long paragraph (prose with emphasis and inline code, no line breaks)
// of 1, 2, 4 and 8 MB: its time per megabyte at each size, and the peak memory the export adds
// beyond the text, measured once per size in a child process of its own. Both must stay flat
// as the paragraph grows.
//
//   build/bin/bench_pdf_export_long_paragraph

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "peak_memory.hpp"
#include "services/export/pdf_export.hpp"

namespace {

namespace pdf = tavvel_lib::services::pdf_export;
namespace fs = std::filesystem;

std::string paragraph(std::size_t bytes) {
    std::string s;
    s.reserve(bytes + 32);
    for (std::size_t i = 0; s.size() < bytes; ++i)
        s += i % 9 == 3 ? "*stressed* " : i % 17 == 7 ? "`code` " : "lorem ipsum dolor ";
    s.push_back('\n');
    return s;
}

const pdf::PdfExportFolders& folders() {
    static const pdf::PdfExportFolders f = [] {
        const fs::path root = fs::temp_directory_path() /
                              ("tavvel-bench-long-paragraph-" + std::to_string(::getpid()));
        fs::create_directories(root / "tmp");
        return pdf::PdfExportFolders{root / "tmp", root / "fonts"};
    }();
    return f;
}

std::size_t export_once(const std::string& content) {
    pdf::PdfExportRequest request;
    request.content = content;
    request.title = "Long paragraph";
    auto out = pdf::export_pdf(request, folders(), "2026-01-01");
    return out ? out->size() : 0;
}

void BM_ExportLongParagraph(benchmark::State& state) {
    const std::string content = paragraph(std::size_t(state.range(0)) << 20);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = export_once(content);
        if (bytes == 0) {
            state.SkipWithError("the export failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
    state.counters["pdf_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ExportLongParagraph)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Keeps the speed of each size to print how it changes with the size.
class SizeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            std::size_t mb = 0;
            if (std::sscanf(name.c_str(), "BM_ExportLongParagraph/%zu", &mb) == 1)
                speed[mb] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::size_t, double> speed;  // MB of text to bytes per second
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Measured first, from a process whose heap no export has grown yet.
    std::map<std::size_t, long> peak_kb;
    for (std::size_t mb : {1, 2, 4, 8}) {
        const std::string content = paragraph(mb << 20);
        peak_kb[mb] = tavvel_bench::peak_kb_beyond_start([&] { return export_once(content); });
    }
    SizeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [mb, bps] : reporter.speed) {
        const long kb = peak_kb.contains(mb) ? peak_kb[mb] : -1;
        fmt::print(
            "{} MB paragraph: {:.0f} ms per MB, {:.1f} MB/s; peak beyond the text {} MB "
            "({:.1f} bytes per byte of text)\n",
            mb, 1e3 * double(1 << 20) / bps, bps / 1e6, kb / 1024,
            kb >= 0 ? double(kb) * 1024.0 / double(mb << 20) : -1.0);
    }
    std::error_code ec;
    fs::remove_all(folders().temp.parent_path(), ec);
    return 0;
}
