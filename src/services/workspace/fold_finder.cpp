#include "services/workspace/fold_finder.hpp"

#include <cstdint>
#include <cstring>

#include "text/case_fold.hpp"

namespace tavvel_lib::services::workspace_search {

namespace {

constexpr unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_ascii(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    // Eight bytes at a time: most documents are long runs of ASCII.
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; n > 0; ++p, --n) {
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    }
    return true;
}

void lower_into(std::string_view text, std::string& out) {
    if (is_ascii(text)) {
        out.assign(text);
        for (char& c : out) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
        return;
    }
    out = text::lower_full(text);
}

namespace {

// How common a byte is in ordinary text, 0 the most common: the blank, then English letters by
// frequency; other letters' forms, digits and marks are taken as rarer.
int commonness_rank(unsigned char c) {
    static constexpr std::string_view kByFrequency = " etaoinshrdlcumwfgypbvkjxqz";
    const std::size_t at = kByFrequency.find(static_cast<char>(fold(c)));
    return at == std::string_view::npos ? static_cast<int>(kByFrequency.size())
                                        : static_cast<int>(at);
}

const unsigned char* next_of(const unsigned char* from, const unsigned char* end, char c) {
    return static_cast<const unsigned char*>(
        std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

}  // namespace

FoldFinder::FoldFinder(std::string lowered) : lowered_(std::move(lowered)) {
    ascii_query_ = is_ascii(lowered_);
    int best = -1;
    for (std::size_t i = 0; i < lowered_.size(); ++i) {
        const int rank = commonness_rank(static_cast<unsigned char>(lowered_[i]));
        if (rank > best) {
            best = rank;
            rare_at_ = i;
        }
    }
    if (!lowered_.empty()) {
        rare_lower_ = lowered_[rare_at_];
        rare_upper_ = rare_lower_ >= 'a' && rare_lower_ <= 'z'
                          ? static_cast<char>(rare_lower_ - 'a' + 'A')
                          : rare_lower_;
    }
}

std::optional<std::size_t> FoldFinder::find_ascii(std::string_view hay) const {
    const std::size_t m = lowered_.size();
    if (m == 0) return 0;
    if (hay.size() < m) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
    const auto* q = reinterpret_cast<const unsigned char*>(lowered_.data());
    // The rare byte can only stand where a whole match fits around it.
    const unsigned char* from = h + rare_at_;
    const unsigned char* end = h + hay.size() - (m - 1 - rare_at_);
    const bool two_cases = rare_upper_ != rare_lower_;
    const unsigned char* lower = next_of(from, end, rare_lower_);
    const unsigned char* upper = two_cases ? next_of(from, end, rare_upper_) : nullptr;
    while (lower || upper) {
        const unsigned char* at = !upper || (lower && lower < upper) ? lower : upper;
        const unsigned char* start = at - rare_at_;
        std::size_t j = 0;
        while (j < m && fold(start[j]) == q[j]) ++j;
        if (j == m) return static_cast<std::size_t>(start - h);
        if (at == lower)
            lower = next_of(at + 1, end, rare_lower_);
        else
            upper = next_of(at + 1, end, rare_upper_);
    }
    return std::nullopt;
}

std::optional<std::size_t> FoldFinder::find(std::string_view line, std::string& scratch) const {
    if (lowered_.empty()) return 0;
    if (is_ascii(line)) {
        // An ASCII line lowers to ASCII, which never holds a query with other characters.
        if (!ascii_query_) return std::nullopt;
        return find_ascii(line);
    }
    lower_into(line, scratch);
    const std::size_t at = scratch.find(lowered_);
    if (at == std::string::npos) return std::nullopt;
    return at;
}

bool FoldFinder::may_occur(std::string_view text) const {
    if (lowered_.empty()) return true;
    const bool ascii_text = is_ascii(text);
    if (!ascii_query_) return !ascii_text;
    // Some other characters lower to ASCII letters (the Kelvin sign to "k"), so only an ASCII
    // text can be ruled out without lowering it.
    if (!ascii_text) return true;
    return find_ascii(text).has_value();
}

}  // namespace tavvel_lib::services::workspace_search
