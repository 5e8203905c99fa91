// White space control: `~` trims all white space on its side; a block tag, else tag, comment
// or partial that stands alone on its line takes that line's indentation and line break
// with it, so templates can be laid out on lines without leaving blank lines behind.

#include <string>
#include <string_view>

#include "tavvels/template/template_syntax.hpp"

namespace tavvel_lib::tavvels::template_engine::syntax {

namespace {

// A fixed ASCII set, so the answer does not depend on the C locale as std::isspace would.
bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text ends with a line break followed by white space only; at the very start of the
// template the line break is not needed.
bool ends_with_blank_line(std::string_view s, bool start_counts) {
    // Stops right after the last line break or the last character that is not white space: for
    // "a\n  " i ends at 2 and s[1] is the break, while for "a  " it ends at 1 and the answer is
    // false.
    std::size_t i = s.size();
    while (i > 0 && space(s[i - 1]) && s[i - 1] != '\n') --i;
    // Any line break among the trailing white space will do.
    std::size_t j = i;
    while (j > 0 && space(s[j - 1])) {
        if (s[j - 1] == '\n') return true;
        --j;
    }
    return start_counts && j == 0;
}

// The text begins with white space then a line break; at the very end the break is not needed.
bool starts_with_blank_line(std::string_view s, bool end_counts) {
    std::size_t i = 0;
    while (i < s.size() && space(s[i])) {
        if (s[i] == '\n') return true;
        ++i;
    }
    return end_counts && i == s.size();
}

bool is_content(const Node* n) { return n && n->kind == Node::Kind::Content; }

// Tells whether the line is blank to the left of node i. With no node before it, that holds only
// in the root; in a nested program a tag is on that side. It reads `original`, not `value`, so
// trims already made for a neighbouring tag do not change the answer.
bool prev_whitespace(const Program& body, std::size_t i, bool is_root) {
    if (i == 0) return is_root;
    const Node& prev = body[i - 1];
    if (!is_content(&prev)) return false;
    // The start of the text counts as a line start only for the first node of the root; with i >=
    // 2 another node precedes it.
    const bool sibling = i >= 2;
    return ends_with_blank_line(prev.original, !(sibling || !is_root));
}

bool next_whitespace(const Program& body, std::size_t i_plus_1, bool is_root) {
    if (i_plus_1 >= body.size()) return is_root;
    const Node& next = body[i_plus_1];
    if (!is_content(&next)) return false;
    const bool sibling = i_plus_1 + 1 < body.size();
    return starts_with_blank_line(next.original, !(sibling || !is_root));
}

// These two look inwards from a block's tags: at the last node from the tag that ends the body, at
// the first from the tag that opens it. An empty body gives false in both, so in {{#a}}{{/a}}
// neither tag stands alone.
bool prev_whitespace_of(const Program& body) { return prev_whitespace(body, body.size(), false); }
bool next_whitespace_of(const Program& body) { return next_whitespace(body, 0, false); }

// Trims the start of the content node at `index`: all white space, or the rest of the line.
void omit_right(Program& body, std::size_t index, bool multiple) {
    if (index >= body.size()) return;
    Node& n = body[index];
    // A text whose start was already cut is left alone by a line trim, which could otherwise take
    // a second line; a full trim goes ahead regardless.
    if (n.kind != Node::Kind::Content || (!multiple && n.right_stripped)) return;
    std::string& v = n.value;
    std::size_t cut = 0;
    if (multiple) {
        while (cut < v.size() && space(v[cut])) ++cut;
    } else {
        while (cut < v.size() && (v[cut] == ' ' || v[cut] == '\t')) ++cut;
        // For " \r\nb" cut goes from 1 to 3 and leaves "b"; without a line break only the blanks
        // and tabs go.
        if (cut < v.size() && v[cut] == '\r' && cut + 1 < v.size() && v[cut + 1] == '\n') {
            cut += 2;
        } else if (cut < v.size() && v[cut] == '\n') {
            ++cut;
        }
    }
    v.erase(0, cut);
    n.right_stripped = cut > 0;
}

// Trims the end of the content node at `index`: all white space, or blanks and tabs.
bool omit_left(Program& body, std::size_t index, bool multiple) {
    if (index >= body.size()) return false;
    Node& n = body[index];
    // left_stripped marks a cut at the end of the text and right_stripped one at its start: the
    // side is named as seen from the tag.
    if (n.kind != Node::Kind::Content || (!multiple && n.left_stripped)) return false;
    std::string& v = n.value;
    std::size_t keep = v.size();
    if (multiple) {
        while (keep > 0 && space(v[keep - 1])) --keep;
    } else {
        while (keep > 0 && (v[keep - 1] == ' ' || v[keep - 1] == '\t')) --keep;
    }
    const bool changed = keep != v.size();
    v.resize(keep);
    n.left_stripped = changed;
    return changed;
}

void omit_right_of(Program& body, bool multiple) { omit_right(body, 0, multiple); }
void omit_left_of(Program& body, bool multiple) {
    if (!body.empty()) (void)omit_left(body, body.size() - 1, multiple);
}

// What a node reports to visit_program. The two block flags cover only the inner side of a tag's
// line; visit_program joins them with the outer side.
struct StripInfo {
    bool any = false;
    bool open = false;
    bool close = false;
    bool open_standalone = false;
    bool close_standalone = false;
    bool inline_standalone = false;
};

void visit_program(Program& program, bool is_root);

bool has_blocks(const Node& n) {
    return n.kind == Node::Kind::Block || n.kind == Node::Kind::PartialBlock ||
           n.kind == Node::Kind::Inline;
}

// Trims inside the block and returns what concerns the text around it. Nested programs go first;
// the standalone tests still hold afterwards because they read `original`.
StripInfo visit_block(Node& block) {
    if (block.program) visit_program(*block.program, false);
    if (block.inverse) visit_program(*block.inverse, false);
    static Program empty_program;
    // A block with only an inverse has it treated as its main body; `inverse` then stays null and
    // the else handling below is skipped.
    Program* program = block.program ? block.program.get() : block.inverse.get();
    if (!program) program = &empty_program;
    Program* inverse = block.program && block.inverse ? block.inverse.get() : nullptr;
    Program* first_inverse = inverse;
    Program* last_inverse = inverse;
    // For {{else b}} the inverse starts with a chained block, so the text after the else tag lies
    // in that block's program. Either pointer may end up null, hence the checks below.
    if (inverse && !inverse->empty() && inverse->front().chained) {
        first_inverse = inverse->front().program.get();
        while (last_inverse && !last_inverse->empty() && last_inverse->back().chained) {
            last_inverse = last_inverse->back().program.get();
        }
    }
    StripInfo s;
    s.any = true;
    s.open = block.open_strip.open;
    s.close = block.close_strip.close;
    s.open_standalone = next_whitespace_of(*program);
    s.close_standalone = prev_whitespace_of(first_inverse ? *first_inverse : *program);
    if (block.open_strip.close) omit_right_of(*program, true);
    if (inverse) {
        if (block.inverse_strip.open) omit_left_of(*program, true);
        if (block.inverse_strip.close && first_inverse) omit_right_of(*first_inverse, true);
        if (block.close_strip.open && last_inverse) omit_left_of(*last_inverse, true);
        // The else tag stands alone only when both sides are blank: "x\n  " before it and "\ny"
        // after it become "x\n" and "y".
        if (first_inverse && prev_whitespace_of(*program) && next_whitespace_of(*first_inverse)) {
            omit_left_of(*program, false);
            omit_right_of(*first_inverse, false);
        }
    } else if (block.close_strip.open) {
        omit_left_of(*program, true);
    }
    return s;
}

StripInfo visit(Node& node) {
    switch (node.kind) {
        case Node::Kind::Content:
            return {};
        case Node::Kind::Mustache:
            // A mustache writes a value where it stands, so it does not give up its line.
            return StripInfo{true, node.open_strip.open, node.open_strip.close, false, false,
                             false};
        case Node::Kind::Comment:
        case Node::Kind::Partial:
            return StripInfo{true, node.open_strip.open, node.open_strip.close, false, false, true};
        default:
            return visit_block(node);
    }
}

void visit_program(Program& body, bool is_root) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        Node& current = body[i];
        const StripInfo strip = visit(current);
        if (!strip.any) continue;
        const bool prev_ws = prev_whitespace(body, i, is_root);
        const bool next_ws = next_whitespace(body, i + 1, is_root);
        const bool open_standalone = strip.open_standalone && prev_ws;
        const bool close_standalone = strip.close_standalone && next_ws;
        const bool inline_standalone = strip.inline_standalone && prev_ws && next_ws;
        // Full trims come before line trims, so the stripped flags stop a line trim from cutting
        // the same text again.
        if (strip.close) omit_right(body, i + 1, true);
        if (strip.open && i > 0) (void)omit_left(body, i - 1, true);
        if (inline_standalone) {
            omit_right(body, i + 1, false);
            if (i > 0 && omit_left(body, i - 1, false) && current.kind == Node::Kind::Partial) {
                // The indentation comes from `original` since omit_left has just removed it from
                // `value`: "a\n  " gives k = 2 and an indent of two spaces.
                const std::string& before = body[i - 1].original;
                std::size_t k = before.size();
                while (k > 0 && (before[k - 1] == ' ' || before[k - 1] == '\t')) --k;
                current.indent = before.substr(k);
            }
        }
        if (open_standalone && has_blocks(current)) {
            Program* inner = current.program ? current.program.get() : current.inverse.get();
            if (inner) omit_right_of(*inner, false);
            if (i > 0) (void)omit_left(body, i - 1, false);
        }
        if (close_standalone && has_blocks(current)) {
            omit_right(body, i + 1, false);
            // The closing tag follows the inverse when there is one, so its indentation is at the
            // end of that program.
            Program* inner = current.inverse ? current.inverse.get() : current.program.get();
            if (inner) omit_left_of(*inner, false);
        }
    }
}

}  // namespace

// As the root, the program's own start and end count as line edges.
void apply_whitespace_control(Program& program) { visit_program(program, true); }

}  // namespace tavvel_lib::tavvels::template_engine::syntax
