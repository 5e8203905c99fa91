#include "services/prompt_text/prompt_text.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace tavvel_lib::services::prompt_text {
namespace {

bool tag_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The "<" at `lt` opens or closes a framing tag.
bool opens_frame_tag(std::string_view text, std::size_t lt) {
    std::size_t i = lt + 1;
    if (i < text.size() && text[i] == '/') ++i;
    const std::size_t name_start = i;
    while (i < text.size() && tag_name_byte(text[i])) ++i;
    if (i == name_start || !is_frame_tag(text.substr(name_start, i - name_start))) return false;
    if (i == text.size() || text[i] == '>' || text[i] == '/') return true;
    uint32_t cp = 0;
    return util::decode_utf8_at(text, i, cp) != 0 && util::is_unicode_space(cp);
}

// Byte length of the character at `i`; an ill-formed byte counts as one character.
std::size_t char_len(std::string_view text, std::size_t i, uint32_t& cp) {
    return util::decode_utf8_lossy_at(text, i, cp);
}

}  // namespace

bool is_frame_tag(std::string_view name) {
    // Only these lengths occur among the names (4 to 17 bytes).
    switch (name.size()) {
        case 4:
        case 8:
        case 12:
        case 14:
        case 15:
        case 16:
        case 17:
            break;
        default:
            return false;
    }
    char lower[17];
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(lower, name.size());
    for (std::string_view tag : FRAME_TAGS) {
        if (tag == folded) return true;
    }
    return false;
}

std::string neutralize(std::string_view text) {
    std::size_t lt = text.find('<');
    if (lt == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    while (lt != std::string_view::npos) {
        out.append(text.substr(copied, lt - copied));
        if (opens_frame_tag(text, lt)) {
            out.append(kDefusedAngle);
        } else {
            out.push_back('<');
        }
        copied = lt + 1;
        lt = text.find('<', copied);
    }
    out.append(text.substr(copied));
    return out;
}

std::string one_line(std::string_view text, std::size_t max_chars) {
    std::string folded;
    folded.reserve(text.size());
    std::size_t chars = 0;
    bool pending_blank = false;
    // Byte end of the first max_chars - 1 characters of the folded text, once reached.
    std::size_t keep_end = std::string::npos;
    const std::size_t keep_chars = max_chars == 0 ? 0 : max_chars - 1;
    if (keep_chars == 0) keep_end = 0;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t len = char_len(text, i, cp);
        if (util::is_unicode_space(cp)) {
            pending_blank = !folded.empty();
        } else {
            if (pending_blank) {
                folded.push_back(' ');
                ++chars;
                if (chars == keep_chars) keep_end = folded.size();
                pending_blank = false;
            }
            folded.append(text.substr(i, len));
            ++chars;
            if (chars == keep_chars) keep_end = folded.size();
        }
        i += len;
    }
    if (chars > max_chars) {
        folded.resize(keep_end);
        while (!folded.empty() && folded.back() == ' ') folded.pop_back();
        folded.append(kEllipsis);
    }
    return neutralize(folded);
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the character that ends at `end` (> 0): a lead byte at most three bytes back
// whose sequence ends there, else the byte just before (an ill-formed byte stands alone).
std::size_t char_start_before(std::string_view text, std::size_t end) {
    std::size_t s = end - 1;
    while (s > 0 && end - s < 4 && continuation(text[s])) --s;
    uint32_t cp = 0;
    return s + char_len(text, s, cp) == end ? s : end - 1;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Only the character that straddles max_bytes matters; it starts at most three bytes back.
    std::size_t s = max_bytes;
    while (s > 0 && max_bytes - s < 3 && continuation(text[s])) --s;
    uint32_t cp = 0;
    const std::size_t len = char_len(text, s, cp);
    return text.substr(0, s + len > max_bytes && s < max_bytes ? s : max_bytes);
}

std::size_t last_space_after_start(std::string_view text) {
    for (std::size_t end = text.size(); end > 0;) {
        const std::size_t s = char_start_before(text, end);
        if (s == 0) break;
        uint32_t cp = 0;
        char_len(text, s, cp);
        if (util::is_unicode_space(cp)) return s;
        end = s;
    }
    return 0;
}

}  // namespace tavvel_lib::services::prompt_text
