#include "convert/odt.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/table.hpp"
#include "convert/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::odt {

namespace {

constexpr std::string_view kObjectMarker = "<!-- [image omitted] -->";

// An unsigned decimal with an optional leading "+"; nothing on any other text or overflow.
template <class T>
std::optional<T> parse_unsigned(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value{};
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// Appends the trimmed piece, after one space when the target holds text already.
void append_spaced(std::string& target, std::string_view piece) {
    table::append_to_cell(target, piece);
}

std::string collapse_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

class TitleReader : public xml::Events {
  public:
    bool start(const xml::Element& e) override {
        if (local_name(e.name()) == "title") {
            buffer_.clear();
            collecting_ = true;
        }
        return true;
    }
    bool end(const xml::Element& e) override {
        if (local_name(e.name()) == "title") collecting_ = false;
        return true;
    }
    bool text(std::string_view t) override {
        if (collecting_) buffer_ += t;
        return true;
    }
    bool reference(std::string_view name) override {
        if (collecting_) buffer_ += xml_ref_text(name);
        return true;
    }
    std::string title() const { return std::string(trim::both(buffer_)); }

  private:
    std::string buffer_;
    bool collecting_ = false;
};

struct Table {
    std::vector<table::Row> rows;
    table::Row row;
    std::size_t width = 0;
    std::string cell_text;
    bool in_cell = false;
    uint32_t span = 1, repeat = 1;
};

class BodyWalker : public xml::Events {
  public:
    BodyWalker(zip::Archive& archive, assets::AssetCollector& collector)
        : archive_(archive), collector_(collector) {}

    bool start(const xml::Element& e) override {
        const std::string name = local_name(e.name());
        if (name == "s") {
            text_ += ' ';
        } else if (name == "tab") {
            text_ += '\t';
        } else if (name == "line-break") {
            text_ += '\n';
        } else if (name == "p") {
            if (in_cell()) append_spaced(tables_.back().cell_text, text_);
            open_block();
        } else if (name == "h") {
            open_block();
            const auto level = parse_unsigned<uint8_t>(get_attr(e, "outline-level"));
            level_given_ = level.has_value();
            if (level) heading_level_ = std::clamp<uint8_t>(*level, 1, 6);
        } else if (name == "list") {
            ++list_depth_;
        } else if (name == "list-item") {
            text_.clear();
        } else if (name == "table") {
            tables_.emplace_back();
        } else if (name == "table-row") {
            if (!tables_.empty()) tables_.back().row.clear();
        } else if (name == "table-cell" && !tables_.empty()) {
            Table& t = tables_.back();
            text_.clear();
            t.cell_text.clear();
            t.span = parse_unsigned<uint32_t>(get_attr(e, "number-columns-spanned")).value_or(1);
            t.repeat = parse_unsigned<uint32_t>(get_attr(e, "number-columns-repeated")).value_or(1);
            t.in_cell = true;
        } else if (name == "image") {
            image(e);
        } else if (name == "object") {
            ++objects_;
            text_ += kObjectMarker;
        }
        return true;
    }

    bool end(const xml::Element& e) override {
        const std::string name = local_name(e.name());
        if (name == "p") {
            const std::string taken = pending_.empty() ? text_ : collapse_spaces(text_);
            const std::string_view result = trim::both(taken);
            if (in_cell()) {
                append_spaced(tables_.back().cell_text, result);
                for (const std::string& ref : pending_)
                    append_spaced(tables_.back().cell_text, ref);
                pending_.clear();
            } else if (list_depth_ > 0) {
                append_spaced(item_text_, result);
            } else {
                if (!result.empty()) {
                    out_ += result;
                    out_ += "\n\n";
                }
                flush_images(out_, pending_);
            }
            text_.clear();
            close_block();
        } else if (name == "h") {
            const std::string trimmed(trim::both(text_));
            if (!in_cell()) {
                if (!trimmed.empty()) {
                    out_ += std::string(level_given_ ? heading_level_ : 1, '#');
                    out_ += ' ';
                    out_ += trimmed;
                    out_ += "\n\n";
                }
                flush_images(out_, pending_);
            } else {
                append_spaced(tables_.back().cell_text, trimmed);
            }
            text_.clear();
            level_given_ = false;
            close_block();
        } else if (name == "list") {
            // Lists nested in an item stay part of it: only the outermost one ends the run.
            if (list_depth_ > 0) --list_depth_;
            if (list_depth_ == 0 && !out_.ends_with("\n\n")) out_ += '\n';
        } else if (name == "list-item") {
            append_spaced(item_text_, text_);
            if (!item_text_.empty()) {
                out_ += "- ";
                out_ += item_text_;
                out_ += '\n';
            }
            item_text_.clear();
            text_.clear();
            if (!pending_.empty()) {
                out_ += '\n';
                flush_images(out_, pending_);
            }
        } else if (name == "table-row") {
            return end_row();
        } else if (name == "table-cell") {
            return end_cell();
        } else if (name == "table" && !tables_.empty()) {
            end_table();
        }
        if (out_.size() > limits::kMaxOutputBytes) {
            failure_ = Error(std::string(limits::kOutputTooLarge));
            return false;
        }
        return true;
    }

    bool text(std::string_view t) override {
        markdown_text::append_source_text(text_, t);
        return true;
    }
    bool reference(std::string_view name) override {
        markdown_text::append_source_text(text_, xml_ref_text(name));
        return true;
    }

    std::string finish() {
        flush_images(out_, pending_);
        if (objects_ != 0) {
            const bool one = objects_ == 1;
            collector_.notes.push_back(std::to_string(objects_) + " embedded object" +
                                       (one ? "" : "s") + " (charts, formulas) " +
                                       (one ? "was" : "were") + " left out");
        }
        return std::string(trim::both(out_));
    }
    const std::optional<Error>& failure() const { return failure_; }

  private:
    // A paragraph inside a paragraph (a note's body) is a block of its own; the text of the
    // one around it waits and goes on after it.
    void open_block() {
        if (open_blocks_ > 0) outer_text_.push_back(std::move(text_));
        text_.clear();
        ++open_blocks_;
    }
    void close_block() {
        if (open_blocks_ > 0) --open_blocks_;
        if (open_blocks_ > 0 && outer_text_.size() >= open_blocks_) {
            text_ = std::move(outer_text_.back());
            outer_text_.pop_back();
        }
    }

    bool in_cell() const { return !tables_.empty() && tables_.back().in_cell; }

    bool end_cell() {
        if (tables_.empty()) return true;
        Table& t = tables_.back();
        append_spaced(t.cell_text, text_);
        const std::string value(trim::both(t.cell_text));
        text_.clear();
        t.cell_text.clear();
        t.in_cell = false;
        table::Row& row_ = t.row;
        const uint32_t repeat_ = t.repeat, span_ = t.span;
        // A repeat or span adds cells only up to the widest row; a value past it is lost
        // text, so the file is refused rather than cut.
        for (uint32_t i = 0; i < repeat_; ++i) {
            if (row_.size() >= limits::kMaxTableColumns) {
                if (value.empty()) break;
                failure_ = Error(std::string(limits::kTableTooWide));
                return false;
            }
            table_bytes_ += value.size();
            if (out_.size() + table_bytes_ > limits::kMaxOutputBytes) {
                failure_ = Error(std::string(limits::kOutputTooLarge));
                return false;
            }
            row_.push_back(value);
            const std::size_t room = limits::kMaxTableColumns - row_.size();
            const std::size_t extra = std::min<std::size_t>(span_ > 1 ? span_ - 1 : 0, room);
            row_.resize(row_.size() + extra);
        }
        return true;
    }

    bool end_row() {
        if (tables_.empty()) return true;
        Table& t = tables_.back();
        t.width = std::max(t.width, t.row.size());
        t.rows.push_back(std::move(t.row));
        t.row.clear();
        uint64_t open = 0;
        for (const Table& each : tables_) open += each.rows.size() * each.width;
        if (table_cells_ + open > limits::kMaxTableCells) {
            failure_ = Error(std::string(limits::kTooManyTableCells));
            return false;
        }
        return true;
    }

    // A table inside a cell is written into that cell as its words, row by row.
    void end_table() {
        Table t = std::move(tables_.back());
        tables_.pop_back();
        table_cells_ += t.rows.size() * t.width;
        if (tables_.empty()) table_bytes_ = 0;
        if (in_cell()) {
            for (const table::Row& row : t.rows)
                for (const std::string& cell : row) append_spaced(tables_.back().cell_text, cell);
            return;
        }
        out_ += table::format_markdown_table(t.rows);
        out_ += '\n';
    }

    void image(const xml::Element& e) {
        const auto href = get_attr(e, "href");
        if (!href) {
            ++collector_.missing;
            place(assets::AssetOutcome{assets::AssetOutcome::Missing{}});
            return;
        }
        std::string target = xml_decode_refs(*href);
        if (target.find("://") != std::string::npos || target.starts_with("data:")) {
            ++collector_.linked;
            place(assets::AssetOutcome{assets::AssetOutcome::Linked{}});
            return;
        }
        std::string_view path = target;
        while (path.starts_with("./")) path.remove_prefix(2);
        while (path.starts_with("/")) path.remove_prefix(1);
        const std::string member_name(path);
        if (const auto cached = cache_.find(member_name); cached != cache_.end()) {
            place(cached->second);
            return;
        }
        assets::AssetOutcome outcome{assets::AssetOutcome::Missing{}};
        if (const auto member = archive_.find(member_name); !member) {
            ++collector_.missing;
        } else if (auto bytes = assets::read_bounded(*member, assets::MAX_IMAGE_BYTES); !bytes) {
            ++collector_.too_large;
            outcome = assets::AssetOutcome{assets::AssetOutcome::TooLarge{}};
        } else {
            outcome = collector_.add(std::vector<uint8_t>(bytes->begin(), bytes->end()),
                                     std::string_view(member_name));
        }
        cache_.emplace(member_name, outcome);
        place(outcome);
    }

    void place(const assets::AssetOutcome& outcome) {
        if (const auto* stored = outcome.stored()) {
            pending_.push_back(assets::image_markdown("", stored->name));
        } else {
            text_ += outcome.marker();
        }
    }

    zip::Archive& archive_;
    assets::AssetCollector& collector_;
    std::string out_, text_, item_text_;
    std::vector<std::string> pending_;
    std::vector<std::string> outer_text_;
    std::size_t open_blocks_ = 0, list_depth_ = 0;
    bool level_given_ = false;
    uint8_t heading_level_ = 1;
    std::vector<Table> tables_;
    uint64_t table_cells_ = 0;
    uint64_t table_bytes_ = 0;  // cell text held by the open tables
    std::map<std::string, assets::AssetOutcome> cache_;
    uint64_t objects_ = 0;
    std::optional<Error> failure_;
};

std::string read_title(zip::Archive& archive, const std::string& fallback) {
    const auto member = archive.find("meta.xml");
    if (!member) return fallback;
    auto bytes = assets::read_bounded(*member, assets::MAX_PART_BYTES);
    if (!bytes || !util::valid_utf8(*bytes)) return fallback;
    TitleReader reader;
    (void)xml::walk(std::move(*bytes), reader);
    std::string title = reader.title();
    return title.empty() ? fallback : title;
}

}  // namespace

std::optional<uint8_t> parse_u8(const std::optional<std::string>& text) {
    return parse_unsigned<uint8_t>(text);
}
std::optional<uint32_t> parse_u32(const std::optional<std::string>& text) {
    return parse_unsigned<uint32_t>(text);
}

void flush_images(std::string& out, std::vector<std::string>& pending) {
    for (const std::string& ref : pending) {
        out += ref;
        out += "\n\n";
    }
    pending.clear();
}

Result<std::string> read_content_xml(zip::Archive& archive) {
    constexpr std::string_view kNoContent = "No content.xml found in ODT";
    const auto member = archive.find("content.xml");
    if (!member) return fail(std::string(kNoContent));
    std::string bytes =
        TRY(assets::read_required(*member, "content.xml", assets::MAX_PART_BYTES, kNoContent));
    if (!util::valid_utf8(bytes))
        return fail("The document's content.xml is not valid UTF-8 text.");
    return bytes;
}

Result<std::string> parse_odt_content_xml(std::string content, zip::Archive& archive,
                                          assets::AssetCollector& collector,
                                          const CancelFlag* cancel) {
    BodyWalker walker(archive, collector);
    const xml::WalkEnd end = xml::walk(std::move(content), walker, cancel);
    if (end.ending == xml::Ending::Cancelled)
        return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
    if (walker.failure()) return fail(*walker.failure());
    if (end.ending == xml::Ending::Malformed || end.ending == xml::Ending::TooLarge) {
        log::warn("tavvel_lib::convert::odt: XML parse error in ODT: {}", end.error);
        if (end.ending == xml::Ending::TooLarge)
            collector.notes.push_back(std::string(limits::kXmlTooLarge));
    }
    return walker.finish();
}

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel) {
    zip::Archive archive = TRY(zip::Archive::open(source.fd));
    std::string title = read_title(archive, fallback_title);
    TRY(check_cancel(cancel));
    std::string content = TRY(read_content_xml(archive));
    TRY(check_cancel(cancel));
    assets::AssetCollector collector;
    std::string markdown =
        TRY(parse_odt_content_xml(std::move(content), archive, collector, &cancel));
    ConvertedDocument doc;
    doc.title = std::move(title);
    doc.markdown = std::move(markdown);
    doc.source_format = "odt";
    doc.source_path = source_path;
    doc.warnings = collector.warnings();
    doc.assets = std::move(collector.assets);
    return doc;
}

}  // namespace tavvel_lib::convert::odt
