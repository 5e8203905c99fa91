/*
 * Decodes and checks UTF-8, and builds escaping, word counting and small text helpers for messages
 * and pages. Strict decoding, lossy decoding and validation all rest on one decoder, step_at; the
 * whole-text passes skip ASCII runs before calling it. Escaping for logs repairs the text first
 * and then walks its code points, so its output is well-formed. The case and HTML helpers work on
 * single bytes, which is enough because every byte of a multi-byte sequence is 0x80 or above.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace tavvel_lib::util {
namespace {

struct Utf8Step {
    std::size_t length = 0;  // 0 when the sequence at the position is ill-formed
    std::size_t bad = 1;     // on 0: bytes of the maximal ill-formed prefix (at least 1)
    // Meaningful only when length is not 0.
    uint32_t cp = 0;
};

// One step of decoding. `bad` lets the lossy form follow the usual "one U+FFFD per maximal
// subpart" rule, so a truncated sequence gives one replacement, not one per byte.
Utf8Step step_at(std::string_view s, std::size_t i) {
    Utf8Step st;
    // The position is read without a bounds check, so it must lie inside the text. The cast keeps
    // bytes from 0x80 up from turning negative where char is signed.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        st.length = 1;
        st.cp = b0;
        return st;
    }
    std::size_t need;
    // Range of the second byte, narrowed below for four lead bytes: E0 and F0 raise the lower
    // bound to shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4
    // does so to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A lone continuation byte, C0, C1 or anything from F5 up starts no sequence; one byte is
        // skipped.
        return st;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return st;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return st;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        // Counts the bytes accepted so far: for E2 82 at the end of the text it is 2 when the
        // bounds check above returns.
        st.bad = k + 1;
    }
    st.length = need + 1;
    st.cp = cp;
    return st;
}

// Where the run of ASCII bytes that starts at `i` ends, eight bytes at a time: documents are
// mostly ASCII, and byte-by-byte decoding dominated the id reader.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
        uint64_t word;
        // Copied rather than cast, since the position need not be aligned for a 64-bit read.
        std::memcpy(&word, s.data() + i, 8);
        // Some byte of these eight is not ASCII; the byte loop below finds which.
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

std::size_t decode_utf8_at(std::string_view text, std::size_t i, uint32_t& cp) {
    const Utf8Step st = step_at(text, i);
    if (st.length != 0) cp = st.cp;
    return st.length;
}

std::size_t decode_utf8_lossy_at(std::string_view text, std::size_t i, uint32_t& cp) {
    const std::size_t len = decode_utf8_at(text, i, cp);
    if (len != 0) return len;
    cp = 0xFFFD;
    // Moves one byte, not the whole bad prefix: a truncated E2 82 reads as two U+FFFD here but
    // becomes one in lossy_utf8.
    return 1;
}

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        i = ascii_run_end(bytes, i);
        // The run may reach the end, where step_at has no byte to read.
        if (i == bytes.size()) break;
        const std::size_t n = step_at(bytes, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t run_end = ascii_run_end(bytes, i);
        out.append(bytes.substr(i, run_end - i));
        i = run_end;
        if (i == bytes.size()) break;
        const Utf8Step st = step_at(bytes, i);
        if (st.length == 0) {
            out += "\xEF\xBF\xBD";
            // At least 1, so the loop moves on.
            i += st.bad;
        } else {
            out.append(bytes.substr(i, st.length));
            i += st.length;
        }
    }
    return out;
}

namespace {

// Appends the lossy text with backslashes (and quotes when `quotes`) escaped and every code
// point that can break or rewrite a line written as an escape: the C0 and C1 controls, DEL,
// and the line and paragraph separators.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    // Repaired up front, so each step below decodes a real code point, and a truncated sequence
    // shows as one replacement character.
    const std::string lossy = lossy_utf8(text);
    for (std::size_t i = 0; i < lossy.size();) {
        uint32_t cp = 0;
        const std::size_t len = decode_utf8_lossy_at(lossy, i, cp);
        switch (cp) {
            case '"':
                out += quotes ? "\\\"" : "\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                } else {
                    out.append(lossy, i, len);
                }
        }
        i += len;
    }
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    append_escaped(out, text, false);
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string debug_opt(const std::optional<std::string>& value) {
    // The quotes keep an absent value apart from the text "None", which gives Some("None").
    return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

std::string first_line(std::string_view text) {
    // With no line feed, find returns npos and the whole text is taken.
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

bool is_unicode_space(uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range stops before U+200B, the zero-width space, which is not white space.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

uint64_t count_words(std::string_view text) {
    uint64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        bool space = false;
        if (byte < 0x80) {
            // Most text is ASCII: its spaces need no decoding.
            space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
            ++i;
        } else {
            uint32_t cp = 0;
            i += decode_utf8_lossy_at(text, i, cp);
            space = is_unicode_space(cp);
        }
        // A word is counted at its first character, so runs of spaces add nothing: "a  b" gives 2.
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // A fixed range instead of tolower keeps the result independent of the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void append_html_escaped(std::string& out, std::string_view text) {
    // Start of the stretch not yet copied. For "a<b" the "<" at 1 flushes "a" and the entity and
    // moves this to 2; the last append adds "b".
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            default:
                // Continues the for loop, leaving the byte in the pending stretch.
                continue;
        }
        out.append(text.substr(from, i - from)).append(entity);
        from = i + 1;
    }
    out.append(text.substr(from));
}

}  // namespace tavvel_lib::util
