/*
 * Turns the text into callbacks in one forward pass, carrying only an index and a group depth from
 * token to token. The character at the index picks the branch, and the branch hands over its token
 * before the index moves past it. Text and names are views, nearly all into the input, so a
 * callback that keeps them needs the input to stay alive.
 */
#pragma once
// The tokenizer's body: a template so the walk's callback inlines.

#include <cstdint>

namespace tavvel_lib::convert::rtf {

namespace tokens_detail {
inline bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace tokens_detail

template <class On>
Status tokenize(std::string_view s, On&& on) {
    using namespace tokens_detail;
    using K = Token::Kind;
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '{') {
            // Counted before the callback, so the 1000th nested group is delivered and the 1001st
            // fails undelivered.
            if (++depth > kMaxGroupDepth)
                return fail("The RTF file nests groups too deeply (more than 1000 levels)");
            on(Token{K::Open, {}, {}});
            ++i;
        } else if (c == '}') {
            // The depth is unsigned, so a stray closing brace must be caught before the decrement,
            // which would wrap around.
            if (depth == 0) return fail("The RTF file closes a group it never opened.");
            --depth;
            on(Token{K::Close, {}, {}});
            ++i;
        } else if (c == '\r' || c == '\n') {
            on(Token{K::LineBreak, {}, {}});
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= s.size())
                return fail("The RTF file ends in the middle of a control word.");
            const char n = s[i + 1];
            if (letter(n)) {
                // A name stops at 32 letters; a 33rd letter and what follows come out as text.
                std::size_t j = i + 1;
                while (j < s.size() && letter(s[j]) && j - i <= 32) ++j;
                const std::string_view name = s.substr(i + 1, j - i - 1);
                std::optional<int32_t> param;
                bool negative = false;
                // A minus counts only with a digit after it: "\li-720" gives -720, while in
                // "\li-x" the "-x" becomes text.
                if (j < s.size() && s[j] == '-' && j + 1 < s.size() && digit(s[j + 1])) {
                    negative = true;
                    ++j;
                }
                if (j < s.size() && digit(s[j])) {
                    int64_t v = 0;
                    while (j < s.size() && digit(s[j])) {
                        v = v * 10 + (s[j] - '0');
                        // Tested at each digit, so a long number cannot overflow the 64-bit sum.
                        // 2147483648 itself passes because its negative fits in 32 bits; the check
                        // after the sign refuses the positive one.
                        if (v > int64_t{2147483648})
                            return fail("The RTF file has a control word number out of range.");
                        ++j;
                    }
                    if (negative) v = -v;
                    if (v > INT32_MAX)
                        return fail("The RTF file has a control word number out of range.");
                    param = static_cast<int32_t>(v);
                }
                if (j < s.size() && s[j] == ' ') ++j;  // the delimiter belongs to the word
                on(Token{K::Word, name, param});
                i = j;
            } else if (n == '\'') {
                // An escape cut off by the end of the text gives -1 and fails like a wrong digit;
                // "\'e9" gives 14 * 16 + 9 = 233.
                const int hi = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
                const int lo = i + 3 < s.size() ? hex_value(s[i + 3]) : -1;
                if (hi < 0 || lo < 0) return fail("The RTF file has a broken hexadecimal escape.");
                on(Token{K::Hex, {}, hi * 16 + lo});
                i += 4;
            } else if (n == '*') {
                on(Token{K::Ignorable, {}, {}});
                i += 2;
            } else if (n == '\\' || n == '{' || n == '}') {
                on(Token{K::Text, s.substr(i + 1, 1), {}});
                i += 2;
            } else if (n == '\r' || n == '\n') {
                // With "\r\n" after the backslash only the "\r" is taken here, and the "\n"
                // follows as a LineBreak token.
                on(Token{K::Word, "par", {}});
                i += 2;
            } else {
                // Other control symbols ("\~", "\-", "\_", ...) are words of one character.
                // A symbol that is not ASCII is taken whole, so no text starts mid-character.
                std::size_t j = i + 2;
                while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
                on(Token{K::Word, s.substr(i + 1, j - i - 1), {}});
                i = j;
            }
        } else {
            std::size_t j = i;
            // The first character is none of these five, so the run is never empty and the outer
            // loop advances.
            while (j < s.size() && s[j] != '{' && s[j] != '}' && s[j] != '\\' && s[j] != '\r' &&
                   s[j] != '\n')
                ++j;
            on(Token{K::Text, s.substr(i, j - i), {}});
            i = j;
        }
    }
    if (depth != 0) return fail("The RTF file ends before all its groups are closed.");
    return ok();
}

}  // namespace tavvel_lib::convert::rtf
