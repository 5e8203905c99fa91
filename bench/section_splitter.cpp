// The section splitter of batch runs over a generated contract of 10,000 level-2 sections
// (20 MB) and twice that (40 MB), at the local and the cloud section target, beside the
// CommonMark layer's parse of the same bytes alone: the floor a splitter built on that parser
// can reach. Prints MB/s, the splitter's share of the parse's speed (goal: at least 0.60) and
// how the time grows from 20 to 40 MB (goal: at most 2.2x).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "markdown/document.hpp"
#include "services/execution/section_splitter.hpp"

namespace {

constexpr int kSections = 10'000;
constexpr int kRepeats = 3;

// A contract as people write them: numbered level-2 clauses with level-3 sub-clauses,
// paragraphs with inline markup, lists, tables, code fences and non-Latin prose.
std::string contract(int sections) {
    std::string s = "---\ntitle: Master services agreement\n---\n\n# Master services agreement\n\n";
    unsigned seed = 424242;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const char* words[] = {"agreement", "party",  "clause", "term",   "notice",  "payment",
                           "liability", "shall",  "within", "days",   "written", "zażółć",
                           "gęślą",     "日本語", "契約",   "данные", "право",   "όρος"};
    auto sentence = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            if (i) out += ' ';
            const unsigned r = next() >> 8;
            std::string w = words[r % 18];
            if (r % 23 == 0) w = "*" + w + "*";
            if (r % 29 == 0) w = "`" + w + "`";
            out += w;
        }
        return out + ". ";
    };
    for (int k = 1; k <= sections; ++k) {
        const std::size_t start = s.size();
        s += fmt::format("## {}. Clause {}\n\n", k, k);
        switch (next() % 4) {
            case 0:
                s += "- " + sentence(6) + "\n- " + sentence(5) + "\n  - " + sentence(4) + "\n\n";
                break;
            case 1:
                s += "| term | value |\n|---|---|\n| fee | 42 |\n| days | 30 |\n\n";
                break;
            case 2:
                s += "```text\n## not a heading\n\nfenced body\n```\n\n";
                break;
            default:
                s += "### " + std::to_string(k) + ".1 Definitions\n\n";
                break;
        }
        while (s.size() - start < 2000) s += sentence(8 + int(next() % 10)) + "\n\n";
    }
    return s;
}

// The median of kRepeats runs, in seconds.
double seconds_of(const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < kRepeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[kRepeats / 2];
}

}  // namespace

int main() {
    using tavvel_lib::services::execution::chunk_document;
    const std::string small = contract(kSections);
    const std::string large = contract(2 * kSections);
    std::size_t sink = 0;
    const double parse = seconds_of([&] {
        auto doc = tavvel_lib::markdown::Document::parse(small);
        sink += doc ? doc->source_size() : 0;
    });
    const double mb = small.size() / 1e6;
    fmt::print("contract {:.1f} MB: CommonMark parse {:.1f} MB/s\n", mb, mb / parse);
    for (const uint32_t target : {2048u, 12000u}) {
        std::size_t chunks = 0;
        const double split = seconds_of([&] { chunks = chunk_document(small, target).size(); });
        const double split_large =
            seconds_of([&] { sink += chunk_document(large, target).size(); });
        fmt::print(
            "target {:>5}: {} sections, splitter {:.1f} MB/s, splitter/parse = {:.2f} (goal >= "
            "0.60), 40 MB / 20 MB time = {:.2f} (goal <= 2.20)\n",
            target, chunks, mb / split, parse / split, split_large / split);
    }
    fmt::print("(checksum {})\n", sink);
    return 0;
}
