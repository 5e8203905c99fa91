// Quote matching over a 1 MB document: quotes of 50, 200 and 2,000 characters found exactly,
// through the white-space stage, through the fuzzy stage (one character in twenty changed)
// and not at all (one in four changed, so every stage runs to its end). Beside each: memmem
// over the same bytes (the floor of any search), and the plain fuzzy stage,
// every window compared by the full table, on a 20 KB cut (timed over its first windows and
// scaled to all of them where it would take minutes). Goal: every case under 0.25 s.

#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/chat/text_match.hpp"
#include "support/naive_text_match.hpp"

namespace {

namespace tm = tavvel_lib::services::chat::text_match;

constexpr double kGoalSeconds = 0.25;

std::string document(std::size_t bytes) {
    const char* words[] = {"agreement", "party",   "clause",  "term",      "notice",  "payment",
                           "liability", "shall",   "within",  "days",      "written", "zażółć",
                           "gęślą",     "jaźń",    "umowa",   "wykonawca", "Straße",  "Größe",
                           "the",       "of",      "and",     "to",        "in",      "Supplier",
                           "Customer",  "invoice", "penalty", "deadline",  "force",   "majeure"};
    unsigned seed = 4646;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    std::string s;
    s.reserve(bytes + 64);
    int in_sentence = 0;
    while (s.size() < bytes) {
        s += words[(next() >> 8) % 30];
        if (++in_sentence > 8 + static_cast<int>((next() >> 8) % 12)) {
            s += (next() >> 8) % 5 == 0 ? ".\n\n" : ". ";
            in_sentence = 0;
        } else {
            s += ' ';
        }
    }
    return s;
}

// `text` with every `step`-th character (from `offset`) replaced by '#'.
std::string changed(const std::string& text, std::size_t step) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
            ++len;
        if (++n % step == step / 2) {
            out += '#';
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

// A quote of `chars` characters starting at a character boundary near `at`.
std::string quote_at(const std::string& text, std::size_t at, std::size_t chars) {
    while ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    std::size_t end = at;
    for (std::size_t n = 0; n < chars && end < text.size(); ++n) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(at, end - at);
}

double seconds(const std::function<void()>& run, int repeats = 3) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The plain fuzzy stage on `text`: every window against the pattern by the full table,
// timed over at most `limit` windows and scaled to all of them.
double naive_seconds(const std::string& text, const std::string& pattern, std::size_t limit) {
    const auto t = tavvel_test::naive_chars(text);
    const auto p = tavvel_test::naive_chars(pattern);
    if (t.size() < p.size()) return 0;
    const std::size_t windows = t.size() - p.size() + 1;
    const std::size_t measured = std::min(windows, limit);
    std::size_t sink = 0;
    const double s = seconds(
        [&] {
            for (std::size_t i = 0; i < measured; ++i) {
                const std::vector<uint32_t> w(
                    t.begin() + static_cast<std::ptrdiff_t>(i),
                    t.begin() + static_cast<std::ptrdiff_t>(i + p.size()));
                sink += tavvel_test::naive_edit_distance(p, w);
            }
        },
        1);
    if (sink == 0) fmt::print("");
    return s * static_cast<double>(windows) / static_cast<double>(measured);
}

}  // namespace

int main() {
    const std::string text = document(1 << 20);
    const std::string cut = text.substr(0, 20 << 10);
    fmt::print("text {} bytes, cut {} bytes\n", text.size(), cut.size());
    fmt::print("{:>6} {:<11} {:>6} {:>10} {:>10} {:>9} {:>13} {:>11} {:>9}\n", "chars", "stage",
               "hits", "ours 1MB", "memmem 1MB", "ours/mem", "naive 20KB", "ours 20KB", "naive/us");
    bool all_met = true;
    for (const std::size_t chars : {50u, 200u, 2000u}) {
        // From the cut, so the cut holds the quote too.
        const std::string quote = quote_at(text, 12 << 10, chars);
        std::string spaced = quote;
        std::replace(spaced.begin(), spaced.end(), ' ', '\n');
        spaced.insert(0, "  ");
        struct Stage {
            const char* name;
            std::string pattern;
        };
        const std::vector<Stage> stages = {
            {"exact", quote},
            {"white-space", spaced},
            {"fuzzy", changed(quote, 20)},
            {"no hit", changed(quote, 4)},
        };
        for (const Stage& stage : stages) {
            std::size_t hits = 0;
            const double ours = seconds(
                [&] { hits = tm::find_pattern_matches(text, stage.pattern, false, false).size(); });
            // The floor reads the whole text: a needle of the quote's length that is nowhere.
            const std::string absent = changed(quote, 4);
            const double floor = seconds([&] {
                const void* volatile hit =
                    memmem(text.data(), text.size(), absent.data(), absent.size());
                (void)hit;
            });
            const double ours_cut =
                seconds([&] { tm::find_pattern_matches(cut, stage.pattern, false, false); });
            const double naive = naive_seconds(cut, stage.pattern, chars >= 2000 ? 60 : 100000);
            const bool met = ours <= kGoalSeconds;
            all_met = all_met && met;
            fmt::print(
                "{:>6} {:<11} {:>6} {:>9.4f}s {:>9.6f}s {:>9.0f} {:>12.3f}s{} {:>10.5f}s "
                "{:>9.0f}{}\n",
                chars, stage.name, hits, ours, floor, ours / std::max(floor, 1e-9), naive,
                chars >= 2000 ? "*" : " ", ours_cut, naive / std::max(ours_cut, 1e-9),
                met ? "" : "  over the goal");
        }
    }
    fmt::print("* scaled from the first 60 windows\n");
    fmt::print("goal (every case under {} s): {}\n", kGoalSeconds, all_met ? "met" : "NOT met");
    return 0;
}
