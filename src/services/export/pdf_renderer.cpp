#include "services/export/pdf_renderer.hpp"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <map>
#include <vector>

#include "markdown/document.hpp"
#include "services/export/image_filter.hpp"
#include "services/export/link_safety.hpp"
#include "services/export/pdf_fonts.hpp"
#include "services/export/pdf_images.hpp"

namespace tavvel_lib::services::pdf_export {

namespace md = tavvel_lib::markdown;

namespace {

constexpr double kPtPerMm = 72.0 / 25.4;
constexpr double kIndent = 18.0;  // a list level or a quote
constexpr double kCellPadding = 4.0;
constexpr double kCodePadding = 4.0;

struct CairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct AttrListUnref {
    void operator()(PangoAttrList* l) const { pango_attr_list_unref(l); }
};
struct FontDescFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using Layout = std::unique_ptr<PangoLayout, GObjectUnref>;

struct LinkSpan {
    std::size_t begin = 0, end = 0;
    std::string url;
};

// The text of one block with its inline marks.
struct Inline {
    std::string text;
    std::unique_ptr<PangoAttrList, AttrListUnref> attrs{pango_attr_list_new()};
    std::vector<LinkSpan> links;
};

struct Open {
    md::NodeKind kind;
    std::size_t begin;
    std::string url;
};

void add_attr(Inline& in, PangoAttribute* attr, std::size_t begin, std::size_t end) {
    attr->start_index = static_cast<guint>(begin);
    attr->end_index = static_cast<guint>(end);
    pango_attr_list_insert(in.attrs.get(), attr);
}

// A link target in a cairo tag attribute: quoted, its quote and backslash escaped.
std::string tag_uri(std::string_view url) {
    std::string out;
    for (char c : url) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Pango refuses text that is not UTF-8; the parser gave checked text, but a literal can end
// in the middle of nothing else, so this is only a guard.
void append_text(std::string& out, std::string_view text) {
    for (char c : text) out.push_back(c == '\0' ? ' ' : c);
}

class Renderer {
  public:
    Renderer(std::string_view source, const PdfStyle& style, PrivateFonts& fonts,
             const std::set<std::string, std::less<>>& allowed)
        : source_(source), style_(style), fonts_(fonts), allowed_(allowed) {
        top_ = style.margin_top_mm * kPtPerMm;
        bottom_ = style.page_height_pt - style.margin_bottom_mm * kPtPerMm;
        left_ = style.margin_left_mm * kPtPerMm;
        width_ = style.page_width_pt - left_ - style.margin_right_mm * kPtPerMm;
        y_ = top_;
    }

    Result<std::string> run();

  private:
    // --- pages
    void ensure(double height) {
        if (y_ + height > bottom_ && y_ > top_ + 0.01) new_page();
    }
    void new_page() {
        cairo_show_page(cr_.get());
        y_ = top_;
    }
    double x0() const { return left_ + indent_; }
    double avail() const { return std::max(20.0, width_ - indent_); }

    // --- layouts
    Layout make_layout(const std::string& family, double size, bool bold, double width,
                       TextAlign align) {
        Layout layout(pango_layout_new(context_.get()));
        std::unique_ptr<PangoFontDescription, FontDescFree> desc(pango_font_description_new());
        pango_font_description_set_family(desc.get(), family.c_str());
        pango_font_description_set_size(desc.get(), static_cast<gint>(size * PANGO_SCALE));
        if (bold) pango_font_description_set_weight(desc.get(), PANGO_WEIGHT_BOLD);
        pango_layout_set_font_description(layout.get(), desc.get());
        pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        switch (align) {
            case TextAlign::Left:
                pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT);
                break;
            case TextAlign::Center:
                pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
                break;
            case TextAlign::Right:
                pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT);
                break;
            case TextAlign::Justify:
                pango_layout_set_justify(layout.get(), TRUE);
                break;
        }
        return layout;
    }

    Layout inline_layout(Inline& in, const BlockStyle& block, double width,
                         const std::string* family = nullptr) {
        Layout layout = make_layout(family ? *family : fonts_.body, block.font_size_pt, block.bold,
                                    width, block.align);
        pango_layout_set_text(layout.get(), in.text.data(), static_cast<int>(in.text.size()));
        pango_layout_set_attributes(layout.get(), in.attrs.get());
        return layout;
    }

    // Clickable areas over the parts of `line` that links cover; the line's left edge at x,
    // its top at top.
    void mark_links(PangoLayoutLine* line, const std::vector<LinkSpan>& links, double x, double top,
                    double height) {
        const std::size_t start = static_cast<std::size_t>(line->start_index);
        const std::size_t end = start + static_cast<std::size_t>(line->length);
        for (const LinkSpan& link : links) {
            const std::size_t b = std::max(start, link.begin), e = std::min(end, link.end);
            if (b >= e || link.url.empty()) continue;
            int xb = 0, xe = 0;
            pango_layout_line_index_to_x(line, static_cast<int>(b), FALSE, &xb);
            pango_layout_line_index_to_x(line, static_cast<int>(e), FALSE, &xe);
            const double l = x + std::min(xb, xe) / double(PANGO_SCALE);
            const double w = std::abs(xe - xb) / double(PANGO_SCALE);
            if (w <= 0) continue;
            const std::string attrs = "rect=[" + std::to_string(l) + " " + std::to_string(top) +
                                      " " + std::to_string(w) + " " + std::to_string(height) +
                                      "] uri='" + tag_uri(link.url) + "'";
            cairo_tag_begin(cr_.get(), CAIRO_TAG_LINK, attrs.c_str());
            cairo_tag_end(cr_.get(), CAIRO_TAG_LINK);
        }
    }

    // The quote bars beside a line.
    void quote_bars(double top, double height) {
        for (int q = 0; q < static_cast<int>(quote_x_.size()); ++q) {
            cairo_set_source_rgb(cr_.get(), 0.82, 0.85, 0.88);
            cairo_rectangle(cr_.get(), quote_x_[q], top, 2.5, height);
            cairo_fill(cr_.get());
        }
    }

    void draw_marker(double top, double baseline) {
        if (marker_.empty()) return;
        Layout m = make_layout(fonts_.body, style_.paragraph.font_size_pt, false, kIndent,
                               TextAlign::Left);
        pango_layout_set_text(m.get(), marker_.data(), static_cast<int>(marker_.size()));
        PangoLayoutLine* line = pango_layout_get_line_readonly(m.get(), 0);
        cairo_set_source_rgb(cr_.get(), 0.12, 0.14, 0.16);
        cairo_move_to(cr_.get(), x0() - kIndent, baseline);
        pango_cairo_show_layout_line(cr_.get(), line);
        (void)top;
        marker_.clear();
    }

    // Draws `layout` line by line at the current indent, breaking pages between lines.
    // `fill` paints a background behind each line (code).
    void draw_lines(PangoLayout* layout, const std::vector<LinkSpan>& links, double pad_x,
                    const double* fill) {
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            const double h = logical.height / double(PANGO_SCALE);
            ensure(h);
            const double baseline =
                y_ + (pango_layout_iter_get_baseline(it) - logical.y) / double(PANGO_SCALE);
            const double x = x0() + pad_x + logical.x / double(PANGO_SCALE);
            if (fill) {
                cairo_set_source_rgb(cr_.get(), fill[0], fill[1], fill[2]);
                cairo_rectangle(cr_.get(), x0(), y_, avail(), h);
                cairo_fill(cr_.get());
            }
            quote_bars(y_, h);
            draw_marker(y_, baseline);
            cairo_set_source_rgb(cr_.get(), 0.12, 0.14, 0.16);
            cairo_move_to(cr_.get(), x, baseline);
            pango_cairo_show_layout_line(cr_.get(), line);
            mark_links(line, links, x0() + pad_x, y_, h);
            y_ += h;
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
    }

    // --- blocks
    void space(double points) {
        y_ += points;
        if (y_ > bottom_) new_page();
    }

    void flush_text() {
        if (!in_text_) return;
        Inline& in = *current_;
        // Marks still open continue into whatever follows an image.
        for (Open& o : open_) close_mark(in, o, in.text.size());
        const bool blank = std::all_of(in.text.begin(), in.text.end(),
                                       [](char c) { return c == ' ' || c == '\n'; });
        if (!blank) {
            const BlockStyle& block = block_style();
            Layout layout = inline_layout(in, block, avail());
            if (heading_level_ > 0) {
                // Keep the heading with two lines of what follows.
                int w = 0, h = 0;
                pango_layout_get_size(layout.get(), &w, &h);
                ensure(h / double(PANGO_SCALE) + 2.6 * style_.paragraph.font_size_pt);
            }
            draw_lines(layout.get(), in.links, 0, nullptr);
        }
        current_ = std::make_unique<Inline>();
        for (Open& o : open_) o.begin = 0;
    }

    const BlockStyle& block_style() const {
        if (heading_level_ > 0) return style_.headings[heading_level_ - 1];
        if (raw_block_) return style_.defaults;
        return style_.paragraph;
    }

    void close_mark(Inline& in, const Open& o, std::size_t end) {
        if (end <= o.begin) return;
        switch (o.kind) {
            case md::NodeKind::Emphasis:
                add_attr(in, pango_attr_style_new(PANGO_STYLE_ITALIC), o.begin, end);
                break;
            case md::NodeKind::Strong:
                add_attr(in, pango_attr_weight_new(PANGO_WEIGHT_BOLD), o.begin, end);
                break;
            case md::NodeKind::Strikethrough:
                add_attr(in, pango_attr_strikethrough_new(TRUE), o.begin, end);
                break;
            case md::NodeKind::Link:
                add_attr(in, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), o.begin, end);
                add_attr(in, pango_attr_foreground_new(0x0909, 0x6969, 0xdada), o.begin, end);
                in.links.push_back({o.begin, end, o.url});
                break;
            default:
                break;
        }
    }

    void append_code(Inline& in, std::string_view text) {
        const std::size_t begin = in.text.size();
        append_text(in.text, text);
        add_attr(in, pango_attr_family_new(fonts_.mono.c_str()), begin, in.text.size());
        add_attr(in, pango_attr_background_new(0xf6f6, 0xf8f8, 0xfafa), begin, in.text.size());
    }

    void code_block(std::string_view literal) {
        std::string text(literal);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.empty()) text = " ";
        Inline in;
        append_text(in.text, text);
        Layout layout = make_layout(fonts_.mono, style_.code_block.font_size_pt, false,
                                    avail() - 2 * kCodePadding, TextAlign::Left);
        pango_layout_set_text(layout.get(), in.text.data(), static_cast<int>(in.text.size()));
        static constexpr double kFill[3] = {0.965, 0.973, 0.98};
        space_fill(kCodePadding, kFill);
        draw_lines(layout.get(), {}, kCodePadding, kFill);
        space_fill(kCodePadding, kFill);
        space(0.6 * style_.paragraph.font_size_pt);
    }

    void space_fill(double h, const double* fill) {
        ensure(h);
        cairo_set_source_rgb(cr_.get(), fill[0], fill[1], fill[2]);
        cairo_rectangle(cr_.get(), x0(), y_, avail(), h);
        cairo_fill(cr_.get());
        quote_bars(y_, h);
        y_ += h;
    }

    void rule() {
        ensure(12);
        cairo_set_source_rgb(cr_.get(), 0.82, 0.85, 0.88);
        cairo_rectangle(cr_.get(), x0(), y_ + 5.5, avail(), 1.0);
        cairo_fill(cr_.get());
        y_ += 12;
    }

    Result<bool> image(const std::string& url, Inline& caption) {
        auto found = surfaces_.find(url);
        if (found == surfaces_.end())
            found = surfaces_.emplace(url, TRY(load_image(std::filesystem::path(url)))).first;
        cairo_surface_t* surface = found->second.get();
        const int pw = cairo_image_surface_get_width(surface);
        const int ph = cairo_image_surface_get_height(surface);
        Layout cap;
        double cap_h = 0;
        if (!caption.text.empty()) {
            BlockStyle cap_style = style_.image_caption;
            cap_style.align = TextAlign::Center;
            cap = inline_layout(caption, cap_style, avail());
            int w = 0, h = 0;
            pango_layout_get_size(cap.get(), &w, &h);
            cap_h = h / double(PANGO_SCALE) + 3.0;
        }
        double w = avail();
        double h = w * ph / pw;
        const double room = bottom_ - top_ - std::min(cap_h, (bottom_ - top_) / 3);
        if (h > room) {
            h = room;
            w = h * pw / ph;
        }
        ensure(h + std::min(cap_h, (bottom_ - top_) / 3));
        marker_.clear();
        cairo_save(cr_.get());
        cairo_translate(cr_.get(), x0() + (avail() - w) / 2, y_);
        cairo_scale(cr_.get(), w / pw, h / ph);
        cairo_set_source_surface(cr_.get(), surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_.get()), CAIRO_FILTER_GOOD);
        // Filled as a rectangle, not painted: cairo's structure tags refuse a paint as the
        // first mark of a document (a page that starts with a picture).
        cairo_rectangle(cr_.get(), 0, 0, pw, ph);
        cairo_fill(cr_.get());
        cairo_restore(cr_.get());
        y_ += h + 3.0;
        if (cap) draw_lines(cap.get(), {}, 0, nullptr);
        space(0.6 * style_.paragraph.font_size_pt);
        return true;
    }

    // --- tables
    struct Cell {
        Inline content;
        md::TableAlignment align = md::TableAlignment::None;
    };
    struct Row {
        bool header = false;
        std::vector<std::unique_ptr<Cell>> cells;
    };

    struct LaidRow {
        std::vector<Layout> layouts;
        double height = 0;
    };

    LaidRow lay_row(Row& row, std::size_t columns) {
        LaidRow out;
        const double col = avail() / static_cast<double>(columns);
        for (auto& cell : row.cells) {
            BlockStyle s = row.header ? style_.table_header : style_.table_cell;
            if (row.header) s.bold = true;
            s.align = cell->align == md::TableAlignment::Center  ? TextAlign::Center
                      : cell->align == md::TableAlignment::Right ? TextAlign::Right
                                                                 : TextAlign::Left;
            Layout l = inline_layout(cell->content, s, col - 2 * kCellPadding);
            int w = 0, h = 0;
            pango_layout_get_size(l.get(), &w, &h);
            out.height = std::max(out.height, h / double(PANGO_SCALE) + 2 * kCellPadding);
            out.layouts.push_back(std::move(l));
        }
        return out;
    }

    struct CellLine {
        PangoLayoutLine* line;
        double x, height, baseline;  // x and baseline within the cell's text box
    };

    static std::vector<CellLine> cell_lines(PangoLayout* layout) {
        std::vector<CellLine> out;
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            out.push_back({pango_layout_iter_get_line_readonly(it), logical.x / double(PANGO_SCALE),
                           logical.height / double(PANGO_SCALE),
                           (pango_layout_iter_get_baseline(it) - logical.y) / double(PANGO_SCALE)});
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        return out;
    }

    void cell_borders(std::size_t columns, double top, double bottom) {
        const double col = avail() / static_cast<double>(columns);
        cairo_set_source_rgb(cr_.get(), 0.82, 0.85, 0.88);
        cairo_set_line_width(cr_.get(), 0.6);
        for (std::size_t c = 0; c < columns; ++c)
            cairo_rectangle(cr_.get(), x0() + col * static_cast<double>(c), top, col, bottom - top);
        cairo_stroke(cr_.get());
    }

    // Draws a row line by line across its cells; a row taller than the room left goes on over
    // the next page, after `header` is drawn there again.
    void draw_row(Row& row, LaidRow& laid, std::size_t columns, Row* header = nullptr,
                  LaidRow* header_laid = nullptr) {
        const double col = avail() / static_cast<double>(columns);
        if (row.header) {
            cairo_set_source_rgb(cr_.get(), 0.965, 0.973, 0.98);
            cairo_rectangle(cr_.get(), x0(), y_, avail(), laid.height);
            cairo_fill(cr_.get());
        }
        std::vector<std::vector<CellLine>> cells;
        std::size_t slots = 0;
        for (auto& layout : laid.layouts) {
            cells.push_back(cell_lines(layout.get()));
            slots = std::max(slots, cells.back().size());
        }
        double segment_top = y_;
        double y = y_ + kCellPadding;
        for (std::size_t k = 0; k < slots; ++k) {
            double slot = 0;
            for (const auto& lines : cells)
                if (k < lines.size()) slot = std::max(slot, lines[k].height);
            if (y + slot + kCellPadding > bottom_ && y > segment_top + kCellPadding + 0.01) {
                cell_borders(columns, segment_top, y + kCellPadding);
                new_page();
                if (header && header_laid) draw_row(*header, *header_laid, columns);
                segment_top = y_;
                y = y_ + kCellPadding;
            }
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (k >= cells[c].size()) continue;
                const CellLine& l = cells[c][k];
                const double cx = x0() + col * static_cast<double>(c) + kCellPadding;
                cairo_set_source_rgb(cr_.get(), 0.12, 0.14, 0.16);
                cairo_move_to(cr_.get(), cx + l.x, y + l.baseline);
                pango_cairo_show_layout_line(cr_.get(), l.line);
                mark_links(l.line, row.cells[c]->content.links, cx, y, l.height);
            }
            y += slot;
        }
        y += kCellPadding;
        cell_borders(columns, segment_top, y);
        y_ = y;
    }

    void table() {
        std::size_t columns = 1;
        for (auto& r : rows_) columns = std::max(columns, r->cells.size());
        Row* header = nullptr;
        LaidRow header_laid;
        for (auto& r : rows_) {
            LaidRow laid = lay_row(*r, columns);
            if (r->header) {
                // The header and the first row start on one page.
                double first = 0;
                for (auto& o : rows_)
                    if (!o->header) {
                        first = lay_row(*o, columns).height;
                        break;
                    }
                ensure(laid.height + first);
                header = r.get();
                header_laid = lay_row(*r, columns);
                draw_row(*r, laid, columns);
                continue;
            }
            // A row that fits on a page is not split.
            const double room = bottom_ - top_ - (header ? header_laid.height : 0.0);
            if (y_ + laid.height > bottom_ && y_ > top_ + 0.01 && laid.height <= room) {
                new_page();
                if (header) draw_row(*header, header_laid, columns);
            }
            draw_row(*r, laid, columns, header, &header_laid);
        }
        rows_.clear();
        space(0.6 * style_.paragraph.font_size_pt);
    }

    // --- the walk
    Result<bool> walk(const md::Document& doc);

    std::string_view source_;
    const PdfStyle& style_;
    PrivateFonts& fonts_;
    const std::set<std::string, std::less<>>& allowed_;

    std::unique_ptr<cairo_t, CairoDestroy> cr_;
    std::unique_ptr<PangoContext, GObjectUnref> context_;
    std::map<std::string, Surface> surfaces_;

    double top_ = 0, bottom_ = 0, left_ = 0, width_ = 0, y_ = 0;
    double indent_ = 0;
    std::vector<double> quote_x_;
    std::string marker_;

    bool in_text_ = false;
    int heading_level_ = 0;
    bool raw_block_ = false;
    std::unique_ptr<Inline> current_ = std::make_unique<Inline>();
    std::vector<Open> open_;

    struct ListState {
        bool ordered = false;
        int next = 1;
        bool tight = true;
    };
    std::vector<ListState> lists_;

    bool in_table_ = false;
    std::vector<std::unique_ptr<Row>> rows_;

    int image_depth_ = 0;
    std::string image_url_;
    Inline caption_;
};

Result<bool> Renderer::walk(const md::Document& doc) {
    md::Walker walker(doc);
    md::Event ev;
    // Where the inline events of the moment go: a cell, a caption or the block's text.
    auto target = [&]() -> Inline& {
        if (image_depth_ > 0) return caption_;
        if (in_table_ && !rows_.empty() && !rows_.back()->cells.empty())
            return rows_.back()->cells.back()->content;
        return *current_;
    };
    auto source_of = [&](const md::ByteRange& r) {
        return r.end > r.begin && r.end <= source_.size() ? source_.substr(r.begin, r.end - r.begin)
                                                          : std::string_view();
    };
    while (walker.next(ev)) {
        const md::NodeKind kind = ev.node.kind();
        const bool start = ev.type == md::EventType::Start;
        const bool end = ev.type == md::EventType::End;
        if (image_depth_ > 0 && kind != md::NodeKind::Image) {
            // A description is plain text: its marks and inner images are its words.
            if (ev.type == md::EventType::Leaf) {
                if (kind == md::NodeKind::SoftBreak || kind == md::NodeKind::LineBreak)
                    caption_.text.push_back(' ');
                else if (kind == md::NodeKind::Text || kind == md::NodeKind::Code)
                    append_text(caption_.text, ev.text);
                else
                    append_text(caption_.text, source_of(ev.range));
            }
            continue;
        }
        switch (kind) {
            case md::NodeKind::Document:
            case md::NodeKind::FootnoteDefinition:
                break;
            case md::NodeKind::Paragraph:
            case md::NodeKind::Heading:
                if (start) {
                    in_text_ = true;
                    heading_level_ = kind == md::NodeKind::Heading ? ev.node.heading_level() : 0;
                    if (heading_level_ > 0 && y_ > top_ + 0.01)
                        space(0.5 * style_.headings[heading_level_ - 1].font_size_pt);
                } else if (end) {
                    flush_text();
                    const double after =
                        heading_level_ > 0 ? 0.35 * style_.headings[heading_level_ - 1].font_size_pt
                        : (!lists_.empty() && lists_.back().tight)
                            ? 0.15 * style_.paragraph.font_size_pt
                            : 0.6 * style_.paragraph.font_size_pt;
                    in_text_ = false;
                    heading_level_ = 0;
                    open_.clear();
                    space(after);
                }
                break;
            case md::NodeKind::BlockQuote:
                if (start) {
                    quote_x_.push_back(x0());
                    indent_ += kIndent * 0.7;
                } else if (end) {
                    quote_x_.pop_back();
                    indent_ -= kIndent * 0.7;
                }
                break;
            case md::NodeKind::List:
                if (start) {
                    lists_.push_back(
                        {ev.node.list_ordered(), ev.node.list_start(), ev.node.list_tight()});
                } else if (end) {
                    lists_.pop_back();
                    if (lists_.empty()) space(0.45 * style_.paragraph.font_size_pt);
                }
                break;
            case md::NodeKind::Item:
                if (start) {
                    indent_ += kIndent;
                    ListState& list = lists_.empty() ? lists_.emplace_back() : lists_.back();
                    if (auto checked = ev.node.task_checked())
                        marker_ = *checked ? "[x]" : "[ ]";
                    else if (list.ordered)
                        marker_ = std::to_string(list.next++) + ".";
                    else
                        marker_ = lists_.size() % 2 == 1 ? "\u2022" : "-";
                } else if (end) {
                    indent_ -= kIndent;
                    marker_.clear();
                }
                break;
            case md::NodeKind::CodeBlock:
                code_block(ev.text);
                break;
            case md::NodeKind::HtmlBlock: {
                // Raw HTML is printed as the text it is.
                Inline in;
                std::string text(ev.text);
                while (!text.empty() && text.back() == '\n') text.pop_back();
                append_text(in.text, text);
                raw_block_ = true;
                Layout l = inline_layout(in, style_.defaults, avail());
                draw_lines(l.get(), {}, 0, nullptr);
                raw_block_ = false;
                space(0.6 * style_.paragraph.font_size_pt);
                break;
            }
            case md::NodeKind::ThematicBreak:
                rule();
                break;
            case md::NodeKind::Table:
                if (start) {
                    in_table_ = true;
                } else if (end) {
                    in_table_ = false;
                    table();
                }
                break;
            case md::NodeKind::TableRow:
                if (start) {
                    rows_.push_back(std::make_unique<Row>());
                    rows_.back()->header = ev.node.table_header_row();
                }
                break;
            case md::NodeKind::TableCell:
                if (start && !rows_.empty()) {
                    auto cell = std::make_unique<Cell>();
                    cell->align = ev.node.table_alignment();
                    rows_.back()->cells.push_back(std::move(cell));
                } else if (end) {
                    open_.clear();
                }
                break;
            case md::NodeKind::Image:
                if (start) {
                    if (image_depth_++ == 0) {
                        image_url_ = std::string(ev.node.url());
                        caption_ = Inline();
                    }
                } else if (end && --image_depth_ == 0) {
                    Inline caption = std::move(caption_);
                    caption_ = Inline();
                    const auto trimmed = image_url_;
                    if (allowed_.contains(trimmed) && !in_table_) {
                        flush_text();
                        TRY(image(trimmed, caption));
                    } else {
                        // Not an image of this export, or in a cell: its words stand in.
                        append_text(target().text, caption.text);
                    }
                }
                break;
            case md::NodeKind::Emphasis:
            case md::NodeKind::Strong:
            case md::NodeKind::Strikethrough:
            case md::NodeKind::Link:
                if (start) {
                    // A link whose target could run something or reach a local file is
                    // printed as its words, with no mark and no clickable area.
                    const bool link = kind == md::NodeKind::Link;
                    const bool live = link && export_links::safe_link_target(ev.node.url());
                    open_.push_back({link && !live ? md::NodeKind::Other : kind,
                                     target().text.size(),
                                     live ? std::string(ev.node.url()) : std::string()});
                } else if (end && !open_.empty()) {
                    const Open o = open_.back();
                    open_.pop_back();
                    close_mark(target(), o, target().text.size());
                }
                break;
            case md::NodeKind::Text:
                append_text(target().text, ev.text);
                break;
            case md::NodeKind::SoftBreak:
                target().text.push_back(' ');
                break;
            case md::NodeKind::LineBreak:
                // A line separator breaks the line within the paragraph.
                target().text.append("\u2028");
                break;
            case md::NodeKind::Code:
                append_code(target(), ev.text);
                break;
            case md::NodeKind::HtmlInline:
            case md::NodeKind::Math:
            case md::NodeKind::FootnoteReference:
            case md::NodeKind::Other:
                if (ev.type == md::EventType::Leaf) append_text(target().text, source_of(ev.range));
                break;
        }
    }
    return true;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

Result<std::string> Renderer::run() {
    // Read before the surface exists: every path out after it finishes the surface while the
    // bytes it writes into are alive.
    auto doc = md::Document::parse(source_, export_parse_options());
    if (!doc) return fail("The text could not be read: " + doc.error().message());
    std::string out;
    Surface surface(cairo_pdf_surface_create_for_stream(append_bytes, &out, style_.page_width_pt,
                                                        style_.page_height_pt));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return fail("The PDF surface could not be made.");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, style_.title.c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Tavvel");
    cr_.reset(cairo_create(surface.get()));
    context_.reset(pango_font_map_create_context(fonts_.map.get()));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context_.get(), options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context_.get(), 72.0);
    pango_cairo_update_context(cr_.get(), context_.get());

    // Links belong to a structure tree; without one the file names elements it never holds.
    cairo_tag_begin(cr_.get(), "Document", "");
    auto walked = walk(*doc);
    cairo_tag_end(cr_.get(), "Document");
    cr_.reset();
    cairo_surface_finish(surface.get());
    if (!walked) return fail(walked.error().message());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return fail(std::string("The PDF could not be written: ") +
                    cairo_status_to_string(cairo_surface_status(surface.get())) + ".");
    surface.reset();
    return out;
}

}  // namespace

Result<std::string> render_pdf(std::string_view markdown, const PdfStyle& style,
                               const RenderFonts& fonts,
                               const std::set<std::string, std::less<>>& allowed_images) {
    const std::shared_ptr<SharedFonts> shared = TRY(shared_private_fonts(fonts));
    std::lock_guard guard(shared->lock);
    Renderer renderer(markdown, style, shared->fonts, allowed_images);
    return renderer.run();
}

}  // namespace tavvel_lib::services::pdf_export
