/*
 * Turns a parsed HTML tree into Markdown, with explicit stacks instead of recursion so that a deep
 * page costs no call stack. A first pass marks the tables that only lay out the page. The walk
 * then calls enter on an element, goes through its children and calls leave with the value enter
 * returned, so the two must stay in step. Text gathers in one inline buffer, which block
 * boundaries flush to the output under the prefixes of the open quotes and lists. Counters of open
 * headings, cells, links and code decide whether a nested block may start lines of its own.
 */
#include "convert/html_walker.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>
#include <vector>

#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/table.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::convert::html {

namespace {

enum class Kind {
    Skip,
    Heading,
    Block,
    List,
    Item,
    Quote,
    Pre,
    Code,
    Strong,
    Emphasis,
    Link,
    Image,
    Break,
    Rule,
    Table,
    Row,
    Cell,
    Inline
};

// A tag missing from the list counts as inline: the element leaves no trace of its own and its
// children are walked as if they stood in its parent. An unknown tag so loses its formatting but
// not its text.
Kind kind_of(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT:
            return Kind::Skip;
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
            return Kind::Heading;
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_CAPTION:
            return Kind::Block;
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_MENU:
        case GUMBO_TAG_DIR:
            return Kind::List;
        case GUMBO_TAG_LI:
            return Kind::Item;
        case GUMBO_TAG_BLOCKQUOTE:
            return Kind::Quote;
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_LISTING:
        case GUMBO_TAG_XMP:
        case GUMBO_TAG_PLAINTEXT:
            return Kind::Pre;
        case GUMBO_TAG_CODE:
        case GUMBO_TAG_KBD:
        case GUMBO_TAG_SAMP:
        case GUMBO_TAG_TT:
            return Kind::Code;
        case GUMBO_TAG_B:
        case GUMBO_TAG_STRONG:
            return Kind::Strong;
        case GUMBO_TAG_I:
        case GUMBO_TAG_EM:
            return Kind::Emphasis;
        case GUMBO_TAG_A:
            return Kind::Link;
        case GUMBO_TAG_IMG:
            return Kind::Image;
        case GUMBO_TAG_BR:
            return Kind::Break;
        case GUMBO_TAG_HR:
            return Kind::Rule;
        case GUMBO_TAG_TABLE:
            return Kind::Table;
        case GUMBO_TAG_TR:
            return Kind::Row;
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
            return Kind::Cell;
        default:
            return Kind::Inline;
    }
}

// What entering an element did, so that leaving it undoes just that.
enum class Did : uint8_t {
    Nothing,
    // A block flattened into inline text: leaving it asks for a space too, so its words do not run
    // into the next ones.
    Spaced,
    Block,
    Heading,
    Container,
    PreBlock,
    CodeSpan,
    Strong,
    Emphasis,
    Link,
    Table,
    Row,
    Cell
};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// HTML's white space collapsed to single spaces; NUL characters dropped.
std::string collapse(std::string_view text) {
    // White space at either end is kept as one space, because the callers use it to tell whether
    // the piece touches its neighbours. A tab, a line break and "a  b" become " a b".
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (char c : text) {
        if (c == '\0') continue;
        if (ascii_space(c)) {
            space = true;
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    if (space) out += ' ';
    return out;
}

// Callers look at the parity: an even run is made of pairs that each stand for one backslash,
// while an odd run ends in one that would escape whatever is written next.
std::size_t trailing_backslashes(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
    return n;
}

// A backslash of the text just before syntax of ours would escape it; one more keeps both.
void guard_backslashes(std::string& out) {
    // Text ending in one backslash would turn a following ** into a literal star. A run of two is
    // left alone, since a third would itself escape the marker.
    if (trailing_backslashes(out) % 2 == 1) out += '\\';
}

std::size_t longest_run(std::string_view s, char c) {
    std::size_t best = 0, run = 0;
    for (char x : s) {
        run = x == c ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The target of a link kept in the Markdown: only web and mail addresses. Tabs and line
// breaks are dropped and outer spaces trimmed first, as browsers read them.
std::optional<std::string> link_target(const GumboNode* node) {
    const GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href");
    if (!href) return std::nullopt;
    std::string url;
    for (const char* p = href->value; *p; ++p)
        if (*p != '\t' && *p != '\n' && *p != '\r') url += *p;
    // The tests go through unsigned char because a UTF-8 byte above 0x7F may be negative as a
    // plain char, and would then be trimmed like a control character.
    std::size_t b = 0, e = url.size();
    while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
    url = url.substr(b, e - b);
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
    // Written bare in "(...)": what could end or break the destination is percent-encoded.
    std::string dest;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        // For example, "a (1)" becomes "a%20%281%29". A percent sign passes through, so an address
        // that is already encoded is not encoded twice.
        if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '(' || c == ')' || c == '\\') {
            dest += '%';
            dest += kHex[u >> 4];
            dest += kHex[u & 15];
        } else {
            dest += c;
        }
    }
    return dest;
}

// The columns a cell covers, from 1 to the table limit whatever the attribute says. from_chars
// reads only leading digits: "3px" gives 3, "0" is raised to 1, and "-2" or an empty value gives
// 1. end_cell relies on at least 1 when it subtracts one.
uint32_t column_span(const GumboNode* node) {
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, "colspan");
    if (!a) return 1;
    std::string_view s = text::trim_space(a->value);
    uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return limits::kMaxTableColumns;
    if (ptr == s.data()) return 1;
    return static_cast<uint32_t>(std::clamp<uint64_t>(v, 1, limits::kMaxTableColumns));
}

// Unlike a span, 0 is a valid start and is kept. A negative number has no leading digit for
// from_chars to read and gives 1.
uint64_t list_start(const GumboNode* node) {
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, "start");
    if (!a) return 1;
    std::string_view s = text::trim_space(a->value);
    uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // CommonMark numbers have at most nine digits.
    if (ec == std::errc::result_out_of_range) return 999999999;
    if (ptr == s.data()) return 1;
    return std::min<uint64_t>(v, 999999999);
}

// One open quote, list or list item. A list writes nothing itself: it lends its items their marker
// and number, so line_prefix reads an item together with the list just before it.
struct Container {
    enum Type { Quote, List, Item } type;
    bool fresh = true;  // nothing written inside yet
    bool ordered = false;
    char delimiter = '-';
    // The number of the next item; it moves on only when a marker is written, so an empty li uses
    // none.
    uint64_t next = 1;
    bool implicit = false;  // an item for content standing in a list outside any li
    // Set once the item's marker is on a line. Later lines are indented by `width`, the length of
    // marker and space, to stay inside the item.
    bool marker_used = false;
    std::size_t width = 0;
};

// Rows are held back until the table ends, because its width is known only then. A layout table
// collects none; its content goes straight to the output.
struct TableState {
    std::vector<table::Row> rows;
    table::Row row;
    bool in_cell = false;
    int level = 0;  // the inline depth the table stands at
    uint32_t span = 1;
    bool layout = false;  // its cells are written as the blocks they hold
};

// Paragraphs and divs are left out, since one alone may well stand in a data cell; layout_tables
// counts them instead.
bool holds_blocks(GumboTag tag) {
    switch (kind_of(tag)) {
        case Kind::Heading:
        case Kind::List:
        case Kind::Quote:
        case Kind::Pre:
            return true;
        default:
            return false;
    }
}

// More paragraphs than this in one cell are a page's text, not a value.
constexpr unsigned kMaxCellParagraphs = 2;

// The tables that lay a page out rather than hold data: a cell of theirs holds a heading, a
// list, a quote, preformatted text, a layout table or more than two paragraphs. A data
// table nested in a cell is flattened into it, as before. One pass over the tree on its own
// stack.
std::unordered_set<const GumboNode*> layout_tables(const GumboNode* document) {
    std::unordered_set<const GumboNode*> layout;
    struct Cell {
        const GumboNode* table;
        unsigned paragraphs;
    };
    struct Open {
        const GumboNode* node;
        unsigned next;
        bool table, cell;
    };
    std::vector<const GumboNode*> tables;
    std::vector<Cell> cells;
    std::vector<Open> stack{{document, 0, false, false}};
    while (!stack.empty()) {
        Open& top = stack.back();
        const GumboVector* children = top.node->type == GUMBO_NODE_DOCUMENT
                                          ? &top.node->v.document.children
                                          : &top.node->v.element.children;
        if (top.next >= children->length) {
            if (top.table) {
                // The closed table comes off first, so the back of `tables` is the one around it.
                // If the innermost open cell belongs to that one, the closed table stood in that
                // cell, and a layout table there makes the outer one a layout table too. As tables
                // close from the inside out, one heading can mark a whole chain of them.
                tables.pop_back();
                if (layout.count(top.node) && !cells.empty() && !tables.empty() &&
                    cells.back().table == tables.back())
                    layout.insert(tables.back());
            }
            if (top.cell) cells.pop_back();
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
        if (child->type != GUMBO_NODE_ELEMENT) continue;
        const GumboTag tag = child->v.element.tag;
        if (kind_of(tag) == Kind::Skip) continue;
        // Straight in a cell of the innermost open table, not in a table nested in it.
        if (!cells.empty() && !tables.empty() && cells.back().table == tables.back()) {
            Cell& cell = cells.back();
            if (holds_blocks(tag)) layout.insert(cell.table);
            // Nested ones count as well: a div holding two paragraphs makes three and marks the
            // table, while two paragraphs side by side do not.
            if ((tag == GUMBO_TAG_P || tag == GUMBO_TAG_DIV) &&
                ++cell.paragraphs > kMaxCellParagraphs)
                layout.insert(cell.table);
        }
        Open open{child, 0, tag == GUMBO_TAG_TABLE, false};
        if (open.table) tables.push_back(child);
        if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && !tables.empty()) {
            cells.push_back({tables.back(), 0});
            open.cell = true;
        }
        // This may move the stack's storage, so `top` must not be used after it.
        stack.push_back(open);
    }
    return layout;
}

// Its state mirrors the elements open at the moment, so enter and leave must come in pairs,
// innermost first. An element whose children are not walked gets no leave, so entering it must
// leave nothing open.
class Writer {
  public:
    Writer(assets::AssetCollector& collector, std::unordered_set<const GumboNode*> layout)
        : collector_(collector), layout_(std::move(layout)) {}

    // Whether to walk the element's children, and what entering did.
    std::pair<bool, Did> enter(const GumboNode* node) {
        const Kind kind = kind_of(node->v.element.tag);
        // Comes before `flat` is worked out: ending a code span lowers raw_, and the element can
        // then begin as a block instead of being flattened into the span.
        if (starts_block(kind)) end_inline_spans();
        const bool flat = inline_only_ > 0 || raw_ > 0;
        switch (kind) {
            case Kind::Skip:
                return {false, Did::Nothing};
            case Kind::Block:
                if (flat) return {true, space()};
                flush_paragraph();
                return {true, Did::Block};
            case Kind::Heading:
                if (flat) return {true, space()};
                flush_paragraph();
                // The heading tags follow one another in gumbo's enumeration, so H3 gives 2 + 1 =
                // 3.
                heading_level_ = static_cast<int>(node->v.element.tag - GUMBO_TAG_H1) + 1;
                ++inline_only_;
                return {true, Did::Heading};
            case Kind::List:
            case Kind::Quote:
                if (flat) return {true, space()};
                flush_paragraph();
                // The two are the list or quote itself and the item that ensure_item may put
                // before it. Past the limit the content is still written, in the containers
                // already open.
                if (containers_.size() + 2 > kMaxMarkdownNesting) return {true, Did::Block};
                if (kind == Kind::Quote) {
                    ensure_item();
                    containers_.push_back({Container::Quote});
                } else {
                    push_list(node);
                }
                return {true, Did::Container};
            case Kind::Item:
                if (flat) return {true, space()};
                flush_paragraph();
                // Stray content before this li may have opened an implicit item. It is closed so
                // that the list is at the back again and the li becomes its next item.
                if (!containers_.empty() && containers_.back().type == Container::Item &&
                    containers_.back().implicit)
                    pop_container();
                if (containers_.empty() || containers_.back().type != Container::List)
                    return {true, Did::Block};
                containers_.push_back({Container::Item});
                return {true, Did::Container};
            case Kind::Pre:
                if (flat) return {true, start_code()};
                flush_paragraph();
                ++raw_;
                pre_ = true;
                return {true, Did::PreBlock};
            case Kind::Code:
                if (raw_ > 0) return {true, Did::Nothing};
                return {true, start_code()};
            case Kind::Strong:
                // Only counted here. The marker is written when text arrives, so an empty element
                // leaves no stars and a b inside a strong does not double them.
                ++bold_;
                return {true, Did::Strong};
            case Kind::Emphasis:
                ++italic_;
                return {true, Did::Emphasis};
            case Kind::Link:
                return {true, start_link(node)};
            case Kind::Image:
                image();
                return {false, Did::Nothing};
            case Kind::Break:
                // A break is a real line in preformatted text and a space where text must stay on
                // one line. Elsewhere it is a flag, turned into a line break once more content
                // follows, so breaks at the start or end of a paragraph vanish and several in a
                // row make one.
                if (pre_ && raw_ > 0) {
                    inline_ += '\n';
                } else if (flat) {
                    space();
                } else if (!inline_.empty()) {
                    pending_break_ = true;
                }
                return {false, Did::Nothing};
            case Kind::Rule:
                if (flat) return {false, space()};
                flush_paragraph();
                write_block("***");
                return {false, Did::Nothing};
            case Kind::Table:
                if (flat) return {true, space()};
                flush_paragraph();
                tables_.push_back({});
                tables_.back().level = inline_only_;
                tables_.back().layout = layout_.count(node) > 0;
                return {true, Did::Table};
            case Kind::Row:
                if (in_layout_table()) return {true, Did::Block};
                if (!table_here()) return {true, space()};
                tables_.back().row.clear();
                return {true, Did::Row};
            case Kind::Cell:
                if (in_layout_table()) {
                    flush_paragraph();
                    return {true, Did::Block};
                }
                if (!table_here()) return {true, space()};
                // Text still waiting belongs before the cell; left in the buffer, it would become
                // the start of the cell in end_cell.
                flush_paragraph();
                tables_.back().in_cell = true;
                tables_.back().span = column_span(node);
                ++inline_only_;
                return {true, Did::Cell};
            case Kind::Inline:
                return {true, Did::Nothing};
        }
        return {true, Did::Nothing};
    }

    void leave(Did did) {
        switch (did) {
            case Did::Nothing:
                break;
            case Did::Spaced:
                space();
                break;
            case Did::Block:
                flush_paragraph();
                break;
            case Did::Heading: {
                --inline_only_;
                // Markers close before the buffer is cleared. Otherwise written_ would still list
                // markers whose text is gone, and the next paragraph would lack its opening ones.
                close_markers(0);
                std::string text(text::trim_space(inline_));
                inline_.clear();
                pending_break_ = false;
                if (!text.empty())
                    write_block(std::string(heading_level_, '#') + " " +
                                markdown_text::heading_text(text));
                flush_images();
                break;
            }
            case Did::Container:
                flush_paragraph();
                // When a list ends, an implicit item may still stand on top of it; it comes off
                // here and the list below. For a quote or an explicit item only the second pop
                // runs.
                if (!containers_.empty() && containers_.back().type == Container::Item &&
                    containers_.back().implicit)
                    pop_container();
                pop_container();
                break;
            case Did::PreBlock:
                --raw_;
                pre_ = false;
                end_pre();
                break;
            case Did::CodeSpan:
                // end_inline_spans may have ended this span already. Its entry is removed in
                // either case, but only a span still open may lower raw_ and write its fences, or
                // both would happen twice.
                if (!span_alive()) break;
                --raw_;
                end_code();
                break;
            case Did::Strong:
                --bold_;
                break;
            case Did::Emphasis:
                --italic_;
                break;
            case Did::Link:
                end_link();
                break;
            case Did::Table:
                end_table();
                break;
            case Did::Row: {
                TableState& t = tables_.back();
                if (!t.row.empty()) t.rows.push_back(std::move(t.row));
                t.row.clear();
                break;
            }
            case Did::Cell:
                end_cell();
                break;
        }
    }

    void text(std::string_view raw) {
        // Code takes its characters without escapes or emphasis markers, because Markdown reads
        // neither inside a fence. Preformatted text keeps its white space as well; a code span has
        // it collapsed.
        if (raw_ > 0) {
            if (pre_) {
                for (char c : raw)
                    if (c != '\0') inline_ += c;
            } else {
                const std::string c = collapse(raw);
                if (c == " ") {
                    space();
                } else {
                    inline_ += c;
                }
            }
            return;
        }
        const std::string piece = collapse(raw);
        if (piece.empty()) return;
        const std::size_t lead = piece.front() == ' ' ? 1 : 0;
        if (lead == piece.size()) {
            space();
            return;
        }
        // The space goes before the markers: "a" followed by " c" in bold gives "a **c**". Written
        // as "a** c**" the stars would show, since a marker followed by white space opens nothing.
        if (lead) space();
        std::string_view rest = std::string_view(piece).substr(lead);
        open_markers();
        append_escaped(rest);
    }

    Result<std::string> finish() {
        // Text after the last block may still be waiting, and writing it can itself exceed the
        // output limit, so the failure is looked at after the flush.
        flush_paragraph();
        if (failure_) return fail(*failure_);
        return std::string(text::trim_space(out_));
    }

    const std::optional<Error>& failure() const { return failure_; }

  private:
    Did space() {
        // No space is added at the start of the buffer, after another space or a line break, or
        // while a break is pending, since it would separate nothing there.
        if (!inline_.empty() && inline_.back() != ' ' && inline_.back() != '\n' && !pending_break_)
            inline_ += ' ';
        return Did::Spaced;
    }

    static bool starts_block(Kind kind) {
        switch (kind) {
            case Kind::Block:
            case Kind::Heading:
            case Kind::List:
            case Kind::Item:
            case Kind::Quote:
            case Kind::Pre:
            case Kind::Rule:
            case Kind::Table:
                return true;
            default:
                return false;
        }
    }

    // A code span left open where a block begins ends there, as HTML's own parsing ends an
    // inline element with its block: else one unclosed tag would make the rest of the page
    // one span. Only when nothing else keeps the block inline (a heading, a cell, a link).
    void end_inline_spans() {
        const auto open = static_cast<int>(std::count(spans_.begin(), spans_.end(), true));
        // raw_ also counts a pre block, which has no entry in spans_. One open span with raw_ at 2
        // thus means that a pre surrounds it, and nothing is ended.
        if (open == 0 || raw_ != open || inline_only_ != 0) return;
        // Entries are marked, not removed, because each element still gets its leave, which pops
        // its own. The order is innermost first since end_code takes the last start position.
        for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
            if (!*it) continue;
            *it = false;
            --raw_;
            end_code();
        }
    }

    // Pops the innermost span; whether it was still open.
    bool span_alive() {
        const bool alive = spans_.back();
        spans_.pop_back();
        return alive;
    }

    bool in_layout_table() const {
        return !tables_.empty() && tables_.back().layout && tables_.back().level == inline_only_ &&
               raw_ == 0;
    }

    // Whether a row or cell met now belongs to the table on top. A data table flattened into a
    // cell has no state of its own, and its rows must not reach the outer table: in_cell is set
    // and inline_only_ stands above the table's level, say 1 against 0, so they become spaces.
    bool table_here() const {
        return !tables_.empty() && !tables_.back().in_cell &&
               tables_.back().level == inline_only_ && raw_ == 0;
    }

    // Emphasis markers are written where text is, in the order the elements nest: a marker
    // never stands beside white space only, and closing one closes those opened after it.
    void open_markers() {
        // The counters say how the text should look, written_ what has been written; this brings
        // the second in line with the first. Bold "a", a space and bold "b" give "**a b**",
        // because nothing closes until text without bold arrives.
        const bool want_bold = bold_ > 0, want_italic = italic_ > 0;
        for (std::size_t i = 0; i < written_.size(); ++i) {
            const bool wanted = written_[i] == 2 ? want_bold : want_italic;
            if (!wanted) {
                // Markers close only in reverse order. With bold then italic written and just
                // italic still wanted, both close here and the italic one is opened again below.
                close_markers(i);
                break;
            }
        }
        const bool have_bold = std::find(written_.begin(), written_.end(), 2) != written_.end();
        const bool have_italic = std::find(written_.begin(), written_.end(), 1) != written_.end();
        // A backslash at the end of a line is Markdown's hard break. A backslash of the text
        // before it is doubled first, or the two would pair up and the break be lost. New markers
        // open after it, on the new line.
        if (pending_break_) {
            while (!inline_.empty() && inline_.back() == ' ') inline_.pop_back();
            guard_backslashes(inline_);
            inline_ += "\\\n";
            pending_break_ = false;
        }
        if (want_bold && !have_bold) {
            guard_backslashes(inline_);
            inline_ += "**";
            written_.push_back(2);
        }
        if (want_italic && !have_italic) {
            guard_backslashes(inline_);
            inline_ += "*";
            written_.push_back(1);
        }
    }

    // Closes the markers written from position `from` of the written list on, before the
    // white space that ends the text, where they can close.
    void close_markers(std::size_t from) {
        while (written_.size() > from) {
            // A marker right after white space does not close emphasis in Markdown, so the space
            // is moved behind it: "**a " becomes "**a** ".
            const std::size_t space = text::trailing_space(inline_);
            const std::string tail = inline_.substr(inline_.size() - space);
            inline_.resize(inline_.size() - space);
            guard_backslashes(inline_);
            inline_ += written_.back() == 2 ? "**" : "*";
            inline_ += tail;
            written_.pop_back();
        }
    }

    // File text: never raw HTML, and never a backtick that could pair with the fence of a
    // code span of ours (its content is written as it is), nor a bracket that could end the
    // text of a link.
    void append_escaped(std::string_view text) {
        const bool link = link_depth_ > 0;
        std::size_t start = 0;
        // The index runs one past the end so that the last stretch, which no special character
        // follows, is handed over by the same code.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != '`' && !(link && (text[i] == '[' || text[i] == ']')))
                continue;
            markdown_text::append_source_text(inline_, text.substr(start, i - start));
            if (i < text.size()) {
                // Only an odd number of backslashes escapes the character. An even run, or none,
                // gets one more; an odd run gets two, one to complete its pair and one to escape.
                inline_.append(trailing_backslashes(inline_) % 2 == 0 ? 1 : 2, '\\');
                inline_ += text[i];
            }
            start = i + 1;
        }
    }

    void image() {
        ++collector_.linked;
        const std::string marker = assets::AssetOutcome{assets::AssetOutcome::Linked{}}.marker();
        // In a paragraph a marker waits for the paragraph's end and stands alone: at the start
        // of a line it would open a block of raw HTML that the text after it would share.
        if (inline_only_ > 0 || raw_ > 0) {
            // The spaces keep the marker apart from the words around it, on the one line that a
            // heading or a cell allows.
            space();
            inline_ += marker;
            space();
        } else {
            images_.push_back(marker);
        }
    }

    Did start_code() {
        // Unwanted markers close before the start is recorded. Closed later, they would put
        // characters into the stretch that end_code cuts out from this position.
        close_unwanted_markers();
        spans_.push_back(true);
        ++raw_;
        code_starts_.push_back(inline_.size());
        return Did::CodeSpan;
    }

    void close_unwanted_markers() {
        for (std::size_t i = 0; i < written_.size(); ++i) {
            const bool wanted = written_[i] == 2 ? bold_ > 0 : italic_ > 0;
            if (!wanted) {
                close_markers(i);
                return;
            }
        }
    }

    void end_code() {
        // The raw text is taken back out of the buffer, trimmed and put in again between fences.
        // White space from its ends goes outside them, and a span of nothing else leaves only a
        // space.
        const std::size_t start = code_starts_.back();
        code_starts_.pop_back();
        const std::string content = inline_.substr(start);
        inline_.resize(start);
        const std::string_view body = text::trim_space(content);
        if (body.empty()) {
            if (!content.empty()) space();
            return;
        }
        if (!content.empty() && content.front() == ' ') space();
        // A body with two backticks in a row gets a fence of three. The padding keeps a backtick
        // at either end of the body from joining the fence, and Markdown removes it again on
        // reading.
        const std::string fence(longest_run(body, '`') + 1, '`');
        const char* pad = body.front() == '`' || body.back() == '`' ? " " : "";
        pending_break_flush();
        guard_backslashes(inline_);
        inline_ += fence + pad + std::string(body) + pad + fence;
        if (content.back() == ' ') inline_ += ' ';
    }

    void pending_break_flush() {
        // Does for a code span or a link what open_markers does for text, since their opening
        // fence or bracket is written without it.
        if (!pending_break_) return;
        while (!inline_.empty() && inline_.back() == ' ') inline_.pop_back();
        guard_backslashes(inline_);
        inline_ += "\\\n";
        pending_break_ = false;
    }

    void end_pre() {
        std::string content = std::move(inline_);
        inline_.clear();
        while (!content.empty() && ascii_space(content.back())) content.pop_back();
        if (content.empty()) return;
        // A fenced block needs three backticks at least, and a run of four inside calls for five.
        // Leading white space has been kept, as it is the first line's indentation.
        const std::string fence(std::max<std::size_t>(3, longest_run(content, '`') + 1), '`');
        write_block(fence + "\n" + content + "\n" + fence);
    }

    Did start_link(const GumboNode* node) {
        // A link inside a link or inside code is not started, which is why a single link_ record
        // is enough.
        if (link_depth_ > 0 || raw_ > 0) return Did::Nothing;
        auto target = link_target(node);
        if (!target) return Did::Nothing;
        // The markers left after this belong to elements around the link, which stay open until it
        // is left. So nothing inside the link closes a marker that stands before its start.
        close_unwanted_markers();
        pending_break_flush();
        link_ = {inline_.size(), written_.size(), std::move(*target)};
        ++link_depth_;
        ++inline_only_;
        return Did::Link;
    }

    void end_link() {
        --link_depth_;
        --inline_only_;
        // Emphasis begun inside the link must end inside its brackets; markers older than the link
        // stay open.
        close_markers(link_.markers);
        const std::string whole = inline_.substr(link_.start);
        inline_.resize(link_.start);
        std::string text(text::trim_space(whole));
        // White space at the ends of the text moves outside the brackets. A text of a single space
        // is both its first and last character, so the size test below keeps it from counting
        // twice.
        if (!whole.empty() && whole.front() == ' ') space();
        if (text.empty()) {
            // The address itself stands as the text.
            const std::size_t at = inline_.size();
            // append_escaped only adds to the buffer, so the address is escaped at its end, copied
            // out, and the buffer cut back.
            append_escaped(link_.target);
            text = inline_.substr(at);
            inline_.resize(at);
        }
        guard_backslashes(text);
        inline_ += "[" + text + "](" + link_.target + ")";
        if (whole.size() > 1 && whole.back() == ' ') inline_ += ' ';
    }

    void end_cell() {
        --inline_only_;
        close_markers(0);
        pending_break_ = false;
        TableState& t = tables_.back();
        t.in_cell = false;
        t.row.emplace_back(text::trim_space(inline_));
        inline_.clear();
        if (t.row.size() > limits::kMaxTableColumns) {
            fail_with(limits::kTableTooWide);
            return;
        }
        // Cannot go below zero after the test above. A span of 3 adds two empty cells; near the
        // limit it is cut to the columns left, so a wide span alone is no error.
        const std::size_t room = limits::kMaxTableColumns - t.row.size();
        t.row.resize(t.row.size() + std::min<std::size_t>(t.span - 1, room));
    }

    void end_table() {
        TableState t = std::move(tables_.back());
        tables_.pop_back();
        if (t.layout) {
            flush_paragraph();
            return;
        }
        if (!t.row.empty()) t.rows.push_back(std::move(t.row));
        if (t.rows.empty()) return;
        std::size_t width = 0;
        for (const auto& r : t.rows) width = std::max(width, r.size());
        // Counted as a full grid, the widest row times the rows: rows of 2, 5 and 3 cells count as
        // 15. The sum runs over the data tables of the whole page and is tested before the
        // Markdown is built.
        cells_ += static_cast<uint64_t>(width) * t.rows.size();
        if (cells_ > limits::kMaxTableCells) {
            fail_with(limits::kTooManyTableCells);
            return;
        }
        std::string md = table::format_markdown_table(t.rows);
        while (!md.empty() && md.back() == '\n') md.pop_back();
        write_block(md);
    }

    void push_list(const GumboNode* node) {
        // Comes first because it may add an item, and the comparison below needs the depth at
        // which the list will really stand.
        ensure_item();
        Container list{Container::List};
        list.ordered = node->v.element.tag == GUMBO_TAG_OL;
        list.next = list.ordered ? list_start(node) : 1;
        // Three bullet lists with nothing between them take "-", "*" and "-" again; ordered ones
        // alternate between "." and ")".
        list.delimiter = list.ordered ? '.' : '-';
        // A list right after another of its kind would join it; the other delimiter keeps
        // them apart.
        if (closed_list_ && closed_list_->depth == containers_.size() &&
            closed_list_->ordered == list.ordered)
            list.delimiter = list.ordered ? (closed_list_->delimiter == '.' ? ')' : '.')
                                          : (closed_list_->delimiter == '-' ? '*' : '-');
        containers_.push_back(list);
    }

    void pop_container() {
        // The depth remembered is the size after the pop, which is what push_list compares. A list
        // in which nothing was written is not remembered, as the output holds nothing that the
        // next one could join.
        const Container c = containers_.back();
        containers_.pop_back();
        if (c.type == Container::List && !c.fresh)
            closed_list_ = ClosedList{containers_.size(), c.ordered, c.delimiter};
    }

    // Content standing straight in a list gets an item of its own.
    void ensure_item() {
        if (!containers_.empty() && containers_.back().type == Container::List) {
            // The item stays open for further stray content until an li or the end of the list
            // closes it.
            Container item{Container::Item};
            item.implicit = true;
            containers_.push_back(item);
        }
    }

    void flush_paragraph() {
        // Markers close first so that written_ is empty for the next paragraph, and a break with
        // nothing after it is dropped. With no text waiting, only the queued images are written.
        close_markers(0);
        pending_break_ = false;
        const std::string text(text::trim_space(inline_));
        inline_.clear();
        if (!text.empty()) write_block(markdown_text::escape_line_starts(text));
        flush_images();
    }

    void flush_images() {
        std::vector<std::string> images = std::move(images_);
        images_.clear();
        for (const std::string& m : images) write_block(m);
    }

    // Changes state as well: it marks an item's marker as used and moves the list's number on, so
    // it must be called once for each line, in order. An item numbered 9 puts "9. " on its first
    // line and three spaces on later ones; the next puts "10. " and four.
    std::string line_prefix() {
        std::string p;
        for (std::size_t i = 0; i < containers_.size(); ++i) {
            Container& c = containers_[i];
            if (c.type == Container::Quote) {
                p += "> ";
            } else if (c.type == Container::Item) {
                if (c.marker_used) {
                    p.append(c.width, ' ');
                    continue;
                }
                std::string marker;
                if (i > 0 && containers_[i - 1].type == Container::List) {
                    Container& list = containers_[i - 1];
                    marker = list.ordered ? std::to_string(list.next++) + list.delimiter
                                          : std::string(1, list.delimiter);
                } else {
                    marker = "-";
                }
                marker += ' ';
                c.marker_used = true;
                c.width = marker.size();
                p += marker;
            }
        }
        return p;
    }

    // Blocks are kept apart by a blank line, except a new item of a list already begun and a
    // list nested right under its item's text.
    void separate() {
        if (!wrote_) return;
        // Looks for the outermost container with nothing written in it yet. Those before it are
        // already in the output; those from it on begin with this block.
        std::size_t first_fresh = 0;
        while (first_fresh < containers_.size() && !containers_[first_fresh].fresh) ++first_fresh;
        bool tight = false;
        if (first_fresh < containers_.size()) {
            const Container& c = containers_[first_fresh];
            // Since this is the outermost fresh container, a fresh item here means that its list
            // already has content.
            if (c.type == Container::Item && first_fresh > 0) tight = true;
            // Without a blank line a list must be able to interrupt the item's paragraph: in
            // Markdown a bullet list can, an ordered one only when it starts at 1.
            if (c.type == Container::List && first_fresh > 0 &&
                containers_[first_fresh - 1].type == Container::Item && (!c.ordered || c.next == 1))
                tight = true;
        }
        if (tight) return;
        // The line carries only the prefixes of containers already begun. Two paragraphs in one
        // quote are parted by ">", while two quotes in a row get a bare empty line and stay two.
        std::string blank;
        for (std::size_t i = 0; i < first_fresh; ++i)
            blank +=
                containers_[i].type == Container::Quote
                    ? std::string("> ")
                    : std::string(containers_[i].type == Container::Item ? containers_[i].width : 0,
                                  ' ');
        out_ += text::trim_end_space(blank);
        out_ += '\n';
    }

    void write_block(const std::string& text) {
        if (failure_) return;
        // The order matters: an item added here counts in the next two steps, and separate must
        // see which containers are fresh before line_prefix uses up their markers.
        ensure_item();
        separate();
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string prefix = line_prefix();
            const std::string_view line = std::string_view(text).substr(start, end - start);
            out_ += line.empty() ? std::string(text::trim_end_space(prefix)) : prefix;
            out_ += line;
            out_ += '\n';
            start = end + 1;
        }
        // Whatever is open now holds content. The last closed list no longer borders on the next
        // one, so it is forgotten.
        for (Container& c : containers_) c.fresh = false;
        wrote_ = true;
        closed_list_.reset();
        if (out_.size() > limits::kMaxOutputBytes) fail_with(limits::kOutputTooLarge);
    }

    void fail_with(std::string_view message) {
        if (!failure_) failure_ = Error(std::string(message));
    }

    struct Link {
        std::size_t start = 0;
        std::size_t markers = 0;
        std::string target;
    };
    struct ClosedList {
        std::size_t depth;
        bool ordered;
        char delimiter;
    };

    assets::AssetCollector& collector_;
    const std::unordered_set<const GumboNode*> layout_;
    std::vector<bool> spans_;  // the code spans entered, outermost first: still open or not
    std::string out_;
    std::string inline_;
    std::vector<Container> containers_;
    std::vector<TableState> tables_;
    std::vector<std::string> images_;
    std::vector<std::size_t> code_starts_;
    std::vector<int> written_;  // 2 for "**", 1 for "*", in the order written
    std::optional<ClosedList> closed_list_;
    std::optional<Error> failure_;
    Link link_;
    // Counts of open elements: inline_only_ for headings, cells and links, raw_ for code spans and
    // pre blocks. Each step up in enter is matched by one down in leave, or in end_inline_spans.
    int inline_only_ = 0, raw_ = 0, link_depth_ = 0, bold_ = 0, italic_ = 0;
    int heading_level_ = 1;
    bool pre_ = false, pending_break_ = false, wrote_ = false;
    uint64_t cells_ = 0;
};

const GumboVector* children_of(const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
    return nullptr;
}

}  // namespace

Result<std::string> write_markdown(const GumboNode* document, assets::AssetCollector& collector,
                                   const CancelFlag* cancel) {
    struct Frame {
        const GumboNode* node;
        unsigned next;
        Did did;
    };
    // Tables are judged beforehand, because on entering one the writer must know whether to hold
    // its cells or write them as blocks, before it has seen what they contain.
    Writer writer(collector, layout_tables(document));
    std::vector<Frame> stack{{document, 0, Did::Nothing}};
    uint64_t visited = 0;
    while (!stack.empty()) {
        // The writer records a failure instead of returning it, so the walk has to ask; one from
        // the very last step is caught by finish.
        if (writer.failure()) return fail(*writer.failure());
        Frame& top = stack.back();
        const GumboVector* children = children_of(top.node);
        if (!children || top.next >= children->length) {
            const Did did = top.did;
            stack.pop_back();
            writer.leave(did);
            continue;
        }
        // The index moves on before the child is entered, since pushing a frame may move the stack
        // and leave `top` dangling.
        const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
        if (cancel && ++visited % limits::kCancelCheckEvents == 0 &&
            cancel->load(std::memory_order_relaxed))
            return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
        switch (child->type) {
            case GUMBO_NODE_ELEMENT: {
                const auto [descend, did] = writer.enter(child);
                if (descend) stack.push_back({child, 0, did});
                break;
            }
            // White space nodes count as much as text: between two inline elements they may be the
            // only sign that the words stand apart.
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                writer.text(child->v.text.text);
                break;
            default:
                break;
        }
    }
    return writer.finish();
}

}  // namespace tavvel_lib::convert::html
