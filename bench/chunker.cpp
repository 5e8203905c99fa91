// The Markdown chunker over a generated 50 MB corpus, beside cmark-gfm's own parse of the
// same bytes with the same extensions and options: the floor any chunker built on that
// parser can reach. Prints the chunker's share of the parser's speed.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include "services/index/chunker.hpp"

namespace {

constexpr std::size_t kCorpusBytes = 50u * 1024 * 1024;

// Documents as people write them: headings at three levels, paragraphs with inline markup,
// lists (some nested), tables, code fences, quotes, footnotes, math, non-Latin prose.
const std::string& corpus() {
    // Built once, on the first call, and shared, so both benchmarks read the same bytes. Each
    // fetches it before its timed loop, which keeps the generation out of the results.
    static const std::string text = [] {
        std::string s;
        s.reserve(kCorpusBytes + 4096);
        unsigned seed = 12345;
        // A linear congruential generator whose unsigned arithmetic wraps by definition, so the
        // corpus is the same on every run.
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        const char* words[] = {"agreement", "party",    "clause", "term",     "notice", "payment",
                               "liability", "contract", "shall",  "within",   "days",   "written",
                               "zażółć",    "gęślą",    "日本語", "テキスト", "данные", "право"};
        auto sentence = [&](int n) {
            std::string out;
            for (int i = 0; i < n; ++i) {
                if (i) out += ' ';
                // The shift drops the lowest bits, which repeat after short periods in such a
                // generator.
                const unsigned r = next() >> 8;
                std::string w = words[r % 18];
                // One draw picks both the word (r % 18) and its markup (r % 29). As 18 and 29
                // share no factor, every word can meet every markup: r = 30 gives word 12 in bold.
                // Five values in 29 add markup.
                switch (r % 29) {
                    case 0:
                        w = "*" + w + "*";
                        break;
                    case 1:
                        w = "**" + w + "**";
                        break;
                    case 2:
                        w = "`" + w + "`";
                        break;
                    case 3:
                        w = "[" + w + "](https://example.test/" + w + ")";
                        break;
                    case 4:
                        // Straight quotes give the parser's smart punctuation option something to
                        // convert.
                        w = "\"" + w + "\"";
                        break;
                    default:
                        break;
                }
                out += w;
            }
            return out + ". ";
        };
        int section = 0;
        // The size is checked between parts only, so the corpus ends with a whole part and runs a
        // little over kCorpusBytes.
        while (s.size() < kCorpusBytes) {
            s += fmt::format("# Part {}\n\n", ++section);
            for (int sub = 0; sub < 4; ++sub) {
                // Doubled braces print single ones: part 3, sub 1 becomes "## Section 3.1
                // {#s3-1}".
                s += fmt::format("## Section {}.{} {{#s{}-{}}}\n\n", section, sub, section, sub);
                for (int p = 0; p < 3; ++p) {
                    // Four lines of 8 to 19 words make one paragraph. Each ends in a single space,
                    // which keeps the line break soft; the empty line after them closes the
                    // paragraph.
                    for (int k = 0; k < 4; ++k) s += sentence(8 + int(next() % 12)) + "\n";
                    s += "\n";
                }
                const unsigned kind = next() % 6;
                if (kind == 0) {
                    s += "- first item " + sentence(6) +
                         "\n- second item\n  - nested one\n"
                         "  - nested two\n- [x] done task\n\n";
                } else if (kind == 1) {
                    s += "| name | value | note |\n|---|---|---|\n";
                    for (int r = 0; r < 6; ++r) s += "| row | 42 | " + sentence(3) + " |\n";
                    s += "\n";
                } else if (kind == 2) {
                    // The line starting with # sits inside the fence, so it must be read as code,
                    // not as a heading.
                    s += "```cpp\n# include <not a heading>\nint main() { return 0; }\n```\n\n";
                } else if (kind == 3) {
                    s += "> [!NOTE]\n> " + sentence(10) + "\n> " + sentence(6) + "\n\n";
                } else if (kind == 4) {
                    s += "See the note[^" + std::to_string(section) +
                         "] and $x^2 + y$ here.\n\n[^" + std::to_string(section) +
                         "]: " + sentence(5) + "\n\n";
                } else {
                    s += "1. one " + sentence(4) + "\n2. two\n3. three\n\n";
                }
            }
        }
        return s;
    }();
    return text;
}

void BM_CmarkGfmParse(benchmark::State& state) {
    const std::string& text = corpus();
    // Has to come before the lookups by name below, which find only registered extensions.
    cmark_gfm_core_extensions_ensure_registered();
    for (auto _ : state) {
        // Setup and release of parser and tree are inside the loop and count towards the floor.
        cmark_parser* parser =
            cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART | CMARK_OPT_SOURCEPOS);
        for (const char* name : {"table", "strikethrough", "tasklist"})
            cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
        cmark_parser_feed(parser, text.data(), text.size());
        cmark_node* root = cmark_parser_finish(parser);
        benchmark::DoNotOptimize(root);
        // The finished tree belongs to the caller and is freed separately from the parser.
        cmark_parser_free(parser);
        cmark_node_free(root);
    }
    // Produces the bytes_per_second counter that RatioReporter looks up; without it the ratio is
    // not printed.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CmarkGfmParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Chunker(benchmark::State& state) {
    const std::string& text = corpus();
    const tavvel_lib::services::chunking::MarkdownChunker chunker;
    std::size_t chunks = 0;
    for (auto _ : state) {
        auto r = chunker.chunk(text, "Corpus");
        if (!r) {
            // Returning here also skips SetBytesProcessed, so a failed run leaves no speed behind
            // and main prints no ratio.
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        // Every pass chunks the same text, so the count of the last one is reported.
        chunks = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["chunks"] = double(chunks);
}
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the bytes-per-second of both runs to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions, the median stands for the run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            // Compares the start of the name only, because the library appends settings such as
            // the minimum time, and the aggregate's name for a median. A later run overwrites an
            // earlier one.
            if (name.find("BM_CmarkGfmParse") == 0) parse_ = it->second.value;
            if (name.find("BM_Chunker") == 0) chunk_ = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Zero means that no speed was seen; main reads both after the run.
    double parse_ = 0;
    double chunk_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A filter on the command line can leave one benchmark out. Its speed then stays 0, and the
    // check avoids a ratio without meaning.
    if (reporter.parse_ > 0 && reporter.chunk_ > 0) {
        // Megabytes are 10^6 bytes here, so the corpus of 50 * 1024 * 1024 bytes shows as about
        // 52.4 MB.
        fmt::print(
            "corpus {:.1f} MB: cmark-gfm parse {:.1f} MB/s, chunker {:.1f} MB/s, "
            "chunker/parse = {:.2f}\n",
            corpus().size() / 1e6, reporter.parse_ / 1e6, reporter.chunk_ / 1e6,
            reporter.chunk_ / reporter.parse_);
    }
    benchmark::Shutdown();
    return 0;
}
