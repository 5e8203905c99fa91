// Placeholder extraction and filling over a generated 10 MiB contract (the largest source a
// filled document may have), beside the two floors it is built on: the plain-CommonMark parse
// that finds the code ranges, and one pass of the placeholder pattern over the bytes. Prints
// MB/s of each and extraction's time over the sum of the floors (goal: at most 1.5), and
// the fill's time over the extraction's (goal: at most 1.5: one splice pass on top).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/placeholder_fill.hpp"
#include "markdown/document.hpp"
#include "placeholders/parser.hpp"
#include "placeholders/replace.hpp"

namespace {

// 10 * 1024 * 1024 bytes, an upper bound that contract() approaches to within 4096 bytes.
constexpr std::size_t kBytes = 10'485'760;
// Odd, so the middle element of the sorted times is the true median: index 1 of 3.
constexpr int kRepeats = 3;

// Builds the same contract on each call from a fixed seed: front matter with a placeholder in its
// title, then numbered clauses that mix words in several scripts with placeholders, links and
// code.
std::string contract() {
    std::string s = "---\nid: doc_0123456789ab\ntitle: [TITLE]\n---\n\n# Agreement\n\n";
    unsigned seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const char* words[] = {"party", "shall", "notice", "zażółć", "契約", "данные", "fee", "term"};
    // The margin leaves room for a whole last clause: 240 words of at most 13 bytes make 3,120,
    // and the heading, markers and code block add only a few hundred. So the resize below has
    // nothing to cut and no multi-byte character is split.
    for (int k = 1; s.size() < kBytes - 4096; ++k) {
        s += fmt::format("## {}. Clause\n\n", k);
        for (int p = 0; p < 6; ++p) {
            for (int w = 0; w < 40; ++w) {
                s += words[(next() >> 8) % 8];
                s += ' ';
            }
            // Cases 4 and 5 share the default, so about a third of the paragraphs end in a link,
            // whose brackets resemble a placeholder, and a sixth in a bracket name inside a code
            // span.
            switch ((next() >> 8) % 6) {
                case 0:
                    s += "[CLIENT_NAME] ";
                    break;
                case 1:
                    s += "{{AMOUNT:money}} ";
                    break;
                case 2:
                    // Cycles through ITEM_0 to ITEM_49, the same 50 names that main gives values
                    // to.
                    s += fmt::format("[ITEM_{}] ", k % 50);
                    break;
                case 3:
                    s += "`[NOT_ME]` ";
                    break;
                default:
                    s += "[link](https://example.com) ";
                    break;
            }
            s += "\n\n";
        }
        if (k % 7 == 0) s += "```\n[IN_CODE] {{ALSO}}\n```\n\n";
    }
    s.resize(std::min(s.size(), kBytes));
    return s;
}

// Calls `run` kRepeats times and returns the median in seconds, so one disturbed run does not
// decide the figure.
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
    namespace parser = tavvel_lib::placeholders::parser;
    using tavvel_lib::placeholders::types::PlaceholderFormat;
    const std::string text = contract();
    const double mb = text.size() / 1e6;
    // Collects the sizes the timed calls return and is printed at the end, so the compiler cannot
    // discard those calls as unused.
    std::size_t sink = 0;

    const double parse = seconds_of([&] {
        auto doc = tavvel_lib::markdown::Document::parse(
            text, tavvel_lib::markdown::ParseOptions::plain_commonmark());
        sink += doc ? doc->source_size() : 0;
    });
    // The scan floor covers both formats, so its time is that of two searches over the text.
    const double scan = seconds_of([&] {
        sink += parser::pattern_matches(text, PlaceholderFormat::Handlebars).size();
        sink += parser::pattern_matches(text, PlaceholderFormat::Bracket).size();
    });
    std::size_t names = 0;
    const double extract = seconds_of([&] { names = parser::extract_placeholders(text).size(); });
    // TITLE occurs only in the front matter, and its value holds a line break, so the fill has to
    // put a two-line value into a one-line title.
    tavvel_lib::placeholders::replace::Values values = {{"CLIENT_NAME", "Acme Industries Ltd"},
                                                        {"AMOUNT", "100 EUR"},
                                                        {"TITLE", "Agreement\nwith Acme"}};
    for (int i = 0; i < 50; ++i) values["ITEM_" + std::to_string(i)] = "item " + std::to_string(i);
    const double fill =
        seconds_of([&] { sink += tavvel_lib::commands::placeholders::fill(text, values).size(); });

    fmt::print("contract {:.1f} MB, {} placeholder names\n", mb, names);
    fmt::print("floor: plain CommonMark parse {:.1f} MB/s, pattern scan {:.1f} MB/s\n", mb / parse,
               mb / scan);
    // With 0.10 s for the parse, 0.05 s for the scan and 0.18 s for extraction this prints 0.18 /
    // 0.15 = 1.20, within the goal.
    fmt::print("extract {:.1f} MB/s, extract/(parse+scan) = {:.2f} (goal <= 1.50)\n", mb / extract,
               extract / (parse + scan));
    fmt::print("fill {:.1f} MB/s, fill/extract = {:.2f} (goal <= 1.50)\n", mb / fill,
               fill / extract);
    fmt::print("(checksum {})\n", sink);
    return 0;
}
