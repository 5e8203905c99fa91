#pragma once
// The one CommonMark layer of the program (chunker, section splitter, outline, export):
// cmark-gfm with tables, strikethrough, task lists, footnotes and smart punctuation, plus
// inline and display math, heading attributes ("# Title {#id .class key=value}") and
// block-quote kinds ("> [!NOTE]") handled here.
//
// Every node carries a byte range of the text as it was given: cmark's lines and columns are
// turned into byte offsets over the original bytes, so a range always cuts the caller's text
// on character boundaries. A front-matter block at the start is masked (replaced by blank
// lines of the same length) before parsing, so its closing "---" never makes a heading or a
// rule and nothing after it moves. The tree is walked without recursion, so nesting depth
// costs no stack.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct cmark_node;
struct cmark_iter;

namespace tavvel_lib::markdown {

// The parser keeps 32-bit offsets; a text beyond this is refused before parsing.
inline constexpr std::size_t kMaxSourceBytes = std::size_t{1} << 30;
// cmark-gfm's table rows cost time in the square of their cells; a text with a line of more
// '|' characters than this is parsed without tables (such a line is no real table row).
inline constexpr std::size_t kMaxTableCellsPerRow = 128;

enum class NodeKind : uint8_t {
    Document,
    BlockQuote,
    List,
    Item,
    CodeBlock,
    HtmlBlock,
    Paragraph,
    Heading,
    ThematicBreak,
    Table,
    TableRow,
    TableCell,
    FootnoteDefinition,
    Text,
    SoftBreak,
    LineBreak,
    Code,
    HtmlInline,
    Emphasis,
    Strong,
    Strikethrough,
    Link,
    Image,
    FootnoteReference,
    Math,
    Other,
};

// Half-open byte range [begin, end) of the source text.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

struct HeadingAttributes {
    std::string id;
    std::vector<std::string> classes;
    std::vector<std::pair<std::string, std::string>> pairs;  // key=value; a bare key has ""
    bool operator==(const HeadingAttributes&) const = default;
};

enum class AlertKind : uint8_t { None, Note, Tip, Important, Warning, Caution };

// One switch per extension; the defaults are what the program's own views use.
struct ParseOptions {
    bool mask_front_matter = true;
    bool smart_punctuation = true;
    bool tables = true;
    bool strikethrough = true;
    bool task_lists = true;
    bool footnotes = true;
    bool math = true;
    bool heading_attributes = true;
    bool alerts = true;

    // Plain CommonMark: every extension and smart punctuation off.
    static ParseOptions commonmark() {
        return {.mask_front_matter = true,
                .smart_punctuation = false,
                .tables = false,
                .strikethrough = false,
                .task_lists = false,
                .footnotes = false,
                .math = false,
                .heading_attributes = false,
                .alerts = false};
    }
    // The same with the front matter read as Markdown too: placeholders count there as well.
    static ParseOptions plain_commonmark() {
        ParseOptions o = commonmark();
        o.mask_front_matter = false;
        return o;
    }
};

enum class TableAlignment : uint8_t { None, Left, Center, Right };

class Document;

// A node of a parsed document; valid while its Document lives.
class Node {
  public:
    Node() = default;
    NodeKind kind() const { return kind_; }
    // Where the node stands in the source text.
    ByteRange range() const;
    // The text of a Text, Code, CodeBlock, HtmlBlock, HtmlInline or Math node (decoded: no
    // escapes or character references, smart punctuation applied); empty for others.
    std::string_view literal() const;
    int heading_level() const;  // 1 to 6 for a heading, else 0
    // The info string of a fenced code block ("" for indented code).
    std::string_view fence_info() const;
    bool fenced() const;
    bool list_ordered() const;
    int list_start() const;
    bool list_tight() const;
    std::string_view url() const;    // links and images
    std::string_view title() const;  // links and images
    // For a task-list item: whether its box is checked; nullopt for other items.
    std::optional<bool> task_checked() const;
    bool display_math() const;  // "$$...$$" rather than "$...$"
    AlertKind alert() const;    // block quotes
    // The attributes written after a heading's title, if any.
    const HeadingAttributes* heading_attributes() const;
    // For a table row: whether it is the header row.
    bool table_header_row() const;
    // For a table cell: the alignment of its column.
    TableAlignment table_alignment() const;

    // The enclosing node; invalid for the document itself.
    Node parent() const;

    bool valid() const { return node_ != nullptr; }

  private:
    friend class Document;
    friend class Walker;
    Node(const Document* doc, cmark_node* node, NodeKind kind)
        : doc_(doc), node_(node), kind_(kind) {}
    const Document* doc_ = nullptr;
    cmark_node* node_ = nullptr;
    NodeKind kind_ = NodeKind::Other;
};

enum class EventType : uint8_t { Start, End, Leaf };

// One step of the walk. Leaves (text, breaks, inline code, code blocks, HTML, rules, math,
// footnote references) come once as Leaf; containers as Start ... End. Adjacent text nodes
// come as one Text leaf whose text() and range() cover them all.
struct Event {
    EventType type = EventType::Leaf;
    Node node;
    ByteRange range;
    std::string_view text;  // the leaf's literal (merged for runs of text)
};

// A pull walk over the document in source order.
class Walker {
  public:
    explicit Walker(const Document& doc);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // The next event, or false at the end.
    bool next(Event& event);

  private:
    // Where a node cmark gave no position stands: after the last node met, within its parent.
    ByteRange unplaced(cmark_node* node) const;

    const Document& doc_;
    cmark_iter* iter_ = nullptr;
    cmark_node* pending_ = nullptr;  // a node read ahead while merging text
    int pending_event_ = 0;
    std::string merged_;
    std::size_t last_end_ = 0;  // stands in for nodes cmark gives no position
};

// One heading of the document, for outlines and section splits.
struct Heading {
    int level = 0;
    std::string text;  // the title as plain text (inline markup removed)
    ByteRange range;   // the heading's own lines
    const HeadingAttributes* attributes = nullptr;
};

class Document {
  public:
    // Parses `text`, which must be UTF-8 (the error names the first bad byte) and at most
    // kMaxSourceBytes long. The text need not outlive the document.
    static Result<Document> parse(std::string_view text, ParseOptions options = {});

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    Node root() const;
    std::size_t source_size() const { return source_size_; }
    // Where the body starts when a front-matter block was masked (0 otherwise).
    std::size_t front_matter_end() const { return front_matter_end_; }
    std::vector<Heading> headings() const;

  private:
    friend class Node;
    friend class Walker;
    struct State;
    Document() = default;

    NodeKind kind_of(cmark_node* node) const;
    ByteRange range_of(cmark_node* node) const;
    Node wrap(cmark_node* node) const;

    std::unique_ptr<State> state_;
    std::size_t source_size_ = 0;
    std::size_t front_matter_end_ = 0;
};

// The byte length of a front-matter block at the start of `text` (a first line "---" or
// "+++", trailing whitespace ignored, up to and including the next line that is the same
// marker), or 0 when there is none.
std::size_t front_matter_length(std::string_view text);

}  // namespace tavvel_lib::markdown
