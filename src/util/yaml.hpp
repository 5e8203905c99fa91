#pragma once
// An ordered YAML document model over libyaml's event parser. Reading follows YAML 1.2's
// core schema: only plain scalars are typed (null/~/empty, true/false, integers, floats), so
// `yes` and `on` stay strings and any quoted scalar is a string. A mapping keeps its keys in
// document order; a repeated key is an error with its line and column.
//
// A scalar read from text remembers how it was written (its source text, style, tag and
// anchor), and a node read from an alias remembers the alias. Writing uses block style, but
// a node that still has its written form goes out exactly that way, and an alias whose
// anchor was written with the same value goes out as the alias again; only nodes built in
// code are formatted afresh (literal blocks for multi-line strings, quotes for any string
// that would read back as another type).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::util::yaml {

enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping };

// How a scalar stands in the text.
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// 1-based position of a node in the source text (0 when built in code).
struct Mark {
    int line = 0;
    int column = 0;
};

class Node {
  public:
    Node() = default;  // null
    static Node null();
    static Node boolean(bool v);
    static Node integer(int64_t v);
    static Node floating(double v);
    static Node string(std::string v);
    static Node sequence();
    static Node mapping();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_int() const { return kind_ == Kind::Int; }
    bool is_float() const { return kind_ == Kind::Float; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_scalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }
    bool is_sequence() const { return kind_ == Kind::Sequence; }
    bool is_mapping() const { return kind_ == Kind::Mapping; }

    // Typed values; each is only meaningful for its kind.
    bool as_bool() const { return bool_; }
    int64_t as_int() const { return int_; }
    double as_float() const { return kind_ == Kind::Int ? static_cast<double>(int_) : float_; }
    const std::string& as_string() const { return text_; }
    // The scalar's text as written in the source (or as it would be written).
    std::string scalar_text() const;

    // How the node was written: the scalar's style (Plain for nodes built in code), its tag
    // as written ("!!str", "!local"; empty when none), the anchor it defines and the anchor
    // of the alias it was read from (names without '&' or '*'; empty when none).
    Style style() const;
    const std::string& tag() const { return tag_; }
    const std::string& anchor() const { return anchor_; }
    const std::string& alias() const { return alias_; }

    // Sequence items.
    const std::vector<Node>& items() const { return items_; }
    std::vector<Node>& items() { return items_; }
    void push_back(Node n) { items_.push_back(std::move(n)); }

    // Mapping entries in order.
    const std::vector<std::pair<std::string, Node>>& entries() const { return entries_; }
    std::vector<std::pair<std::string, Node>>& entries() { return entries_; }
    const Node* find(std::string_view key) const;
    Node* find(std::string_view key);
    // Replaces the value of an existing key in place, or appends the key at the end.
    void set(std::string key, Node value);
    // Replaces the value of an existing key in place, or inserts the key at `position`.
    void insert(std::size_t position, std::string key, Node value);
    bool erase(std::string_view key);

    Mark mark() const { return mark_; }
    void set_mark(Mark m) { mark_ = m; }
    // Where the key of entry `key` stands (the entry's mark when unknown).
    Mark key_mark(std::string_view key) const;

    // Kind name for messages: "null", "a boolean", "an integer", "a float", "a string",
    // "a sequence", "a mapping".
    std::string_view kind_name() const;

    // Values only: how a node was written takes no part.
    friend bool operator==(const Node& a, const Node& b);

  private:
    struct Written;

    const Node* key_node(std::size_t index, std::string_view key) const;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    int64_t int_ = 0;
    double float_ = 0;
    std::string text_;
    std::vector<Node> items_;
    std::vector<std::pair<std::string, Node>> entries_;
    // A mapping's keys as read, found by their text: where each stands and how it was written.
    std::vector<Node> keys_;
    Mark mark_;
    std::string tag_;
    std::string anchor_;
    std::string alias_;
    std::shared_ptr<const Written> written_;
    friend struct Builder;
    friend class Writer;
    friend void keep_written_forms(Node& fresh, const Node& as_read);
};

// Parses exactly one document. An empty text (or only comments) gives a null node.
// Errors: "duplicate key `x` at line L column C", "found more than one document", a
// character YAML does not allow, aliases that grow the document past ten times its size,
// and the parser's own syntax errors, each with its line and column.
Result<Node> parse(std::string_view text);
// Like parse, but tells "no document at all" (empty text, only comments: nullopt) from an
// empty document ("---" alone: a null node), for files where only the first is an error.
Result<std::optional<Node>> parse_document(std::string_view text);

// One scalar of a text as the parser read it, for edits that rewrite single scalars in place.
struct ScalarSpan {
    std::size_t begin = 0;  // bytes of the text, the quotes or block indicator included
    std::size_t end = 0;
    Style style = Style::Plain;
    std::string value;            // as read: escapes and folding applied
    bool in_flow = false;         // inside a [...] or {...} collection
    bool has_properties = false;  // written with a tag or an anchor before it
};
// Every scalar of exactly one document, in text order, or the error `parse` would give.
Result<std::vector<ScalarSpan>> scalar_spans(std::string_view text);

// Block-style YAML text ending with a newline; top-level keys in column 1.
std::string emit(const Node& node);

// Gives every part of `fresh` that holds the same value as the part at the same place in
// `as_read` (same keys, same item positions) the written form it had there, so that a tree
// rebuilt from typed records writes its untouched values back as they stood.
void keep_written_forms(Node& fresh, const Node& as_read);

// True when `text` written as a plain scalar would read back as something other than
// this string (null, a boolean, a number), or is not valid as a plain scalar at all.
bool needs_quotes(std::string_view text);
// A double-quoted YAML scalar for `text`.
std::string double_quoted(std::string_view text);

}  // namespace tavvel_lib::util::yaml
