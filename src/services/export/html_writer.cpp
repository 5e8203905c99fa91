/*
 * Turns a parsed Markdown document into an HTML string in one pass. render_html feeds the walker's
 * events in order to a Writer, which appends to a single output string: leaf events write content,
 * start and end events the tags around it. State set by a start event (open links, table section,
 * image depth) is used up by the matching end event, so events must arrive properly nested. Link
 * targets, image sources and raw HTML are first put to the rules of export_links.
 */
#include "services/export/html_writer.hpp"

#include <array>
#include <vector>

#include "services/export/link_safety.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::html_export {

namespace md = tavvel_lib::markdown;

namespace {

// Bytes a link target keeps as written.
constexpr std::array<bool, 256> href_safe_table() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    // The percent sign is kept, so a target that already holds %20 does not become %2520. The
    // ampersand and the apostrophe are left out because append_escaped_href writes them as
    // entities.
    for (unsigned char c : std::string_view("-_.+!*(),%#@?=;:/$~")) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kHrefSafe = href_safe_table();

// A line feed unless the output is empty or already ends in one.
void cr(std::string& out) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

// A paragraph directly in an item of a tight list gets no p tags. The test looks at parent and
// grandparent alone: for a paragraph in a block quote in such an item the grandparent is the item,
// not a list, so the tags are written. Both start and end ask this, which keeps the tags paired.
bool tight_paragraph(const md::Node& paragraph) {
    const md::Node item = paragraph.parent();
    if (!item.valid()) return false;
    const md::Node list = item.parent();
    return list.valid() && list.kind() == md::NodeKind::List && list.list_tight();
}

void open_heading(std::string& out, const md::Node& heading) {
    const int level = heading.heading_level();
    out.append("<h").push_back(static_cast<char>('0' + level));
    if (const md::HeadingAttributes* attrs = heading.heading_attributes()) {
        if (!attrs->id.empty()) {
            out.append(" id=\"");
            append_escaped(out, attrs->id);
            out.push_back('"');
        }
        if (!attrs->classes.empty()) {
            out.append(" class=\"");
            for (std::size_t i = 0; i < attrs->classes.size(); ++i) {
                if (i > 0) out.push_back(' ');
                append_escaped(out, attrs->classes[i]);
            }
            out.push_back('"');
        }
    }
    out.push_back('>');
}

void code_block(std::string& out, const md::Node& node, std::string_view literal) {
    cr(out);
    const std::string_view info = node.fence_info();
    // The first word of the fence info names the language: for "rust ignore" word stops at 4 and
    // the class is language-rust. Empty info, or info that starts with white space, leaves word at
    // 0 and gives a plain code element.
    std::size_t word = 0;
    while (word < info.size() && info[word] != ' ' && info[word] != '\t' && info[word] != '\n' &&
           info[word] != '\r' && info[word] != '\f' && info[word] != '\v')
        ++word;
    if (word == 0) {
        out.append("<pre><code>");
    } else {
        out.append("<pre><code class=\"language-");
        append_escaped(out, info.substr(0, word));
        out.append("\">");
    }
    append_escaped(out, literal);
    out.append("</code></pre>\n");
}

const char* alignment_style(md::TableAlignment a) {
    switch (a) {
        case md::TableAlignment::Left:
            return " style=\"text-align: left\"";
        case md::TableAlignment::Center:
            return " style=\"text-align: center\"";
        case md::TableAlignment::Right:
            return " style=\"text-align: right\"";
        case md::TableAlignment::None:
            break;
    }
    return "";
}

// Keeps between events what a single event cannot tell: image depth, open links and the current
// table section. It holds a reference to the caller's string, which must outlive it.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void event(const md::Event& e) {
        // Checked before the event type, because everything up to and including the image's own
        // end event belongs to alt_text. That is why end has no case for images.
        if (plain_ > 0) return alt_text(e);
        switch (e.type) {
            case md::EventType::Leaf:
                return leaf(e);
            case md::EventType::Start:
                return start(e.node);
            case md::EventType::End:
                return end(e.node);
        }
    }

  private:
    // Inside an image only the text is written, into its alt attribute.
    void alt_text(const md::Event& e) {
        // Counts nesting. For an image whose description holds one emphasized word, start sets
        // plain_ to 1, the emphasis raises it to 2, its end brings it back to 1 and the image's
        // end to 0, where the node is the outer image again.
        if (e.type == md::EventType::Start) {
            ++plain_;
            return;
        }
        if (e.type == md::EventType::End) {
            if (--plain_ == 0 && !image_as_text_) close_image(e.node);
            return;
        }
        switch (e.node.kind()) {
            case md::NodeKind::Text:
            case md::NodeKind::Code:
            case md::NodeKind::HtmlInline:
                // Escaping the double quote keeps the text from ending the alt attribute early;
                // inline HTML appears here as its source characters.
                append_escaped(out_, e.text);
                break;
            case md::NodeKind::SoftBreak:
            case md::NodeKind::LineBreak:
                out_.push_back(' ');
                break;
            default:
                break;
        }
    }

    void close_image(const md::Node& image) {
        out_.push_back('"');
        if (!image.title().empty()) {
            out_.append(" title=\"");
            append_escaped(out_, image.title());
            out_.push_back('"');
        }
        out_.append(" />");
    }

    void leaf(const md::Event& e) {
        switch (e.node.kind()) {
            case md::NodeKind::Text:
                append_escaped(out_, e.text);
                break;
            case md::NodeKind::SoftBreak:
                out_.push_back('\n');
                break;
            case md::NodeKind::LineBreak:
                out_.append("<br />\n");
                break;
            case md::NodeKind::Code:
                out_.append("<code>");
                append_escaped(out_, e.text);
                out_.append("</code>");
                break;
            case md::NodeKind::HtmlInline:
                // Not escaped here: tags stay tags, and neutralize_raw_html renames attributes it
                // does not allow, or returns the whole text escaped when a tag does not end within
                // it.
                out_.append(export_links::neutralize_raw_html(e.text));
                break;
            case md::NodeKind::HtmlBlock:
                cr(out_);
                out_.append(export_links::neutralize_raw_html(e.text));
                cr(out_);
                break;
            case md::NodeKind::CodeBlock:
                code_block(out_, e.node, e.text);
                break;
            case md::NodeKind::ThematicBreak:
                cr(out_);
                out_.append("<hr />\n");
                break;
            case md::NodeKind::Math:
                // Only reached when a caller parses with math on: written as its source.
                append_escaped(out_, e.text);
                break;
            default:
                break;
        }
    }

    void start(const md::Node& n) {
        switch (n.kind()) {
            case md::NodeKind::BlockQuote:
                cr(out_);
                out_.append("<blockquote>\n");
                break;
            case md::NodeKind::List:
                cr(out_);
                if (!n.list_ordered()) {
                    out_.append("<ul>\n");
                } else if (n.list_start() != 1) {
                    out_.append("<ol start=\"")
                        .append(std::to_string(n.list_start()))
                        .append("\">\n");
                } else {
                    out_.append("<ol>\n");
                }
                break;
            case md::NodeKind::Item:
                cr(out_);
                out_.append("<li>");
                // An ordinary item yields no value, while an open task yields false and still gets
                // a checkbox, so the optional and its content are tested separately.
                if (const auto checked = n.task_checked()) {
                    out_.append(*checked ? "<input disabled=\"\" type=\"checkbox\" checked=\"\"/>\n"
                                         : "<input disabled=\"\" type=\"checkbox\"/>\n");
                }
                break;
            case md::NodeKind::Paragraph:
                if (!tight_paragraph(n)) {
                    cr(out_);
                    out_.append("<p>");
                }
                break;
            case md::NodeKind::Heading:
                cr(out_);
                open_heading(out_, n);
                break;
            case md::NodeKind::Table:
                cr(out_);
                out_.append("<table>");
                body_open_ = false;
                break;
            case md::NodeKind::TableRow:
                cr(out_);
                in_header_ = n.table_header_row();
                // The first row that is not a header opens the body and later ones find it open. A
                // header and two rows give one thead and one tbody holding both rows; a header
                // alone gives no tbody, and end then closes none.
                if (in_header_) {
                    out_.append("<thead>\n");
                } else if (!body_open_) {
                    out_.append("<tbody>\n");
                    body_open_ = true;
                }
                out_.append("<tr>");
                break;
            case md::NodeKind::TableCell:
                cr(out_);
                out_.append(in_header_ ? "<th" : "<td");
                out_.append(alignment_style(n.table_alignment()));
                out_.push_back('>');
                break;
            case md::NodeKind::Emphasis:
                out_.append("<em>");
                break;
            case md::NodeKind::Strong:
                out_.append("<strong>");
                break;
            case md::NodeKind::Strikethrough:
                out_.append("<del>");
                break;
            case md::NodeKind::Link:
                // A target that could run something or reach a local file leaves only the
                // link's words.
                links_.push_back(export_links::safe_link_target(n.url()));
                // The entry is pushed even when no tag is written, so the end event can pop
                // exactly its own. Leaving here skips just the tag; the link's words arrive as
                // later events.
                if (!links_.back()) break;
                out_.append("<a href=\"");
                append_escaped_href(out_, n.url());
                out_.push_back('"');
                if (!n.title().empty()) {
                    out_.append(" title=\"");
                    append_escaped(out_, n.title());
                    out_.push_back('"');
                }
                out_.push_back('>');
                break;
            case md::NodeKind::Image:
                // Set for both outcomes, so the description goes through alt_text either way. With
                // a refused source no tag is opened and the text lands in the page itself;
                // otherwise it fills the alt attribute begun below, which close_image ends.
                plain_ = 1;
                image_as_text_ = !export_links::safe_image_source(n.url());
                if (image_as_text_) break;
                out_.append("<img src=\"");
                append_escaped_href(out_, n.url());
                out_.append("\" alt=\"");
                break;
            default:
                break;
        }
    }

    void end(const md::Node& n) {
        switch (n.kind()) {
            case md::NodeKind::BlockQuote:
                cr(out_);
                out_.append("</blockquote>\n");
                break;
            case md::NodeKind::List:
                cr(out_);
                out_.append(n.list_ordered() ? "</ol>\n" : "</ul>\n");
                break;
            case md::NodeKind::Item:
                out_.append("</li>\n");
                break;
            case md::NodeKind::Paragraph:
                if (!tight_paragraph(n)) out_.append("</p>\n");
                break;
            case md::NodeKind::Heading:
                out_.append("</h").push_back(static_cast<char>('0' + n.heading_level()));
                out_.append(">\n");
                break;
            case md::NodeKind::Table:
                if (body_open_) {
                    cr(out_);
                    out_.append("</tbody>\n");
                }
                body_open_ = false;
                cr(out_);
                out_.append("</table>\n");
                break;
            case md::NodeKind::TableRow:
                cr(out_);
                out_.append("</tr>");
                // Cleared after the row's cells have ended, since their closing tags depend on it.
                // The line feed after the thead comes from cr, in the next row or at the table's
                // end.
                if (in_header_) {
                    out_.append("\n</thead>");
                    in_header_ = false;
                }
                break;
            case md::NodeKind::TableCell:
                out_.append(in_header_ ? "</th>" : "</td>");
                break;
            case md::NodeKind::Emphasis:
                out_.append("</em>");
                break;
            case md::NodeKind::Strong:
                out_.append("</strong>");
                break;
            case md::NodeKind::Strikethrough:
                out_.append("</del>");
                break;
            case md::NodeKind::Link:
                // Closes the tag if start wrote one, then drops the entry in both cases. The empty
                // tests matter because back and pop_back are undefined on an empty vector.
                if (!links_.empty() && links_.back()) out_.append("</a>");
                if (!links_.empty()) links_.pop_back();
                break;
            default:
                break;
        }
    }

    std::string& out_;
    int plain_ = 0;               // depth inside an image
    bool image_as_text_ = false;  // the image's description is written as text, not as alt
    std::vector<bool> links_;     // per open link: whether it was written as one
    bool in_header_ = false;
    bool body_open_ = false;
};

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    util::append_html_escaped(out, text);
}

// Works byte by byte, so a character outside ASCII becomes several escapes: the UTF-8 bytes C3 A9
// give %C3%A9, and a space gives %20. The unsigned cast keeps bytes from 0x80 up from becoming
// negative table indexes.
void append_escaped_href(std::string& out, std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (kHrefSafe[c]) {
            out.push_back(ch);
        } else if (ch == '&') {
            out.append("&amp;");
        } else if (ch == '\'') {
            out.append("&#x27;");
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

std::string render_html(const markdown::Document& doc) {
    std::string out;
    // Room for the source plus a quarter for tags, 1250 bytes for 1000. It is a hint; longer
    // output still grows the string.
    out.reserve(doc.source_size() + doc.source_size() / 4);
    Writer writer(out);
    markdown::Walker walker(doc);
    markdown::Event e;
    while (walker.next(e)) writer.event(e);
    return out;
}

}  // namespace tavvel_lib::services::html_export
