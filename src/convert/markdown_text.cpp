/*
 * Turns plain text into Markdown that shows its characters instead of obeying them, and tells from
 * a style or font name whether text is code. Escaping has two stages: append_source_text handles
 * characters within a line as pieces arrive, and escape_line_starts handles what would open a
 * block, which takes whole lines. The first stage judges a character by what the output already
 * ends with, so pieces must be appended in reading order. The second leaves "*" bullets to the
 * first, since block_opener does not test for them. heading_text and fenced_block fit text to
 * their own kind of block.
 */
#include "convert/markdown_text.hpp"

#include <algorithm>

#include "text/trim.hpp"

namespace tavvel_lib::convert::markdown_text {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// What may follow "<" for CommonMark to see a tag, comment or autolink. "a < b" therefore keeps
// its bare "<", while "a <b" gets a backslash.
bool opens_markup(char c) { return ascii_letter(c) || c == '/' || c == '!' || c == '?'; }
bool opens_entity(char c) { return ascii_letter(c) || ascii_digit(c) || c == '#'; }

// A byte of a word: ASCII letters and digits, and every byte of a non-ASCII character.
bool word_byte(char c) {
    // The top bit is set in each byte of a multi-byte UTF-8 character, so looking at one
    // neighbouring byte is enough, even in the middle of a character.
    return ascii_letter(c) || ascii_digit(c) || (static_cast<unsigned char>(c) & 0x80) != 0;
}

// Marks whatever the character is next to.
bool always_escaped(char c) { return c == '`' || c == '[' || c == ']' || c == '*' || c == '~'; }

// Counts back from `at`, which must not exceed the size of `out`. An odd count means the character
// at `at` is already escaped; an even one means the backslashes pair up among themselves.
std::size_t backslashes_before(const std::string& out, std::size_t at) {
    std::size_t n = 0;
    while (at > n && out[at - n - 1] == '\\') ++n;
    return n;
}

// Makes the count of backslashes before the character at `at` odd: one more when the text
// had an even count, two more when it had an odd one, so the text's own backslash stays
// visible and the character stays escaped.
void escape_at(std::string& out, std::size_t at) {
    out.insert(at, backslashes_before(out, at) % 2 == 0 ? 1 : 2, '\\');
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether the line, from `at` on, is `c` repeated (spaces allowed between for "-"), which
// would be a rule or a setext underline.
bool only_run_of(std::string_view line, std::size_t at, char c) {
    for (std::size_t i = at; i < line.size(); ++i) {
        if (line[i] == c) continue;
        if (blank(line[i])) continue;
        return false;
    }
    return true;
}

// The position where a backslash keeps the line from opening a block, or npos.
std::size_t block_opener(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return std::string_view::npos;
    const char c = line[i];
    // A list or heading marker needs a blank or the line's end after it: "- x" and a lone "-" open
    // a list, "-x" is plain text.
    const auto ends_marker = [&](std::size_t after) {
        return after == line.size() || blank(line[after]);
    };
    if (c == '#') {
        std::size_t n = 0;
        while (i + n < line.size() && line[i + n] == '#') ++n;
        // Seven or more "#", or a run with text right behind it as in "#tag", make no heading and
        // need no backslash.
        return n <= 6 && ends_marker(i + n) ? i : std::string_view::npos;
    }
    if (c == '>') return i;
    if ((c == '-' || c == '+') && ends_marker(i + 1)) return i;
    // Catches "---" and "===", which under a paragraph would turn it into a heading. "- - -" has
    // already matched as a list marker above.
    if ((c == '-' || c == '=') && only_run_of(line, i, c)) return i;
    if (ascii_digit(c)) {
        std::size_t n = 0;
        while (i + n < line.size() && ascii_digit(line[i + n])) ++n;
        // The result points at the "." or ")" and not at the digits, because a backslash before a
        // digit would itself be shown: "12. x" gives 2 and becomes "12\. x". CommonMark takes at
        // most nine digits, so longer numbers pass unchanged.
        if (n <= 9 && i + n < line.size() && (line[i + n] == '.' || line[i + n] == ')') &&
            ends_marker(i + n + 1))
            return i + n;
    }
    return std::string_view::npos;
}

// The length of the picture markers that begin the line, after its indentation; 0 for none.
std::size_t leading_markers(std::string_view line) {
    constexpr std::string_view kMarker = "<!-- [image omitted";
    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    std::size_t end = 0;
    while (line.substr(at).starts_with(kMarker)) {
        const std::size_t close = line.find("-->", at);
        if (close == std::string_view::npos) break;
        // Moving `at` along with `end` lets markers that touch each other count as one prefix. An
        // unclosed marker leaves `end` after the last complete one.
        at = end = close + 3;
    }
    return end;
}

std::size_t longest_run(std::string_view text, char c) {
    std::size_t best = 0, run = 0;
    for (char ch : text) {
        run = ch == c ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

}  // namespace

// Settles a "<" or "&" left bare at the end of one piece, once the next piece shows what follows
// it: "a <" followed by "b>" becomes "a \<". Just `previous` is changed, and an empty piece
// decides nothing.
void escape_trailing_angle(std::string& previous, std::string_view next) {
    if (next.empty() || previous.empty()) return;
    if ((previous.back() == '<' && opens_markup(next.front())) ||
        (previous.back() == '&' && opens_entity(next.front())))
        escape_at(previous, previous.size() - 1);
}

void append_source_text(std::string& out, std::string_view text) {
    if (text.empty()) return;
    // Must run before anything is appended, while the last byte of `out` is still the end of the
    // previous piece.
    escape_trailing_angle(out, text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Every backslash of the file is shown as one, whatever follows it, even in the
        // next piece.
        if (c == '\\') {
            // Doubling keeps the run of backslashes even, so a mark after it still needs exactly
            // one of its own: the two characters "\*" are written as "\\\*".
            out += "\\\\";
            continue;
        }
        const bool has_next = i + 1 < text.size();
        bool escape = always_escaped(c);
        if (c == '<') escape = has_next && opens_markup(text[i + 1]);
        if (c == '&') escape = has_next && opens_entity(text[i + 1]);
        // Inside a word "_" cannot open or close emphasis; at a piece's end the next
        // character is unknown, so it is escaped.
        if (c == '_')
            escape = out.empty() || !word_byte(out.back()) || !has_next || !word_byte(text[i + 1]);
        if (escape) escape_at(out, out.size());
        out += c;
    }
}

// Starts from an empty output, so a "_" at either end of the text is escaped, while the one in
// "a_b" stays bare.
std::string escape_source_text(std::string_view text) {
    std::string out;
    append_source_text(out, text);
    return out;
}

// Expects text whose inline marks are already escaped; run the other way round, append_source_text
// would double the backslashes added here. Line breaks are kept, including a final one.
std::string escape_line_starts(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        const std::size_t markers = leading_markers(line);
        // CommonMark ends an HTML comment block with the line that holds "-->", so text behind a
        // marker on that line would stay raw HTML. It moves to a line of its own, where
        // block_opener then checks it; a line of markers alone is left whole.
        if (markers != 0 && !text::trim_space(line.substr(markers)).empty()) {
            out += line.substr(0, markers);
            out += '\n';
            line.remove_prefix(markers);
            line.remove_prefix(text::leading_space(line));
        }
        const std::size_t at = block_opener(line);
        if (at == std::string_view::npos) {
            out += line;
        } else {
            out += line.substr(0, at);
            out += '\\';
            out += line.substr(at);
        }
        // Stopping here, after the last line is written, keeps a newline from being added that the
        // text did not have.
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// A heading written with "#" ends at the line break, so breaks become spaces first. One backslash
// then covers the whole closing run: "C ##" becomes "C \##", while "C#" has no blank before its
// "#" and stays.
std::string heading_text(std::string_view text) {
    std::string one_line(text);
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    std::replace(one_line.begin(), one_line.end(), '\r', ' ');
    // A run of "#" that ends the heading after a space (or is all of it) would be read as
    // the closing sequence and dropped.
    std::size_t run = one_line.size();
    while (run > 0 && one_line[run - 1] == '#') --run;
    if (run < one_line.size() && (run == 0 || blank(one_line[run - 1])) &&
        backslashes_before(one_line, run) % 2 == 0)
        one_line.insert(run, 1, '\\');
    return one_line;
}

std::string fenced_block(std::string_view lines) {
    // A fence is closed by a run of backticks at least as long as itself, so it is made one longer
    // than the longest run inside: a run of three inside gives a fence of four.
    const std::string fence(std::max<std::size_t>(3, longest_run(lines, '`') + 1), '`');
    std::string out = fence;
    out += '\n';
    out += lines;
    out += '\n';
    out += fence;
    return out;
}

namespace {

// Lower case, with "_20_" and "-" read as spaces and quotes dropped.
std::string style_key(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.substr(i, 4) == "_20_") {
            out += ' ';
            // The loop's own step adds the fourth character, so "Preformatted_20_Text" becomes
            // "preformatted text".
            i += 3;
            continue;
        }
        const char c = name[i];
        if (c == '\'' || c == '"') continue;
        out += c == '-' || c == '_'     ? ' '
               : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a')
                                        : c;
    }
    return out;
}

}  // namespace

std::string trim_line_ends(std::string_view text) {
    std::string lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The end of the text counts as a line end too, so the last line is trimmed like the
        // others.
        if (i < text.size() && text[i] != '\n') continue;
        // `start` is zero just for the first line, so breaks go between lines, and empty lines
        // keep their place.
        if (start) lines += '\n';
        lines += text::trim_end_space(text.substr(start, i - start));
        start = i + 1;
    }
    return lines;
}

bool code_style_name(std::string_view name) {
    const std::string key = style_key(name);
    static constexpr std::string_view kNames[] = {
        "preformatted text", "preformattedtext", "html preformatted",
        "htmlpreformatted",  "source code",      "sourcecode",
        "source text",       "sourcetext",       "code",
        "program listing",   "verbatim",         "plain text",
        "plaintext"};
    for (const std::string_view n : kNames)
        if (key == n) return true;
    return false;
}

// Compares the whole normalised name, so "Courier-New" in quotes matches, but a list such as
// "Courier New, monospace" does not. Entries must be written in the form style_key produces: lower
// case, with spaces for hyphens.
bool monospace_font(std::string_view family) {
    const std::string key = style_key(family);
    static constexpr std::string_view kFamilies[] = {"courier",
                                                     "courier new",
                                                     "liberation mono",
                                                     "dejavu sans mono",
                                                     "nimbus mono",
                                                     "nimbus mono l",
                                                     "nimbus mono ps",
                                                     "freemono",
                                                     "noto mono",
                                                     "noto sans mono",
                                                     "consolas",
                                                     "lucida console",
                                                     "lucida sans typewriter",
                                                     "monaco",
                                                     "menlo",
                                                     "source code pro",
                                                     "ubuntu mono",
                                                     "cousine",
                                                     "inconsolata",
                                                     "andale mono",
                                                     "monospace",
                                                     "droid sans mono",
                                                     "hack",
                                                     "fira mono",
                                                     "fira code",
                                                     "tlwg typo",
                                                     "luxi mono",
                                                     "bitstream vera sans mono",
                                                     "ocr a extended",
                                                     "cascadia code",
                                                     "cascadia mono",
                                                     "jetbrains mono"};
    for (const std::string_view f : kFamilies)
        if (key == f) return true;
    return false;
}

}  // namespace tavvel_lib::convert::markdown_text
