#pragma once
// Inline "$...$" and display "$$...$$" math as a cmark-gfm inline extension. A math node
// holds one text child with the TeX source, so renderers that do not know it still show the
// formula as text.

struct cmark_node;
struct cmark_syntax_extension;

namespace tavvel_lib::markdown {

// A new extension; the caller frees it with cmark_syntax_extension_free after every tree
// parsed with it.
cmark_syntax_extension* make_math_extension();
// The node type of math nodes (the same for every extension made).
int math_node_type();
bool math_is_display(const cmark_node* node);
bool has_multiline_math(cmark_node* node);
// True once the extension has made a formula that spans lines.
bool made_multiline_math(cmark_syntax_extension* ext);

// cmark counts lines only at the line feeds it reads itself, so the nodes after a formula
// that spans lines carry the formula's first line. Fixes the positions in `block` (a block
// whose children are inlines) after such formulas.
void correct_positions_after_math(cmark_node* block);

}  // namespace tavvel_lib::markdown
