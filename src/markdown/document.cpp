/*
 * Turns Markdown text into a cmark tree and hands it out as typed nodes, byte ranges into the
 * source and a flat stream of events. Parsing blanks out unwanted bytes with spaces instead of
 * deleting them, so one line index fits the original text and each masked copy of it. Heading
 * attributes and alert kinds are kept beside the tree under the byte offset of their block, and
 * nodes look them up by that offset. Nodes and walkers point at the Document they came from, so it
 * must neither be destroyed nor moved while they are in use.
 */
#include "markdown/document.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <cmark-gfm/node.h>
#include <cmark-gfm/parser.h>

#include "markdown/math_extension.hpp"
#include "markdown/source_positions.hpp"
#include "util/text.hpp"

namespace tavvel_lib::markdown {

namespace {

// The extensions taken from cmark-gfm's registry. The autolink extension stays off: bare
// URLs are not links here, and it reads out of bounds on crafted input in this release.
constexpr const char* kRegistryExtensions[] = {"table", "strikethrough", "tasklist"};

// The cmark registry is shared by the whole process, so the once flag lets several threads make
// their first parse at the same moment and still register the extensions a single time.
void register_core_extensions() {
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Also drops '\r', which matters to front_matter_length: it splits at '\n', so a line ending in
// "\r\n" still carries its '\r' when it gets here.
std::string_view trim_trailing_ascii_space(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

// Byte offsets of line starts and of line ends (before the terminator), with cmark's line
// endings: "\n", "\r\n" and a lone "\r".
struct LineIndex {
    // Both lists have the same length and at least one entry, even for empty text, so size() - 1
    // is a valid index for callers that clamp. A final terminator opens one more, empty line:
    // "a\n" gives starts {0, 2} and ends {1, 2}.
    std::vector<std::size_t> starts;
    std::vector<std::size_t> ends;

    // Jumps from terminator to terminator with memchr instead of testing each byte. For "a\r\nb"
    // the '\r' at 1 is nearer than the '\n' at 2, so the line ends at 1 and the next starts at 3,
    // which gives starts {0, 3} and ends {1, 4}.
    void build(std::string_view text) {
        starts.clear();
        ends.clear();
        starts.push_back(0);
        const char* data = text.data();
        const std::size_t n = text.size();
        std::size_t i = 0;
        while (i < n) {
            const void* nl = std::memchr(data + i, '\n', n - i);
            const void* cr = std::memchr(data + i, '\r', n - i);
            std::size_t a = nl ? static_cast<const char*>(nl) - data : n;
            std::size_t b = cr ? static_cast<const char*>(cr) - data : n;
            if (a == n && b == n) break;
            // Walk the lines between here and the nearer terminator kind in one go.
            std::size_t k = std::min(a, b);
            if (b < a) {
                // Only lone "\r" and "\r\n" are possible from here; handle one at a time.
                ends.push_back(k);
                std::size_t next = (k + 1 < n && data[k + 1] == '\n') ? k + 2 : k + 1;
                starts.push_back(next);
                i = next;
                continue;
            }
            // No "\r" before this "\n": scan "\n"s until the next "\r".
            std::size_t limit = b;
            // The next '\r' was located once and bounds the whole run, so a text that uses '\n'
            // alone is not searched for '\r' again at every line.
            while (k < limit) {
                ends.push_back(k);
                starts.push_back(k + 1);
                const void* more = std::memchr(data + k + 1, '\n', limit - (k + 1));
                if (!more) break;
                k = static_cast<const char*>(more) - data;
            }
            i = starts.back();
        }
        // The last line has no terminator to close it, so the end of the text does; this keeps
        // both lists equally long.
        ends.push_back(n);
    }
};

}  // namespace

// Returns the number of bytes up to and including the closing marker's line, or 0 when the text
// does not open with a marker or never closes it. For "---\na: 1\n---\nText" the result is 13, the
// offset of "Text". Spaces after a marker are accepted, spaces before it are not.
std::size_t front_matter_length(std::string_view text) {
    auto marker_at = [&](std::size_t pos, std::size_t& next) -> std::string_view {
        std::size_t eol = text.find('\n', pos);
        next = eol == std::string_view::npos ? text.size() : eol + 1;
        return trim_trailing_ascii_space(
            text.substr(pos, (eol == std::string_view::npos ? text.size() : eol) - pos));
    };
    std::size_t next = 0;
    const std::string_view first = marker_at(0, next);
    if (first != "---" && first != "+++") return 0;
    std::size_t pos = next;
    while (pos < text.size()) {
        std::size_t after = 0;
        // The closing line must repeat the opening marker, so a "+++" line inside a "---" block is
        // ordinary content.
        if (marker_at(pos, after) == first) return after;
        pos = after;
    }
    return 0;
}

// Owns the tree and the math extension made for it. Copying is deleted because two copies would
// free the same tree; Document moves the pointer to this object instead, which keeps the addresses
// inside it stable.
struct Document::State {
    cmark_node* root = nullptr;
    cmark_syntax_extension* math = nullptr;
    // Borrowed from cmark's registry, so release() does not free it. It stays null when task lists
    // are switched off.
    cmark_syntax_extension* tasklist = nullptr;
    LineIndex lines;
    std::vector<std::pair<std::size_t, HeadingAttributes>> attributes;  // by heading start
    std::vector<std::pair<std::size_t, AlertKind>> alerts;              // by block quote start
    // Filled in by the const method kind_of without a lock. Reading nodes can therefore write
    // here, and one Document must not be walked from two threads at once.
    mutable std::vector<std::pair<uint16_t, NodeKind>> extension_kinds;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { release(); }
    // The tree goes before the extension because its math nodes refer to it. Both pointers are
    // cleared, so the destructor can run after an explicit release, and parse_tree can fill them
    // again.
    void release() {
        if (root) cmark_node_free(root);
        root = nullptr;
        if (math) cmark_syntax_extension_free(cmark_get_default_mem_allocator(), math);
        math = nullptr;
    }
};

namespace {

// Counts every '|' on a line, including escaped ones and those in code, so it can overestimate the
// cells but not miss a long row. A line with exactly kMaxTableCellsPerRow pipes still passes.
bool has_overlong_table_row(std::string_view text) {
    std::size_t pipes = 0;
    for (char c : text) {
        if (c == '|') {
            if (++pipes > kMaxTableCellsPerRow) return true;
        } else if (c == '\n' || c == '\r') {
            pipes = 0;
        }
    }
    return false;
}

// Parses `text` with every extension attached; the math extension is made fresh for the
// tree and must outlive it.
cmark_node* parse_tree(std::string_view text, const ParseOptions& options,
                       cmark_syntax_extension*& math, cmark_syntax_extension*& tasklist) {
    // One overlong row switches tables off for the whole text; its rows then come out as ordinary
    // paragraphs.
    const bool tables = !has_overlong_table_row(text);
    register_core_extensions();
    // Source positions also make cmark count the line feeds inside code spans and links.
    int flags = CMARK_OPT_SOURCEPOS;
    if (options.footnotes) flags |= CMARK_OPT_FOOTNOTES;
    if (options.smart_punctuation) flags |= CMARK_OPT_SMART;
    cmark_parser* parser = cmark_parser_new(flags);
    for (const char* name : kRegistryExtensions) {
        if ((!tables || !options.tables) && std::strcmp(name, "table") == 0) continue;
        if (!options.strikethrough && std::strcmp(name, "strikethrough") == 0) continue;
        if (!options.task_lists && std::strcmp(name, "tasklist") == 0) continue;
        // An extension the registry does not know is left out without an error.
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser, ext);
            if (std::strcmp(name, "tasklist") == 0) tasklist = ext;
        }
    }
    if (options.math) {
        math = make_math_extension();
        cmark_parser_attach_syntax_extension(parser, math);
    }
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* root = cmark_parser_finish(parser);
    cmark_parser_free(parser);
    // The walk over the tree is paid for only when the extension reports a formula that spans
    // lines. From each such formula the code climbs past inline parents such as emphasis to the
    // block that holds them.
    if (math && made_multiline_math(math)) {
        cmark_node* corrected = nullptr;
        cmark_iter* it = cmark_iter_new(root);
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
            cmark_node* n = cmark_iter_get_node(it);
            if (ev != CMARK_EVENT_ENTER || !has_multiline_math(n)) continue;
            cmark_node* block = cmark_node_parent(n);
            while (block &&
                   (cmark_node_get_type(block) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE)
                block = cmark_node_parent(block);
            // Formulas of one block follow each other in the walk, so remembering the last block
            // is enough to correct it once, even if it holds several formulas.
            if (block && block != corrected) {
                correct_positions_after_math(block);
                corrected = block;
            }
        }
        cmark_iter_free(it);
    }
    return root;
}

// Turns cmark's line and column, both counted from 1, into a byte offset. cmark's end column is
// inclusive, so it already equals the exclusive end: on a line that starts at byte 10, columns 3
// to 5 become 12 and 15. A line past the last one or a column past the line's end is pulled back,
// and a line below 1 gives npos.
std::size_t clamp_to_line(const LineIndex& lines, int line, int column, bool is_end) {
    if (line < 1) return std::string::npos;
    std::size_t l =
        std::min<std::size_t>(static_cast<std::size_t>(line) - 1, lines.starts.size() - 1);
    const std::size_t start = lines.starts[l];
    const std::size_t end = std::max(start, lines.ends[l]);
    long long col = is_end ? column : column - 1;
    if (col < 0) col = 0;
    return std::min(start + static_cast<std::size_t>(col), end);
}

// "{#id .class key=value flag}" read into attributes; false when the text is not of that
// form.
bool read_attribute_block(std::string_view inner, HeadingAttributes& out) {
    // Splits at spaces and tabs. "#intro .wide lang=en flag" gives the id "intro", the class
    // "wide" and the pairs ("lang", "en") and ("flag", ""). A second id replaces the first, while
    // classes and pairs add up. Blank text is accepted and sets nothing, so "{}" still counts as a
    // block. On failure the output may be half filled.
    std::size_t i = 0;
    while (i < inner.size()) {
        while (i < inner.size() && is_space_or_tab(inner[i])) ++i;
        if (i >= inner.size()) break;
        std::size_t j = i;
        while (j < inner.size() && !is_space_or_tab(inner[j])) ++j;
        std::string_view token = inner.substr(i, j - i);
        if (token.find_first_of("{}") != std::string_view::npos) return false;
        if (token[0] == '#') {
            if (token.size() == 1) return false;
            out.id = std::string(token.substr(1));
        } else if (token[0] == '.') {
            if (token.size() == 1) return false;
            out.classes.emplace_back(token.substr(1));
        } else if (auto eq = token.find('='); eq != std::string_view::npos) {
            if (eq == 0) return false;
            out.pairs.emplace_back(std::string(token.substr(0, eq)),
                                   std::string(token.substr(eq + 1)));
        } else {
            out.pairs.emplace_back(std::string(token), std::string());
        }
        i = j;
    }
    return true;
}

// The last title line of a setext heading: the line before its underline. cmark's end line
// for such a heading can lie past the underline, so the underline is looked for.
int setext_title_line(const LineIndex& lines, std::string_view src, cmark_node* node) {
    const int last = std::min<int>(node->end_line, static_cast<int>(lines.starts.size()));
    for (int l = node->start_line + 1; l <= last; ++l) {
        std::string_view line =
            src.substr(lines.starts[l - 1], lines.ends[l - 1] - lines.starts[l - 1]);
        while (!line.empty() &&
               (line.front() == ' ' || line.front() == '>' || line.front() == '\t'))
            line.remove_prefix(1);
        line = trim_trailing_ascii_space(line);
        if (!line.empty() && line.find_first_not_of(line.front()) == std::string_view::npos &&
            (line.front() == '=' || line.front() == '-'))
            return l - 1;
    }
    return 0;
}

// A half-open byte range of the source. For a heading it runs from '{' to just past '}'; for an
// alert it covers the marker without the spaces after it.
struct Mask {
    std::size_t begin;
    std::size_t end;
};

// The attribute block at the end of a heading line, if the line ends with one.
bool find_heading_attributes(std::string_view line, bool atx, std::size_t line_offset, Mask& mask,
                             HeadingAttributes& attrs) {
    // For the line "## Setup {#s} ##" the closing hashes are dropped first, which leaves 13 bytes
    // with the brace at 9. If the line starts at byte 100, the mask becomes {109, 113}.
    std::string_view content = trim_trailing_ascii_space(line);
    if (atx) {
        // A closing run of '#' after whitespace is not part of the title.
        std::size_t k = content.size();
        while (k > 0 && content[k - 1] == '#') --k;
        // Hashes that touch the text, as in "About C#", belong to the title and stay.
        if (k < content.size() && k > 0 && is_space_or_tab(content[k - 1]))
            content = trim_trailing_ascii_space(content.substr(0, k));
    }
    if (content.empty() || content.back() != '}') return false;
    // Takes the last '{' on the line, so earlier braces in the title are left alone.
    const std::size_t open = content.rfind('{');
    if (open == std::string_view::npos) return false;
    if (atx) {
        // The braces must come after the opening hashes.
        std::size_t hashes = 0;
        while (hashes < content.size() && content[hashes] == '#') ++hashes;
        if (open <= hashes) return false;
    }
    // Parsed into a local value, so the caller's attributes stay untouched when the block turns
    // out to be malformed.
    HeadingAttributes parsed;
    if (!read_attribute_block(content.substr(open + 1, content.size() - open - 2), parsed))
        return false;
    attrs = std::move(parsed);
    mask = {line_offset + open, line_offset + content.size()};
    return true;
}

// ASCII letters are compared without regard to case: "[!tip]" yields "TIP". The minimum of four
// bytes keeps the substring length below from underflowing and rules out "[!]". An unknown kind
// gives None, and the quote stays an ordinary one.
AlertKind alert_named(std::string_view marker) {
    // marker is "[!KIND]"
    if (marker.size() < 4 || marker.front() != '[' || marker[1] != '!' || marker.back() != ']')
        return AlertKind::None;
    std::string kind;
    for (char c : marker.substr(2, marker.size() - 3))
        kind.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    if (kind == "NOTE") return AlertKind::Note;
    if (kind == "TIP") return AlertKind::Tip;
    if (kind == "IMPORTANT") return AlertKind::Important;
    if (kind == "WARNING") return AlertKind::Warning;
    if (kind == "CAUTION") return AlertKind::Caution;
    return AlertKind::None;
}

// cmark moves footnote definitions to the end of the document; put them back where they
// were written so the walk stays in source order.
// Blocks that held a footnote definition keep the end it gave them; once the definition
// has moved, no block may end past its parent's end or its next sibling's start.
void clamp_block_ends(cmark_node* root) {
    // Compares line first and column second. The walk meets a parent before its children, so an
    // end that was pulled in on the parent limits the children when their turn comes.
    auto before = [](int l1, int c1, int l2, int c2) { return l1 < l2 || (l1 == l2 && c1 < c2); };
    cmark_iter* it = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it);
        if ((n->type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE) {
            // Inline nodes are not adjusted; jumping to the parent's exit skips the rest of them.
            if (n->parent) cmark_iter_reset(it, n->parent, CMARK_EVENT_EXIT);
            continue;
        }
        if (ev != CMARK_EVENT_ENTER || n == root || n->start_line < 1) continue;
        cmark_node* p = n->parent;
        // Children of the root are not held to the root's own end; they are limited by their next
        // sibling alone.
        if (p && p != root && p->end_line > 0 &&
            before(p->end_line, p->end_column, n->end_line, n->end_column)) {
            n->end_line = p->end_line;
            n->end_column = p->end_column;
        }
        if (n->next && n->next->start_line > 0 &&
            !before(n->end_line, n->end_column, n->next->start_line, n->next->start_column)) {
            n->end_line = n->next->start_line;
            n->end_column = n->next->start_column - 1;
        }
    }
    cmark_iter_free(it);
}

// Works on direct children of the root. A definition written inside a quote goes back in front of
// the first top-level block that starts after it, so it follows the quote instead of returning
// into it.
void restore_footnote_order(cmark_node* root) {
    std::vector<cmark_node*> definitions;
    for (cmark_node* c = cmark_node_first_child(root); c; c = cmark_node_next(c))
        if (cmark_node_get_type(c) == CMARK_NODE_FOOTNOTE_DEFINITION) definitions.push_back(c);
    if (definitions.empty()) return;
    // Unlinked in a second loop because unlinking clears the sibling pointer the first loop steps
    // along.
    for (cmark_node* d : definitions) cmark_node_unlink(d);
    auto before = [](cmark_node* a, cmark_node* b) {
        return a->start_line < b->start_line ||
               (a->start_line == b->start_line && a->start_column < b->start_column);
    };
    std::stable_sort(definitions.begin(), definitions.end(), before);
    cmark_node* cursor = cmark_node_first_child(root);
    // Definitions and blocks are both ordered by position, so the cursor moves forward only and
    // one sweep places them. Once it runs off the end, the remaining definitions are appended.
    for (cmark_node* d : definitions) {
        while (cursor && !before(d, cursor)) cursor = cmark_node_next(cursor);
        if (cursor) {
            cmark_node_insert_before(cursor, d);
        } else {
            cmark_node_append_child(root, d);
        }
    }
    // Must come after the relinking, since it measures each block against its new next sibling.
    clamp_block_ends(root);
}

// Trailing text children of `block` concatenated, with the nodes in order.
std::string trailing_text(cmark_node* block, std::vector<cmark_node*>& nodes) {
    // Walks backwards and stops at the first child that is not plain text, so a heading that ends
    // in emphasis or code gives an empty string.
    for (cmark_node* c = cmark_node_last_child(block);
         c && cmark_node_get_type(c) == CMARK_NODE_TEXT; c = cmark_node_previous(c))
        nodes.insert(nodes.begin(), c);
    std::string out;
    for (cmark_node* n : nodes) out.append(cmark_node_get_literal(n));
    return out;
}

// Cuts the attribute block (and the whitespace before it) off the end of a heading's text
// in the tree, when the parser kept it verbatim; false when only a second parse can.
bool cut_heading_attributes(cmark_node* heading, std::string_view block) {
    // Compares the parsed text with the raw source of the block. They differ when the parser
    // changed something inside the braces, such as emphasis or an escape; the heading is then
    // returned unmodified.
    std::vector<cmark_node*> nodes;
    const std::string text = trailing_text(heading, nodes);
    std::string_view t = trim_trailing_ascii_space(text);
    if (t.size() < block.size() || t.substr(t.size() - block.size()) != block) return false;
    std::size_t keep = t.size() - block.size();
    while (keep > 0 && is_space_or_tab(t[keep - 1])) --keep;
    std::size_t pos = 0;
    // With the nodes "Setup " and "{#s}" the length to keep is 5. The first node loses its space
    // and one end column, and the second starts at 6, past the kept part, and is freed.
    for (cmark_node* n : nodes) {
        // A copy, because the node's own text goes away when the node is freed or given a new
        // literal, while the length is still needed at the end of the step.
        const std::string lit = cmark_node_get_literal(n);
        if (pos >= keep) {
            cmark_node_free(n);
        } else if (pos + lit.size() > keep) {
            const std::size_t cut = lit.size() - (keep - pos);
            cmark_node_set_literal(n, lit.substr(0, keep - pos).c_str());
            n->end_column -= static_cast<int>(cut);
        }
        pos += lit.size();
    }
    return true;
}

// Drops the "[!KIND]" line from the first paragraph of a block quote in the tree; false
// when the parser split it in a way only a second parse can undo.
bool cut_alert_marker(cmark_node* paragraph, std::string_view marker) {
    // The parser may spread the marker over several text nodes, so they are joined until they
    // reach its length. Nodes are freed only after the checks have passed, so a false result
    // leaves the paragraph intact.
    std::string seen;
    std::vector<cmark_node*> nodes;
    cmark_node* c = cmark_node_first_child(paragraph);
    for (; c && cmark_node_get_type(c) == CMARK_NODE_TEXT && seen.size() < marker.size();
         c = cmark_node_next(c)) {
        seen.append(cmark_node_get_literal(c));
        nodes.push_back(c);
    }
    if (trim_trailing_ascii_space(seen) != marker) return false;
    if (c && cmark_node_get_type(c) != CMARK_NODE_SOFTBREAK &&
        cmark_node_get_type(c) != CMARK_NODE_LINEBREAK)
        return false;
    // The line break after the marker goes too; otherwise the paragraph would open with a break.
    if (c) nodes.push_back(c);
    for (cmark_node* n : nodes) cmark_node_free(n);
    cmark_node* first = cmark_node_first_child(paragraph);
    // A marker that stood alone leaves an empty paragraph, which is removed so that the quote
    // starts with its next block.
    if (!first) {
        cmark_node_free(paragraph);
        return true;
    }
    // Moves the start past the marker, so the paragraph's range covers the text that is left. The
    // quote keeps its own start, which is the key of its alert entry.
    paragraph->start_line = first->start_line;
    paragraph->start_column = first->start_column;
    return true;
}
}  // namespace

// Defaulted here, where State is a complete type, as deleting it through its owning pointer
// requires.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view text, ParseOptions options) {
    if (text.size() > kMaxSourceBytes) {
        return fail("The Markdown text is larger than " + std::to_string(kMaxSourceBytes >> 20) +
                    " MiB and is not parsed.");
    }
    // The offset of the bad byte is worked out only after the check has failed, so valid text is
    // not decoded a second time here. A decoded length of 0 marks the place.
    if (!util::valid_utf8(text)) {
        std::size_t bad = 0;
        uint32_t cp = 0;
        while (bad < text.size()) {
            std::size_t len = util::decode_utf8_at(text, bad, cp);
            if (len == 0) break;
            bad += len;
        }
        return fail("The Markdown text is not valid UTF-8 (byte " + std::to_string(bad) + ").");
    }

    Document doc;
    doc.state_ = std::make_unique<State>();
    doc.source_size_ = text.size();
    State& st = *doc.state_;
    // Built once from the original text. Blanking replaces single bytes and spares the
    // terminators, so the index also holds for the masked copy and the second parse.
    st.lines.build(text);

    // The bytes cmark sees: the original, unless something has to be blanked out first. A
    // NUL would become a three-byte replacement character inside cmark and shift every
    // column after it, so it is blanked too.
    std::string masked;
    // An empty buffer means that nothing has been masked yet, and source() relies on the same
    // test. Text with nothing to blank is thus parsed without a copy.
    auto ensure_copy = [&] {
        if (masked.empty() && !text.empty()) masked.assign(text.data(), text.size());
    };
    // Writes one space per byte and keeps line ends, so each later byte stays on the same line and
    // column.
    auto blank = [&](std::size_t b, std::size_t e) {
        ensure_copy();
        for (std::size_t i = b; i < e; ++i)
            if (masked[i] != '\n' && masked[i] != '\r') masked[i] = ' ';
    };
    if (options.mask_front_matter) {
        doc.front_matter_end_ = front_matter_length(text);
        if (doc.front_matter_end_ > 0) blank(0, doc.front_matter_end_);
    }
    if (std::memchr(text.data(), '\0', text.size())) {
        ensure_copy();
        std::replace(masked.begin(), masked.end(), '\0', ' ');
    }
    auto source = [&]() -> std::string_view {
        return masked.empty() ? text : std::string_view(masked);
    };

    st.root = parse_tree(source(), options, st.math, st.tasklist);
    anchor_inline_positions(st.root, source(), st.lines.starts, st.lines.ends);

    // Heading attributes and block-quote kinds are blanked out of the source and the text
    // parsed again, so no parser text ever holds them. Only texts that could have them pay
    // for the look.
    const std::string_view src = source();
    const bool may_have_attributes =
        options.heading_attributes && src.find('{') != std::string_view::npos;
    const bool may_have_alerts = options.alerts && src.find("[!") != std::string_view::npos;
    if (may_have_attributes || may_have_alerts) {
        std::vector<Mask> masks;
        struct Cut {
            cmark_node* node;  // the heading, or the block quote's first paragraph
            bool heading;
            Mask mask;
        };
        // Edits are gathered first and made after the iterator is freed, because removing nodes
        // during the walk could take away the node the iterator stands on.
        std::vector<Cut> cuts;
        cmark_iter* it = cmark_iter_new(st.root);
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
            if (ev != CMARK_EVENT_ENTER) continue;
            cmark_node* node = cmark_iter_get_node(it);
            const auto type = cmark_node_get_type(node);
            if ((type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE) {
                // Nothing inline matters here; skip to the end of the enclosing block.
                cmark_node* parent = cmark_node_parent(node);
                if (parent) cmark_iter_reset(it, parent, CMARK_EVENT_EXIT);
                continue;
            }
            if (type == CMARK_NODE_HEADING && may_have_attributes) {
                // An ATX heading is read from its own column, which leaves out a quote marker or
                // list indent in front of it. A setext title is read from the start of its last
                // line.
                const bool atx = !node->as.heading.setext;
                const int line = atx ? node->start_line : setext_title_line(st.lines, src, node);
                if (line < 1) continue;
                const std::size_t line_start =
                    atx ? clamp_to_line(st.lines, line, node->start_column, false)
                        : st.lines
                              .starts[std::min<std::size_t>(line - 1, st.lines.starts.size() - 1)];
                const std::size_t line_end =
                    st.lines.ends[std::min<std::size_t>(line - 1, st.lines.ends.size() - 1)];
                Mask m{};
                HeadingAttributes attrs;
                if (line_end > line_start &&
                    find_heading_attributes(src.substr(line_start, line_end - line_start), atx,
                                            line_start, m, attrs)) {
                    cuts.push_back({node, true, m});
                    // Keyed by the heading's first byte. Trimming the tree alters ends, not this
                    // start, so Node::heading_attributes computes the same key later.
                    st.attributes.emplace_back(doc.range_of(node).begin, std::move(attrs));
                }
            } else if (type == CMARK_NODE_BLOCK_QUOTE && may_have_alerts) {
                // The marker must be the first line of a paragraph that opens the quote, and it
                // must fill that line: in "[!NOTE] text" the last byte is not ']', so no alert is
                // recorded.
                cmark_node* para = cmark_node_first_child(node);
                if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) continue;
                const std::size_t b =
                    clamp_to_line(st.lines, para->start_line, para->start_column, false);
                if (b == std::string::npos) continue;
                const std::size_t e = st.lines.ends[std::min<std::size_t>(
                    para->start_line - 1, st.lines.ends.size() - 1)];
                if (e <= b) continue;
                const std::string_view marker = trim_trailing_ascii_space(src.substr(b, e - b));
                const AlertKind kind = alert_named(marker);
                if (kind != AlertKind::None) {
                    cuts.push_back({para, false, {b, b + marker.size()}});
                    st.alerts.emplace_back(doc.range_of(node).begin, kind);
                }
            }
        }
        cmark_iter_free(it);
        // Mostly the tree can simply be trimmed; what cannot is blanked and parsed again.
        bool all_cut = true;
        // After one failed cut the && skips the others, since this tree will be thrown away. The
        // masks are still collected for every entry, including those already cut, because the
        // second parse starts from the source and needs them all blanked.
        for (const Cut& c : cuts) {
            const std::string_view text = src.substr(c.mask.begin, c.mask.end - c.mask.begin);
            all_cut = all_cut && (c.heading ? cut_heading_attributes(c.node, text)
                                            : cut_alert_marker(c.node, text));
            masks.push_back(c.mask);
        }
        // An empty list skips the second parse below.
        if (all_cut) masks.clear();
        if (!masks.empty()) {
            for (const Mask& m : masks) blank(m.begin, m.end);
            // Frees the tree and its math extension before both are made anew. The node pointers
            // in the cuts dangle from here on and must not be followed.
            st.release();
            st.root = parse_tree(source(), options, st.math, st.tasklist);
            anchor_inline_positions(st.root, source(), st.lines.starts, st.lines.ends);
            std::sort(st.attributes.begin(), st.attributes.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            std::sort(st.alerts.begin(), st.alerts.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
    }
    // Runs last, on whichever tree was kept.
    restore_footnote_order(st.root);
    return doc;
}

Node Document::root() const { return wrap(state_->root); }

Node Document::wrap(cmark_node* node) const { return Node(this, node, kind_of(node)); }

// Core node types are constants and go through the switch. Types of extensions are handed out by
// cmark at run time, so they are recognised by name and then remembered by number.
NodeKind Document::kind_of(cmark_node* node) const {
    const uint16_t type = node->type;
    switch (type) {
        case CMARK_NODE_DOCUMENT:
            return NodeKind::Document;
        case CMARK_NODE_BLOCK_QUOTE:
            return NodeKind::BlockQuote;
        case CMARK_NODE_LIST:
            return NodeKind::List;
        case CMARK_NODE_ITEM:
            return NodeKind::Item;
        case CMARK_NODE_CODE_BLOCK:
            return NodeKind::CodeBlock;
        case CMARK_NODE_HTML_BLOCK:
            return NodeKind::HtmlBlock;
        case CMARK_NODE_PARAGRAPH:
            return NodeKind::Paragraph;
        case CMARK_NODE_HEADING:
            return NodeKind::Heading;
        case CMARK_NODE_THEMATIC_BREAK:
            return NodeKind::ThematicBreak;
        case CMARK_NODE_FOOTNOTE_DEFINITION:
            return NodeKind::FootnoteDefinition;
        case CMARK_NODE_TEXT:
            return NodeKind::Text;
        case CMARK_NODE_SOFTBREAK:
            return NodeKind::SoftBreak;
        case CMARK_NODE_LINEBREAK:
            return NodeKind::LineBreak;
        case CMARK_NODE_CODE:
            return NodeKind::Code;
        case CMARK_NODE_HTML_INLINE:
            return NodeKind::HtmlInline;
        case CMARK_NODE_EMPH:
            return NodeKind::Emphasis;
        case CMARK_NODE_STRONG:
            return NodeKind::Strong;
        case CMARK_NODE_LINK:
            return NodeKind::Link;
        case CMARK_NODE_IMAGE:
            return NodeKind::Image;
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            return NodeKind::FootnoteReference;
        default:
            break;
    }
    if (state_->math && type == math_node_type()) return NodeKind::Math;
    for (const auto& [t, k] : state_->extension_kinds)
        if (t == type) return k;
    NodeKind kind = NodeKind::Other;
    const std::string_view name = cmark_node_get_type_string(node);
    if (name == "table") {
        kind = NodeKind::Table;
    } else if (name == "table_row" || name == "table_header") {
        kind = NodeKind::TableRow;
    } else if (name == "table_cell") {
        kind = NodeKind::TableCell;
    } else if (name == "strikethrough") {
        kind = NodeKind::Strikethrough;
    }
    // Header and body rows share one node type; only its name differs per node, so rows are
    // not cached by the first name seen.
    if (kind != NodeKind::TableRow) state_->extension_kinds.emplace_back(type, kind);
    return kind;
}

ByteRange Document::range_of(cmark_node* node) const {
    const LineIndex& lines = state_->lines;
    std::size_t b = clamp_to_line(lines, node->start_line, node->start_column, false);
    std::size_t e = clamp_to_line(lines, node->end_line, node->end_column, true);
    if (b == std::string::npos) return {0, 0};
    if (e == std::string::npos || e < b) e = b;
    // cmark can end a block past its last line (on the blank line or underline after it);
    // a block never reaches into the block that follows it.
    if ((node->type & CMARK_NODE_TYPE_MASK) != CMARK_NODE_TYPE_INLINE && node->next &&
        node->next->start_line > 0) {
        const std::size_t next =
            clamp_to_line(lines, node->next->start_line, node->next->start_column, false);
        if (next >= b && next < e) e = next;
    }
    return {b, e};
}

// ---- Node ---------------------------------------------------------------------------------

namespace {
// Borrows the bytes from the tree without copying, so the view lasts only as long as the node's
// literal. A chunk without data gives an empty view.
std::string_view chunk_view(const cmark_chunk& c) {
    return c.data ? std::string_view(reinterpret_cast<const char*>(c.data),
                                     static_cast<std::size_t>(c.len))
                  : std::string_view();
}
}  // namespace

// The parent of the root is an empty Node, and asking an empty Node for its parent gives another,
// so a climb can end by itself.
Node Node::parent() const {
    if (!node_) return {};
    cmark_node* p = cmark_node_parent(node_);
    return p ? doc_->wrap(p) : Node();
}

ByteRange Node::range() const { return node_ ? doc_->range_of(node_) : ByteRange{}; }

// A formula keeps its text in a child node, so it is fetched from there. Containers give an empty
// view; their text has to be gathered from the nodes below them.
std::string_view Node::literal() const {
    if (!node_) return {};
    switch (kind_) {
        case NodeKind::Text:
        case NodeKind::Code:
        case NodeKind::HtmlBlock:
        case NodeKind::HtmlInline:
            return chunk_view(node_->as.literal);
        case NodeKind::CodeBlock:
            return chunk_view(node_->as.code.literal);
        case NodeKind::Math: {
            cmark_node* child = cmark_node_first_child(node_);
            return child ? chunk_view(child->as.literal) : std::string_view();
        }
        default:
            return {};
    }
}

int Node::heading_level() const {
    return kind_ == NodeKind::Heading ? cmark_node_get_heading_level(node_) : 0;
}
// The kind is tested first here and in the accessors below because cmark keeps the per-type fields
// in a union: reading the code fields of another node would interpret unrelated bytes. Other kinds
// get an empty, zero or false answer.
std::string_view Node::fence_info() const {
    return kind_ == NodeKind::CodeBlock ? chunk_view(node_->as.code.info) : std::string_view();
}
bool Node::fenced() const { return kind_ == NodeKind::CodeBlock && node_->as.code.fenced; }
bool Node::list_ordered() const {
    return kind_ == NodeKind::List && cmark_node_get_list_type(node_) == CMARK_ORDERED_LIST;
}
int Node::list_start() const {
    return kind_ == NodeKind::List ? cmark_node_get_list_start(node_) : 0;
}
bool Node::list_tight() const {
    return kind_ == NodeKind::List && cmark_node_get_list_tight(node_);
}
std::string_view Node::url() const {
    if (kind_ != NodeKind::Link && kind_ != NodeKind::Image) return {};
    return chunk_view(node_->as.link.url);
}
std::string_view Node::title() const {
    if (kind_ != NodeKind::Link && kind_ != NodeKind::Image) return {};
    return chunk_view(node_->as.link.title);
}
// Tells three cases apart: "- [x] a" gives true, "- [ ] a" gives false and "- a" gives no value. A
// task item is known by the extension attached to it, so with task lists off there is no value
// either.
std::optional<bool> Node::task_checked() const {
    if (kind_ != NodeKind::Item || !doc_->state_->tasklist ||
        node_->extension != doc_->state_->tasklist)
        return std::nullopt;
    return cmark_gfm_extensions_get_tasklist_item_checked(node_);
}
bool Node::display_math() const { return kind_ == NodeKind::Math && math_is_display(node_); }

AlertKind Node::alert() const {
    if (kind_ != NodeKind::BlockQuote) return AlertKind::None;
    const auto& alerts = doc_->state_->alerts;
    const std::size_t begin = range().begin;
    auto it = std::lower_bound(alerts.begin(), alerts.end(), begin,
                               [](const auto& a, std::size_t b) { return a.first < b; });
    // The search gives the first entry at or after the offset, which may belong to a later quote,
    // so the offsets must match exactly.
    return it != alerts.end() && it->first == begin ? it->second : AlertKind::None;
}

// The pointer leads into the Document's state, so it must not be kept longer than the Document.
// Null means that no block was recorded for this heading.
const HeadingAttributes* Node::heading_attributes() const {
    if (kind_ != NodeKind::Heading) return nullptr;
    const auto& attrs = doc_->state_->attributes;
    const std::size_t begin = range().begin;
    auto it = std::lower_bound(attrs.begin(), attrs.end(), begin,
                               [](const auto& a, std::size_t b) { return a.first < b; });
    return it != attrs.end() && it->first == begin ? &it->second : nullptr;
}

bool Node::table_header_row() const {
    return kind_ == NodeKind::TableRow && cmark_gfm_extensions_get_table_row_is_header(node_);
}

// cmark stores alignments per column on the table, not on the cell, so the column is found by
// counting the cells before this one. For the third cell of a row it is 2. The cost grows with the
// column, which matters when a wide table is queried cell by cell.
TableAlignment Node::table_alignment() const {
    if (kind_ != NodeKind::TableCell) return TableAlignment::None;
    cmark_node* row = cmark_node_parent(node_);
    cmark_node* table = row ? cmark_node_parent(row) : nullptr;
    if (!table) return TableAlignment::None;
    const uint16_t columns = cmark_gfm_extensions_get_table_columns(table);
    const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(table);
    if (!alignments) return TableAlignment::None;
    uint16_t column = 0;
    for (cmark_node* c = cmark_node_first_child(row); c && c != node_; c = cmark_node_next(c))
        ++column;
    // Guards the array read below against a row with more cells than the table has columns.
    if (column >= columns) return TableAlignment::None;
    switch (alignments[column]) {
        case 'l':
            return TableAlignment::Left;
        case 'c':
            return TableAlignment::Center;
        case 'r':
            return TableAlignment::Right;
        default:
            return TableAlignment::None;
    }
}

// ---- Walker -------------------------------------------------------------------------------

namespace {
// Kinds that the walker reports as one Leaf event instead of a Start and End pair. A kind added
// here must have its text available through Node::literal, since children are not reported for it
// in any useful order.
bool is_leaf_kind(NodeKind k) {
    switch (k) {
        case NodeKind::Text:
        case NodeKind::SoftBreak:
        case NodeKind::LineBreak:
        case NodeKind::Code:
        case NodeKind::HtmlInline:
        case NodeKind::HtmlBlock:
        case NodeKind::CodeBlock:
        case NodeKind::ThematicBreak:
        case NodeKind::FootnoteReference:
        case NodeKind::Math:
            return true;
        default:
            return false;
    }
}
}  // namespace

// Keeps a reference to the document and an iterator over its tree, so the document must outlive
// the walker.
Walker::Walker(const Document& doc) : doc_(doc), iter_(cmark_iter_new(doc.state_->root)) {}

Walker::~Walker() {
    if (iter_) cmark_iter_free(iter_);
}

// For nodes that cmark gives no position. They get an empty range where the last event ended,
// moved into the parent's range if needed: with a last end of 40 and a parent at 50 to 80 the
// result is {50, 50}.
ByteRange Walker::unplaced(cmark_node* node) const {
    std::size_t at = last_end_;
    cmark_node* parent = node->parent;
    if (parent && parent->start_line > 0) {
        const ByteRange p = doc_.range_of(parent);
        at = std::clamp(at, p.begin, std::max(p.begin, p.end));
    }
    return {at, at};
}

// Gives one event per call and false at the end. Joining text means reading one event too far;
// that event is parked in pending_ and handled first on the next call, so none is lost.
bool Walker::next(Event& event) {
    for (;;) {
        cmark_event_type ev;
        cmark_node* node;
        if (pending_) {
            node = pending_;
            ev = static_cast<cmark_event_type>(pending_event_);
            pending_ = nullptr;
        } else {
            ev = cmark_iter_next(iter_);
            if (ev == CMARK_EVENT_DONE) return false;
            node = cmark_iter_get_node(iter_);
        }
        const NodeKind kind = doc_.kind_of(node);
        if (is_leaf_kind(kind)) {
            if (ev != CMARK_EVENT_ENTER) continue;  // the closing half of a childless node
            event.type = EventType::Leaf;
            event.node = Node(&doc_, node, kind);
            event.range = node->start_line > 0 ? doc_.range_of(node) : unplaced(node);
            if (kind == NodeKind::Math) {
                event.text = event.node.literal();
                // Skips the formula's child text, which would otherwise come out again as a Leaf
                // of its own.
                cmark_iter_reset(iter_, node, CMARK_EVENT_EXIT);
                last_end_ = std::max(last_end_, event.range.end);
                return true;
            }
            event.text = event.node.literal();
            if (kind == NodeKind::Text) {
                // Merge the run of sibling text nodes that follows.
                bool merging = false;
                for (;;) {
                    cmark_event_type ev2 = cmark_iter_next(iter_);
                    if (ev2 == CMARK_EVENT_DONE) break;
                    cmark_node* n2 = cmark_iter_get_node(iter_);
                    // Joins only a text node that directly follows the previous one under the same
                    // parent. "a", "&" and "b" become one event with the text "a&b". The event's
                    // node stays the first of them, so callers should take text and range from the
                    // event, not from the node.
                    if (ev2 == CMARK_EVENT_ENTER && n2->prev == node &&
                        n2->type == CMARK_NODE_TEXT) {
                        // The buffer is filled when a second node turns up, so a lone text node is
                        // not copied into it.
                        if (!merging) {
                            merged_.assign(event.text);
                            merging = true;
                        }
                        merged_.append(chunk_view(n2->as.literal));
                        const ByteRange r2 = doc_.range_of(n2);
                        event.range.end = std::max(event.range.end, r2.end);
                        node = n2;
                        continue;
                    }
                    pending_ = n2;
                    pending_event_ = ev2;
                    break;
                }
                if (merging) event.text = merged_;
            }
            last_end_ = std::max(last_end_, event.range.end);
            return true;
        }
        event.type = ev == CMARK_EVENT_ENTER ? EventType::Start : EventType::End;
        event.node = Node(&doc_, node, kind);
        event.range = node->start_line > 0 ? doc_.range_of(node) : unplaced(node);
        event.text = {};
        // A Start does not count, because its range already spans its children and would push
        // unplaced ones to the container's end.
        if (event.type == EventType::End) last_end_ = std::max(last_end_, event.range.end);
        return true;
    }
}

// Collects titles as plain text in walk order. Text, code and formulas are joined, while line
// breaks become a space, so a title written over two lines reads as one. Inline HTML and footnote
// references are left out.
std::vector<Heading> Document::headings() const {
    std::vector<Heading> out;
    Walker walker(*this);
    Event e;
    Heading* open = nullptr;
    while (walker.next(e)) {
        if (e.node.kind() == NodeKind::Heading) {
            if (e.type == EventType::Start) {
                out.push_back({e.node.heading_level(), {}, e.range, e.node.heading_attributes()});
                // Points into the result vector, which may reallocate at the next push_back. That
                // is harmless because headings do not nest: the pointer is cleared at the End
                // event, before another heading is added.
                open = &out.back();
            } else {
                open = nullptr;
            }
        } else if (open && e.type == EventType::Leaf) {
            switch (e.node.kind()) {
                case NodeKind::Text:
                case NodeKind::Code:
                case NodeKind::Math:
                    open->text.append(e.text);
                    break;
                case NodeKind::SoftBreak:
                case NodeKind::LineBreak:
                    open->text.push_back(' ');
                    break;
                default:
                    break;
            }
        }
    }
    return out;
}

}  // namespace tavvel_lib::markdown
