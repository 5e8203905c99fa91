#include "markdown/math_extension.hpp"

#include <cstring>
#include <string>

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/chunk.h>
#include <cmark-gfm/node.h>
#include <cmark-gfm/syntax_extension.h>

namespace tavvel_lib::markdown {

namespace {

// A math node keeps three numbers in its opaque slot, packed into the pointer so nothing
// needs freeing: display or inline, the line feeds inside it, and how far cmark's column
// count for the bytes after it is off (cmark only advances its line count at line feeds it
// reads itself).
struct Packed {
    bool display;
    int newlines;
    int column_delta;
};

void* pack(Packed p) {
    const uint64_t v = (uint64_t{p.display} << 63) |
                       (uint64_t(uint32_t(p.newlines) & 0x7FFFFFFF) << 32) |
                       uint64_t(uint32_t(p.column_delta));
    return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

Packed unpack(const void* ptr) {
    const uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
    return {bool(v >> 63), int((v >> 32) & 0x7FFFFFFF), int(int32_t(uint32_t(v)))};
}

cmark_node_type math_type() {
    static const cmark_node_type type = cmark_syntax_extension_add_node(1);
    return type;
}

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where the closing delimiter starts, or -1. Inline math closes at the next unescaped '$';
// display math at the next "$$". Each search ends at the first candidate, so a paragraph
// full of lone dollars costs one pass, not one pass per dollar.
int find_close(const unsigned char* data, int len, int from, bool display) {
    for (int k = from; k < len; ++k) {
        if (data[k] != '$') continue;
        if (k > from && data[k - 1] == '\\') continue;
        if (!display) return k;
        if (k + 1 < len && data[k + 1] == '$') return k;
        return -1;  // a lone '$' inside display math: not closed here
    }
    return -1;
}

const char* type_string(cmark_syntax_extension*, cmark_node*) { return "math"; }

int can_contain(cmark_syntax_extension*, cmark_node*, cmark_node_type child) {
    return child == CMARK_NODE_TEXT;
}

cmark_node* match(cmark_syntax_extension* self, cmark_parser* parser, cmark_node* parent,
                  unsigned char character, cmark_inline_parser* inline_parser) {
    if (character != '$') return nullptr;
    // A block of another extension may refuse unknown inlines (table cells do): the parser
    // would drop the formula and leak it, so the dollars stay text there.
    if (parent && parent->extension && parent->extension->can_contain_func &&
        !parent->extension->can_contain_func(parent->extension, parent, math_type()))
        return nullptr;
    cmark_chunk* chunk = cmark_inline_parser_get_chunk(inline_parser);
    const unsigned char* data = chunk->data;
    const int len = chunk->len;
    const int pos = cmark_inline_parser_get_offset(inline_parser);
    const bool display = pos + 1 < len && data[pos + 1] == '$';
    const int open_len = display ? 2 : 1;
    const int content_start = pos + open_len;
    if (content_start >= len) return nullptr;
    if (!display && is_space(data[content_start])) return nullptr;
    const int close = find_close(data, len, content_start, display);
    if (close < 0 || close == content_start) return nullptr;
    if (!display) {
        if (is_space(data[close - 1])) return nullptr;
        if (close + 1 < len && data[close + 1] >= '0' && data[close + 1] <= '9') return nullptr;
    }
    const int after = close + open_len;

    cmark_mem* mem = cmark_get_default_mem_allocator();
    cmark_node* math = cmark_node_new_with_mem(math_type(), mem);
    cmark_node_set_syntax_extension(math, self);
    cmark_node* text = cmark_node_new_with_mem(CMARK_NODE_TEXT, mem);
    const std::string tex(reinterpret_cast<const char*>(data + content_start),
                          static_cast<std::size_t>(close - content_start));
    cmark_node_set_literal(text, tex.c_str());
    cmark_node_append_child(math, text);

    // Positions as cmark counts them: the column of a byte on the paragraph's first line is
    // its offset plus the block's column; on later lines it restarts after the line feed.
    const int line = cmark_inline_parser_get_line(inline_parser);
    const int column = cmark_inline_parser_get_column(inline_parser);
    math->start_line = line;
    math->start_column = column;
    int newlines = 0;
    int column_delta = 0;
    int last_newline = -1;
    for (int k = pos; k < after; ++k) {
        if (data[k] == '\n') {
            ++newlines;
            last_newline = k;
        }
    }
    if (newlines == 0) {
        math->end_line = line;
        math->end_column = column + (after - pos) - 1;
    } else {
        const int block_offset = parent ? parent->start_column - 1 + parent->internal_offset : 0;
        math->end_line = line + newlines;
        math->end_column = (after - 1 - (last_newline + 1)) + 1 + block_offset;
        column_delta = (math->end_column + 1) - (column + (after - pos));
    }
    math->as.opaque = pack({display, newlines, column_delta});
    if (newlines > 0) {
        *static_cast<int*>(cmark_syntax_extension_get_private(self)) += 1;
    }
    text->start_line = math->start_line;
    text->start_column = math->start_column;
    text->end_line = math->end_line;
    text->end_column = math->end_column;

    cmark_inline_parser_set_offset(inline_parser, after);
    (void)parser;
    return math;
}

}  // namespace

cmark_syntax_extension* make_math_extension() {
    cmark_syntax_extension* ext = cmark_syntax_extension_new("math");
    (void)math_type();
    cmark_syntax_extension_set_get_type_string_func(ext, type_string);
    cmark_syntax_extension_set_can_contain_func(ext, can_contain);
    cmark_syntax_extension_set_match_inline_func(ext, match);
    cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                            reinterpret_cast<void*>(static_cast<intptr_t>('$')));
    cmark_syntax_extension_set_special_inline_chars(ext, chars);
    cmark_syntax_extension_set_private(ext, new int(0),
                                       [](cmark_mem*, void* p) { delete static_cast<int*>(p); });
    return ext;
}

int math_node_type() { return math_type(); }

bool made_multiline_math(cmark_syntax_extension* ext) {
    return *static_cast<int*>(cmark_syntax_extension_get_private(ext)) > 0;
}

bool math_is_display(const cmark_node* node) { return unpack(node->as.opaque).display; }

void correct_positions_after_math(cmark_node* block) {
    int line_shift = 0;
    int column_delta = 0;
    bool same_line = false;  // still on the line where the last multi-line formula ended
    int counted_line = 0;    // the latest line cmark counted for a node, before any shift
    cmark_iter* it = cmark_iter_new(block);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it);
        if (n == block) continue;
        const bool leaf = !cmark_node_first_child(n);
        if (ev == CMARK_EVENT_ENTER) {
            // cmark does not count the line feed of a backslash line break: the node after
            // one stays on the counted line, its column counted from where that line began.
            if (n->type == CMARK_NODE_LINEBREAK && n->next && n->next->start_line > 0 &&
                n->next->start_line == counted_line)
                continue;
            if (n->start_line > counted_line) counted_line = n->start_line;
            if (line_shift == 0 && !same_line && !(n->type == math_type())) continue;
            if (n->start_line > 0) {
                n->start_line += line_shift;
                if (same_line) n->start_column += column_delta;
            }
            if (n->type == math_type()) {
                const Packed p = unpack(n->as.opaque);
                if (p.newlines > 0) {
                    n->end_line += line_shift;
                    line_shift += p.newlines;
                    column_delta = p.column_delta;
                    same_line = true;
                } else if (n->end_line > 0) {
                    n->end_line += line_shift;
                    if (same_line) n->end_column += column_delta;
                }
                cmark_node* text = cmark_node_first_child(n);
                if (text) {
                    text->start_line = n->start_line;
                    text->start_column = n->start_column;
                    text->end_line = n->end_line;
                    text->end_column = n->end_column;
                }
                cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
                continue;
            }
            if (n->type == CMARK_NODE_SOFTBREAK || n->type == CMARK_NODE_LINEBREAK) {
                same_line = false;
                continue;
            }
            if (leaf && n->end_line > 0) {
                // A leaf that ends on a later line (a code span or raw HTML over lines) ends
                // where the formula's column shift no longer holds.
                const bool spans = n->end_line + line_shift > n->start_line;
                n->end_line += line_shift;
                if (same_line && !spans) n->end_column += column_delta;
                if (spans) same_line = false;
            }
        } else if (!leaf && n->end_line > 0 && (line_shift != 0 || same_line)) {
            n->end_line += line_shift;
            if (same_line) n->end_column += column_delta;
        }
    }
    cmark_iter_free(it);
}

bool has_multiline_math(cmark_node* node) {
    return node->type == math_type() && unpack(node->as.opaque).newlines > 0;
}

}  // namespace tavvel_lib::markdown
