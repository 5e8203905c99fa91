#include "placeholders/replace.hpp"

#include <algorithm>
#include <vector>

#include "placeholders/parser.hpp"

namespace tavvel_lib::placeholders::replace {

namespace {
struct Replacement {
    std::size_t start;
    std::size_t end;
    const std::string* value;
};
}  // namespace

std::string replace_placeholders(std::string_view text, const Values& values) {
    if (values.empty()) return std::string(text);
    std::vector<Replacement> cuts;
    for (const auto& placeholder : parser::extract_placeholders(text)) {
        auto value = values.find(placeholder.name);
        if (value == values.end()) continue;
        for (const auto& occ : placeholder.occurrences)
            cuts.push_back({occ.start, occ.end, &value->second});
    }
    if (cuts.empty()) return std::string(text);
    std::sort(cuts.begin(), cuts.end(),
              [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
    // The occurrences never overlap; the copy is built front to back in one pass, which puts
    // each value where a splice from the end would.
    std::size_t size = text.size();
    for (const Replacement& r : cuts) size = size - (r.end - r.start) + r.value->size();
    std::string out;
    out.reserve(size);
    std::size_t at = 0;
    for (const Replacement& r : cuts) {
        out.append(text.substr(at, r.start - at));
        out.append(*r.value);
        at = r.end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace tavvel_lib::placeholders::replace
