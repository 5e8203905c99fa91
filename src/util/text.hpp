#pragma once
// UTF-8 checks for bytes from outside (file contents, file names) and the quoted, escaped
// form text takes inside log lines and messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::util {

// Decodes the code point at `i`; returns its length in bytes, or 0 when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF are not).
// `cp` is written only on success.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, uint32_t& cp);
// The same, except that an ill-formed byte reads as one byte of U+FFFD, so a walk over any
// bytes always moves on. `i` must lie inside `text`.
std::size_t decode_utf8_lossy_at(std::string_view text, std::size_t i, uint32_t& cp);

// Calls `f(code_point, byte_offset, byte_length)` for each scalar value of `text`; a byte
// that starts no well-formed sequence counts as one U+FFFD of length 1.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        std::size_t len = decode_utf8_at(text, i, cp);
        if (len == 0) {
            len = 1;
            cp = 0xFFFD;
        }
        f(cp, i, len);
        i += len;
    }
}

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);
// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The lossy text with backslashes escaped, \n, \r and \t written as such and every other
// control character (C0, DEL, C1) and the line and paragraph separators as \u{hex}: a text
// from outside that goes into a log line can break no line there. The one escaping of
// outside text for the log.
std::string escape_controls(std::string_view text);
// The same between double quotes, with the quotes inside escaped too.
std::string debug_quoted(std::string_view text);
// `Some("…")` in the quoted form above, or `None`.
std::string debug_opt(const std::optional<std::string>& value);

// The text up to the first line feed, without a trailing carriage return.
std::string first_line(std::string_view text);

// The Unicode White_Space property (U+FEFF, the byte-order mark, is not white space).
bool is_unicode_space(uint32_t cp);
// The words of a text: maximal runs of characters that are not white space, an ill-formed
// byte counting as a character. Every word count of the program is this one.
uint64_t count_words(std::string_view text);

// Appends the text with "&", "<", ">" and '"' written as entities, every other byte as it is:
// safe as element text and inside a double-quoted attribute. The one HTML escape of the
// program's own pages.
void append_html_escaped(std::string& out, std::string_view text);

// Only A-Z and a-z change; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace tavvel_lib::util
