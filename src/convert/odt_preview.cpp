/*
 * Builds an HTML preview from the XML of an OpenDocument text. preview_page opens the package,
 * reads content.xml and passes it to preview_body, which walks it once with PreviewWalker. Element
 * starts open tags and reset buffers, text gathers in between, and element ends trim, escape and
 * append it to the body. A refusal is stored in the walker and checked after the walk, before the
 * body is taken.
 */
#include "convert/odt_preview.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "convert/limits.hpp"
#include "convert/odt.hpp"
#include "convert/rtf.hpp"
#include "convert/table.hpp"
#include "convert/xml.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::convert::odt {

namespace {

// text_ holds the characters since the last reset, cell_text_ the text gathered for the open cell,
// and body_ the finished HTML. Text is escaped once, on its way into body_.
class PreviewWalker : public xml::Events {
  public:
    bool start(const xml::Element& e) override {
        const std::string name = local_name(e.name());
        if (name == "s") {
            text_ += ' ';
        } else if (name == "tab") {
            // Non-breaking spaces, because a browser folds a run of ordinary spaces into one.
            text_ += "\u00A0\u00A0\u00A0\u00A0";
        } else if (name == "line-break") {
            // A vertical tab marks the break, since a tag put into text_ would be escaped with the
            // rest; html_escape writes the tag later.
            text_ += '\v';
        } else if (name == "p") {
            // Cell text lying before this paragraph is saved before the buffer is emptied.
            if (in_cell_) table::append_to_cell(cell_text_, text_);
            text_.clear();
        } else if (name == "h") {
            text_.clear();
            const auto level = parse_u8(get_attr(e, "outline-level"));
            level_given_ = level.has_value();
            // HTML has h1 to h6, so level 9 becomes 6 and level 0 becomes 1.
            if (level) heading_level_ = std::clamp<uint8_t>(*level, 1, 6);
        } else if (name == "list") {
            body_ += "<ul>";
            ++list_depth_;
        } else if (name == "list-item") {
            text_.clear();
            body_ += "<li>";
        } else if (name == "table") {
            body_ += "<table>";
        } else if (name == "table-row") {
            body_ += "<tr>";
            row_columns_ = 0;
        } else if (name == "table-cell") {
            text_.clear();
            cell_text_.clear();
            span_ = parse_u32(get_attr(e, "number-columns-spanned")).value_or(1);
            // A missing or unreadable count means 1. A repeat of 0 is kept as it is and writes no
            // cell.
            repeat_ = parse_u32(get_attr(e, "number-columns-repeated")).value_or(1);
            in_cell_ = true;
        }
        return true;
    }

    bool end(const xml::Element& e) override {
        end_rule(local_name(e.name()));
        // Tested before the size, so that a reason already recorded is not replaced by the size
        // message.
        if (failure_) return false;
        // The page is bounded like any converted text; past it the walk stops.
        if (body_.size() > limits::kMaxOutputBytes) {
            failure_ = std::string(limits::kOutputTooLarge);
            return false;
        }
        return true;
    }

    void end_rule(const std::string& name) {
        if (name == "p") {
            const std::string_view t = text::trim_space(text_);
            if (!t.empty()) {
                // The cell is tested before the list, so a list paragraph inside a cell still
                // lands in that cell.
                if (in_cell_) {
                    table::append_to_cell(cell_text_, t);
                } else if (list_depth_ > 0) {
                    body_ += html_escape(t);
                } else {
                    body_ += "<p>" + html_escape(t) + "</p>";
                }
            }
            text_.clear();
        } else if (name == "h") {
            const std::string level = std::to_string(level_given_ ? heading_level_ : 1);
            body_ +=
                "<h" + level + ">" + html_escape(text::trim_space(text_)) + "</h" + level + ">";
            text_.clear();
            level_given_ = false;
        } else if (name == "list") {
            body_ += "</ul>";
            // The depth is unsigned, and going below zero would wrap to a huge value.
            if (list_depth_ > 0) --list_depth_;
        } else if (name == "list-item") {
            body_ += "</li>";
            text_.clear();
        } else if (name == "table-row") {
            body_ += "</tr>";
        } else if (name == "table") {
            body_ += "</table>";
        } else if (name == "table-cell") {
            end_cell();
        }
    }

    bool text(std::string_view t) override {
        text_ += t;
        return true;
    }
    bool reference(std::string_view name) override {
        text_ += xml_ref_text(name);
        return true;
    }

    // Moves the text out, so it is to be called once, after the walk.
    std::string body() { return std::move(body_); }
    const std::optional<std::string>& failure() const { return failure_; }

  private:
    // A row holds at most 1000 columns, as in the import: spans are cut to the room left and
    // empty repeats stop there, but a value past it would be lost text, so the page is refused.
    void end_cell() {
        // Picks up text that followed the last paragraph of the cell.
        table::append_to_cell(cell_text_, text_);
        const std::string value(text::trim_space(cell_text_));
        const uint64_t width = std::max<uint64_t>(span_, 1);
        // The repeat count comes from the file and can reach billions, so the loop also watches
        // the body size; end() then turns the excess into an error.
        for (uint32_t i = 0; i < repeat_ && body_.size() <= limits::kMaxOutputBytes; ++i) {
            if (row_columns_ >= limits::kMaxTableColumns) {
                if (!value.empty()) failure_ = std::string(limits::kTableTooWide);
                break;
            }
            // With 998 columns used, a span of 5 is cut to 2 and fills the row to 1000.
            const uint64_t span =
                std::min<uint64_t>(width, limits::kMaxTableColumns - row_columns_);
            const std::string span_part =
                span < 2 ? std::string() : " colspan=\"" + std::to_string(span) + "\"";
            body_ += "<td" + span_part + ">" + html_escape(value) + "</td>";
            row_columns_ += span;
        }
        text_.clear();
        cell_text_.clear();
        in_cell_ = false;
    }

    std::string body_, text_, cell_text_;
    bool in_cell_ = false, level_given_ = false;
    uint8_t heading_level_ = 1;
    std::size_t list_depth_ = 0;
    uint32_t span_ = 1, repeat_ = 1;
    uint64_t row_columns_ = 0;
    std::optional<std::string> failure_;
};

}  // namespace

std::string html_escape(std::string_view text) {
    // Escaping goes first; the break tags added below would otherwise be escaped too.
    const std::string escaped = rtf::html_escape(text);
    std::string out;
    out.reserve(escaped.size());
    for (char c : escaped) {
        if (c == '\v')
            out += "<br>";
        else
            out += c;
    }
    return out;
}

Result<std::string> preview_body(std::string content) {
    PreviewWalker walker;
    (void)xml::walk(std::move(content), walker);
    // The walk's own result is ignored, so broken XML still gives the body built so far, while a
    // limit noted by the walker is an error.
    if (walker.failure()) return fail(*walker.failure());
    return walker.body();
}

Result<std::string> preview_page(const SourceFile& source) {
    zip::Archive archive = TRY(zip::Archive::open(source.fd));
    std::string content = TRY(read_content_xml(archive));
    const std::string body = TRY(preview_body(std::move(content)));
    return std::string(kPreviewHead) + body + "</body>\n</html>";
}

}  // namespace tavvel_lib::convert::odt
