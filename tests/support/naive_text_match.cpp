/*
 * Gives slow, direct versions of fuzzy text matching for tests to compare against. Text is first
 * decoded to code points, then each window of the pattern's length is measured by edit distance,
 * and overlapping hits are reduced to the best one. Positions and lengths therefore count
 * characters, not bytes.
 */
#include "support/naive_text_match.hpp"

#include <algorithm>
#include <numeric>

#include "util/text.hpp"

namespace tavvel_test {

// Keeps a single row of the table and overwrites it for each character of `a`. For "ab" and "b"
// the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
std::size_t naive_edit_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Still the previous row's value, needed as the diagonal of the next column once this
            // cell is overwritten.
            const std::size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::vector<NaiveWindow> naive_fuzzy_windows(const std::vector<uint32_t>& text,
                                             const std::vector<uint32_t>& pattern, bool all) {
    std::vector<NaiveWindow> qualifying;
    const std::size_t length = pattern.size();
    // An empty pattern would otherwise divide by zero in the similarity.
    if (length == 0 || text.size() < length) return {};
    for (std::size_t i = 0; i + length <= text.size(); ++i) {
        const std::vector<uint32_t> window(text.begin() + static_cast<std::ptrdiff_t>(i),
                                           text.begin() + static_cast<std::ptrdiff_t>(i + length));
        const std::size_t d = naive_edit_distance(pattern, window);
        const double sim = 1.0 - static_cast<double>(d) / static_cast<double>(length);
        if (sim >= 0.85) qualifying.push_back({i, d});
    }
    std::vector<NaiveWindow> out;
    for (std::size_t i = 0; i < qualifying.size();) {
        NaiveWindow best = qualifying[i];
        std::size_t j = i + 1;
        // Compared with the previous window, not the first, so runs chain: at length 4, starts 0,
        // 3 and 6 form one run although 0 and 6 do not overlap.
        while (j < qualifying.size() && qualifying[j].start < qualifying[j - 1].start + length) {
            if (qualifying[j].distance < best.distance) best = qualifying[j];
            ++j;
        }
        out.push_back(best);
        if (!all) break;
        i = j;
    }
    return out;
}

std::vector<uint32_t> naive_chars(std::string_view text) {
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        std::size_t len = tavvel_lib::util::decode_utf8_at(text, i, cp);
        if (len == 0) {
            len = 1;
            // Code points end at 0x10FFFF, so a bad byte such as 0xFF, stored as 0x1100FF, never
            // equals a real character.
            cp = 0x110000 + static_cast<unsigned char>(text[i]);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

}  // namespace tavvel_test
