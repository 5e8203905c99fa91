// The cost of bold runs in RTF and HTML import: an RTF file with one bold word in each of n
// paragraphs and an HTML page with one paragraph of n <strong> runs, n from 5,000 to 80,000.
// Each close of a run trims the white space before it; the fitted complexity shows whether
// that costs the run or the whole text written so far.

#include <benchmark/benchmark.h>

#include <string>

#include "convert/html.hpp"
#include "convert/rtf.hpp"

namespace {

std::string rtf_of(int64_t paragraphs) {
    std::string text = "{\\rtf1\\ansi\\ansicpg1252 ";
    for (int64_t i = 0; i < paragraphs; ++i)
        text += "Terms of paragraph " + std::to_string(i) + " are {\\b binding} on both.\\par\n";
    return text + "}";
}

std::string html_of(int64_t runs) {
    std::string text = "<!DOCTYPE html><html><body><p>";
    for (int64_t i = 0; i < runs; ++i) text += "word <strong>bold</strong> ";
    return text + "</p></body></html>";
}

void BM_RtfBoldWordPerParagraph(benchmark::State& state) {
    const std::string text = rtf_of(state.range(0));
    for (auto _ : state) {
        auto walked = tavvel_lib::convert::rtf::to_markdown(text, 1252);
        if (!walked) {
            state.SkipWithError("the conversion failed");
            return;
        }
        benchmark::DoNotOptimize(walked->markdown.data());
    }
    state.SetComplexityN(state.range(0));
}

void BM_HtmlStrongRunsInOneParagraph(benchmark::State& state) {
    const std::string text = html_of(state.range(0));
    for (auto _ : state) {
        auto walked = tavvel_lib::convert::html::to_markdown(text, nullptr);
        if (!walked) {
            state.SkipWithError("the conversion failed");
            return;
        }
        benchmark::DoNotOptimize(walked->markdown.data());
    }
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_RtfBoldWordPerParagraph)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HtmlStrongRunsInOneParagraph)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
