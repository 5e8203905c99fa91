#include "services/workspace/fold_finder.hpp"

#include <cstdint>
#include <cstring>

#include "filesystem/unicode_space.hpp"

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
    out = filesystem::lower_full(text);
}

FoldFinder::FoldFinder(std::string lowered) : lowered_(std::move(lowered)) {
    ascii_query_ = is_ascii(lowered_);
    const std::size_t m = lowered_.size();
    for (std::size_t& s : shift_) s = m == 0 ? 1 : m;
    // Skips are looked up by the folded byte, so both cases of a letter share one.
    for (std::size_t i = 0; i + 1 < m; ++i) {
        shift_[static_cast<unsigned char>(lowered_[i])] = m - 1 - i;
    }
}

std::optional<std::size_t> FoldFinder::find_ascii(std::string_view hay) const {
    const std::size_t m = lowered_.size();
    if (m == 0) return 0;
    if (hay.size() < m) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
    const auto* q = reinterpret_cast<const unsigned char*>(lowered_.data());
    const std::size_t last = hay.size() - m;
    for (std::size_t pos = 0; pos <= last;) {
        std::size_t j = m;
        while (j > 0 && fold(h[pos + j - 1]) == q[j - 1]) --j;
        if (j == 0) return pos;
        pos += shift_[fold(h[pos + m - 1])];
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
