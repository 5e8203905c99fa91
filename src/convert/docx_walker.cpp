/*
 * Turns the XML events of one Word part into blocks of Markdown text. Start events open
 * paragraphs, tables and drawings on stacks, text events add spans to the innermost paragraph, and
 * end events render what was opened and hand it to the enclosing paragraph, the table cell or the
 * block list. List counters, notes, assets and the output count live in the context, so they run
 * on across walks that share it. The note modes file their text there by note id, so notes must be
 * walked before the body, whose references are otherwise counted as missing.
 */
#include "convert/docx_walker.hpp"

#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/xml.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::convert::docx {

namespace {

struct Span {
    std::string text;
    bool bold = false;
    bool italic = false;
    // Text of the file, escaped as it came; markers and links are ours.
    bool source = false;
    // The text as the file has it, for a paragraph of code.
    std::string raw;
};

// An absent target marks a link whose address was refused or not found; its text then stays in the
// paragraph as ordinary spans.
struct Link {
    std::optional<std::string> target;
};

struct Para {
    std::vector<Span> spans;
    // Finished Markdown image links, kept out of the spans because they are written after the
    // paragraph's text.
    std::vector<std::string> images;
    std::optional<std::string> style;
    std::optional<std::string> num_id;
    std::optional<Link> link;
    // Index of the first span inside the open link; what lies from there on becomes the link's
    // text.
    std::size_t link_start = 0;
    std::optional<uint8_t> ilvl;
};

struct Cell {
    std::string text;
    // Grid columns the cell covers. It is at least 1, which end_cell relies on when it subtracts
    // 1.
    uint32_t span = 1;
    // True for a cell that continues a vertical merge; it keeps its place in the row but its text
    // is dropped.
    bool merged = false;
};

struct Table {
    std::vector<table::Row> rows;
    table::Row row;
    std::optional<Cell> cell;
    // Cells of the widest row so far.
    std::size_t width = 0;
};

struct DrawingState {
    std::optional<std::string> alt;
    // Span count of the paragraph when the drawing opened. A higher count at its end means that a
    // text box or marker wrote something.
    std::size_t span_mark = 0;
    bool emitted = false;
};

// Direct run properties win over those of the run's character style.
struct RunState {
    // Unset differs from false: a run that turns bold off directly stays plain even when its
    // character style is bold.
    std::optional<bool> bold;
    std::optional<bool> italic;
    docx_numbering::StyleEmphasis style;
    bool is_bold() const { return bold.value_or(style.bold); }
    bool is_italic() const { return italic.value_or(style.italic); }
};

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Renders the spans from index `from` on as Markdown; close_link uses the index to render the text
// of a link alone.
std::string render_spans(const std::vector<Span>& spans, std::size_t from = 0) {
    // Merge neighbours of equal emphasis first, so "Hello " + "world" shares one marker.
    std::vector<Span> merged;
    for (std::size_t i = from; i < spans.size(); ++i) {
        const Span& s = spans[i];
        if (!merged.empty() && merged.back().bold == s.bold && merged.back().italic == s.italic)
            merged.back().text += s.text;
        else
            merged.push_back(s);
    }
    std::string out;
    for (const Span& s : merged) {
        // The outer space goes outside the markers, since Markdown does not take "** word **" as
        // emphasis: a bold " word " becomes " **word** ". Text that is only space gets no markers.
        const std::string_view inner = text::trim_space(s.text);
        if ((!s.bold && !s.italic) || inner.empty()) {
            out += s.text;
            continue;
        }
        const std::string_view marker = s.bold && s.italic ? "***" : s.bold ? "**" : "*";
        const std::size_t lead = text::leading_space(s.text);
        const std::size_t trail = text::trailing_space(s.text);
        out += std::string_view(s.text).substr(0, lead);
        out += marker;
        out += inner;
        out += marker;
        out += std::string_view(s.text).substr(s.text.size() - trail);
    }
    return out;
}

// Puts a table on one line for places that cannot hold one, a table cell or a note. Empty cells
// and rows leave no separators: rows {a, "", b} and {c} give "a b / c".
std::string flatten_rows(const std::vector<table::Row>& rows) {
    std::string out;
    for (const table::Row& row : rows) {
        std::string line;
        for (const std::string& cell : row) {
            if (cell.empty()) continue;
            if (!line.empty()) line += ' ';
            line += cell;
        }
        if (line.empty()) continue;
        if (!out.empty()) out += " / ";
        out += line;
    }
    return out;
}

// Encodes just the characters that could end or split a Markdown link target, so "x (1)" becomes
// "x%20%281%29". An existing "%" stays as it is, which keeps an already encoded address from being
// encoded twice.
std::string link_url(std::string_view target) {
    std::string out;
    for (char c : target) {
        switch (c) {
            case ' ':
                out += "%20";
                break;
            case '(':
                out += "%28";
                break;
            case ')':
                out += "%29";
                break;
            case '<':
                out += "%3C";
                break;
            case '>':
                out += "%3E";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool web_target(std::string_view t) {
    const std::string lower = [&] {
        std::string l(t.substr(0, 8));
        for (char& c : l) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return l;
    }();
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
           lower.rfind("mailto:", 0) == 0;
}

// Elements whose content must not reach the output: removed or moved-away text, the former
// properties kept by change tracking, and the Fallback form of content that a Choice already
// gives. Without the Change entries, an old pStyle or numId would overwrite the current one, as
// the handlers go by name alone.
bool skipped_subtree(std::string_view name) {
    return name == "del" || name == "moveFrom" || name == "Fallback" || name == "pPrChange" ||
           name == "rPrChange" || name == "tcPrChange" || name == "trPrChange" ||
           name == "tblPrChange" || name == "sectPrChange" || name == "tblGridChange" ||
           name == "numberingChange";
}

class Walker : public xml::Events {
  public:
    Walker(const WalkContext& c, WalkMode mode) : c_(c), mode_(mode) {}

    Result<WalkResult> run(std::string text) {
        const xml::WalkEnd end = xml::walk(std::move(text), *this, &c_.cancel);
        // Cancellation is tested first, then a failure set by a handler; both give up the blocks.
        // Malformed or oversized XML only sets a flag, and the blocks read up to that point are
        // still returned.
        if (end.ending == xml::Ending::Cancelled) {
            return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
        }
        if (failure_) return fail(*failure_);
        if (end.ending == xml::Ending::Malformed) {
            log::warn("tavvel_lib::convert::docx: XML parse error in DOCX: {}", end.error);
            result_.malformed = true;
        } else if (end.ending == xml::Ending::TooLarge) {
            log::warn("tavvel_lib::convert::docx: XML of a DOCX part past its bounds: {}",
                      end.error);
            result_.too_large = true;
        }
        result_.blocks = std::move(blocks_);
        // The members are moved out, so a Walker serves for one run.
        return std::move(result_);
    }

    bool start(const xml::Element& e) override {
        // Counts the open elements of a skipped subtree. For a "del" holding "r" and "t" the depth
        // goes 1, 2, 3 and back to 0 at the end of "del", so handling resumes with the next
        // sibling.
        if (skip_depth_) {
            ++skip_depth_;
            return true;
        }
        // Elements are matched without their namespace prefix.
        const std::string name = xml::local_name(e.name());
        // Must come before the skip test, because "del" and "moveFrom" are skipped and would
        // otherwise never be noted. The content of "ins" and "moveTo" is read as normal text.
        if (name == "ins" || name == "del" || name == "moveTo" || name == "moveFrom" ||
            ends_with(name, "Change"))
            result_.tracked_changes = true;
        if (skipped_subtree(name)) {
            skip_depth_ = 1;
            return true;
        }
        if (name == "p") {
            paras_.emplace_back();
        } else if (name == "r") {
            // While run_ is unset, "b" and "i" are ignored. That keeps the properties of the
            // paragraph mark, which stand outside a run, from making text bold.
            run_ = RunState{};
        } else if ((name == "b" || name == "i") && run_) {
            (name == "b" ? run_->bold : run_->italic) = xml::toggle_on(e);
        } else if (name == "rStyle" && run_) {
            run_->style = c_.numbering.emphasis(xml::attr(e, "val").value_or(""));
        } else if (name == "t" && run_) {
            in_text_ = true;
        } else if (name == "br" && run_) {
            push_text("\n");
        } else if (name == "tab" && run_) {
            push_text("\t");
        } else if (name == "noBreakHyphen" && run_) {
            // Becomes an ordinary hyphen; the no-break property is lost.
            push_text("-");
        } else if ((name == "pStyle" || name == "numId") && !paras_.empty()) {
            (name == "pStyle" ? paras_.back().style : paras_.back().num_id) = xml::attr(e, "val");
        } else if (name == "ilvl" && !paras_.empty()) {
            // A missing or unreadable level leaves ilvl unset, and the choice of level is left to
            // the numbering.
            paras_.back().ilvl = docx_numbering::parse_u8(xml::attr(e, "val").value_or(""));
        } else if (name == "hyperlink") {
            open_link(e);
        } else if (name == "tbl") {
            tables_.emplace_back();
        } else if (name == "tr" && !tables_.empty()) {
            // The row is also emptied by end_row; clearing it here keeps stray cells out of a new
            // row.
            tables_.back().row.clear();
        } else if (name == "tc" && !tables_.empty()) {
            tables_.back().cell = Cell{};
        } else if (name == "gridSpan" && !tables_.empty() && tables_.back().cell) {
            const auto v = docx_numbering::parse_u32(xml::attr(e, "val").value_or(""));
            // A missing, unreadable or zero span counts as one column.
            tables_.back().cell->span = (!v || *v == 0) ? 1 : *v;
        } else if (name == "vMerge" && !tables_.empty() && tables_.back().cell) {
            const auto v = xml::attr(e, "val");
            // "vMerge" without a value means "continue"; another value, such as "restart", begins
            // a merge, and that cell keeps its text.
            tables_.back().cell->merged = !v || *v == "continue";
        } else if (name == "drawing" || name == "pict" || name == "object") {
            drawings_.push_back(
                {std::nullopt, paras_.empty() ? 0 : paras_.back().spans.size(), false});
        } else if (name == "docPr" && !drawings_.empty()) {
            // The description stands before the picture in a drawing, so it is there when
            // emit_image needs it. A blank one counts as none.
            const auto d = xml::attr(e, "descr");
            if (d && !text::trim_space(*d).empty())
                drawings_.back().alt = xml_decode_refs(*d);
            else
                drawings_.back().alt.reset();
        } else if ((name == "blip" || name == "imagedata") && !drawings_.empty() &&
                   !drawings_.back().emitted) {
            // Only the first picture of a drawing is taken. False here means that the walk was
            // cancelled before a media read.
            if (!picture(e)) return false;
        } else if (name == "txbxContent") {
            // A text box sits inside a run but holds paragraphs and runs of its own. The outer run
            // is put aside and restored at the end of the box; otherwise the end of an inner run
            // would clear it and the rest of the outer run's text would be lost.
            saved_runs_.emplace_back(run_, in_text_);
            run_.reset();
            in_text_ = false;
        } else if ((name == "footnote" || name == "endnote") && mode_ != WalkMode::Body) {
            const auto type = xml::attr(e, "type");
            // Notes of another type, such as the separator lines Word stores beside the real
            // notes, are skipped whole and get no entry.
            if (type && *type != "normal") {
                skip_depth_ = 1;
                return true;
            }
            note_id_ = xml::attr(e, "id").value_or("");
            // Paragraphs of the note are added to blocks_ as usual; this marks where they begin,
            // so that end_note can take them back out.
            note_start_ = blocks_.size();
        } else if ((name == "footnoteReference" || name == "endnoteReference") && run_) {
            note_reference(e, name == "footnoteReference" ? NoteKind::Footnote : NoteKind::Endnote);
        }
        return !failure_;
    }

    bool end(const xml::Element& e) override {
        if (skip_depth_) {
            --skip_depth_;
            return true;
        }
        const std::string name = xml::local_name(e.name());
        if (name == "t") {
            in_text_ = false;
        } else if (name == "r") {
            run_.reset();
            in_text_ = false;
        } else if (name == "p") {
            end_paragraph();
        } else if (name == "hyperlink") {
            close_link();
        } else if (name == "tc") {
            // These two return their own result because a table past its bounds has to stop the
            // walk at once.
            return end_cell();
        } else if (name == "tr") {
            return end_row();
        } else if (name == "tbl") {
            end_table();
        } else if (name == "drawing" || name == "pict" || name == "object") {
            end_drawing();
        } else if ((name == "footnote" || name == "endnote") && mode_ != WalkMode::Body) {
            end_note();
        } else if (name == "txbxContent") {
            if (!saved_runs_.empty()) {
                std::tie(run_, in_text_) = saved_runs_.back();
                saved_runs_.pop_back();
            }
        }
        return !failure_;
    }

    bool text(std::string_view t) override {
        // Text outside a "t" element, such as the line breaks between tags, is not part of the
        // document's words.
        if (!skip_depth_ && in_text_) push_text(t);
        return !failure_;
    }

    bool reference(std::string_view name) override {
        if (!skip_depth_ && in_text_) push_text(xml_ref_text(name));
        return !failure_;
    }

  private:
    // Counts text about to be written; past the bound the walk fails at its next event.
    void produce(std::size_t bytes) {
        // The count belongs to the context, so walks that share it also share the bound. An error
        // already set is kept.
        c_.output_bytes += bytes;
        if (c_.output_bytes > limits::kMaxOutputBytes && !failure_)
            failure_ = Error(std::string(limits::kOutputTooLarge));
    }

    void push_text(std::string_view t) {
        if (paras_.empty()) return;
        produce(t.size());
        const RunState r = run_.value_or(RunState{});
        std::vector<Span>& spans = paras_.back().spans;
        // Pieces of file text stay apart (links and drawings count spans), but a "<" at the
        // end of one is judged by the start of the next.
        if (!spans.empty() && spans.back().source)
            markdown_text::escape_trailing_angle(spans.back().text, t);
        Span span{"", r.is_bold(), r.is_italic(), true, std::string(t)};
        markdown_text::append_source_text(span.text, t);
        spans.push_back(std::move(span));
    }

    void push_plain(std::string t) {
        if (paras_.empty()) return;
        produce(t.size());
        // The raw copy lets markers and text box content appear in a code paragraph too.
        std::string raw = t;
        paras_.back().spans.push_back({std::move(t), false, false, false, std::move(raw)});
    }

    void open_link(const xml::Element& e) {
        Link link;
        if (const auto id = xml::attr(e, "id")) {
            const auto rel = c_.rels.find(*id);
            // Only external relationships with a web or mail address give a link; for others the
            // text is kept without one.
            if (rel != c_.rels.end() && rel->second.external) {
                const std::string_view t = text::trim_space(rel->second.target);
                if (!t.empty() && web_target(t)) link.target = link_url(t);
            }
        }
        if (paras_.empty()) return;
        paras_.back().link = std::move(link);
        paras_.back().link_start = paras_.back().spans.size();
    }

    void close_link() {
        if (paras_.empty()) return;
        Para& p = paras_.back();
        std::optional<Link> link = std::move(p.link);
        p.link.reset();
        if (!link || !link->target) return;
        // The range is capped at the spans present, so the erase below stays within the vector.
        const std::size_t from = std::min(p.link_start, p.spans.size());
        // Emphasis is rendered now, inside the brackets, and the whole link goes back as one plain
        // span. Left bold, it would get a second pair of markers when the paragraph is rendered.
        const std::string rendered = render_spans(p.spans, from);
        std::string raw;
        for (std::size_t i = from; i < p.spans.size(); ++i) raw += p.spans[i].raw;
        p.spans.erase(p.spans.begin() + static_cast<std::ptrdiff_t>(from), p.spans.end());
        const std::string_view inner = text::trim_space(rendered);
        if (inner.empty()) return;
        std::string text;
        // Outer space moves outside the brackets: " site " gives " [site](...) ".
        text += std::string_view(rendered).substr(0, text::leading_space(rendered));
        // The file's brackets are escaped already, so the text cannot end the link.
        text += '[';
        text += inner;
        text += "](" + *link->target + ")";
        // The text was counted when it was pushed, so only the target and the four characters "[",
        // "](" and ")" are added.
        produce(link->target->size() + 4);
        text += std::string_view(rendered).substr(rendered.size() - text::trailing_space(rendered));
        p.spans.push_back({std::move(text), false, false, false, std::move(raw)});
    }

    void end_paragraph() {
        if (paras_.empty()) return;
        // The paragraph is taken off the stack first, so that from here paras_ holds only the
        // paragraphs around it, as when it lies in a text box.
        Para p = std::move(paras_.back());
        paras_.pop_back();
        // A code style gives a code block only at the top level. In a cell or text box, or with a
        // list number, the paragraph takes the normal path, where the text can be merged and the
        // list counter moves on.
        if (p.style && paras_.empty() && (tables_.empty() || !tables_.back().cell) &&
            c_.numbering.is_code_style(*p.style) && !c_.numbering.resolve(p.style, std::nullopt) &&
            !p.num_id) {
            end_code_paragraph(p);
            return;
        }
        std::string t = render_spans(p.spans);
        // A picture taken out of the line leaves the spaces from both sides of it, so runs of
        // spaces shrink to one: "a  b" becomes "a b". Tabs and line breaks stay.
        if (!p.images.empty()) {
            std::string collapsed;
            std::size_t start = 0;
            // The extra step at i == size closes the last word.
            for (std::size_t i = 0; i <= t.size(); ++i) {
                if (i < t.size() && t[i] != ' ') continue;
                if (i > start) {
                    if (!collapsed.empty()) collapsed += ' ';
                    collapsed.append(t, start, i - start);
                }
                start = i + 1;
            }
            t = std::move(collapsed);
        }
        // Line starts are escaped after trimming, once it is settled which character begins each
        // line. The list label is added later and has its own escaping.
        t = markdown_text::escape_line_starts(text::trim_space(markdown_text::trim_line_ends(t)));
        std::optional<uint8_t> heading;
        if (p.style) heading = c_.numbering.heading_level(*p.style);
        std::optional<docx_numbering::DirectNumbering> direct;
        // A level without a number id is dropped here, leaving the style alone to decide.
        if (p.num_id) direct = docx_numbering::DirectNumbering{*p.num_id, p.ilvl};
        const auto numbering = c_.numbering.resolve(p.style, direct);
        bool list_item = false;
        uint8_t list_level = 0;
        std::string label;
        if (!numbering) {
            // Without a numbering instance, a list style still makes a list item, at level 0,
            // unless the style is a heading.
            list_item = p.style && !heading && c_.numbering.is_list_style(*p.style);
        } else {
            // Advances the running counters, so it has to be called once for each numbered
            // paragraph, in document order, even when the paragraph is empty.
            const docx_numbering::NextLabel next =
                c_.numbering.next_label(numbering->first, numbering->second);
            switch (next.kind) {
                case docx_numbering::NextLabel::Kind::Unresolved:
                    list_item = true;
                    break;
                case docx_numbering::NextLabel::Kind::Bullet:
                    list_item = true;
                    list_level = numbering->second;
                    break;
                case docx_numbering::NextLabel::Kind::Text:
                    // A counted label is written into the text, and the paragraph stays a heading
                    // or plain text instead of a list item: label "2.1" and text "Scope" give "2.1
                    // Scope". With no text, the label stands alone.
                    label = markdown_text::escape_source_text(next.text);
                    produce(label.size());
                    break;
            }
        }
        std::string text;
        const std::string_view l = text::trim_space(label);
        if (!l.empty())
            text = t.empty() ? std::string(l) : std::string(l) + " " + t;
        else
            text = std::move(t);

        // Inside a text box, text and images go into the enclosing paragraph as spans. This must
        // come before the cell test: when the box lies in a table cell, its text reaches the cell
        // once, through the outer paragraph.
        if (!paras_.empty()) {
            if (!text.empty()) push_plain("\n" + text);
            for (const std::string& link : p.images) push_plain("\n" + link + "\n");
            return;
        }
        if (!tables_.empty() && tables_.back().cell) {
            if (!text.empty()) table::append_to_cell(tables_.back().cell->text, text);
            for (const std::string& link : p.images)
                table::append_to_cell(tables_.back().cell->text, link);
            return;
        }
        if (!text.empty()) {
            Block b;
            // Heading wins over list item when a paragraph is both; one that is neither keeps the
            // default kind.
            if (heading) {
                b.kind = BlockKind::Heading;
                b.level = *heading;
            } else if (list_item) {
                b.kind = BlockKind::ListItem;
                b.level = list_level;
            }
            b.text = std::move(text);
            blocks_.push_back(std::move(b));
        }
        for (std::string& link : p.images) {
            Block b;
            b.kind = BlockKind::Image;
            b.text = std::move(link);
            blocks_.push_back(std::move(b));
        }
    }

    // A line of code: its text as the file has it, without emphasis, leading space kept.
    void end_code_paragraph(Para& p) {
        std::string raw;
        // The raw text is joined because Markdown escapes would show up as stray backslashes in a
        // code block. A link gives its words without the address.
        for (const Span& s : p.spans) raw += s.raw;
        Block b;
        b.kind = BlockKind::Code;
        b.text = markdown_text::trim_line_ends(raw);
        // Pushed even when empty, so blank lines between lines of code survive.
        blocks_.push_back(std::move(b));
        for (std::string& link : p.images) {
            Block image;
            image.kind = BlockKind::Image;
            image.text = std::move(link);
            blocks_.push_back(std::move(image));
        }
    }

    bool end_cell() {
        if (tables_.empty() || !tables_.back().cell) return true;
        Table& t = tables_.back();
        Cell cell = std::move(*t.cell);
        t.cell.reset();
        // The row is full. A cell with text fails the walk rather than vanish from the output;
        // empty and merged cells can be dropped without loss.
        if (t.row.size() >= limits::kMaxTableColumns) {
            if (!cell.merged && !cell.text.empty()) {
                failure_ = Error(std::string(limits::kTableTooWide));
                return false;
            }
            return true;
        }
        t.row.push_back(cell.merged ? std::string() : std::move(cell.text));
        const std::size_t room = limits::kMaxTableColumns - t.row.size();
        // A cell of span 3 is followed by two empty ones, which keeps later cells in their grid
        // column. The cap stops a huge span in the file from forcing a huge row.
        const std::size_t extra = std::min<std::size_t>(cell.span - 1, room);
        t.row.resize(t.row.size() + extra);
        return true;
    }

    bool end_row() {
        if (tables_.empty()) return true;
        Table& t = tables_.back();
        // What the open tables would write, with every row padded to its table's width.
        open_cells_ -= t.rows.size() * t.width;
        // One wide row widens the whole table, so the old share is taken out and the new one
        // added: two rows of width 3 count 6, and a third row of 5 makes it 3 * 5 = 15.
        t.width = std::max(t.width, t.row.size());
        t.rows.push_back(std::move(t.row));
        t.row.clear();
        open_cells_ += t.rows.size() * t.width;
        if (table_cells_ + open_cells_ > limits::kMaxTableCells) {
            failure_ = Error(std::string(limits::kTooManyTableCells));
            return false;
        }
        return true;
    }

    void end_table() {
        if (tables_.empty()) return;
        Table t = std::move(tables_.back());
        tables_.pop_back();
        // The count moves from open to ended tables, so the sum checked in end_row stays the same,
        // and nested tables count as well.
        open_cells_ -= t.rows.size() * t.width;
        table_cells_ += t.rows.size() * t.width;
        // A Markdown cell cannot hold a table, so a nested one is flattened into the text of the
        // cell around it, and the result records that this happened.
        if (!tables_.empty() && tables_.back().cell) {
            const std::string flat(text::trim_space(flatten_rows(t.rows)));
            std::string& cell = tables_.back().cell->text;
            if (!flat.empty()) {
                if (!cell.empty()) cell += ' ';
                cell += flat;
            }
            result_.nested_tables = true;
            return;
        }
        // A table without text in a single cell writes no block. The return has to follow the move
        // directly, as both loops still refer to the rows.
        for (const table::Row& row : t.rows) {
            for (const std::string& cell : row) {
                if (!cell.empty()) {
                    Block b;
                    b.kind = BlockKind::Table;
                    b.rows = std::move(t.rows);
                    blocks_.push_back(std::move(b));
                    return;
                }
            }
        }
    }

    bool picture(const xml::Element& e) {
        // "blip" names its part with "embed" and the older "imagedata" with "id". With neither,
        // the picture is counted as linked.
        std::optional<std::string> id = xml::attr(e, "embed");
        if (!id) id = xml::attr(e, "id");
        assets::AssetOutcome outcome;
        if (!id) {
            ++c_.assets.linked;
            outcome = {assets::AssetOutcome::Linked{}};
        } else {
            auto resolved = resolve_media(*id);
            if (!resolved) return false;
            outcome = std::move(*resolved);
        }
        emit_image(outcome);
        return true;
    }

    // Nothing when the cancel flag was seen set before the read.
    std::optional<assets::AssetOutcome> resolve_media(const std::string& id) {
        const auto rel = c_.rels.find(id);
        if (rel == c_.rels.end()) {
            ++c_.assets.missing;
            return assets::AssetOutcome{assets::AssetOutcome::Missing{}};
        }
        if (rel->second.external) {
            ++c_.assets.linked;
            return assets::AssetOutcome{assets::AssetOutcome::Linked{}};
        }
        // Targets are relative to the "word" folder: "media/a.png" becomes "word/media/a.png". The
        // resolved path is the cache key, so two relationships to one part share an entry.
        const std::string part = resolve_target("word", rel->second.target);
        // A part used again is neither read nor added a second time, and the failure counters
        // below rise once per part. External and unknown relationships return earlier and count at
        // each use.
        if (const auto cached = media_cache_.find(part); cached != media_cache_.end())
            return cached->second;
        // Checked just before the read, since one drawing event can load a large file.
        if (c_.cancel.load(std::memory_order_relaxed)) {
            failure_ = Error(ErrorKind::Cancelled, std::string(kCancelledMessage));
            return std::nullopt;
        }
        MediaRead read = c_.read_media(part);
        assets::AssetOutcome outcome;
        switch (read.kind) {
            case MediaRead::Kind::Found:
                outcome = c_.assets.add(std::move(read.bytes), part);
                break;
            case MediaRead::Kind::TooBig:
                ++c_.assets.too_large;
                outcome = {assets::AssetOutcome::TooLarge{}};
                break;
            case MediaRead::Kind::OverBudget:
                ++c_.assets.over_limit;
                outcome = {assets::AssetOutcome::OverLimit{}};
                break;
            case MediaRead::Kind::NotFound:
                ++c_.assets.missing;
                outcome = {assets::AssetOutcome::Missing{}};
                break;
        }
        media_cache_.emplace(part, outcome);
        return outcome;
    }

    void emit_image(const assets::AssetOutcome& outcome) {
        DrawingState& d = drawings_.back();
        // Set for markers as well as stored images. A stored image adds no span, so without this
        // flag end_drawing would report the drawing as omitted.
        d.emitted = true;
        if (const auto* stored = outcome.stored()) {
            produce(stored->name.size() + 16);
            if (!paras_.empty())
                paras_.back().images.push_back(
                    assets::image_markdown(d.alt.value_or(""), stored->name));
            return;
        }
        // The outcome's marker goes into the text at the point where the picture stood.
        push_plain(outcome.marker());
    }

    void end_drawing() {
        if (drawings_.empty()) return;
        const DrawingState d = drawings_.back();
        drawings_.pop_back();
        const std::size_t spans = paras_.empty() ? 0 : paras_.back().spans.size();
        // Neither a picture nor text came out of the drawing, as with a chart, so a comment holds
        // its place and the drawing is counted.
        if (!d.emitted && spans == d.span_mark) {
            ++result_.drawings_left_out;
            push_plain("<!-- [image omitted] -->");
        }
    }

    void end_note() {
        if (!note_id_) return;
        const std::string id = std::move(*note_id_);
        note_id_.reset();
        const std::size_t from = std::min(note_start_, blocks_.size());
        std::string text;
        for (std::size_t i = from; i < blocks_.size(); ++i) {
            const Block& b = blocks_[i];
            // A note is kept as one line of text, so its blocks are joined by spaces. Code blocks
            // hold raw text and are escaped only here.
            const std::string piece = b.kind == BlockKind::Table ? flatten_rows(b.rows)
                                      : b.kind == BlockKind::Code
                                          ? markdown_text::escape_source_text(b.text)
                                          : b.text;
            if (piece.empty()) continue;
            if (!text.empty()) text += ' ';
            text += piece;
        }
        // The note's blocks leave the list, so they are not returned as blocks of the part.
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(from), blocks_.end());
        const NoteKind kind = mode_ == WalkMode::Footnotes ? NoteKind::Footnote : NoteKind::Endnote;
        // Stored even when empty, so that a reference to an empty note still gets its number.
        c_.notes.texts[{kind, id}] = std::move(text);
    }

    void note_reference(const xml::Element& e, NoteKind kind) {
        const auto id = xml::attr(e, "id");
        if (!id) {
            ++result_.missing_notes;
            return;
        }
        const std::pair<NoteKind, std::string> key{kind, *id};
        if (!c_.notes.texts.count(key)) {
            ++result_.missing_notes;
            return;
        }
        // Footnotes and endnotes share one sequence, numbered by first use: footnote 7, endnote 2,
        // then footnote 7 again give [^1], [^2], [^1]. The order list grows with each new number,
        // so number n is its entry n - 1.
        auto [slot, first] = c_.notes.numbers.try_emplace(key, c_.notes.order.size() + 1);
        if (first) c_.notes.order.push_back(key);
        const std::size_t number = slot->second;
        push_plain("[^" + std::to_string(number) + "]");
    }

    // Held by reference, so the context must outlive the walker.
    const WalkContext& c_;
    WalkMode mode_;
    WalkResult result_;
    std::vector<Block> blocks_;
    // Innermost last; more than one is open while a text box is read.
    std::vector<Para> paras_;
    std::vector<Table> tables_;
    std::vector<DrawingState> drawings_;
    std::vector<std::pair<std::optional<RunState>, bool>> saved_runs_;
    std::optional<std::string> note_id_;
    std::size_t note_start_ = 0;
    std::map<std::string, assets::AssetOutcome> media_cache_;
    uint32_t skip_depth_ = 0;
    // Cells, as written, of the tables this walk has ended.
    uint64_t table_cells_ = 0;
    // Cells, as written, of the tables still open.
    uint64_t open_cells_ = 0;
    std::optional<RunState> run_;
    bool in_text_ = false;
    std::optional<Error> failure_;
};

}  // namespace

Result<WalkResult> walk(const WalkContext& context, WalkMode mode, std::string xml) {
    Walker walker(context, mode);
    return walker.run(std::move(xml));
}

// Turns a relationship target into the path of a package member, without a leading slash. A target
// starting with "/" is taken from the package root, others from base_folder: "word" with
// "../media/a.png" gives "media/a.png".
std::string resolve_target(std::string_view base_folder, std::string_view target) {
    std::string t(text::trim_space(target));
    // A space written as "%20" names the member with the space.
    for (std::size_t at = t.find("%20"); at != std::string::npos; at = t.find("%20", at + 1))
        t.replace(at, 3, " ");
    std::vector<std::string> segments;
    auto push_path = [&](std::string_view path) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= path.size(); ++i) {
            // The end of the path closes the last segment just as a slash does.
            if (i < path.size() && path[i] != '/') continue;
            const std::string_view seg = path.substr(start, i - start);
            start = i + 1;
            if (seg.empty() || seg == ".") continue;
            if (seg == "..") {
                // A ".." above the root has no effect.
                if (!segments.empty()) segments.pop_back();
                continue;
            }
            segments.emplace_back(seg);
        }
    };
    if (t.empty() || t.front() != '/') push_path(base_folder);
    push_path(t);
    std::string out;
    for (const std::string& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

}  // namespace tavvel_lib::convert::docx
