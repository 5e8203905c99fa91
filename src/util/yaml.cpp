#include "util/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <locale.h>

#include "util/text.hpp"

namespace tavvel_lib::util::yaml {
namespace {

// Reading copies an anchored node for each of its aliases; past this many nodes in all a
// document is refused.
constexpr std::size_t kMaxNodes = 1'000'000;
// Reading, writing and comparing trees recurse; deeper documents are refused up front.
constexpr std::size_t kMaxDepth = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Locale-independent strtod: the process may run under a locale with a decimal comma.
double c_strtod(const std::string& text) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

bool matches_float(std::string_view t) {
    // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
        if (int_digits == 0 && frac_digits == 0) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

bool all_of(std::string_view t, bool (*pred)(char)) {
    if (t.empty()) return false;
    for (char c : t) {
        if (!pred(c)) return false;
    }
    return true;
}

// What a plain scalar means under the core schema.
struct Typed {
    Kind kind = Kind::String;
    bool b = false;
    int64_t i = 0;
    double f = 0;
};

Typed type_plain(std::string_view t) {
    Typed r;
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
        r.kind = Kind::Null;
        return r;
    }
    if (t == "true" || t == "True" || t == "TRUE") {
        r.kind = Kind::Bool;
        r.b = true;
        return r;
    }
    if (t == "false" || t == "False" || t == "FALSE") {
        r.kind = Kind::Bool;
        return r;
    }
    auto hex = [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
        int base = t[1] == 'x' ? 16 : 8;
        auto digits = t.substr(2);
        if (all_of(digits, base == 16 ? +hex : +octal)) {
            uint64_t u = 0;
            auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
            // Too large for an integer: no other core type matches, so it stays text.
            if (res.ec == std::errc() && u <= static_cast<uint64_t>(INT64_MAX)) {
                r.kind = Kind::Int;
                r.i = static_cast<int64_t>(u);
            }
            return r;
        }
    }
    {
        std::string_view d = t;
        bool negative = false;
        if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
            negative = d[0] == '-';
            d.remove_prefix(1);
        }
        if (all_of(d, is_digit)) {
            uint64_t u = 0;
            auto res = std::from_chars(d.data(), d.data() + d.size(), u);
            uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
            if (res.ec == std::errc() && u <= limit) {
                r.kind = Kind::Int;
                r.i = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
                return r;
            }
            // A decimal integer beyond 64 bits still reads as a number, as a float.
            r.kind = Kind::Float;
            r.f = c_strtod(std::string(t));
            return r;
        }
    }
    if (matches_float(t)) {
        r.kind = Kind::Float;
        r.f = c_strtod(std::string(t));
        return r;
    }
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF") {
        r.kind = Kind::Float;
        r.f = negative ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
        return r;
    }
    if (t == ".nan" || t == ".NaN" || t == ".NAN") {
        r.kind = Kind::Float;
        r.f = std::numeric_limits<double>::quiet_NaN();
        return r;
    }
    return r;
}

std::string format_float(double v) {
    if (std::isnan(v)) return ".nan";
    if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, res.ptr);
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent;
    if (e != std::string::npos) {
        std::string digits = text.substr(e + 1);
        bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
        auto nz = digits.find_first_not_of('0');
        exponent = std::string("e") + (negative ? "-" : "") +
                   (nz == std::string::npos ? "0" : digits.substr(nz));
    }
    // A float keeps a fractional part so that it reads back as a float, not an integer.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return mantissa + exponent;
}

// --- UTF-8 helpers -----------------------------------------------------------------------

// Characters that may stand as themselves in a block scalar: printable, not a line break
// other than LF, and none that a reader could take for a line break or a byte order mark.
bool printable_in_block(uint32_t cp) {
    if (cp == '\n' || cp == '\t') return true;
    if (cp < 0x20 || cp == 0x7f) return false;
    if (cp >= 0x80 && cp <= 0x9f) return false;
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe || cp == 0xffff) {
        return false;
    }
    return true;
}

// True when every character of `text` can be written as itself (tabs and line feeds
// allowed only where `allow_breaks`).
bool all_printable(std::string_view text, bool allow_breaks) {
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp;
        std::size_t len = decode_utf8_at(text, i, cp);
        if (len == 0 || !printable_in_block(cp)) return false;
        if (!allow_breaks && (cp == '\n' || cp == '\t')) return false;
        i += len;
    }
    return true;
}

// --- emitting ------------------------------------------------------------------------------

// A string suits a literal block when it spans lines, every character may stand as itself,
// and it has some visible content to anchor the indentation.
bool literal_block_fits(std::string_view text) {
    if (text.find('\n') == std::string_view::npos) return false;
    if (text.find_first_not_of(" \n") == std::string_view::npos) return false;
    if (!all_printable(text, true)) return false;
    // A line that is only spaces and tabs ahead of the first content line cannot be told apart
    // from indentation; a tab there would even be read as broken indentation.
    auto first = text.find_first_not_of(" \t\n");
    auto line_start = text.rfind('\n', first);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    if (text.substr(0, line_start).find_first_of(" \t") != std::string_view::npos) return false;
    // Trailing space-only lines would be lost to chomping.
    auto last_content = text.find_last_not_of('\n');
    auto last_line_start = text.rfind('\n', last_content);
    last_line_start = last_line_start == std::string_view::npos ? 0 : last_line_start + 1;
    auto last_line = text.substr(last_line_start, last_content + 1 - last_line_start);
    if (last_line.find_first_not_of(" \t") == std::string_view::npos) return false;
    return true;
}

// The first content line opens with white space, so the block needs an explicit indentation.
bool needs_indentation_indicator(std::string_view text) {
    auto first = text.find_first_not_of('\n');
    return first != std::string_view::npos && (text[first] == ' ' || text[first] == '\t');
}

void pad(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent), ' '); }

// "|" with chomping and (when the text opens with a space) an indentation indicator, then
// the lines indented to `content_indent`, which is `relative` columns right of the parent.
void write_literal(std::string_view text, int content_indent, int relative, std::string& out) {
    out += '|';
    if (needs_indentation_indicator(text)) out += std::to_string(relative);
    std::size_t trailing = text.size() - 1 - text.find_last_not_of('\n');
    if (trailing == 0) {
        out += '-';
    } else if (trailing > 1) {
        out += '+';
    }
    out += '\n';
    std::size_t pos = 0;
    std::string_view body = text.substr(0, text.size() - trailing);
    while (pos <= body.size()) {
        auto nl = body.find('\n', pos);
        auto line =
            body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty()) {
            pad(out, content_indent);
            out += line;
        }
        out += '\n';
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Kept trailing line breaks beyond the first are empty lines.
    for (std::size_t k = 1; k < trailing; ++k) out += '\n';
}

std::string scalar_repr(const Node& n) {
    switch (n.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return n.as_bool() ? "true" : "false";
        case Kind::Int:
            return std::to_string(n.as_int());
        case Kind::Float:
            return format_float(n.as_float());
        case Kind::String:
            return needs_quotes(n.as_string()) ? double_quoted(n.as_string()) : n.as_string();
        default:
            return "";
    }
}

// Implicit keys are limited to 1024 characters; longer ones are written as explicit keys.
constexpr std::size_t kMaxImplicitKey = 1000;

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_break_start(std::string_view text, std::size_t i) {
    return text[i] == '\n' || text[i] == '\r';
}

// Line breaks other than LF and CR LF: a lone CR, and NEL, LS and PS, which the parser also
// takes for line breaks. A written form holding one is not reproduced line by line.
bool has_other_breaks(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return true;
    }
    return text.find("\xc2\x85") != std::string_view::npos ||
           text.find("\xe2\x80\xa8") != std::string_view::npos ||
           text.find("\xe2\x80\xa9") != std::string_view::npos;
}

// The lines of `text` split at LF, each without a CR before its LF. `partial` gets what
// follows the last LF (empty when the text ends with one).
std::vector<std::string_view> split_lines(std::string_view text, std::string_view& partial) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    for (;;) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        auto line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    partial = text.substr(pos);
    return lines;
}

std::size_t leading_spaces(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] == ' ') ++n;
    return n;
}

std::string properties_text(const std::string& anchor, const std::string& tag) {
    std::string out;
    if (!anchor.empty()) out = "&" + anchor;
    if (!tag.empty()) out += (out.empty() ? "" : " ") + tag;
    return out;
}

}  // namespace

// How a scalar read from text was written.
struct Node::Written {
    Style style = Style::Plain;
    std::string text;   // as it stood, from its first character to its last, without tag or anchor
    bool root = false;  // it was the whole document
};

// Writes a tree in block style. Nodes that keep their written form go out as they stood;
// an alias goes out as the alias when its anchor was written before with the same value.
class Writer {
  public:
    std::string out;

    void root(const Node& n) {
        const std::string props = properties(n);
        if (is_block_collection(n)) {
            if (!props.empty()) out += props + "\n";
            if (n.is_mapping()) {
                entries(n, 0, false);
            } else {
                items(n, 0, false);
            }
        } else {
            if (!props.empty()) out += props + " ";
            if (n.is_mapping()) {
                out += "{}\n";
            } else if (n.is_sequence()) {
                out += "[]\n";
            } else if (auto form = written_scalar(n, 0, true); form && !form->empty()) {
                out += *form;
            } else if (n.is_string() && literal_block_fits(n.as_string()) &&
                       !needs_indentation_indicator(n.as_string())) {
                // At the top level readers disagree on what an indentation indicator counts from.
                write_literal(n.as_string(), 2, 2, out);
            } else {
                out += scalar_repr(n) + "\n";
            }
        }
        define(n);
    }

  private:
    // Anchors written so far, each to the node it stands for (a later one of the same name
    // takes over, as in reading).
    std::vector<std::pair<std::string, const Node*>> anchors_;

    static bool is_block_collection(const Node& n) {
        return (n.is_mapping() && !n.entries().empty()) || (n.is_sequence() && !n.items().empty());
    }

    std::string properties(const Node& n) const { return properties_text(n.anchor_, n.tag_); }

    void define(const Node& n) {
        if (n.anchor_.empty()) return;
        for (auto& [name, node] : anchors_) {
            if (name == n.anchor_) {
                node = &n;
                return;
            }
        }
        anchors_.emplace_back(n.anchor_, &n);
    }

    // True when `n` repeats an anchor already written with the same value.
    bool repeats_anchor(const Node& n) const {
        if (n.alias_.empty()) return false;
        for (const auto& [name, node] : anchors_) {
            if (name == n.alias_) return *node == n;
        }
        return false;
    }

    // A plain scalar that was indented in the text may start like a document marker.
    static bool starts_like_marker(const Node::Written& w) {
        const std::string_view t = w.text;
        return w.style == Style::Plain && (t.substr(0, 3) == "---" || t.substr(0, 3) == "...") &&
               (t.size() == 3 || is_blank_or_break(t[3]));
    }

    std::string key_text(const Node* key_node, const std::string& key) {
        if (key_node && repeats_anchor(*key_node)) return "*" + key_node->alias_ + " ";
        std::string props = key_node ? properties(*key_node) : std::string();
        if (!props.empty()) props += ' ';
        const Node::Written* w = key_node ? key_node->written_.get() : nullptr;
        // An empty key can only be written behind its anchor or tag.
        const bool empty_ok = w && w->text.empty() && !props.empty() && key_node->is_null();
        if (w && (!w->text.empty() || empty_ok) && w->style != Style::Literal &&
            w->style != Style::Folded && w->text.find_first_of("\r\n") == std::string::npos &&
            !has_other_breaks(w->text) && !starts_like_marker(*w)) {
            return props + w->text;
        }
        return props + (needs_quotes(key) ? double_quoted(key) : key);
    }

    void entries(const Node& map, int indent, bool inline_first) {
        bool first = true;
        for (std::size_t i = 0; i < map.entries().size(); ++i) {
            const auto& [key, value] = map.entries()[i];
            if (!(first && inline_first)) pad(out, indent);
            first = false;
            const Node* key_node = map.key_node(i, key);
            std::string text = key_text(key_node, key);
            if (text.size() > kMaxImplicitKey) {
                out += "? " + text + "\n";
                pad(out, indent);
            } else {
                out += text;
            }
            if (key_node) define(*key_node);
            out += ':';
            after_indicator(value, indent, false);
        }
    }

    void items(const Node& seq, int indent, bool inline_first) {
        bool first = true;
        for (const auto& item : seq.items()) {
            if (!(first && inline_first)) pad(out, indent);
            first = false;
            out += '-';
            after_indicator(item, indent, true);
        }
    }

    // Writes what follows "key:" or "-" standing at column `indent`.
    void after_indicator(const Node& v, int indent, bool in_item) {
        if (repeats_anchor(v)) {
            out += " *" + v.alias_ + "\n";
            return;
        }
        const std::string props = properties(v);
        if (is_block_collection(v)) {
            if (!props.empty()) {
                // Properties stay on the indicator's line; the collection starts below them.
                out += " " + props + "\n";
                in_item = false;
            } else if (in_item) {
                out += ' ';
            } else {
                out += '\n';
            }
            if (v.is_mapping()) {
                entries(v, indent + 2, in_item);
            } else {
                items(v, indent + 2, in_item);
            }
            define(v);
            return;
        }
        if (!props.empty()) out += " " + props;
        if (v.is_mapping()) {
            out += " {}\n";
        } else if (v.is_sequence()) {
            out += " []\n";
        } else if (auto form = written_scalar(v, indent, false)) {
            if (!form->empty()) out += ' ';
            out += form->empty() ? "\n" : *form;
        } else if (v.is_string() && literal_block_fits(v.as_string())) {
            out += ' ';
            write_literal(v.as_string(), indent + 2, 2, out);
        } else {
            out += ' ';
            out += scalar_repr(v);
            out += '\n';
        }
        define(v);
    }

    // The scalar as it stood in the text, moved to a node whose parent stands at column
    // `indent`, ending with a line break; empty for an empty plain scalar; nothing when the
    // node has no written form that reads back the same in its new place.
    static std::optional<std::string> written_scalar(const Node& v, int indent, bool root) {
        const Node::Written* w = v.written_.get();
        if (!w || !v.is_scalar() || has_other_breaks(w->text) || starts_like_marker(*w)) {
            return std::nullopt;
        }
        if (w->text.empty()) {
            if (root) return std::nullopt;
            return std::string();
        }
        if (w->style == Style::Literal || w->style == Style::Folded) {
            if (root && !w->root) return std::nullopt;
            return block_scalar(*w, v.as_string(), indent, root);
        }
        if (w->text.find('\n') == std::string::npos) return w->text + "\n";
        // A flow scalar over several lines: continuation lines lose their leading white
        // space when read, so they take the new indentation.
        std::string_view partial;
        auto lines = split_lines(w->text, partial);
        lines.push_back(partial);
        std::string out(lines[0]);
        out += '\n';
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto rest =
                lines[i].substr(std::min(lines[i].find_first_not_of(" \t"), lines[i].size()));
            if (!rest.empty()) {
                pad(out, indent + 2);
                out += rest;
            }
            out += '\n';
        }
        return out;
    }

    // A literal or folded block: its header as written, then its lines moved from the
    // content indentation they had to the one they need below column `indent`.
    static std::optional<std::string> block_scalar(const Node::Written& w, std::string_view value,
                                                   int indent, bool root) {
        std::string_view text = w.text;
        auto header_end = text.find('\n');
        std::string_view header = text.substr(0, header_end);
        while (!header.empty() &&
               (header.back() == ' ' || header.back() == '\t' || header.back() == '\r')) {
            header.remove_suffix(1);
        }
        int indicator = 0;
        bool strip = false;
        for (std::size_t i = 1; i < header.size() && i < 3; ++i) {
            if (header[i] >= '1' && header[i] <= '9') indicator = header[i] - '0';
            if (header[i] == '-') strip = true;
        }
        std::string_view partial;
        std::vector<std::string_view> lines;
        if (header_end != std::string_view::npos) {
            lines = split_lines(text.substr(header_end + 1), partial);
        }
        if (!partial.empty() && partial.find_first_not_of(' ') != std::string_view::npos) {
            // Content ends the text without a line break; the line break we must add would
            // join the value unless it is stripped.
            if (!strip) return std::nullopt;
            lines.push_back(partial);
        }
        // The content indentation it had: the first line with content holds it before the
        // value's own first characters.
        std::size_t old_indent = 0;
        const std::string_view* first = nullptr;
        for (const auto& line : lines) {
            if (line.find_first_not_of(' ') != std::string_view::npos) {
                first = &line;
                break;
            }
        }
        if (first) {
            std::string_view rest =
                value.substr(std::min(value.find_first_not_of('\n'), value.size()));
            std::size_t own = leading_spaces(rest);
            std::size_t lead = leading_spaces(*first);
            if (lead <= own) return std::nullopt;
            old_indent = lead - own;
            if (rest.substr(0, first->size() - old_indent) != first->substr(old_indent)) {
                return std::nullopt;
            }
        } else if (value.find_first_not_of('\n') != std::string_view::npos) {
            return std::nullopt;
        }
        std::size_t new_indent =
            root ? old_indent : static_cast<std::size_t>(indent + (indicator ? indicator : 2));
        std::string out(header);
        out += '\n';
        for (const auto& line : lines) {
            if (first && leading_spaces(line) >= old_indent && line.size() > old_indent) {
                out.append(new_indent, ' ');
                out += line.substr(old_indent);
            } else if (line.find_first_not_of(' ') != std::string_view::npos) {
                return std::nullopt;
            }
            out += '\n';
        }
        return out;
    }
};

namespace {

// --- parsing ---------------------------------------------------------------------------------

std::size_t count_nodes(const Node& n) {
    std::size_t total = 1;
    for (const auto& item : n.items()) total += count_nodes(item);
    for (const auto& [k, v] : n.entries()) total += count_nodes(v);
    return total;
}

// A document may grow through its aliases to at most this many times its own size (nodes
// and text counted together, against its length in bytes) ...
constexpr std::size_t kAliasGrowthFactor = 10;
// ... but small documents may always repeat this much.
constexpr std::size_t kAliasGrowthFloor = 10'000;

bool is_anchor_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-';
}

// A node's text runs from its properties (anchor, tag) to its last character. Splits off the
// properties: gives back the tag as written and the rest.
std::pair<std::string_view, std::string_view> split_properties(std::string_view text) {
    std::string_view tag;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size()) {
            if (is_blank_or_break(text[i])) {
                ++i;
            } else if (text[i] == '#') {
                while (i < text.size() && !is_break_start(text, i)) ++i;
            } else {
                break;
            }
        }
        if (i < text.size() && text[i] == '&') {
            ++i;
            while (i < text.size() && is_anchor_char(text[i])) ++i;
        } else if (i < text.size() && text[i] == '!') {
            const std::size_t start = i;
            if (i + 1 < text.size() && text[i + 1] == '<') {
                auto close = text.find('>', i);
                i = close == std::string_view::npos ? text.size() : close + 1;
            } else {
                while (i < text.size() && !is_blank_or_break(text[i])) ++i;
            }
            tag = text.substr(start, i - start);
        } else {
            return {tag, text.substr(i)};
        }
    }
}

std::string c_text(const yaml_char_t* p) {
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

Mark mark_of(const yaml_mark_t& m) {
    return Mark{static_cast<int>(m.line) + 1, static_cast<int>(m.column) + 1};
}

// The parser counts its marks in characters (after a byte order mark); slicing the text
// needs bytes. Marks come mostly in order, so a cursor walks between them.
class CharOffsets {
  public:
    explicit CharOffsets(std::string_view text) : text_(text) {
        if (text.substr(0, 3) == "\xef\xbb\xbf") base_ = 3;
        ascii_ = std::all_of(text.begin(), text.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        byte_ = base_;
    }

    std::size_t byte_at(std::size_t ch) {
        if (ascii_) return std::min(ch + base_, text_.size());
        while (char_ < ch && byte_ < text_.size()) {
            ++byte_;
            while (byte_ < text_.size() && continuation(text_[byte_])) ++byte_;
            ++char_;
        }
        while (char_ > ch && byte_ > base_) {
            --byte_;
            while (byte_ > base_ && continuation(text_[byte_])) --byte_;
            --char_;
        }
        return byte_;
    }

  private:
    static bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

    std::string_view text_;
    std::size_t base_ = 0;
    bool ascii_ = true;
    std::size_t byte_ = 0;
    std::size_t char_ = 0;
};

}  // namespace

// Builds the tree from libyaml's events. Friends with Node to fill in keys and written forms.
struct Builder {
    struct Frame {
        Node node;
        bool have_key = false;
        Node key;
        std::string key_text;
        std::unordered_set<std::string> keys;
    };
    struct Anchored {
        Node node;
        std::size_t nodes = 0;
        std::size_t cost = 0;  // nodes and bytes of text a copy adds
    };

    std::string_view text;
    CharOffsets offsets;
    std::vector<Frame> stack;
    std::unordered_map<std::string, Anchored> anchors;
    std::size_t nodes = 0;
    std::size_t alias_cost = 0;
    std::size_t alias_budget = 0;
    // With %TAG directives a tag's handle means what they say, which a rewrite would not
    // carry: tags are then written in full.
    bool tags_in_full = false;
    std::optional<Node> root;

    explicit Builder(std::string_view t)
        : text(t),
          offsets(t),
          alias_budget(std::max(kAliasGrowthFloor, kAliasGrowthFactor * t.size())) {}

    static std::size_t cost_of(const Node& n) {
        std::size_t total = 1 + n.text_.size();
        for (const auto& item : n.items_) total += cost_of(item);
        for (const auto& [k, v] : n.entries_) total += k.size() + cost_of(v);
        for (const auto& k : n.keys_) total += cost_of(k);
        return total;
    }

    static std::string key_string(const Node& key) {
        return key.is_null() && key.text_.empty() ? std::string() : key.scalar_text();
    }

    Status add_nodes(std::size_t n) {
        nodes += n;
        if (nodes > kMaxNodes) {
            return fail(fmt::format("the document has more than {} nodes", kMaxNodes));
        }
        return ok();
    }

    std::string_view slice(const yaml_event_t& e) {
        const std::size_t from = offsets.byte_at(e.start_mark.index);
        const std::size_t to = std::max(offsets.byte_at(e.end_mark.index), from);
        return text.substr(from, to - from);
    }

    std::string written_tag(std::string_view as_written, const std::string& resolved) const {
        if (resolved.empty()) return {};
        if (resolved == "!") return resolved;
        if (tags_in_full || as_written.empty()) return verbatim_tag(resolved);
        return std::string(as_written);
    }

    // "!<...>" with every character a tag may not hold as itself escaped as %XX.
    static std::string verbatim_tag(std::string_view tag) {
        static constexpr std::string_view kAllowed = "-;/?:@&=+$,_.!~*'()[]#";
        std::string out = "!<";
        for (const char c : tag) {
            const auto u = static_cast<unsigned char>(c);
            if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                kAllowed.find(c) != std::string_view::npos) {
                out += c;
            } else {
                out += fmt::format("%{:02X}", u);
            }
        }
        return out + ">";
    }

    // A finished node goes into its parent: as the pending key, as that key's value or as an item.
    Status attach(Node value) {
        if (stack.empty()) {
            root = std::move(value);
            return ok();
        }
        Frame& top = stack.back();
        if (top.node.is_sequence()) {
            top.node.items_.push_back(std::move(value));
            return ok();
        }
        if (!top.have_key) {
            const Mark m = value.mark_;
            if (!value.is_scalar()) {
                return fail(fmt::format("a mapping key must be a scalar at line {} column {}",
                                        m.line, m.column));
            }
            std::string key = key_string(value);
            if (!top.keys.insert(key).second) {
                return fail(
                    ErrorKind::DuplicateKey,
                    fmt::format("duplicate key `{}` at line {} column {}", key, m.line, m.column));
            }
            top.have_key = true;
            top.key_text = std::move(key);
            top.key = std::move(value);
            return ok();
        }
        top.node.entries_.emplace_back(std::move(top.key_text), std::move(value));
        top.node.keys_.push_back(std::move(top.key));
        top.have_key = false;
        top.key_text.clear();
        top.key = Node();
        return ok();
    }

    void remember(const Node& n) {
        if (n.anchor_.empty()) return;
        Anchored a{n, count_nodes(n), cost_of(n)};
        anchors[n.anchor_] = std::move(a);
    }

    bool pending_value() const {
        return !stack.empty() && stack.back().node.is_mapping() && stack.back().have_key;
    }

    Status scalar(const yaml_event_t& e) {
        TRY(add_nodes(1));
        const auto& s = e.data.scalar;
        Mark m = mark_of(e.start_mark);
        std::string value(reinterpret_cast<const char*>(s.value), s.length);
        const std::string tag = c_text(s.tag);
        Style style = Style::Plain;
        switch (s.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE:
                style = Style::SingleQuoted;
                break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
                style = Style::DoubleQuoted;
                break;
            case YAML_LITERAL_SCALAR_STYLE:
                style = Style::Literal;
                break;
            case YAML_FOLDED_SCALAR_STYLE:
                style = Style::Folded;
                break;
            default:
                break;
        }
        // "!!str" and the non-specific "!" make a scalar text; other tags are ignored.
        const bool forced_string = tag == "tag:yaml.org,2002:str" || tag == "!";
        Node n;
        if (style == Style::Plain && !forced_string) {
            Typed t = type_plain(value);
            n.kind_ = t.kind;
            n.bool_ = t.b;
            n.int_ = t.i;
            n.float_ = t.f;
        } else {
            n.kind_ = Kind::String;
        }
        n.anchor_ = c_text(s.anchor);
        const std::string_view whole = slice(e);
        auto [tag_text, body] = s.anchor || s.tag
                                    ? split_properties(whole)
                                    : std::pair<std::string_view, std::string_view>{{}, whole};
        n.tag_ = written_tag(tag_text, tag);
        if (e.start_mark.index == e.end_mark.index && pending_value()) {
            // An empty value has no place of its own: it stands where its key stands.
            m = stack.back().key.mark_;
        }
        if (form_matches(style, value, body)) {
            n.written_ = std::make_shared<const Node::Written>(
                Node::Written{style, std::string(body), stack.empty()});
        }
        n.text_ = std::move(value);
        n.mark_ = m;
        remember(n);
        return attach(std::move(n));
    }

    // The written text of a scalar agrees with its style (and, for a plain scalar on one
    // line, with its value).
    static bool form_matches(Style style, std::string_view value, std::string_view body) {
        switch (style) {
            case Style::Plain:
                if (body.find_first_of("\r\n") == std::string_view::npos) return body == value;
                return !value.empty();
            case Style::SingleQuoted:
                return body.size() >= 2 && body.front() == '\'' && body.back() == '\'';
            case Style::DoubleQuoted:
                return body.size() >= 2 && body.front() == '"' && body.back() == '"';
            case Style::Literal:
                return !body.empty() && body.front() == '|';
            case Style::Folded:
                return !body.empty() && body.front() == '>';
        }
        return false;
    }

    Status alias(const yaml_event_t& e) {
        const Mark m = mark_of(e.start_mark);
        const std::string name = c_text(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
            return fail(
                fmt::format("unknown alias `{}` at line {} column {}", name, m.line, m.column));
        }
        alias_cost += it->second.cost;
        if (alias_cost > alias_budget) {
            return fail(fmt::format(
                "the alias at line {} column {} expands the document to more than {} times its "
                "own size",
                m.line, m.column, kAliasGrowthFactor));
        }
        TRY(add_nodes(it->second.nodes));
        Node copy = it->second.node;
        copy.anchor_.clear();
        copy.alias_ = name;
        copy.mark_ = m;
        return attach(std::move(copy));
    }

    Status start(const yaml_event_t& e, bool mapping) {
        TRY(add_nodes(1));
        const Mark m = mark_of(e.start_mark);
        if (!stack.empty() && stack.back().node.is_mapping() && !stack.back().have_key) {
            return fail(fmt::format("a mapping key must be a scalar at line {} column {}", m.line,
                                    m.column));
        }
        if (stack.size() >= kMaxDepth) {
            return fail(fmt::format("the document nests deeper than {} levels at line {} column {}",
                                    kMaxDepth, m.line, m.column));
        }
        Frame f;
        f.node = mapping ? Node::mapping() : Node::sequence();
        f.node.mark_ = m;
        const yaml_char_t* anchor =
            mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        f.node.anchor_ = c_text(anchor);
        if (tag) f.node.tag_ = written_tag(split_properties(slice(e)).first, c_text(tag));
        stack.push_back(std::move(f));
        return ok();
    }

    Status end() {
        Frame f = std::move(stack.back());
        stack.pop_back();
        remember(f.node);
        return attach(std::move(f.node));
    }
};

namespace {

// Tells where offset `at` of `text` stands, counting lines at LF and columns in characters.
Mark position_of(std::string_view text, std::size_t at) {
    Mark m{1, 1};
    for (std::size_t i = 0; i < text.size() && i < at;) {
        uint32_t cp = 0;
        std::size_t len = util::decode_utf8_at(text, i, cp);
        if (len == 0) len = 1;
        if (text[i] == '\n') {
            ++m.line;
            m.column = 1;
        } else {
            ++m.column;
        }
        i += len;
    }
    return m;
}

// YAML text is Unicode printable: tab, line breaks and the printable ranges. Anything else is
// refused before the parser sees it, with its place (the parser itself reports only a byte
// offset), and so is text that is not UTF-8.
Status check_characters(std::string_view text) {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        std::size_t len = util::decode_utf8_at(text, i, cp);
        if (len == 0) {
            return fail(
                fmt::format("the text is not valid UTF-8 at line {} column {}", line, column));
        }
        const bool allowed = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7e) ||
                             cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) ||
                             (cp >= 0xe000 && cp <= 0xfffd) || cp >= 0x10000;
        if (!allowed) {
            const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
            return fail(
                fmt::format("the {}character U+{:04X} is not allowed in YAML at line {} "
                            "column {}",
                            control ? "control " : "", cp, line, column));
        }
        if (cp == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += len;
    }
    return ok();
}

// The parser's complaint as one sentence with its place. A tab where the parser wanted
// indentation or a token is said plainly, since that is what a hand edit most often gets wrong.
std::string problem_text(const yaml_parser_t& p, std::string_view text) {
    if (p.error == YAML_MEMORY_ERROR) return "the YAML text is too large to read";
    const std::string problem = p.problem ? p.problem : "the YAML text could not be parsed";
    if (p.error == YAML_READER_ERROR) {
        const Mark m = position_of(text, p.problem_offset);
        return fmt::format("{} at line {} column {}", problem, m.line, m.column);
    }
    const Mark m = mark_of(p.problem_mark);
    const std::size_t at = CharOffsets(text).byte_at(p.problem_mark.index);
    if (at < text.size() && text[at] == '\t') {
        return fmt::format("a tab is not allowed at line {} column {}; use spaces there", m.line,
                           m.column);
    }
    std::string out = fmt::format("{} at line {} column {}", problem, m.line, m.column);
    if (p.context && p.context_mark.index != p.problem_mark.index) {
        const Mark c = mark_of(p.context_mark);
        out += fmt::format(", {} that starts at line {} column {}", p.context, c.line, c.column);
    }
    return out;
}

struct Parser {
    yaml_parser_t parser;
    bool ready = false;
    explicit Parser(std::string_view text) {
        ready = yaml_parser_initialize(&parser) != 0;
        if (!ready) return;
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    }
    ~Parser() {
        if (ready) yaml_parser_delete(&parser);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct Event {
    yaml_event_t event{};
    ~Event() { yaml_event_delete(&event); }
};

struct Token {
    yaml_token_t token{};
    ~Token() { yaml_token_delete(&token); }
};

bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// What the parser lets through although YAML forbids it, or reads otherwise than YAML 1.2
// does, found in its tokens: such text is refused rather than read one way and written
// back for others to read another.
class TokenChecks {
  public:
    explicit TokenChecks(std::string_view text) : text_(text), offsets_(text) {}

    Status run() {
        Parser p(text_);
        if (!p.ready) return fail("the YAML parser could not be created");
        for (;;) {
            Token t;
            if (!yaml_parser_scan(&p.parser, &t.token)) return fail(problem_text(p.parser, text_));
            const yaml_token_t& tok = t.token;
            if (tok.type == YAML_STREAM_END_TOKEN) break;
            TRY(check(tok));
            prev_type_ = tok.type;
            prev_line_ = tok.end_mark.line;
        }
        return ok();
    }

  private:
    std::string_view text_;
    CharOffsets offsets_;
    std::vector<int> indents_;  // columns of the open block collections
    int flow_ = 0;
    yaml_token_type_t prev_type_ = YAML_NO_TOKEN;
    bool prev_plain_ = false;
    std::size_t prev_line_ = 0;

    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    bool blank_at(std::size_t i) const { return i >= text_.size() || is_blank_or_break(text_[i]); }
    // A character that may go on a plain scalar in a flow collection.
    bool plain_safe_at(std::size_t i) const { return !blank_at(i) && !is_flow_indicator(text_[i]); }
    Mark mark_at(std::size_t i) const { return position_of(text_, i); }

    std::size_t line_start(std::size_t i) const {
        const auto nl = i == 0 ? std::string_view::npos : text_.rfind('\n', i - 1);
        return nl == std::string_view::npos ? 0 : nl + 1;
    }

    // A line that carries on a flow collection or a quoted or plain scalar from the line
    // above must be indented with more spaces than the block collection around it.
    Status check_continuation(std::size_t line_begin) const {
        if (indents_.empty()) return ok();
        const auto need = static_cast<std::size_t>(indents_.back()) + 1;
        std::size_t i = line_begin;
        while (i < text_.size() && text_[i] == ' ') ++i;
        if (i - line_begin >= need) return ok();
        if (at(i) == '\t') {
            const Mark m = mark_at(i);
            return fail(fmt::format("a tab is not allowed at line {} column {}; use spaces there",
                                    m.line, m.column));
        }
        if (i >= text_.size() || is_break_start(text_, i) || at(i) == '#') return ok();
        const Mark m = mark_at(i);
        return fail(fmt::format(
            "the value carried on at line {} column {} must be indented by more than {} "
            "spaces",
            m.line, m.column, need - 1));
    }

    Status check_lines_of(std::size_t start, std::size_t end) const {
        for (std::size_t i = start; i < end && i < text_.size(); ++i) {
            if (text_[i] == '\n') TRY(check_continuation(i + 1));
        }
        return ok();
    }

    // A block scalar's header takes a comment only after white space; with its indentation
    // left to be found, no empty line above its first line may hold more spaces than it.
    Status check_block_scalar(std::size_t start) const {
        std::size_t i = start + 1;
        bool indicator = false;
        while (i < text_.size() &&
               (text_[i] == '+' || text_[i] == '-' || (text_[i] >= '1' && text_[i] <= '9'))) {
            indicator = indicator || (text_[i] != '+' && text_[i] != '-');
            ++i;
        }
        if (at(i) == '#') {
            const Mark m = mark_at(i);
            return fail(fmt::format("a comment needs a space before its `#` at line {} column {}",
                                    m.line, m.column));
        }
        if (indicator) return ok();
        const int parent = indents_.empty() ? -1 : indents_.back();
        std::size_t line = text_.find('\n', i);
        std::size_t widest = 0, widest_at = 0;
        while (line != std::string_view::npos) {
            const std::size_t begin = line + 1;
            std::size_t j = begin;
            while (j < text_.size() && text_[j] == ' ') ++j;
            const std::size_t spaces = j - begin;
            if (j < text_.size() && !is_break_start(text_, j)) {
                // The first line with anything on it; it opens the content only when it is
                // indented into the block.
                if (static_cast<int>(spaces) > parent && widest > spaces) {
                    const Mark m = mark_at(widest_at);
                    return fail(fmt::format(
                        "the empty line at line {} holds more spaces than the first line of its "
                        "block at line {}",
                        m.line, mark_at(begin).line));
                }
                return ok();
            }
            if (spaces > widest) {
                widest = spaces;
                widest_at = begin;
            }
            line = text_.find('\n', begin);
        }
        return ok();
    }

    Status check(const yaml_token_t& tok) {
        const std::size_t start = offsets_.byte_at(tok.start_mark.index);
        const std::size_t end = offsets_.byte_at(tok.end_mark.index);
        const bool first_on_line = tok.start_mark.line > prev_line_ && prev_type_ != YAML_NO_TOKEN;
        // A closing bracket may stand at its key's column, as it often does by hand.
        const bool closing =
            tok.type == YAML_FLOW_SEQUENCE_END_TOKEN || tok.type == YAML_FLOW_MAPPING_END_TOKEN;
        if (flow_ > 0 && first_on_line && !closing) TRY(check_continuation(line_start(start)));
        switch (tok.type) {
            case YAML_BLOCK_SEQUENCE_START_TOKEN:
            case YAML_BLOCK_MAPPING_START_TOKEN:
                indents_.push_back(static_cast<int>(tok.start_mark.column));
                return ok();
            case YAML_BLOCK_END_TOKEN:
                if (!indents_.empty()) indents_.pop_back();
                return ok();
            case YAML_FLOW_SEQUENCE_START_TOKEN:
            case YAML_FLOW_MAPPING_START_TOKEN:
                ++flow_;
                break;
            case YAML_FLOW_SEQUENCE_END_TOKEN:
            case YAML_FLOW_MAPPING_END_TOKEN:
                --flow_;
                break;
            case YAML_KEY_TOKEN:
                // In brackets the parser takes "?x" for a key; YAML reads the text "?x".
                if (flow_ > 0 && at(start) == '?' && plain_safe_at(start + 1)) {
                    return misread(start, "`?`");
                }
                return ok();
            case YAML_VALUE_TOKEN:
                // The same for ":x" in brackets, unless the ':' follows a quoted key or a
                // bracketed one, after which YAML lets a value start right away.
                if (flow_ > 0 && at(start) == ':' && plain_safe_at(start + 1)) {
                    const bool after_closed_key =
                        (prev_type_ == YAML_SCALAR_TOKEN && !prev_plain_) ||
                        prev_type_ == YAML_FLOW_SEQUENCE_END_TOKEN ||
                        prev_type_ == YAML_FLOW_MAPPING_END_TOKEN;
                    if (!after_closed_key) return misread(start, "`:`");
                }
                break;
            case YAML_ANCHOR_TOKEN:
            case YAML_ALIAS_TOKEN:
                if (!blank_at(end) && !(at(end) == ',' || at(end) == ']' || at(end) == '}')) {
                    const Mark m = mark_at(start);
                    return fail(fmt::format(
                        "the {} name at line {} column {} may hold only letters, digits, `-` "
                        "and `_`",
                        tok.type == YAML_ANCHOR_TOKEN ? "anchor" : "alias", m.line, m.column));
                }
                break;
            case YAML_SCALAR_TOKEN: {
                const auto style = tok.data.scalar.style;
                prev_plain_ = style == YAML_PLAIN_SCALAR_STYLE;
                if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE) {
                    return check_block_scalar(start);
                }
                TRY(check_lines_of(start, end));
                // A lone "-", "?" or ":" in brackets is no text in YAML.
                if (prev_plain_ && flow_ > 0 &&
                    (at(start) == '-' || at(start) == '?' || at(start) == ':') &&
                    !plain_safe_at(start + 1)) {
                    const Mark m = mark_at(start);
                    return fail(fmt::format(
                        "a lone `{}` at line {} column {} is not a value; put it in quotes",
                        at(start), m.line, m.column));
                }
                break;
            }
            default:
                break;
        }
        if (at(end) == '#' && end > start) {
            const Mark m = mark_at(end);
            return fail(fmt::format("a comment needs a space before its `#` at line {} column {}",
                                    m.line, m.column));
        }
        return ok();
    }

    Status misread(std::size_t at_index, std::string_view what) const {
        const Mark m = mark_at(at_index);
        return fail(fmt::format(
            "a {} directly before text at line {} column {} reads differently in different "
            "YAML readers; put a space after it or quote the text",
            what, m.line, m.column));
    }
};
}  // namespace

// The end of the text ends its last line: a block scalar there keeps its final line break,
// as YAML 1.2 reads it, where libyaml alone would drop it. `padded` holds the copy if one is
// needed.
std::string_view ended_text(std::string_view given, std::string& padded) {
    if (given.empty() || given.back() == '\n' || given.back() == '\r') return given;
    padded.reserve(given.size() + 1);
    padded.append(given).push_back('\n');
    return padded;
}

Result<std::optional<Node>> parse_document(std::string_view given) {
    TRY(check_characters(given));
    std::string padded;
    const std::string_view text = ended_text(given, padded);
    Parser p(text);
    if (!p.ready) return fail("the YAML parser could not be created");
    Builder b(text);
    int documents = 0;
    bool ended = false;  // the last document closed with "..."
    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&p.parser, &ev.event)) {
            // After "..." the parser wants "---" before more content: that content is a
            // second document all the same.
            if (ended && p.parser.error == YAML_PARSER_ERROR) {
                return fail("found more than one document");
            }
            return fail(problem_text(p.parser, text));
        }
        const yaml_event_t& e = ev.event;
        ended = e.type == YAML_DOCUMENT_END_EVENT && !e.data.document_end.implicit;
        switch (e.type) {
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) return fail("found more than one document");
                b.anchors.clear();
                b.tags_in_full = e.data.document_start.tag_directives.start !=
                                 e.data.document_start.tag_directives.end;
                break;
            case YAML_SCALAR_EVENT:
                TRY(b.scalar(e));
                break;
            case YAML_ALIAS_EVENT:
                TRY(b.alias(e));
                break;
            case YAML_MAPPING_START_EVENT:
                TRY(b.start(e, true));
                break;
            case YAML_SEQUENCE_START_EVENT:
                TRY(b.start(e, false));
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                TRY(b.end());
                break;
            default:
                break;
        }
        if (e.type == YAML_STREAM_END_EVENT) break;
    }
    TRY(TokenChecks(text).run());
    if (documents == 0) return std::optional<Node>{};
    return std::optional<Node>{b.root ? std::move(*b.root) : Node{}};
}

Result<Node> parse(std::string_view text) {
    auto doc = TRY(parse_document(text));
    return doc ? std::move(*doc) : Node{};
}

Result<std::vector<ScalarSpan>> scalar_spans(std::string_view given) {
    // The same document checks as a parse, so a text whose scalars are listed also parses.
    TRY(parse_document(given));
    std::string padded;
    const std::string_view text = ended_text(given, padded);
    Parser p(text);
    if (!p.ready) return fail("the YAML parser could not be created");
    CharOffsets offsets(text);
    std::vector<bool> flow;  // per open collection: written in flow style
    std::vector<ScalarSpan> out;
    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&p.parser, &ev.event)) return fail(problem_text(p.parser, text));
        const yaml_event_t& e = ev.event;
        if (e.type == YAML_STREAM_END_EVENT) break;
        switch (e.type) {
            case YAML_MAPPING_START_EVENT:
                flow.push_back(e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
                break;
            case YAML_SEQUENCE_START_EVENT:
                flow.push_back(e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                if (!flow.empty()) flow.pop_back();
                break;
            case YAML_SCALAR_EVENT: {
                const auto& sc = e.data.scalar;
                ScalarSpan span;
                span.begin = std::min(offsets.byte_at(e.start_mark.index), given.size());
                span.end = std::clamp(offsets.byte_at(e.end_mark.index), span.begin, given.size());
                switch (sc.style) {
                    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
                        span.style = Style::SingleQuoted;
                        break;
                    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
                        span.style = Style::DoubleQuoted;
                        break;
                    case YAML_LITERAL_SCALAR_STYLE:
                        span.style = Style::Literal;
                        break;
                    case YAML_FOLDED_SCALAR_STYLE:
                        span.style = Style::Folded;
                        break;
                    default:
                        break;
                }
                span.value.assign(reinterpret_cast<const char*>(sc.value), sc.length);
                span.in_flow = std::find(flow.begin(), flow.end(), true) != flow.end();
                span.has_properties = sc.tag != nullptr || sc.anchor != nullptr;
                out.push_back(std::move(span));
                break;
            }
            default:
                break;
        }
    }
    return out;
}

std::string emit(const Node& node) {
    Writer w;
    w.root(node);
    return std::move(w.out);
}

void keep_written_forms(Node& fresh, const Node& as_read) {
    if (fresh == as_read) {
        fresh = as_read;
        return;
    }
    if (fresh.kind_ != as_read.kind_ || fresh.is_scalar()) return;
    if (fresh.tag_.empty()) fresh.tag_ = as_read.tag_;
    if (fresh.anchor_.empty()) fresh.anchor_ = as_read.anchor_;
    if (fresh.is_sequence()) {
        const std::size_t n = std::min(fresh.items_.size(), as_read.items_.size());
        for (std::size_t i = 0; i < n; ++i) keep_written_forms(fresh.items_[i], as_read.items_[i]);
        return;
    }
    std::vector<Node> keys;
    keys.reserve(fresh.entries_.size());
    for (std::size_t i = 0; i < fresh.entries_.size(); ++i) {
        auto& [key, value] = fresh.entries_[i];
        const Node* old_key = nullptr;
        for (std::size_t j = 0; j < as_read.entries_.size(); ++j) {
            if (as_read.entries_[j].first == key) {
                keep_written_forms(value, as_read.entries_[j].second);
                old_key = as_read.key_node(j, key);
                break;
            }
        }
        if (!old_key) old_key = fresh.key_node(i, key);
        if (old_key) keys.push_back(*old_key);
    }
    fresh.keys_ = std::move(keys);
}

bool needs_quotes(std::string_view text) {
    if (text.empty()) return true;
    if (type_plain(text).kind != Kind::String) return true;
    if (!all_printable(text, false)) return true;
    if (text.front() == ' ' || text.back() == ' ') return true;
    static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    if (kIndicators.find(text.front()) != std::string_view::npos) return true;
    // Document markers at the start of a line.
    if (text.substr(0, 3) == "---" || text.substr(0, 3) == "...") return true;
    if (text.find(": ") != std::string_view::npos) return true;
    if (text.find(" #") != std::string_view::npos) return true;
    if (text.back() == ':') return true;
    return false;
}

std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp;
        std::size_t len = decode_utf8_at(text, i, cp);
        if (len == 0) {
            // Not UTF-8: the byte goes out as the code point of the same value.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case 0x1b:
                out += "\\e";
                break;
            default:
                if (printable_in_block(cp)) {
                    out.append(text.substr(i, len));
                } else if (cp <= 0xff) {
                    out += fmt::format("\\x{:02X}", cp);
                } else {
                    out += fmt::format("\\u{:04X}", cp);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

// --- Node ------------------------------------------------------------------------------------

Node Node::null() { return Node(); }

Node Node::boolean(bool v) {
    Node n;
    n.kind_ = Kind::Bool;
    n.bool_ = v;
    return n;
}

Node Node::integer(int64_t v) {
    Node n;
    n.kind_ = Kind::Int;
    n.int_ = v;
    return n;
}

Node Node::floating(double v) {
    Node n;
    n.kind_ = Kind::Float;
    n.float_ = v;
    return n;
}

Node Node::string(std::string v) {
    Node n;
    n.kind_ = Kind::String;
    n.text_ = std::move(v);
    return n;
}

Node Node::sequence() {
    Node n;
    n.kind_ = Kind::Sequence;
    return n;
}

Node Node::mapping() {
    Node n;
    n.kind_ = Kind::Mapping;
    return n;
}

std::string Node::scalar_text() const {
    if (kind_ == Kind::String || !text_.empty()) return text_;
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return bool_ ? "true" : "false";
        case Kind::Int:
            return std::to_string(int_);
        case Kind::Float:
            return format_float(float_);
        default:
            return "";
    }
}

const Node* Node::find(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

Node* Node::find(std::string_view key) {
    for (auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

void Node::set(std::string key, Node value) {
    insert(entries_.size(), std::move(key), std::move(value));
}

void Node::insert(std::size_t position, std::string key, Node value) {
    if (Node* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    if (kind_ == Kind::Null) {
        // A null that becomes a mapping keeps nothing of how the null was written.
        *this = Node::mapping();
    }
    position = std::min(position, entries_.size());
    entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(key),
                     std::move(value));
}

bool Node::erase(std::string_view key) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) {
            if (const Node* k = key_node(i, key)) {
                keys_.erase(keys_.begin() + (k - keys_.data()));
            }
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

// Keys are unique, so a key's node is found by its text; it usually stands at the entry's
// own index.
const Node* Node::key_node(std::size_t index, std::string_view key) const {
    auto matches = [&](const Node& k) {
        return (k.is_null() && k.text_.empty() ? std::string() : k.scalar_text()) == key;
    };
    if (index < keys_.size() && matches(keys_[index])) return &keys_[index];
    for (const auto& k : keys_) {
        if (matches(k)) return &k;
    }
    return nullptr;
}

Mark Node::key_mark(std::string_view key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) {
            const Node* k = key_node(i, key);
            return k && k->mark_.line ? k->mark_ : mark_;
        }
    }
    return mark_;
}

Style Node::style() const { return written_ ? written_->style : Style::Plain; }

std::string_view Node::kind_name() const {
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "a boolean";
        case Kind::Int:
            return "an integer";
        case Kind::Float:
            return "a float";
        case Kind::String:
            return "a string";
        case Kind::Sequence:
            return "a sequence";
        case Kind::Mapping:
            return "a mapping";
    }
    return "a value";
}

bool operator==(const Node& a, const Node& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return a.bool_ == b.bool_;
        case Kind::Int:
            return a.int_ == b.int_;
        case Kind::Float:
            // Equal values, or both not-a-number: a document that says .nan twice says one thing.
            return a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_));
        case Kind::String:
            return a.text_ == b.text_;
        case Kind::Sequence:
            return a.items_ == b.items_;
        case Kind::Mapping:
            return a.entries_ == b.entries_;
    }
    return false;
}

}  // namespace tavvel_lib::util::yaml
