#pragma once
// Windows of a text as long as a quote and close to it in edit distance: a q-gram count
// that no close window can fail, then the exact distance by bit-parallel dynamic
// programming, within a bound on the work.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavvel_lib::services::chat::text_match::detail {

// Bit-vector steps (one 64-row block over one text character) one search may spend.
inline constexpr uint64_t kFuzzyWorkBudget = 80'000'000;
inline constexpr uint64_t kNearestWorkBudget = 80'000'000;

struct Window {
    std::size_t start = 0;  // in characters
    std::size_t distance = 0;
};

// Levenshtein distance of two character sequences.
std::size_t edit_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// The qualifying windows (distance at most floor(0.15 * L)), the best of each run of
// overlapping ones (the earliest among equals); only the first run's without `all`.
// Nothing when the work would pass the budget.
std::vector<Window> fuzzy_windows(const std::vector<uint32_t>& text,
                                  const std::vector<uint32_t>& pattern, bool all,
                                  uint64_t budget = kFuzzyWorkBudget);

// The window of least distance (the earliest among equals) when that distance is below half
// the pattern's length; nothing past the budget.
std::optional<Window> nearest_window(const std::vector<uint32_t>& text,
                                     const std::vector<uint32_t>& pattern,
                                     uint64_t budget = kNearestWorkBudget);

}  // namespace tavvel_lib::services::chat::text_match::detail
