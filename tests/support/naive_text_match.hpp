#pragma once
// The plain forms of quote matching that the fast paths are checked against: the textbook
// edit-distance table, and the fuzzy stage as every window compared in full.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavvel_test {

// Levenshtein distance by the full (n+1) x (m+1) table.
std::size_t naive_edit_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

struct NaiveWindow {
    std::size_t start = 0;
    std::size_t distance = 0;
    bool operator==(const NaiveWindow&) const = default;
};

// Every window of the pattern's length compared by the table; a window qualifies at
// similarity 0.85 or above (computed in floating point); of each run of overlapping
// qualifying windows the most similar, the earliest among equals; only the first without
// `all`.
std::vector<NaiveWindow> naive_fuzzy_windows(const std::vector<uint32_t>& text,
                                             const std::vector<uint32_t>& pattern, bool all);

// The characters of UTF-8 text (an ill-formed byte as 0x110000 + byte).
std::vector<uint32_t> naive_chars(std::string_view text);

}  // namespace tavvel_test
