// Quote matching on any bytes, against the plain forms: the fuzzy windows (with the best
// window of each run) equal those of every window compared by the full table, the
// bit-vector distance equals the table's, the nearest window equals the plain search's, and
// every range find_pattern_matches gives lies in the caller's text, on its character
// boundaries, in ascending order. Input: one byte of pattern length, the pattern, the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/chat/fuzzy_windows.hpp"
#include "services/chat/text_match.hpp"
#include "support/naive_text_match.hpp"

namespace tm_ = tavvel_lib::services::chat::text_match;

namespace {

bool boundary(std::string_view text, std::size_t at) {
    return at == 0 || at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 ||
           // An ill-formed byte is a character of its own.
           tavvel_test::naive_chars(text.substr(0, at)).size() +
                   tavvel_test::naive_chars(text.substr(at)).size() ==
               tavvel_test::naive_chars(text).size();
}

std::optional<tavvel_test::NaiveWindow> naive_nearest(const std::vector<uint32_t>& text,
                                                      const std::vector<uint32_t>& pattern) {
    std::optional<tavvel_test::NaiveWindow> best;
    if (pattern.empty() || text.size() < pattern.size()) return best;
    for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
        const std::vector<uint32_t> w(
            text.begin() + static_cast<std::ptrdiff_t>(i),
            text.begin() + static_cast<std::ptrdiff_t>(i + pattern.size()));
        const std::size_t d = tavvel_test::naive_edit_distance(pattern, w);
        if (2 * d < pattern.size() && (!best || d < best->distance))
            best = tavvel_test::NaiveWindow{i, d};
    }
    return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > 700) return 0;
    const std::size_t pattern_bytes = std::min<std::size_t>(data[0] % 64, size - 1);
    const std::string pattern(reinterpret_cast<const char*>(data + 1), pattern_bytes);
    const std::string text(reinterpret_cast<const char*>(data + 1 + pattern_bytes),
                           size - 1 - pattern_bytes);

    const auto t = tavvel_test::naive_chars(text);
    const auto p = tavvel_test::naive_chars(pattern);
    for (const bool all : {false, true}) {
        const auto fast = tm_::detail::fuzzy_windows(t, p, all);
        const auto slow = tavvel_test::naive_fuzzy_windows(t, p, all);
        FUZZ_REQUIRE(fast.size() == slow.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            FUZZ_REQUIRE(fast[i].start == slow[i].start);
            FUZZ_REQUIRE(fast[i].distance == slow[i].distance);
        }
    }
    FUZZ_REQUIRE(tm_::detail::edit_distance(p, t) == tavvel_test::naive_edit_distance(p, t));
    const auto near = tm_::detail::nearest_window(t, p);
    const auto plain = naive_nearest(t, p);
    FUZZ_REQUIRE(near.has_value() == plain.has_value());
    if (near) FUZZ_REQUIRE(near->start == plain->start && near->distance == plain->distance);

    for (const bool case_sensitive : {false, true}) {
        for (const bool all : {false, true}) {
            const auto ranges = tm_::find_pattern_matches(text, pattern, all, case_sensitive);
            std::size_t previous = 0;
            for (const auto& r : ranges) {
                FUZZ_REQUIRE(r.start <= r.end && r.end <= text.size());
                FUZZ_REQUIRE(boundary(text, r.start) && boundary(text, r.end));
                FUZZ_REQUIRE(r.start >= previous);
                previous = r.start;
            }
            if (!all) FUZZ_REQUIRE(ranges.size() <= 1);
        }
    }
    // Replacing what was found never reads outside the text.
    const auto ranges = tm_::find_pattern_matches(text, pattern, true, false);
    const auto replaced = tm_::replace_at_positions(text, ranges, "X");
    FUZZ_REQUIRE(replaced.count <= ranges.size());
    (void)tm_::resolve_insert_position(text, pattern);
    (void)tm_::extract_context_around(text, pattern_bytes, 5);
    return 0;
}
