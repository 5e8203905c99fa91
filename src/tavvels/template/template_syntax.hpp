#pragma once
// The parsed form of a template (inside the engine only): a program is a list of nodes; text,
// mustaches, blocks with their main and inverse programs, partials and comments.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::template_engine::syntax {

struct Position {
    uint32_t line = 1;
    uint32_t column = 1;
};

// `a.b`, `this.a`, `../a`, `@index`, `@root.a`, `[odd key]`.
struct Path {
    bool data = false;    // starts with @
    bool scoped = false;  // starts with this or ./, so never a helper
    int depth = 0;        // leading ../
    std::vector<std::string> parts;
    std::string original;
    // One plain name: may be a helper or a block parameter.
    bool simple() const { return !data && !scoped && depth == 0 && parts.size() == 1; }
};

struct Call;

struct Expr {
    enum class Kind { Path, Literal, Sub };
    Kind kind = Kind::Literal;
    Path path;
    Json literal;
    std::shared_ptr<Call> sub;
    Position pos;
};

struct Call {
    Expr head;
    std::vector<Expr> params;
    std::vector<std::pair<std::string, Expr>> hash;
    Position pos;
};

struct Strip {
    bool open = false;   // ~ after the opening braces: trim the text before
    bool close = false;  // ~ before the closing braces: trim the text after
};

struct Node;
using Program = std::vector<Node>;

struct Node {
    enum class Kind {
        Content,
        Mustache,
        Comment,
        Block,         // {{#name}}, {{^name}}, {{{{raw}}}}
        Partial,       // {{> name}}
        PartialBlock,  // {{#> name}}…{{/name}}
        Inline,        // {{#*inline "name"}}…{{/inline}}
    };
    Kind kind = Kind::Content;
    Position pos;

    // Content: the text as written and the text left after whitespace control.
    std::string original;
    std::string value;
    bool left_stripped = false;
    bool right_stripped = false;

    // Mustache, Block, Partial, PartialBlock, Inline.
    Call call;
    bool escaped = true;    // mustache with double braces
    bool inverted = false;  // {{^name}}…{{/name}}
    bool raw = false;       // {{{{name}}}}…{{{{/name}}}}
    bool chained = false;   // the block of an {{else name}} inside an inverse program
    std::vector<std::string> block_params;  // as |a b|
    std::unique_ptr<Program> program;
    std::unique_ptr<Program> inverse;
    Strip open_strip;     // of the opening tag (or the only tag)
    Strip inverse_strip;  // of the {{else}} tag
    Strip close_strip;    // of the closing tag

    // Partial and PartialBlock: `call.head` names the partial (a path read as its text, a
    // string, or a subexpression), `call.params` holds the optional context argument, and a
    // standalone partial carries the indentation of its line.
    std::string indent;
};

// Parses a template text; errors are whole sentences with the line and column.
Result<Program> parse(std::string_view text);

// Applies `~` trimming and removes the lines of standalone blocks, comments and partials.
void apply_whitespace_control(Program& program);

}  // namespace tavvel_lib::tavvels::template_engine::syntax
