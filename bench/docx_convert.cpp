// The 300-page Word file of office_document.hpp converted by our converter and by pandoc on
// the same file in the same run. Prints the pages per second of each and our speed as a
// multiple of pandoc's. pandoc's time includes its start-up, which is small beside it.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "convert/converted.hpp"
#include "convert/docx.hpp"
#include "office_document.hpp"

namespace {

namespace convert = tavvel_lib::convert;
using namespace bench_office;

bool convert_once(std::size_t* bytes = nullptr) {
    convert::CancelFlag cancel{false};
    auto doc = convert::docx::convert(file_of("docx"), "t", "t", cancel);
    if (!doc) return false;
    if (bytes) *bytes = doc->markdown.size();
    benchmark::DoNotOptimize(doc->markdown.data());
    return true;
}

void BM_TavvelDocx(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!convert_once(&bytes)) {
            state.SkipWithError("the conversion failed");
            return;
        }
    }
    state.counters["markdown_bytes"] = static_cast<double>(bytes);
    state.counters["pages_per_s"] =
        benchmark::Counter(kPages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TavvelDocx)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (!make("docx")) {
        std::fprintf(stderr, "LibreOffice could not make the 300-page file (scripts/setup)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ours = our_seconds([] { return convert_once(); }, 5);
    print_ratio("docx", ours, pandoc_seconds("docx", 3));
    return 0;
}
