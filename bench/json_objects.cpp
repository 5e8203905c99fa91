// The strict JSON reader on one object of many members: the parse (each key checked against
// those before it for a repeat) and a pass of look-ups of every key through the record reader,
// at 2,000, 20,000 and 200,000 members. Prints the microseconds per member of each; linear
// reading keeps them level as the object grows a hundred-fold (goal: the largest at most 5 times
// the smallest, the rest being the caches), where a member-by-member search grows them a
// hundred-fold.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"

namespace {

using tavvel_lib::Json;
namespace json = tavvel_lib::util::json;

std::string object_text(std::size_t members) {
    std::string s = "{";
    for (std::size_t i = 0; i < members; ++i)
        s += fmt::format("{}\"member_{:08}\":{}", i ? "," : "", i, i);
    return s + "}";
}

template <class F>
double best_seconds(F&& f) {
    double best = 1e9;
    for (int r = 0; r < 3; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    std::vector<double> parse_per, lookup_per;
    for (const std::size_t members :
         {std::size_t{2'000}, std::size_t{20'000}, std::size_t{200'000}}) {
        const std::string text = object_text(members);
        Json parsed;
        const double parse = best_seconds([&] { parsed = *json::parse_strict(text); });
        const auto reader = *json::ObjectReader::open(parsed);
        std::size_t found = 0;
        const double lookup = best_seconds([&] {
            found = 0;
            for (std::size_t i = 0; i < members; ++i)
                found += reader.find(fmt::format("member_{:08}", i)) != nullptr;
        });
        parse_per.push_back(parse * 1e6 / static_cast<double>(members));
        lookup_per.push_back(lookup * 1e6 / static_cast<double>(members));
        fmt::print(
            "{:>7} members: parse {:.3f} us/member, look-up pass {:.3f} us/member ({} found)\n",
            members, parse_per.back(), lookup_per.back(), found);
    }
    fmt::print(
        "growth over 100x members: parse {:.2f}x, look-up {:.2f}x per member (goal: at most 5)\n",
        parse_per.back() / parse_per.front(), lookup_per.back() / lookup_per.front());
    return 0;
}
