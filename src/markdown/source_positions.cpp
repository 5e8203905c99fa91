#include "markdown/source_positions.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <cmark-gfm.h>
#include <cmark-gfm/node.h>

namespace tavvel_lib::markdown {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Lines {
    std::string_view src;
    const std::vector<std::size_t>& starts;
    const std::vector<std::size_t>& ends;

    int count() const { return static_cast<int>(starts.size()); }
    // Line `line` (from 1) without its terminator.
    std::string_view text(int line) const {
        return src.substr(starts[line - 1], ends[line - 1] - starts[line - 1]);
    }
};

std::string_view content_of(const cmark_node* n) {
    if (!n->content.ptr || n->content.size <= 0) return {};
    return {reinterpret_cast<const char*>(n->content.ptr),
            static_cast<std::size_t>(n->content.size)};
}

std::string_view trim_blanks_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_extension(const cmark_node* n, const char* name) {
    return n->extension &&
           std::strcmp(cmark_node_get_type_string(const_cast<cmark_node*>(n)), name) == 0;
}

// Where the content line `line` begins on source line `s`: the line must end with it, and
// what comes before may only be container prefixes (indentation and '>' markers).
std::size_t suffix_start(const Lines& lines, int s, std::string_view line) {
    if (s < 1 || s > lines.count()) return kNone;
    const std::string_view text = trim_blanks_right(lines.text(s));
    const std::string_view want = trim_blanks_right(line);
    if (text.size() < want.size() || text.substr(text.size() - want.size()) != want) return kNone;
    const std::string_view prefix = text.substr(0, text.size() - want.size());
    if (prefix.find_first_not_of(" \t>") != std::string_view::npos) return kNone;
    return lines.starts[s - 1] + prefix.size();
}

// Where each line of a block's content stands in the source.
struct Frame {
    std::string_view content;
    std::vector<std::size_t> cstart;  // the content offset of each content line
    std::vector<std::size_t> sstart;  // the source byte where that line begins
    std::vector<int> line;            // its source line, from 1
    // Content offsets of characters written with a backslash before them that the content
    // dropped (`\|` in the text of a paragraph the table extension split off).
    std::vector<std::size_t> gaps;

    std::size_t index_of(std::size_t o) const {
        return static_cast<std::size_t>(std::upper_bound(cstart.begin(), cstart.end(), o) -
                                        cstart.begin()) -
               1;
    }
    std::size_t byte_of(std::size_t o) const {
        const std::size_t k = index_of(o);
        std::size_t extra = 0;
        if (!gaps.empty())
            extra = static_cast<std::size_t>(std::upper_bound(gaps.begin(), gaps.end(), o) -
                                             std::lower_bound(gaps.begin(), gaps.end(), cstart[k]));
        return sstart[k] + (o - cstart[k]) + extra;
    }
    // The first source byte of the character at `o`: its backslash, if it had one.
    std::size_t first_byte_of(std::size_t o) const {
        const bool escaped = !gaps.empty() && std::binary_search(gaps.begin(), gaps.end(), o);
        return byte_of(o) - (escaped ? 1 : 0);
    }
};

// The frame of `part`, a text read from the start of `whole` with each `\|` as `|`, from the
// frame of `whole`; false when `part` is not that.
bool unescaped_frame(std::string_view part, const Frame& whole, Frame& out) {
    out.content = part;
    const std::string_view w = whole.content;
    std::size_t i = 0;
    for (std::size_t j = 0; j < part.size(); ++j) {
        std::size_t at = i;
        bool escaped = false;
        if (i < w.size() && part[j] == w[i]) {
            ++i;
        } else if (part[j] == '|' && i + 1 < w.size() && w[i] == '\\' && w[i + 1] == '|') {
            at = i + 1;
            i += 2;
            escaped = true;
        } else {
            return false;
        }
        if (j == 0 || part[j - 1] == '\n') {
            const std::size_t first = escaped ? at - 1 : at;
            out.cstart.push_back(j);
            out.sstart.push_back(whole.byte_of(first));
            out.line.push_back(whole.line[whole.index_of(first)]);
        }
        if (escaped) out.gaps.push_back(j);
    }
    return !out.cstart.empty();
}

// Matches the content lines with source lines from `first_line` on: the first at
// `first_byte` when it stands there, else on the first line that ends with it (lines of
// link reference definitions may come first), each next one on the next line.
bool build_frame(std::string_view content, int first_line, std::size_t first_byte, int last_line,
                 const Lines& lines, Frame& f) {
    f.content = content;
    last_line = std::min(last_line, lines.count());
    int s = first_line;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t nl = content.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? content.size() : nl;
        const std::string_view t = content.substr(pos, end - pos);
        std::size_t at = kNone;
        if (f.cstart.empty()) {
            if (first_byte != kNone && s >= 1 && s <= lines.count() &&
                first_byte >= lines.starts[s - 1] && first_byte <= lines.ends[s - 1]) {
                const std::string_view want = trim_blanks_right(t);
                if (lines.src.substr(first_byte, want.size()) == want) at = first_byte;
            }
            for (; at == kNone && s <= last_line; ++s)
                if ((at = suffix_start(lines, s, t)) != kNone) break;
        } else {
            ++s;
            if (s <= last_line) at = suffix_start(lines, s, t);
        }
        if (at == kNone) return false;
        f.cstart.push_back(pos);
        f.sstart.push_back(at);
        f.line.push_back(s);
        pos = nl == std::string_view::npos ? content.size() : nl + 1;
    }
    return !f.cstart.empty();
}

// Turns cmark's line and column of a node in a block into an offset in the block's content.
// cmark counts a column from the content offset where its current line began; a line feed
// it does not count (inside a link destination or title) shows as a column past its line's
// end, and every later line of the block then stands one content line further on.
class Anchor {
  public:
    Anchor(const Frame& f, int base_line, int col_base, bool line_zero)
        : f_(f), base_line_(base_line), col_base_(col_base), line_zero_(line_zero) {}

    const Frame& frame() const { return f_; }
    int base_line() const { return base_line_; }
    int col_base() const { return col_base_; }
    bool line_zero() const { return line_zero_; }

    // The offset of (line, column), or kNone for a node without a position. `track` is for
    // positions met in source order; `crossing` for the ones that show line feeds cmark did
    // not count (in a link destination or title, after a backslash line break), which shift
    // the lines after them: starts, and the ends of links (the end of other nodes may be
    // wrong where cmark merged texts).
    std::size_t offset(int line, int column, bool track, bool crossing = false) {
        if (line < (line_zero_ ? 0 : 1) || line < base_line_) return kNone;
        const int r = line - base_line_;
        const std::size_t k = content_line(r, track);
        long long off = static_cast<long long>(column) - 1 - col_base_;
        if (off < 0) off = 0;
        const std::size_t o =
            std::min(f_.cstart[k] + static_cast<std::size_t>(off), f_.content.size());
        if (track && crossing && r == r_cur_) max_k_ = std::max(max_k_, f_.index_of(o));
        return o;
    }

    // A position met in source order that shows line feeds cmark did not count.
    void reach(std::size_t o) {
        if (r_cur_ < 0) {
            r_cur_ = 0;
            seen_.push_back({0, 0});
            max_k_ = 0;
        }
        max_k_ = std::max(max_k_, f_.index_of(o));
    }

    // The furthest content line the current counted line has reached.
    std::size_t reached_line() const { return r_cur_ < 0 ? 0 : max_k_; }

    // A line break cmark counted: its next line starts on content line `k`.
    void counted_break(std::size_t k) {
        if (r_cur_ < 0) {
            r_cur_ = 0;
            seen_.push_back({0, 0});
        }
        ++r_cur_;
        max_k_ = std::min(k, f_.cstart.size() - 1);
        seen_.push_back({r_cur_, max_k_});
    }

    // The content offset just past cmark's counted line `r`.
    std::size_t line_end(int r) {
        // A counted line runs on over the line feeds cmark did not count.
        const std::size_t k = r < r_cur_ ? std::max<std::size_t>(content_line(r + 1, false), 1) - 1
                              : r == r_cur_ ? max_k_
                                            : content_line(r, false);
        return k + 1 < f_.cstart.size() ? f_.cstart[k + 1] : f_.content.size() + 1;
    }

  private:
    std::size_t content_line(int r, bool track) {
        const std::size_t last = f_.cstart.size() - 1;
        if (r > r_cur_) {
            const std::size_t k = r_cur_ < 0 ? static_cast<std::size_t>(r)
                                             : max_k_ + static_cast<std::size_t>(r - r_cur_);
            if (!track) return std::min(k, last);
            // The line after the current one starts after the content lines it reached, which
            // the lines skipped to `r` follow.
            if (r_cur_ >= 0 && r > r_cur_ + 1)
                seen_.push_back({r_cur_ + 1, std::min(max_k_ + 1, last)});
            seen_.push_back({r, std::min(k, last)});
            r_cur_ = r;
            max_k_ = seen_.back().second;
            return max_k_;
        }
        // An earlier line: the nearest line met at or before it.
        auto it = std::upper_bound(seen_.begin(), seen_.end(), r,
                                   [](int v, const auto& e) { return v < e.first; });
        if (it == seen_.begin()) return std::min(static_cast<std::size_t>(r), last);
        --it;
        return std::min(it->second + static_cast<std::size_t>(r - it->first), last);
    }

    const Frame& f_;
    int base_line_;
    int col_base_;
    bool line_zero_;  // line 0 is a real line (a paragraph the table extension split off)
    int r_cur_ = -1;
    std::size_t max_k_ = 0;
    std::vector<std::pair<int, std::size_t>> seen_;  // counted line, content line
};

void write_start(cmark_node* n, const Lines& lines, int line, std::size_t byte) {
    n->start_line = line;
    n->start_column = static_cast<int>(byte - lines.starts[line - 1]) + 1;
}

void write_end(cmark_node* n, const Lines& lines, int line, std::size_t byte) {
    n->end_line = line;
    n->end_column = static_cast<int>(byte - lines.starts[line - 1]) + 1;
}

// A text that begins with a run of backticks no code span closes starts, for cmark, after
// the run; one that ends with such a run ends after it. `at` is where cmark puts the first
// or the last character in `bytes`; these give where it is.
std::size_t backtick_start(std::string_view bytes, std::string_view lit, std::size_t at) {
    const std::size_t run = std::min(lit.find_first_not_of('`'), lit.size());
    if (run == 0 || at < run || at >= bytes.size() || bytes[at] == '`') return at;
    if (bytes.substr(at - run, run).find_first_not_of('`') != std::string_view::npos) return at;
    return at - run;
}

std::size_t backtick_end(std::string_view bytes, std::string_view lit, std::size_t at) {
    if (lit.empty() || lit.back() != '`' || at == 0 || at >= bytes.size()) return at;
    return bytes[at] != '`' && bytes[at - 1] == '`' ? at - 1 : at;
}

// Whether a line ends with a backslash that no backslash before it escapes.
bool ends_with_backslash(std::string_view line) {
    std::size_t run = 0;
    while (run < line.size() && line[line.size() - 1 - run] == '\\') ++run;
    return run % 2 == 1;
}

bool inline_leaf(const cmark_node* n) {
    switch (n->type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            return true;
        default:
            return false;
    }
}

// Moves every inline node of `block` to the source line and column of its content offset.
void anchor_inlines(cmark_node* block, Anchor& a, const Lines& lines) {
    const Frame& f = a.frame();
    auto start_at = [&](cmark_node* n, std::size_t o) {
        write_start(n, lines, f.line[f.index_of(o)], f.first_byte_of(o));
    };
    auto end_at = [&](cmark_node* n, std::size_t o) {
        write_end(n, lines, f.line[f.index_of(o)], f.byte_of(o));
    };
    struct Open {
        cmark_node* node;
        std::size_t start;
        int line;
        int column;
        std::size_t first_child = kNone;
        std::size_t last_end = kNone;
        bool last_is_code = false;  // the last child is a code span, whose closing run follows
    };
    std::vector<Open> open;
    bool placed_any = false;
    std::size_t reached = kNone;  // the last content offset a node has ended on
    std::size_t break_line = 0;   // the content line after the last line break
    auto note_child = [&](std::size_t s, std::size_t e, bool code = false) {
        if (e != kNone && (reached == kNone || e > reached)) reached = e;
        if (open.empty()) return;
        if (open.back().first_child == kNone && s != kNone) open.back().first_child = s;
        if (e != kNone) {
            open.back().last_end = e;
            open.back().last_is_code = code;
        }
    };
    cmark_iter* it = cmark_iter_new(block);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it);
        if (n == block) continue;
        if (inline_leaf(n)) {
            if (ev == CMARK_EVENT_ENTER &&
                (n->type == CMARK_NODE_SOFTBREAK || n->type == CMARK_NODE_LINEBREAK)) {
                // cmark counts a soft or a two-space line break, so the next counted line
                // starts on the next content line; it does not count the line feed of a
                // backslash line break, so the next content line goes on the counted one.
                const std::size_t k = std::max(
                    {break_line, a.reached_line(), reached == kNone ? 0 : f.index_of(reached)});
                const bool backslash = n->type == CMARK_NODE_LINEBREAK && k + 1 < f.cstart.size() &&
                                       ends_with_backslash(f.content.substr(
                                           f.cstart[k], f.cstart[k + 1] - 1 - f.cstart[k]));
                if (backslash)
                    a.reach(f.cstart[k + 1]);
                else if (k + 1 < f.cstart.size())
                    a.counted_break(k + 1);
                break_line = k + 1;
            }
            if (ev != CMARK_EVENT_ENTER || n->type == CMARK_NODE_SOFTBREAK ||
                n->type == CMARK_NODE_LINEBREAK)
                continue;
            // Where line 0 is real, a text cmark gave no position reads as the block's first
            // byte; after the first node it is left for settle_texts.
            if (a.line_zero() && placed_any && n->start_line == 0 && n->start_column == 0 &&
                n->end_line == 0 && n->end_column == 0)
                continue;
            std::size_t s = a.offset(n->start_line, n->start_column, true, true);
            const std::size_t len = static_cast<std::size_t>(std::max(n->as.literal.len, 0));
            const std::string_view lit(reinterpret_cast<const char*>(n->as.literal.data), len);
            if (s == kNone && n->type == CMARK_NODE_TEXT &&
                lit.find('\n') != std::string_view::npos) {
                // A text holding line feeds without a position (a formula the footnote pass
                // turned back into text): where its bytes come next.
                std::size_t from = reached == kNone ? 0 : reached + 1;
                if (from < f.content.size() && f.content[from] == '\n') ++from;
                if (f.content.substr(from, len) == lit) s = from;
            }
            if (s == kNone) continue;
            placed_any = true;
            std::size_t e = kNone;
            if (n->type == CMARK_NODE_HTML_INLINE && len > 0) {
                // cmark ends raw HTML that spans lines a byte short; the literal is its bytes.
                // Its line feeds are counted, so its last line is where the count goes on.
                e = std::min(s + len - 1, f.content.size());
                if (n->end_line > n->start_line) a.offset(n->end_line, 1, true);
            } else if (n->type == CMARK_NODE_CODE && n->end_line > n->start_line) {
                // The end of a code span that spans lines is counted without the block's
                // column.
                e = a.offset(n->end_line, n->end_column + a.col_base(), true);
                // Column 0: the code ends with the line feed before that line.
                if (n->end_column < 1 && e != kNone && e > s) --e;
            } else {
                e = a.offset(n->end_line, n->end_column, true);
            }
            if (n->type == CMARK_NODE_TEXT) {
                s = backtick_start(f.content, lit, s);
                if (e != kNone) e = backtick_end(f.content, lit, e);
                if (lit.find('\n') != std::string_view::npos && f.content.substr(s, len) == lit) {
                    // A text holding line feeds (a formula the footnote pass turned back into
                    // text) ends where its bytes end, past lines cmark did not count.
                    e = s + len - 1;
                    a.reach(e);
                }
            }
            const bool ends_before =
                n->end_line < n->start_line ||
                (n->end_line == n->start_line && n->end_column < n->start_column);
            start_at(n, s);
            if (ends_before) {
                // Left for settle_texts: an end before the start is no end.
                n->end_line = n->start_line;
                n->end_column = n->start_column - 1;
                e = kNone;
            } else if (e != kNone && e >= s) {
                end_at(n, e);
            }
            note_child(s, e, n->type == CMARK_NODE_CODE);
            continue;
        }
        const bool link = n->type == CMARK_NODE_LINK || n->type == CMARK_NODE_IMAGE;
        if (ev == CMARK_EVENT_ENTER) {
            // A link's start comes with its line of closing; it is settled at its end.
            const std::size_t s =
                link ? kNone : a.offset(n->start_line, n->start_column, true, true);
            open.push_back({n, s, n->start_line, n->start_column});
            continue;
        }
        if (open.empty() || open.back().node != n) continue;
        Open o = open.back();
        open.pop_back();
        std::size_t e = kNone;
        // cmark counts an autolink's columns in the whole content, not from its line.
        bool autolink = false;
        if (n->type == CMARK_NODE_LINK && n->start_column >= 1 && n->end_column > n->start_column) {
            const std::size_t s0 = static_cast<std::size_t>(n->start_column - 1);
            const std::size_t e0 = static_cast<std::size_t>(n->end_column - 1);
            const std::string_view url(reinterpret_cast<const char*>(n->as.link.url.data),
                                       static_cast<std::size_t>(std::max(n->as.link.url.len, 0)));
            if (e0 < f.content.size() && f.content[s0] == '<' && f.content[e0] == '>') {
                const std::string_view inner = f.content.substr(s0 + 1, e0 - s0 - 1);
                autolink = !inner.empty() && inner.find('\n') == std::string_view::npos &&
                           url.size() >= inner.size() &&
                           url.substr(url.size() - inner.size()) == inner;
                if (autolink) {
                    o.start = s0;
                    e = e0;
                }
            }
        }
        if (autolink) {
            // Placed: the bytes between its angle brackets are its target.
        } else if (is_extension(n, "strikethrough") && o.start != kNone) {
            // cmark ends a strikethrough that spans lines where it began: it ends after its
            // last child and a closing run as long as the opening one.
            std::size_t run = 0;
            while (o.start + run < f.content.size() && f.content[o.start + run] == '~') ++run;
            std::size_t from = o.last_end != kNone ? o.last_end + 1 : o.start + run;
            if (o.last_end != kNone && o.last_is_code) {
                while (from < f.content.size() && f.content[from] == ' ') ++from;
                while (from < f.content.size() && f.content[from] == '`') ++from;
            }
            if (run > 0 && from + run <= f.content.size() &&
                f.content.substr(from, run) == std::string(run, '~'))
                e = from + run - 1;
            else
                e = a.offset(n->end_line, n->end_column, true);
        } else {
            e = a.offset(n->end_line, n->end_column, true, link);
        }
        if (link && !autolink) {
            // The opening bracket: cmark's column on the line that holds it, the latest line
            // whose byte there opens a link and comes before the link's text.
            const int base = a.base_line();
            const std::size_t limit = o.first_child != kNone ? o.first_child : e;
            for (int r = o.line - base; r >= 0 && limit != kNone; --r) {
                const std::size_t c = a.offset(base + r, o.column, false);
                if (c == kNone || c >= a.line_end(r) || c >= limit) continue;
                const std::string_view at = f.content.substr(c);
                const bool opens = n->type == CMARK_NODE_IMAGE
                                       ? at.size() >= 2 && at[0] == '!' && at[1] == '['
                                       : !at.empty() && (at[0] == '[' || at[0] == '<');
                if (opens) {
                    o.start = c;
                    break;
                }
            }
            if (o.start == kNone) o.start = a.offset(o.line, o.column, false);
        }
        if (o.start != kNone) start_at(n, o.start);
        if (e != kNone && o.start != kNone && e >= o.start) end_at(n, e);
        note_child(o.start, e);
    }
    cmark_iter_free(it);
}

bool positioned(const cmark_node* n, const Lines& lines) {
    return n->type != CMARK_NODE_SOFTBREAK && n->type != CMARK_NODE_LINEBREAK &&
           n->start_line >= 1 && n->start_line <= lines.count() && n->start_column >= 1 &&
           n->end_line >= 1 && n->end_line <= lines.count() && n->end_column >= 1;
}

std::size_t start_byte(const cmark_node* n, const Lines& lines) {
    return lines.starts[n->start_line - 1] + static_cast<std::size_t>(n->start_column - 1);
}

std::size_t end_byte(const cmark_node* n, const Lines& lines) {
    return lines.starts[n->end_line - 1] + static_cast<std::size_t>(n->end_column - 1);
}

// The length of the delimiter run an emphasis, strong emphasis or strikethrough opens with.
std::size_t delimiter_run(const cmark_node* n, const Lines& lines) {
    const bool strike = is_extension(n, "strikethrough");
    if (n->type != CMARK_NODE_EMPH && n->type != CMARK_NODE_STRONG && !strike) return 0;
    if (!positioned(n, lines)) return 0;
    if (!strike) return n->type == CMARK_NODE_STRONG ? 2 : 1;
    std::size_t run = 0;
    for (std::size_t b = start_byte(n, lines); b < lines.src.size() && lines.src[b] == '~'; ++b)
        ++run;
    return run;
}

void open_backticks(cmark_node* t, const Lines& lines) {
    const std::string_view lit(reinterpret_cast<const char*>(t->as.literal.data),
                               static_cast<std::size_t>(t->as.literal.len));
    const std::size_t s = start_byte(t, lines);
    const std::size_t line_begin = lines.starts[t->start_line - 1];
    const std::size_t moved = backtick_start(lines.src, lit, s);
    if (moved >= line_begin) t->start_column -= static_cast<int>(s - moved);
    if (t->end_line == t->start_line) {
        const std::size_t e = end_byte(t, lines);
        const std::size_t back = backtick_end(lines.src, lit, e);
        if (back >= start_byte(t, lines)) t->end_column -= static_cast<int>(e - back);
    }
}

// cmark counts an autolink's columns without its block's column: it is put back around its
// text, between the angle brackets.
void place_autolink(cmark_node* link, const Lines& lines) {
    const std::size_t at = start_byte(link, lines);
    const cmark_node* first = link->first_child;
    const cmark_node* last = link->last_child;
    if (!first || first != last || first->type != CMARK_NODE_TEXT || !positioned(first, lines))
        return;
    // An autolink's text is its target (an e-mail address's after "mailto:").
    const std::string_view url(reinterpret_cast<const char*>(link->as.link.url.data),
                               static_cast<std::size_t>(std::max(link->as.link.url.len, 0)));
    const std::string_view text(reinterpret_cast<const char*>(first->as.literal.data),
                                static_cast<std::size_t>(std::max(first->as.literal.len, 0)));
    if (text.empty() || !(url == text || (url.size() == text.size() + 7 && url.substr(7) == text &&
                                          url.substr(0, 7) == "mailto:")))
        return;
    const std::size_t open = start_byte(first, lines);
    // A '<' is the link's own only just before its text.
    if (at < lines.src.size() && lines.src[at] == '<' && at + 1 == open) return;
    const std::size_t close = end_byte(last, lines) + 1;
    // cmark's columns may stand past the end of their line.
    if (open == 0 || open > lines.src.size() || lines.src[open - 1] != '<' ||
        open - 1 < lines.starts[first->start_line - 1] || close >= lines.src.size() ||
        lines.src[close] != '>' || close > lines.ends[last->end_line - 1])
        return;
    write_start(link, lines, first->start_line, open - 1);
    write_end(link, lines, last->end_line, close);
}

// cmark gives no position to the text of a footnote reference that has no definition, and
// ends such text merged with the words before it at column 0. Each such text is placed
// where the walk stands (after the node before it, its parent's opening or the line break),
// up to the node after it on its line, its parent's closing or its line's last word. `f`
// gives where the block's lines begin (null for a block of one line).
void settle_texts(cmark_node* block, const Lines& lines, const Frame* f, int first_line,
                  std::size_t first_byte) {
    int line = first_line;  // where the walk stands
    std::size_t at = first_byte;
    bool known = true;
    auto after = [&](const cmark_node* n) {
        line = n->end_line;
        at = end_byte(n, lines) + 1;
        known = true;
    };
    cmark_iter* it = cmark_iter_new(block);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it);
        if (n == block) continue;
        if (n->type == CMARK_NODE_SOFTBREAK || n->type == CMARK_NODE_LINEBREAK) {
            known = false;
            if (f) {
                const auto k = std::find(f->line.begin(), f->line.end(), line + 1);
                if (k != f->line.end()) {
                    ++line;
                    at = f->sstart[static_cast<std::size_t>(k - f->line.begin())];
                    known = true;
                }
            }
            continue;
        }
        if (!inline_leaf(n)) {
            if (!positioned(n, lines)) {
                known = false;
            } else if (ev == CMARK_EVENT_EXIT) {
                after(n);
            } else {
                if (n->type == CMARK_NODE_LINK) place_autolink(n, lines);
                const std::size_t run = delimiter_run(n, lines);
                line = n->start_line;
                at = start_byte(n, lines) + (run > 0                       ? run
                                             : n->type == CMARK_NODE_IMAGE ? 2
                                             : n->type == CMARK_NODE_LINK  ? 1
                                                                           : 0);
                known = true;
            }
            continue;
        }
        if (ev != CMARK_EVENT_ENTER) continue;
        const bool has_start =
            n->start_line >= 1 && n->start_line <= lines.count() && n->start_column >= 1;
        const bool whole = has_start && n->end_column >= 1 && n->end_line <= lines.count() &&
                           (n->end_line > n->start_line ||
                            (n->end_line == n->start_line && n->end_column >= n->start_column));
        if (whole || n->type != CMARK_NODE_TEXT || n->as.literal.len <= 0) {
            if (whole) {
                if (n->type == CMARK_NODE_TEXT) open_backticks(n, lines);
                after(n);
            } else {
                known = false;
            }
            continue;
        }
        if (has_start) {
            line = n->start_line;
            at = start_byte(n, lines);
        } else if (!known || line < 1 || line > lines.count()) {
            continue;
        }
        cmark_node* parent = n->parent;
        const std::size_t run = parent == block ? 0 : delimiter_run(parent, lines);
        const std::size_t line_begin = lines.starts[line - 1];
        std::size_t hi = line_begin + trim_blanks_right(lines.text(line)).size();  // exclusive
        bool trim = true;
        if (n->next && positioned(n->next, lines) && n->next->start_line == line) {
            hi = start_byte(n->next, lines);
            trim = false;
        } else if (!n->next && parent != block) {
            // Inside a link its closing bracket is not known here.
            if (run == 0 || !positioned(parent, lines) || parent->end_line != line) continue;
            hi = end_byte(parent, lines) + 1 - run;
        } else if (!n->next && positioned(block, lines) && block->end_line == line) {
            hi = std::min(hi, end_byte(block, lines) + 1);
        }
        while (trim && hi > at && (lines.src[hi - 1] == ' ' || lines.src[hi - 1] == '\t')) --hi;
        if (at < line_begin || hi > lines.ends[line - 1] || hi <= at) {
            known = false;
            continue;
        }
        write_start(n, lines, line, at);
        write_end(n, lines, line, hi - 1);
        at = hi;
    }
    cmark_iter_free(it);
}

// A paragraph or a heading whose content is not the one line where cmark put it.
void anchor_paragraph(cmark_node* n, const Lines& lines) {
    if (n->start_line < 1 || n->start_line > lines.count() || n->start_column < 1) return;
    const std::string_view content = content_of(n);
    const std::size_t first_byte = lines.starts[n->start_line - 1] +
                                   static_cast<std::size_t>(n->start_column - 1) +
                                   static_cast<std::size_t>(std::max(n->internal_offset, 0));
    Frame f;
    if (build_frame(content, n->start_line, first_byte, n->end_line, lines, f) &&
        !(f.cstart.size() == 1 && f.sstart[0] == first_byte)) {
        Anchor a(f, n->start_line, n->start_column - 1 + n->internal_offset, false);
        anchor_inlines(n, a, lines);
    }
    if (!f.cstart.empty()) settle_texts(n, lines, &f, f.line[0], f.sstart[0]);
}

// The first byte of each character of a table cell's content (the backslash of a `\|` read
// as `|`), and one past the last, from `from` on; empty when the content is not those bytes.
std::vector<std::size_t> cell_bytes(std::string_view content, std::string_view src,
                                    std::size_t from, std::size_t limit) {
    std::vector<std::size_t> out;
    out.reserve(content.size() + 1);
    std::size_t p = from;
    // The content is trimmed; cmark may count its start from blanks before it.
    while (p < limit && (src[p] == ' ' || src[p] == '\t') &&
           (content.empty() || content.front() != src[p]))
        ++p;
    for (char c : content) {
        if (p < limit && src[p] == c) {
            out.push_back(p++);
        } else if (c == '|' && p + 1 < limit && src[p] == '\\' && src[p + 1] == '|') {
            out.push_back(p);
            p += 2;
        } else {
            return {};
        }
    }
    out.push_back(p);
    return out;
}

// Moves the inline nodes of a cell from cmark's columns in the cell's content to their bytes
// on `line`; `text_column` is cmark's column of the content's first character.
void anchor_cell_inlines(cmark_node* cell, const std::vector<std::size_t>& bytes, int text_column,
                         int line, const Lines& lines) {
    // The first byte of the character at `column`, or of the one after it.
    auto byte_at = [&](int column, int after) {
        const long long j =
            std::clamp<long long>(static_cast<long long>(column) - text_column + after, 0,
                                  static_cast<long long>(bytes.size()) - 1);
        return bytes[static_cast<std::size_t>(j)];
    };
    cmark_iter* it = cmark_iter_new(cell);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it);
        if (n == cell || n->type == CMARK_NODE_SOFTBREAK || n->type == CMARK_NODE_LINEBREAK)
            continue;
        if (inline_leaf(n) ? ev != CMARK_EVENT_ENTER : ev != CMARK_EVENT_EXIT) continue;
        if (n->start_line < 0 || n->start_column < 1) continue;
        const std::size_t s = byte_at(n->start_column, 0);
        const std::size_t e = byte_at(n->end_column, 1);  // one past the last byte
        write_start(n, lines, line, s);
        if (e > s) write_end(n, lines, line, e - 1);
    }
    cmark_iter_free(it);
}

// Where the text of line `s` begins after its indentation and the markers of `quotes`
// block quotes.
std::size_t line_text_start(const Lines& lines, int s, int quotes) {
    std::size_t p = lines.starts[s - 1];
    const std::size_t e = lines.ends[s - 1];
    auto skip_blanks = [&] {
        while (p < e && (lines.src[p] == ' ' || lines.src[p] == '\t')) ++p;
    };
    skip_blanks();
    for (int q = 0; q < quotes && p < e && lines.src[p] == '>'; ++q) {
        ++p;
        skip_blanks();
    }
    return p;
}

// Moves a table row's cells and their inline nodes by `delta` columns; the row's own end,
// counted on the whole line, stays.
void shift_columns(cmark_node* row, int delta) {
    cmark_iter* it = cmark_iter_new(row);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        if (n->start_column >= 1) n->start_column += delta;
        if (n != row && n->end_column >= 1) n->end_column += delta;
    }
    cmark_iter_free(it);
}

// The table extension reads a table from a paragraph's content: when lines of text came
// before the header row, they stay a paragraph without a position, and the header row and
// its cells are counted in the whole content from the paragraph's first line.
void anchor_table(cmark_node* table, const Lines& lines) {
    if (table->start_line < 1 || table->start_line > lines.count()) return;
    cmark_node* para = table->prev;
    const bool split = para && para->type == CMARK_NODE_PARAGRAPH && para->start_line == 0;
    const int header_column = table->start_column;  // the column cmark counts cells from
    int quotes = 0;
    for (cmark_node* up = table->parent; up; up = up->parent)
        if (up->type == CMARK_NODE_BLOCK_QUOTE) ++quotes;
    Frame f;
    int header_line = 0;
    std::size_t header_byte = 0;
    if (split) {
        const std::string_view whole = content_of(table);
        std::string_view before = content_of(para);
        while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
        const std::size_t first_byte = lines.starts[table->start_line - 1] +
                                       static_cast<std::size_t>(std::max(header_column - 1, 0));
        // The paragraph's own content reads each `\|` of the text as `|`.
        Frame fp;
        if (before.empty() ||
            !build_frame(whole, table->start_line, first_byte, table->end_line, lines, f) ||
            !unescaped_frame(before, f, fp))
            return;
        const std::size_t header_index =
            static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
        if (header_index >= f.cstart.size()) return;
        Anchor a(fp, 0, -1, true);
        anchor_inlines(para, a, lines);
        settle_texts(para, lines, &fp, fp.line[0], fp.sstart[0]);
        write_start(para, lines, fp.line[0], fp.sstart[0]);
        const std::size_t last = trim_blanks_right(before).size() - 1;
        write_end(para, lines, fp.line[fp.index_of(last)], fp.byte_of(last));
        header_line = f.line[header_index];
        header_byte = f.sstart[header_index];
        write_start(table, lines, header_line, header_byte);
    }
    for (cmark_node* row = table->first_child; row; row = row->next) {
        const bool split_header = split && row == table->first_child;
        if (split_header) {
            write_start(row, lines, header_line, header_byte);
            write_end(row, lines, header_line,
                      std::max(header_byte, lines.ends[header_line - 1]) - 1);
        }
        const int line = split_header ? header_line : row->start_line;
        if (line < 1 || line > lines.count()) continue;
        if (row != table->first_child) {
            // A body row is counted from the table's column, whatever its own indentation.
            const int delta =
                static_cast<int>(line_text_start(lines, line, quotes) - lines.starts[line - 1]) -
                (header_column - 1);
            if (delta != 0) shift_columns(row, delta);
        }
        for (cmark_node* cell = row->first_child; cell; cell = cell->next) {
            if (cell->start_column < 1) {
                // A cell the row lacks: empty, at the row's end.
                cell->start_line = cell->end_line = line;
                cell->start_column = row->end_column + 1;
                cell->end_column = row->end_column;
                continue;
            }
            const int text_column = cell->start_column + std::max(cell->internal_offset, 0);
            std::size_t text_byte = 0;
            if (split_header) {
                const auto from_header = [&](int column) {
                    return f.byte_of(std::min<std::size_t>(
                        static_cast<std::size_t>(std::max(column - header_column, 0)),
                        f.content.size()));
                };
                text_byte = from_header(text_column);
                write_start(cell, lines, line,
                            std::max(from_header(cell->start_column), header_byte));
                write_end(cell, lines, line, std::max(from_header(cell->end_column), header_byte));
            } else {
                text_byte = lines.starts[line - 1] + static_cast<std::size_t>(text_column - 1);
            }
            const std::string_view content = content_of(cell);
            const std::vector<std::size_t> bytes =
                cell_bytes(content, lines.src, text_byte, lines.ends[line - 1]);
            if (!bytes.empty() && (split_header || bytes.back() != text_byte + content.size()))
                anchor_cell_inlines(cell, bytes, text_column, line, lines);
            if (!bytes.empty()) settle_texts(cell, lines, nullptr, line, text_byte);
        }
    }
}

}  // namespace

void anchor_inline_positions(cmark_node* root, std::string_view source,
                             const std::vector<std::size_t>& line_starts,
                             const std::vector<std::size_t>& line_ends) {
    if (!root || line_starts.empty() || line_starts.size() != line_ends.size()) return;
    const Lines lines{source, line_starts, line_ends};
    cmark_iter* it = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        if ((n->type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE) {
            if (n->parent) cmark_iter_reset(it, n->parent, CMARK_EVENT_EXIT);
            continue;
        }
        if (n->type == CMARK_NODE_PARAGRAPH || n->type == CMARK_NODE_HEADING) {
            anchor_paragraph(n, lines);
        } else if (is_extension(n, "table")) {
            anchor_table(n, lines);
        }
    }
    cmark_iter_free(it);
}

}  // namespace tavvel_lib::markdown
