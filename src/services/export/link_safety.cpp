#include "services/export/link_safety.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace tavvel_lib::services::export_links {

namespace {

bool ascii_alpha(char c) {
    const auto u = static_cast<unsigned char>(c | 0x20);
    return u >= 'a' && u <= 'z';
}
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The target as a browser's URL parser reads it before anything else: C0 controls and
// spaces trimmed at both ends, every tab, line feed and carriage return removed.
std::string as_read(std::string_view url) {
    std::size_t b = 0;
    std::size_t e = url.size();
    while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') out.push_back(url[i]);
    return out;
}

bool raster_data(std::string_view rest) {
    const std::size_t end = rest.find_first_of(";,");
    if (end == std::string_view::npos) return false;
    std::string_view type = rest.substr(0, end);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\f')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\f')) type.remove_suffix(1);
    const std::string t = lowered(type);
    return t == "image/png" || t == "image/gif" || t == "image/jpeg" || t == "image/webp";
}

bool safe_as_read(std::string_view u, bool picture) {
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (u.size() >= 2 && slash(u[0]) && slash(u[1])) return false;
    if (u.empty() || !ascii_alpha(u[0])) return true;
    std::size_t i = 1;
    while (i < u.size() &&
           (ascii_alpha(u[i]) || ascii_digit(u[i]) || u[i] == '+' || u[i] == '-' || u[i] == '.'))
        ++i;
    // No colon right after the letters: no scheme, a path relative to the page.
    if (i >= u.size() || u[i] != ':') return true;
    const std::string scheme = lowered(u.substr(0, i));
    if (scheme == "http" || scheme == "https") return true;
    if (scheme == "mailto") return !picture;
    if (scheme == "data") return picture && raster_data(u.substr(i + 1));
    return false;
}

// ---- raw HTML

struct NamedReference {
    std::string_view name;
    std::string_view text;
};
// Every named character reference whose text is ASCII; any other one reads as a character
// outside ASCII, which can be part of no scheme.
constexpr NamedReference kAsciiReferences[] = {
    {"Tab", "\t"},         {"NewLine", "\n"},
    {"excl", "!"},         {"quot", "\""},
    {"QUOT", "\""},        {"num", "#"},
    {"dollar", "$"},       {"percnt", "%"},
    {"amp", "&"},          {"AMP", "&"},
    {"apos", "'"},         {"lpar", "("},
    {"rpar", ")"},         {"ast", "*"},
    {"midast", "*"},       {"plus", "+"},
    {"comma", ","},        {"period", "."},
    {"sol", "/"},          {"colon", ":"},
    {"semi", ";"},         {"lt", "<"},
    {"LT", "<"},           {"equals", "="},
    {"gt", ">"},           {"GT", ">"},
    {"quest", "?"},        {"commat", "@"},
    {"lsqb", "["},         {"lbrack", "["},
    {"bsol", "\\"},        {"rsqb", "]"},
    {"rbrack", "]"},       {"Hat", "^"},
    {"lowbar", "_"},       {"UnderBar", "_"},
    {"grave", "`"},        {"DiacriticalGrave", "`"},
    {"lcub", "{"},         {"lbrace", "{"},
    {"verbar", "|"},       {"vert", "|"},
    {"VerticalLine", "|"}, {"rcub", "}"},
    {"rbrace", "}"},       {"fjlig", "fj"},
};

// Stands for any character outside ASCII in a decoded value.
constexpr char kNotAscii = '\x80';

// An attribute value with its character references decoded, as far as a scheme can tell.
std::string decode_references(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    std::size_t i = 0;
    while (i < v.size()) {
        if (v[i] != '&') {
            out.push_back(v[i++]);
            continue;
        }
        std::size_t j = i + 1;
        if (j < v.size() && v[j] == '#') {
            ++j;
            const bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
            if (hex) ++j;
            const std::size_t digits = j;
            uint32_t cp = 0;
            while (j < v.size()) {
                const char c = v[j];
                int d = -1;
                if (ascii_digit(c)) {
                    d = c - '0';
                } else if (hex && ascii_alpha(c) && ascii_lower(c) <= 'f') {
                    d = ascii_lower(c) - 'a' + 10;
                }
                if (d < 0) break;
                cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
                ++j;
            }
            if (j == digits) {  // "&#" with no digits is text
                out.push_back(v[i++]);
                continue;
            }
            if (j < v.size() && v[j] == ';') ++j;
            out.push_back(cp > 0 && cp < 0x80 ? static_cast<char>(cp) : kNotAscii);
            i = j;
            continue;
        }
        while (j < v.size() && (ascii_alpha(v[j]) || ascii_digit(v[j]))) ++j;
        const std::string_view name = v.substr(i + 1, j - i - 1);
        const NamedReference* found = nullptr;
        if (j < v.size() && v[j] == ';')
            for (const NamedReference& r : kAsciiReferences)
                if (r.name == name) found = &r;
        if (found) {
            out.append(found->text);
            i = j + 1;
        } else {
            out.push_back(v[i++]);
        }
    }
    return out;
}

constexpr std::string_view kLinkAttributes[] = {
    "href",    "xlink:href", "action",   "formaction", "data",    "cite",   "longdesc",
    "ping",    "manifest",   "codebase", "classid",    "archive", "usemap", "icon",
    "profile", "background", "to",       "from",       "by"};
constexpr std::string_view kPictureAttributes[] = {"src", "poster", "lowsrc", "dynsrc"};

bool safe_value(std::string_view raw, bool picture) {
    return safe_as_read(as_read(decode_references(raw)), picture);
}

// Whether every piece of a list value, split at `separator`, is safe; a piece's address is
// its first word.
bool every_piece_safe(std::string_view raw, char separator, bool picture) {
    const std::string decoded = decode_references(raw);
    const std::string_view all(decoded);
    std::size_t at = 0;
    while (at <= all.size()) {
        std::size_t end = all.find(separator, at);
        if (end == std::string_view::npos) end = all.size();
        std::string_view piece = all.substr(at, end - at);
        while (!piece.empty() && static_cast<unsigned char>(piece.front()) <= 0x20)
            piece.remove_prefix(1);
        if (!safe_as_read(as_read(piece.substr(0, piece.find_first_of(" \t\n\f\r"))), picture))
            return false;
        at = end + 1;
    }
    return true;
}

// Whether an attribute may stay as written.
bool attribute_allowed(std::string_view name, std::string_view value) {
    for (std::string_view a : kLinkAttributes)
        if (name == a) return safe_value(value, false);
    for (std::string_view a : kPictureAttributes)
        if (name == a) return safe_value(value, true);
    // Candidates split at commas, each one's first word its address.
    if (name == "srcset" || name == "imagesrcset") return every_piece_safe(value, ',', true);
    // An animation's list of values, any of which may become a link's target.
    if (name == "values") return every_piece_safe(value, ';', false);
    return true;
}

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Names longer than this are no attribute of interest; only this much of one is kept.
constexpr std::size_t kNameKept = 32;

// Reads one start tag as a browser's tokenizer does, from the first letter of its name, and
// records where each attribute to rename begins. False when the text ends inside the tag.
bool scan_tag(std::string_view h, std::size_t i, std::vector<std::size_t>& renames,
              std::size_t& steps) {
    enum class S {
        TagName,
        BeforeName,
        Name,
        AfterName,
        BeforeValue,
        Quoted,
        Unquoted,
        AfterQuoted
    };
    S s = S::TagName;
    char quote = 0;
    std::string name;
    std::size_t name_start = 0;
    std::size_t value_start = 0;
    bool open = false;  // an attribute is being read
    auto finish = [&](std::string_view value) {
        if (open && !attribute_allowed(name, value)) renames.push_back(name_start);
        open = false;
    };
    auto begin_attribute = [&](std::size_t at) {
        open = true;
        name_start = at;
        name.clear();
        name.push_back(ascii_lower(h[at]));
    };
    for (; i < h.size(); ++i) {
        ++steps;
        const char c = h[i];
        switch (s) {
            case S::TagName:
                if (html_space(c)) {
                    s = S::BeforeName;
                } else if (c == '/') {
                    s = S::BeforeName;
                } else if (c == '>') {
                    return true;
                }
                break;
            case S::BeforeName:
                if (html_space(c) || c == '/') break;
                if (c == '>') return true;
                begin_attribute(i);
                s = S::Name;
                break;
            case S::Name:
                if (c == '=') {
                    s = S::BeforeValue;
                    break;
                }
                if (!html_space(c) && c != '/' && c != '>') {
                    if (name.size() < kNameKept) name.push_back(ascii_lower(c));
                    break;
                }
                // The name ends; '/' and '>' are read again after it.
                s = S::AfterName;
                if (html_space(c)) break;
                [[fallthrough]];
            case S::AfterName:
                if (html_space(c)) break;
                if (c == '=') {
                    s = S::BeforeValue;
                } else if (c == '/') {
                    finish({});
                    s = S::BeforeName;
                } else if (c == '>') {
                    finish({});
                    return true;
                } else {
                    finish({});
                    begin_attribute(i);
                    s = S::Name;
                }
                break;
            case S::BeforeValue:
                if (html_space(c)) break;
                if (c == '"' || c == '\'') {
                    quote = c;
                    value_start = i + 1;
                    s = S::Quoted;
                } else if (c == '>') {
                    finish({});
                    return true;
                } else {
                    value_start = i;
                    s = S::Unquoted;
                }
                break;
            case S::Quoted:
                if (c == quote) {
                    finish(h.substr(value_start, i - value_start));
                    s = S::AfterQuoted;
                }
                break;
            case S::Unquoted:
                if (html_space(c)) {
                    finish(h.substr(value_start, i - value_start));
                    s = S::BeforeName;
                } else if (c == '>') {
                    finish(h.substr(value_start, i - value_start));
                    return true;
                }
                break;
            case S::AfterQuoted:
                // Anything but a space, '/' or '>' starts the next attribute at once.
                if (html_space(c) || c == '/') {
                    s = S::BeforeName;
                } else if (c == '>') {
                    return true;
                } else {
                    begin_attribute(i);
                    s = S::Name;
                }
                break;
        }
    }
    return false;
}

std::string as_text(std::string_view html) {
    std::string out;
    util::append_html_escaped(out, html);
    return out;
}

constexpr std::string_view kRenamePrefix = "data-unsafe-";

}  // namespace

bool safe_link_target(std::string_view url) { return safe_as_read(as_read(url), false); }

bool safe_image_source(std::string_view url) { return safe_as_read(as_read(url), true); }

std::string neutralize_raw_html(std::string_view html) {
    // A tag start inside a long unclosed tag is read again from there, so the work is bounded
    // and the rare text that would cost more is shown as text.
    const std::size_t budget = 8 * html.size() + 65536;
    std::vector<std::size_t> renames;
    std::size_t steps = 0;
    if (!html.empty() && html.back() == '<') return as_text(html);
    for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
        if (i + 1 >= html.size() || !ascii_alpha(html[i + 1])) continue;
        if (!scan_tag(html, i + 1, renames, steps) || steps > budget) return as_text(html);
    }
    if (renames.empty()) return std::string(html);
    std::sort(renames.begin(), renames.end());
    renames.erase(std::unique(renames.begin(), renames.end()), renames.end());
    std::string out;
    out.reserve(html.size() + renames.size() * kRenamePrefix.size());
    std::size_t copied = 0;
    for (std::size_t at : renames) {
        out.append(html.substr(copied, at - copied));
        out.append(kRenamePrefix);
        copied = at;
    }
    out.append(html.substr(copied));
    return out;
}

}  // namespace tavvel_lib::services::export_links
