#include "util/yaml.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>
#include <libfyaml.h>
#include <locale.h>

#include "util/text.hpp"

namespace tavvel_lib::util::yaml {
namespace {

// Alias expansion copies the anchored node; past this many nodes a document is refused
// rather than letting a few nested aliases grow without bound.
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

void write_after_indicator(const Node& v, int indent, bool in_item, std::string& out);

void write_entries(const Node& map, int indent, bool inline_first, std::string& out) {
    bool first = true;
    for (const auto& [key, value] : map.entries()) {
        if (!(first && inline_first)) pad(out, indent);
        first = false;
        std::string key_text = needs_quotes(key) ? double_quoted(key) : key;
        if (key_text.size() > kMaxImplicitKey) {
            out += "? " + key_text + "\n";
            pad(out, indent);
        } else {
            out += key_text;
        }
        out += ':';
        write_after_indicator(value, indent, false, out);
    }
}

void write_items(const Node& seq, int indent, bool inline_first, std::string& out) {
    bool first = true;
    for (const auto& item : seq.items()) {
        if (!(first && inline_first)) pad(out, indent);
        first = false;
        out += '-';
        write_after_indicator(item, indent, true, out);
    }
}

// Writes what follows "key:" or "-" standing at column `indent`.
void write_after_indicator(const Node& v, int indent, bool in_item, std::string& out) {
    if (v.is_mapping() && !v.entries().empty()) {
        if (in_item) {
            out += ' ';
            write_entries(v, indent + 2, true, out);
        } else {
            out += '\n';
            write_entries(v, indent + 2, false, out);
        }
        return;
    }
    if (v.is_sequence() && !v.items().empty()) {
        if (in_item) {
            out += ' ';
            write_items(v, indent + 2, true, out);
        } else {
            out += '\n';
            write_items(v, indent + 2, false, out);
        }
        return;
    }
    out += ' ';
    if (v.is_mapping()) {
        out += "{}\n";
    } else if (v.is_sequence()) {
        out += "[]\n";
    } else if (v.is_string() && literal_block_fits(v.as_string())) {
        write_literal(v.as_string(), indent + 2, 2, out);
    } else {
        out += scalar_repr(v);
        out += '\n';
    }
}

// --- parsing ---------------------------------------------------------------------------------

std::string token_text(fy_token* t) {
    if (!t) return {};
    size_t len = 0;
    const char* p = fy_token_get_text(t, &len);
    return p ? std::string(p, len) : std::string();
}

Mark mark_of(fy_event* e) {
    const fy_mark* m = fy_event_start_mark(e);
    if (!m) return {};
    return Mark{m->line + 1, m->column + 1};
}

std::size_t count_nodes(const Node& n) {
    std::size_t total = 1;
    for (const auto& item : n.items()) total += count_nodes(item);
    for (const auto& [k, v] : n.entries()) total += count_nodes(v);
    return total;
}

struct Diagnostics {
    fy_diag* diag = nullptr;
    std::string printed;  // anything libfyaml prints instead of collecting
    Diagnostics() {
        fy_diag_cfg cfg;
        fy_diag_cfg_default(&cfg);
        cfg.fp = nullptr;
        cfg.output_fn = [](fy_diag*, void* user, const char* buf, size_t len) {
            static_cast<std::string*>(user)->append(buf, len);
        };
        cfg.user = &printed;
        cfg.colorize = false;
        diag = fy_diag_create(&cfg);
        if (diag) fy_diag_set_collect_errors(diag, true);
    }
    ~Diagnostics() {
        if (diag) fy_diag_destroy(diag);
    }
    std::string first_error() const {
        void* it = nullptr;
        while (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
            if (e->msg && *e->msg) {
                return fmt::format("{} at line {} column {}", e->msg, e->line, e->column);
            }
        }
        std::string text = printed;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text.empty() ? "the YAML text could not be parsed" : text;
    }
};

struct Parser {
    Diagnostics diagnostics;
    fy_parser* parser = nullptr;
    explicit Parser(std::string_view text) {
        fy_parse_cfg cfg{};
        cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
        cfg.diag = diagnostics.diag;
        parser = fy_parser_create(&cfg);
        if (parser) fy_parser_set_string(parser, text.data(), text.size());
    }
    ~Parser() {
        if (parser) fy_parser_destroy(parser);
    }
};

struct EventPtr {
    fy_parser* parser;
    fy_event* event;
    ~EventPtr() {
        if (event) fy_parser_event_free(parser, event);
    }
};

}  // namespace

// Builds the tree from libfyaml's events. Friends with Node to fill in key marks.
struct Builder {
    struct Frame {
        Node node;
        std::string anchor;
        bool have_key = false;
        std::string key;
        Mark key_mark;
        std::unordered_set<std::string> keys;
    };

    std::vector<Frame> stack;
    std::map<std::string, std::pair<Node, std::size_t>> anchors;
    std::size_t nodes = 0;
    std::optional<Node> root;

    static void add_key_mark(Node& map, Mark m) {
        map.key_marks_.resize(map.entries_.size() - 1);
        map.key_marks_.push_back(m);
    }

    Status add_nodes(std::size_t n) {
        nodes += n;
        if (nodes > kMaxNodes) {
            return fail(fmt::format("the document has more than {} nodes", kMaxNodes));
        }
        return ok();
    }

    // A finished node goes into its parent: as the pending key, as that key's value or as an item.
    Status attach(Node value, Mark m) {
        if (stack.empty()) {
            root = std::move(value);
            return ok();
        }
        Frame& top = stack.back();
        if (top.node.is_sequence()) {
            top.node.push_back(std::move(value));
            return ok();
        }
        if (!top.have_key) {
            if (!value.is_scalar()) {
                return fail(fmt::format("a mapping key must be a scalar at line {} column {}",
                                        m.line, m.column));
            }
            std::string key = value.scalar_text();
            if (value.is_null() && value.text_.empty()) key.clear();
            if (!top.keys.insert(key).second) {
                return fail(
                    fmt::format("duplicate key `{}` at line {} column {}", key, m.line, m.column));
            }
            top.have_key = true;
            top.key = std::move(key);
            top.key_mark = m;
            return ok();
        }
        top.node.entries_.emplace_back(std::move(top.key), std::move(value));
        add_key_mark(top.node, top.key_mark);
        top.have_key = false;
        top.key.clear();
        return ok();
    }

    Status remember(const std::string& anchor, const Node& n) {
        if (!anchor.empty()) anchors[anchor] = {n, count_nodes(n)};
        return ok();
    }

    Status scalar(fy_event* e) {
        TRY(add_nodes(1));
        Mark m = mark_of(e);
        fy_token* value = e->scalar.value;
        std::string text = token_text(value);
        fy_scalar_style style = value ? fy_token_scalar_style(value) : FYSS_PLAIN;
        bool plain = style == FYSS_PLAIN;
        // libfyaml marks a quoted scalar at its first character inside the quotes.
        if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && m.column > 1) {
            --m.column;
        }
        fy_token* tag = e->scalar.tag;
        // "!!str" and the non-specific "!" make a scalar text; other tags are ignored.
        std::string tag_text = token_text(tag);
        bool forced_string = tag_text == "tag:yaml.org,2002:str" || tag_text == "!";
        Node n;
        if (plain && !forced_string) {
            Typed t = type_plain(text);
            n.kind_ = t.kind;
            n.bool_ = t.b;
            n.int_ = t.i;
            n.float_ = t.f;
        } else {
            n.kind_ = Kind::String;
        }
        n.text_ = std::move(text);
        n.mark_ = m.line ? m : (stack.empty() ? Mark{} : stack.back().key_mark);
        TRY(remember(token_text(e->scalar.anchor), n));
        return attach(std::move(n), m);
    }

    Status alias(fy_event* e) {
        Mark m = mark_of(e);
        if (m.column > 1) --m.column;  // marked after the '*'
        std::string name = token_text(e->alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
            return fail(
                fmt::format("unknown alias `{}` at line {} column {}", name, m.line, m.column));
        }
        TRY(add_nodes(it->second.second));
        return attach(it->second.first, m);
    }

    Status start(fy_event* e, bool mapping) {
        TRY(add_nodes(1));
        Mark m = mark_of(e);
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
        f.anchor = token_text(mapping ? e->mapping_start.anchor : e->sequence_start.anchor);
        stack.push_back(std::move(f));
        return ok();
    }

    Status end() {
        Frame f = std::move(stack.back());
        stack.pop_back();
        TRY(remember(f.anchor, f.node));
        Mark m = f.node.mark_;
        return attach(std::move(f.node), m);
    }
};

namespace {
// libfyaml can loop forever on some ill-formed bytes (in a directive line, for one), so
// text that is not UTF-8 never reaches it.
Status check_utf8(std::string_view text) {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        std::size_t len = util::decode_utf8_at(text, i, cp);
        if (len == 0) {
            return fail(
                fmt::format("the text is not valid UTF-8 at line {} column {}", line, column));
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
}  // namespace

Result<std::optional<Node>> parse_document(std::string_view text) {
    TRY(check_utf8(text));
    Parser p(text);
    if (!p.parser || !p.diagnostics.diag) return fail("the YAML parser could not be created");
    Builder b;
    int documents = 0;
    for (;;) {
        EventPtr ev{p.parser, fy_parser_parse(p.parser)};
        if (!ev.event) {
            if (fy_parser_get_stream_error(p.parser)) return fail(p.diagnostics.first_error());
            break;
        }
        fy_event* e = ev.event;
        switch (e->type) {
            case FYET_DOCUMENT_START:
                if (++documents > 1) return fail("found more than one document");
                b.anchors.clear();
                break;
            case FYET_SCALAR:
                TRY(b.scalar(e));
                break;
            case FYET_ALIAS:
                TRY(b.alias(e));
                break;
            case FYET_MAPPING_START:
                TRY(b.start(e, true));
                break;
            case FYET_SEQUENCE_START:
                TRY(b.start(e, false));
                break;
            case FYET_MAPPING_END:
            case FYET_SEQUENCE_END:
                TRY(b.end());
                break;
            default:
                break;
        }
        if (e->type == FYET_STREAM_END) break;
    }
    if (fy_parser_get_stream_error(p.parser)) return fail(p.diagnostics.first_error());
    if (documents == 0) return std::optional<Node>{};
    return std::optional<Node>{b.root ? std::move(*b.root) : Node{}};
}

Result<Node> parse(std::string_view text) {
    auto doc = TRY(parse_document(text));
    return doc ? std::move(*doc) : Node{};
}

std::string emit(const Node& node) {
    std::string out;
    if (node.is_mapping() && !node.entries().empty()) {
        write_entries(node, 0, false, out);
    } else if (node.is_sequence() && !node.items().empty()) {
        write_items(node, 0, false, out);
    } else if (node.is_mapping()) {
        out = "{}\n";
    } else if (node.is_sequence()) {
        out = "[]\n";
    } else if (node.is_string() && literal_block_fits(node.as_string()) &&
               !needs_indentation_indicator(node.as_string())) {
        // At the top level readers disagree on what an indentation indicator counts from.
        write_literal(node.as_string(), 2, 2, out);
    } else {
        out = scalar_repr(node) + "\n";
    }
    return out;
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
    if (Node* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    if (kind_ == Kind::Null) kind_ = Kind::Mapping;
    key_marks_.resize(entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    key_marks_.push_back(Mark{});
}

bool Node::erase(std::string_view key) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < key_marks_.size()) {
                key_marks_.erase(key_marks_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return true;
        }
    }
    return false;
}

Mark Node::key_mark(std::string_view key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) {
            return i < key_marks_.size() && key_marks_[i].line ? key_marks_[i] : mark_;
        }
    }
    return mark_;
}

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
