/*
 * Estimates the work of building a page's tree without building it: the text is scanned from front
 * to back while a stack of open elements follows a simplified form of the HTML tree-building
 * rules. Reading finds tags and text and decides what each tag closes; OpenElements holds the
 * stack, with indexes that answer scope questions without walking it. An ordinary tag costs the
 * depth it leaves plus one, and text costs its length times the depth, scaled down. The scan stops
 * once the work passes the caller's bound, so a result above the bound may be less than the page's
 * full work.
 */
#include "convert/html_nesting.hpp"

#include <gumbo.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tavvel_lib::convert::html {

namespace {

// A tag's identity: gumbo's number for the names it knows, a hash of the name for the rest.
using Key = uint64_t;
// Set on hashed names only, so that none can equal one of gumbo's small tag numbers.
constexpr Key kUnknownBit = Key{1} << 63;

// The name must be lower case already. Unknown names are told apart by hash alone, so two that
// collide would count as the same element.
Key key_of(std::string_view lower) {
    const GumboTag tag = gumbo_tagn_enum(lower.data(), static_cast<unsigned>(lower.size()));
    if (tag != GUMBO_TAG_UNKNOWN) return static_cast<Key>(tag);
    uint64_t h = 1469598103934665603ull;
    for (char c : lower) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h | kUnknownBit;
}

constexpr Key k(GumboTag t) { return static_cast<Key>(t); }

bool one_of(Key key, std::initializer_list<GumboTag> tags) {
    for (GumboTag t : tags)
        if (key == k(t)) return true;
    return false;
}

// Elements without content: start_tag lets them close others, as an hr closes an open p, but never
// pushes them.
bool is_void(Key t) {
    return one_of(
        t, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR,
            GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_HR, GUMBO_TAG_IMG, GUMBO_TAG_IMAGE,
            GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM,
            GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR, GUMBO_TAG_FRAME});
}

// When another element's end closes one of these, it goes to the pending list and is opened again
// later, so it can go on adding depth after its parent has gone.
bool is_formatting(Key t) {
    return one_of(t, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM,
                      GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL,
                      GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
}

bool is_heading(Key t) {
    return one_of(
        t, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
}

// Elements whose start closes an open paragraph.
bool closes_p(Key t) {
    // is_special builds on this list, so a tag added here also becomes a barrier for the end tags
    // of inline elements.
    return is_heading(t) ||
           one_of(
               t,
               {GUMBO_TAG_ADDRESS,   GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
                GUMBO_TAG_CENTER,    GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,        GUMBO_TAG_DIV,
                GUMBO_TAG_DL,        GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                GUMBO_TAG_FOOTER,    GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_MAIN,
                GUMBO_TAG_MENU,      GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,
                GUMBO_TAG_SECTION,   GUMBO_TAG_SUMMARY,  GUMBO_TAG_UL,         GUMBO_TAG_PRE,
                GUMBO_TAG_LISTING,   GUMBO_TAG_FORM,     GUMBO_TAG_HR,         GUMBO_TAG_XMP,
                GUMBO_TAG_PLAINTEXT, GUMBO_TAG_LI,       GUMBO_TAG_DD,         GUMBO_TAG_DT,
                GUMBO_TAG_TABLE});
}

// Blocks: an end tag of another element does not reach past them.
bool is_special(Key t) {
    // A hashed key cannot equal any tag number, so the comparisons below are skipped for it.
    if (t & kUnknownBit) return false;
    return closes_p(t) ||
           one_of(t, {GUMBO_TAG_APPLET,   GUMBO_TAG_BODY,     GUMBO_TAG_BUTTON,  GUMBO_TAG_CAPTION,
                      GUMBO_TAG_COLGROUP, GUMBO_TAG_FRAMESET, GUMBO_TAG_HEAD,    GUMBO_TAG_HTML,
                      GUMBO_TAG_IFRAME,   GUMBO_TAG_MARQUEE,  GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
                      GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT,   GUMBO_TAG_SCRIPT,  GUMBO_TAG_SELECT,
                      GUMBO_TAG_STYLE,    GUMBO_TAG_TBODY,    GUMBO_TAG_TD,      GUMBO_TAG_TEMPLATE,
                      GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT,    GUMBO_TAG_TH,      GUMBO_TAG_THEAD,
                      GUMBO_TAG_TITLE,    GUMBO_TAG_TR});
}

// The end tags of these look for their element in table scope, so they never close one that
// belongs to an outer table.
bool is_table_part(Key t) {
    return one_of(t,
                  {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR,
                   GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP});
}

// Scope boundaries: the default set, the table set, and the extra ones of buttons and lists.
bool bounds_default(Key t) {
    return one_of(
        t, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
            GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
}
// The table is its own boundary, yet its end tag still finds it, because within() accepts a match
// that lies on the boundary.
bool bounds_table(Key t) {
    return one_of(t, {GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE});
}
// Markers of the active formatting elements: those opened inside are forgotten at their end.
bool is_marker(Key t) {
    return one_of(t, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_TD, GUMBO_TAG_TH,
                      GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
}

// Elements whose content is text up to their end tag.
bool is_raw_text(Key t) {
    return one_of(t, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME,
                      GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE});
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The largest value of its type, so it must be tested for before any comparison of positions: it
// would pass as the innermost one.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The stack of open elements plus indexes into it. Each index holds stack positions in rising
// order, so its last entry is the innermost one and scope questions need no search. With html,
// body, p, table, tr and td at 0 to 5, the default boundaries are 0, 3 and 5; a p at 2 lies below
// 5 and is out of scope, so a block inside the cell leaves that p open.
class OpenElements {
  public:
    std::size_t depth() const { return stack_.size(); }

    void push(Key t) {
        const std::size_t at = stack_.size();
        // Stored before a marker counts itself: a td holds the count outside it, a b inside the td
        // one more.
        stack_.push_back({t, markers_});
        where_[t].push_back(at);
        if (bounds_default(t)) scope_default_.push_back(at);
        if (bounds_default(t) || t == k(GUMBO_TAG_BUTTON)) scope_button_.push_back(at);
        if (bounds_default(t) || one_of(t, {GUMBO_TAG_OL, GUMBO_TAG_UL})) scope_list_.push_back(at);
        if (bounds_table(t)) scope_table_.push_back(at);
        if (is_special(t)) special_.push_back(at);
        if (is_marker(t)) ++markers_;
    }

    std::size_t find(Key t) const {
        const auto it = where_.find(t);
        return it == where_.end() || it->second.empty() ? kNone : it->second.back();
    }
    std::size_t in_default_scope(Key t) const { return within(find(t), scope_default_); }
    std::size_t in_button_scope(Key t) const { return within(find(t), scope_button_); }
    std::size_t in_list_scope(Key t) const { return within(find(t), scope_list_); }
    std::size_t in_table_scope(Key t) const { return within(find(t), scope_table_); }
    bool special_above(std::size_t at) const { return !special_.empty() && special_.back() > at; }
    Key top() const { return stack_.empty() ? 0 : stack_.back().key; }

    // Pops down to `at` inclusive. Formatting elements closed by another element's end are
    // reopened by the next text or tag, as the tree builder does.
    void pop_to(std::size_t at) {
        // Take div, b, i open in that order and the end of the div: i and b go to the pending
        // list, the div does not, and the next text is counted at depth 2. The element at `at` is
        // closed on purpose, so it is never pending.
        while (stack_.size() > at) {
            const Entry e = stack_.back();
            const bool target = stack_.size() - 1 == at;
            pop();
            if (!target && is_formatting(e.key)) pending_.push_back(e);
        }
    }

    void reopen_pending() {
        // push() leaves pending_ alone, so the loop may run over it, and it records the marker
        // count afresh.
        for (const Entry& e : pending_) push(e.key);
        pending_.clear();
    }

    // An end tag of a formatting element that is no longer open forgets its reopening.
    void forget_pending(Key t) {
        // Looks at the last 16 entries only, which bounds the cost of one end tag. With 20
        // pending, indexes 19 down to 4 are tried; an older match stays and is reopened.
        const std::size_t stop = pending_.size() > 16 ? pending_.size() - 16 : 0;
        for (std::size_t i = pending_.size(); i > stop; --i) {
            if (pending_[i - 1].key == t) {
                pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i - 1));
                return;
            }
        }
    }

  private:
    struct Entry {
        Key key;
        // The number of markers open when the element was pushed, itself not counted.
        uint32_t markers;
    };

    // Gives the position back when no boundary lies above it, otherwise kNone. `scope` must be in
    // rising order.
    static std::size_t within(std::size_t at, const std::vector<std::size_t>& scope) {
        if (at == kNone) return kNone;
        return scope.empty() || at >= scope.back() ? at : kNone;
    }

    void pop() {
        const std::size_t at = stack_.size() - 1;
        const Key t = stack_.back().key;
        stack_.pop_back();
        // The list may become empty but stays in the map, which is why find() tests for that too.
        auto& w = where_[t];
        w.pop_back();
        // Positions rise, so the popped one can only be the last entry of an index.
        for (auto* s : {&scope_default_, &scope_button_, &scope_list_, &scope_table_, &special_})
            if (!s->empty() && s->back() == at) s->pop_back();
        if (is_marker(t)) {
            // Drops what was opened inside the marker. For a b in a td, pop_to first makes the b
            // pending with count 1; popping the td then lowers markers_ to 0, and as 1 is above 0
            // the b is forgotten.
            --markers_;
            while (!pending_.empty() && pending_.back().markers > markers_) pending_.pop_back();
        }
    }

    std::vector<Entry> stack_;
    std::unordered_map<Key, std::vector<std::size_t>> where_;
    std::vector<std::size_t> scope_default_, scope_button_, scope_list_, scope_table_, special_;
    // Formatting elements waiting to be reopened by the next text or start tag.
    std::vector<Entry> pending_;
    uint32_t markers_ = 0;
};

// Counters and open elements carry over between calls, so one object serves one run(). It keeps
// only a view, so the text must outlive it.
class Reading {
  public:
    Reading(std::string_view text, uint64_t stop_after) : text_(text), stop_(stop_after) {}

    uint64_t run() {
        std::size_t i = 0;
        std::size_t text_start = 0;
        while (i < text_.size() && work() <= stop_) {
            if (text_[i] != '<') {
                ++i;
                continue;
            }
            // Text before the markup is charged first, at the depth it stands in, before the tag
            // changes the stack.
            characters(i - text_start);
            i = markup(i);
            text_start = i;
        }
        // When the bound stopped the loop early, the rest of the text stays uncounted.
        if (i >= text_.size()) characters(text_.size() - text_start);
        return work();
    }

  private:
    // Text weighs a sixteenth per byte and level: 320 bytes at depth 10 add 200, while a start tag
    // that reaches depth 10 adds 11.
    uint64_t work() const { return tag_work_ + text_work_ / 16; }

    void characters(std::size_t n) {
        if (n == 0) return;
        // Reopening comes before the charge, so the text pays for the reopened elements as well.
        // An empty run must not reopen anything, hence the return above.
        open_.reopen_pending();
        text_work_ += static_cast<uint64_t>(open_.depth()) * n;
    }

    // Reads the markup at `i` (a "<") and gives the position after it.
    std::size_t markup(std::size_t i) {
        const std::string_view rest = text_.substr(i);
        // Must precede the next test, which would end a comment at the first ">" inside it.
        if (rest.starts_with("<!--")) return skip_past(i + 4, "-->");
        if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) return skip_past(i + 2, ">");
        const bool end = rest.size() > 1 && rest[1] == '/';
        const std::size_t name_at = i + (end ? 2 : 1);
        if (name_at >= text_.size() || !ascii_letter(text_[name_at])) {
            // A "</" without a letter after it is skipped up to ">" like a comment; a lone "<", as
            // in "a < b", is one character of text.
            if (end) return skip_past(name_at, ">");
            characters(1);
            return i + 1;
        }
        std::size_t j = name_at;
        std::string name;
        while (j < text_.size() && !ascii_space(text_[j]) && text_[j] != '/' && text_[j] != '>')
            name += ascii_lower(text_[j++]);
        const auto [after, self_closing] = tag_end(j);
        const Key t = key_of(name);
        if (end) {
            end_tag(t);
        } else {
            start_tag(t, self_closing);
            if (t == k(GUMBO_TAG_PLAINTEXT)) {
                // Nothing ends this element, so all that follows is its text.
                characters(text_.size() - after);
                return text_.size();
            }
            if (is_raw_text(t)) {
                // The element is already on the stack, so its content is charged with it included.
                // The position returned is that of its end tag, which the next call reads and
                // pops.
                const std::size_t close = raw_text_end(after, name);
                characters(close - after);
                return close;
            }
        }
        // Charged after the stack has changed: a div opened on an empty stack costs 2 and its end
        // tag 1. The extra one makes tags cost something even at depth 0.
        tag_work_ += open_.depth() + 1;
        return after;
    }

    // The position after the tag's ">" (quoted attribute values may hold one), and whether the
    // tag ends in "/>".
    std::pair<std::size_t, bool> tag_end(std::size_t j) const {
        while (j < text_.size()) {
            const char c = text_[j];
            if (c == '>') return {j + 1, j > 0 && text_[j - 1] == '/'};
            if (c == '=') {
                ++j;
                while (j < text_.size() && ascii_space(text_[j])) ++j;
                // A quote opens a value only right after "="; elsewhere in the tag it is an
                // ordinary character. An unclosed one takes the rest of the text.
                if (j < text_.size() && (text_[j] == '"' || text_[j] == '\'')) {
                    const std::size_t close = text_.find(text_[j], j + 1);
                    j = close == std::string_view::npos ? text_.size() : close + 1;
                }
                // `j` already stands on an unread character, perhaps the closing ">" after an
                // empty value, so it must not advance again.
                continue;
            }
            ++j;
        }
        return {text_.size(), false};
    }

    std::size_t skip_past(std::size_t from, std::string_view what) const {
        const std::size_t at = text_.find(what, std::min(from, text_.size()));
        return at == std::string_view::npos ? text_.size() : at + what.size();
    }

    // Where "</name" begins, without regard to letter case; the end of the text when never.
    std::size_t raw_text_end(std::size_t from, const std::string& name) const {
        for (std::size_t at = text_.find("</", from); at != std::string_view::npos;
             at = text_.find("</", at + 2)) {
            std::size_t n = 0;
            while (n < name.size() && at + 2 + n < text_.size() &&
                   ascii_lower(text_[at + 2 + n]) == name[n])
                ++n;
            if (n == name.size()) return at;
        }
        return text_.size();
    }

    // Works in three steps whose order matters: close what the new tag ends, reopen pending
    // formatting elements, then push.
    void start_tag(Key t, bool self_closing) {
        if (one_of(t, {GUMBO_TAG_HTML, GUMBO_TAG_BODY, GUMBO_TAG_HEAD})) {
            // A repeated tag of these adds no depth while the first is open.
            if (open_.find(t) == kNone) open_.push(t);
            return;
        }
        if (closes_p(t)) close_if(open_.in_button_scope(k(GUMBO_TAG_P)));
        // A li in a nested list leaves the outer li open: with ul, li, ul at 0 to 2, the li at 1
        // lies below the list boundary at 2.
        if (t == k(GUMBO_TAG_LI)) close_if(open_.in_list_scope(t));
        if (t == k(GUMBO_TAG_DD) || t == k(GUMBO_TAG_DT))
            close_if(latest(open_.in_default_scope(k(GUMBO_TAG_DD)),
                            open_.in_default_scope(k(GUMBO_TAG_DT))));
        // Only a heading directly on top is closed; one with another element open inside it stays.
        if (is_heading(t) && is_heading(open_.top())) open_.pop_to(open_.depth() - 1);
        if (t == k(GUMBO_TAG_OPTION) || t == k(GUMBO_TAG_OPTGROUP)) {
            // The option goes first, since only then can the optgroup around it be on top for the
            // next test.
            if (open_.top() == k(GUMBO_TAG_OPTION)) open_.pop_to(open_.depth() - 1);
            if (t == k(GUMBO_TAG_OPTGROUP) && open_.top() == t) open_.pop_to(open_.depth() - 1);
        }
        if (t == k(GUMBO_TAG_TR)) close_if(open_.in_table_scope(t));
        if (t == k(GUMBO_TAG_TD) || t == k(GUMBO_TAG_TH))
            close_if(latest(open_.in_table_scope(k(GUMBO_TAG_TD)),
                            open_.in_table_scope(k(GUMBO_TAG_TH))));
        if (one_of(t, {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT}))
            close_if(latest(latest(open_.in_table_scope(k(GUMBO_TAG_TBODY)),
                                   open_.in_table_scope(k(GUMBO_TAG_THEAD))),
                            open_.in_table_scope(k(GUMBO_TAG_TFOOT))));
        if (t == k(GUMBO_TAG_TABLE)) {
            // A table started straight inside a table (not in a cell) closes the first one.
            const std::size_t table = open_.find(t);
            const std::size_t cell =
                latest(latest(open_.find(k(GUMBO_TAG_TD)), open_.find(k(GUMBO_TAG_TH))),
                       open_.find(k(GUMBO_TAG_CAPTION)));
            // No cell, or one outside the innermost table, means the new table is not inside a
            // cell of that table. For table, tr, td at 0 to 2 the cell is above the table, so the
            // new one nests.
            if (table != kNone && (cell == kNone || cell < table)) open_.pop_to(table);
        }
        if (t == k(GUMBO_TAG_A) || t == k(GUMBO_TAG_NOBR)) {
            const std::size_t at = open_.find(t);
            // A second link closes the first unless a block opened in between: a, div, a nest to
            // depth 3.
            if (at != kNone && !open_.special_above(at)) open_.pop_to(at);
        }
        if (t == k(GUMBO_TAG_BUTTON)) close_if(open_.in_default_scope(t));
        // Follows the closings so that elements they made pending are included, and precedes the
        // void return so that an img is charged at the reopened depth too.
        open_.reopen_pending();
        if (is_void(t)) return;
        // Inside SVG and MathML "/>" closes the element.
        if (self_closing &&
            (open_.find(k(GUMBO_TAG_SVG)) != kNone || open_.find(k(GUMBO_TAG_MATH)) != kNone))
            return;
        // Outside SVG and MathML the "/>" has no effect, so a div written that way is opened like
        // any other.
        open_.push(t);
    }

    void end_tag(Key t) {
        // Content after these end tags is still counted at the depth inside them.
        if (one_of(t, {GUMBO_TAG_HTML, GUMBO_TAG_BODY})) return;
        if (is_formatting(t)) {
            const std::size_t at = open_.find(t);
            if (at == kNone) {
                // After p, b and the end of the p, the b is only pending; its own late end tag
                // cancels it, so later text does not pay for it.
                open_.forget_pending(t);
            } else if (!open_.special_above(at)) {
                open_.pop_to(at);
            }
            // With a block above it the element is moved below the block: the depth stays.
            return;
        }
        std::size_t at = kNone;
        if (t == k(GUMBO_TAG_P)) {
            at = open_.in_button_scope(t);
        } else if (t == k(GUMBO_TAG_LI)) {
            at = open_.in_list_scope(t);
        } else if (is_table_part(t)) {
            at = open_.in_table_scope(t);
        } else if (is_heading(t)) {
            // Any heading end tag closes the innermost heading in scope, whatever its level: an h2
            // end tag closes an open h1.
            for (GumboTag h : {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
                               GUMBO_TAG_H6})
                at = latest(at, open_.in_default_scope(k(h)));
        } else if (is_special(t)) {
            at = open_.in_default_scope(t);
        } else {
            at = open_.find(t);
            // An inline or unknown element with a block open above it ignores its end tag, so a
            // span around an open div stays, and so does the div.
            if (at != kNone && open_.special_above(at)) at = kNone;
        }
        close_if(at);
    }

    // Picks the inner of two positions. kNone needs its own tests, as std::max would prefer it to
    // a real position.
    static std::size_t latest(std::size_t a, std::size_t b) {
        if (a == kNone) return b;
        if (b == kNone) return a;
        return std::max(a, b);
    }
    void close_if(std::size_t at) {
        if (at != kNone) open_.pop_to(at);
    }

    std::string_view text_;
    uint64_t stop_;
    uint64_t tag_work_ = 0, text_work_ = 0;
    OpenElements open_;
};

}  // namespace

uint64_t nesting_work(std::string_view text, uint64_t stop_after) {
    return Reading(text, stop_after).run();
}

}  // namespace tavvel_lib::convert::html
