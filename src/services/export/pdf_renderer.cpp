#include "services/export/pdf_renderer.hpp"

#include <cairo-pdf.h>
#include <fribidi.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "markdown/document.hpp"
#include "services/export/image_filter.hpp"
#include "services/export/link_safety.hpp"
#include "services/export/pdf_fonts.hpp"
#include "services/export/pdf_images.hpp"
#include "util/text.hpp"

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

enum class MarkKind : uint8_t { Italic, Bold, Strikethrough, Link, Code };

// One inline mark over a byte range of a block's text; pango's attributes are made from the
// marks of the part of the text being laid out.
struct Mark {
    MarkKind kind;
    std::size_t begin = 0, end = 0;
};

// The text of one block with its inline marks. Links do not nest, so `links` is in text order.
struct Inline {
    std::string text;
    std::vector<Mark> marks;
    std::vector<LinkSpan> links;
};

struct Open {
    md::NodeKind kind;
    std::size_t begin;
    std::string url;
};

void add_attr(PangoAttrList* list, PangoAttribute* attr, std::size_t begin, std::size_t end) {
    attr->start_index = static_cast<guint>(begin);
    attr->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, attr);
}

// The byte after the last whole character at or before `at`.
std::size_t char_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// Where a window of text that may hold `from` + `limit` bytes ends: after the last forced
// break or paragraph end in its second half, else after its last space, else at a character
// boundary. Each is a place pango may end a line at, so the whole lines before it are the ones
// the full text gives.
std::size_t window_end(std::string_view text, std::size_t from, std::size_t limit) {
    if (text.size() - from <= limit) return text.size();
    const std::size_t hard = from + limit;
    const std::size_t soft = from + limit / 2;
    const std::string_view part = text.substr(soft, hard - soft);
    for (std::size_t k = part.size(); k-- > 0;) {
        if (part[k] == '\n') return soft + k + 1;
        if (k >= 2 && part.compare(k - 2, 3, "\u2028") == 0) return soft + k + 1;
    }
    const std::size_t space = part.rfind(' ');
    if (space != std::string_view::npos) return soft + space + 1;
    return std::max(char_boundary(text, hard), from + 1);
}

// A paragraph's own direction as pango picks it: that of its first strong character
// (neutral when it has none before its end).
PangoDirection paragraph_direction(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size();) {
        uint32_t cp = 0;
        i += util::decode_utf8_lossy_at(text, i, cp);
        if (cp == '\n' || cp == '\r' || cp == 0x2029) break;
        const FriBidiCharType type = fribidi_get_bidi_type(cp);
        if (type == FRIBIDI_TYPE_LTR) return PANGO_DIRECTION_LTR;
        if (type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL) return PANGO_DIRECTION_RTL;
    }
    return PANGO_DIRECTION_NEUTRAL;
}

// The x extent, from the line's left edge in pango units, of the glyphs of `line` whose text
// lies in [begin, end) (indices into the layout's text). Walks the line's glyphs once.
bool glyph_extent(PangoLayoutLine* line, int begin, int end, int& left, int& right) {
    int x = 0;
    bool any = false;
    for (GSList* l = line->runs; l; l = l->next) {
        const auto* run = static_cast<PangoGlyphItem*>(l->data);
        const PangoGlyphString* glyphs = run->glyphs;
        for (int i = 0; i < glyphs->num_glyphs; ++i) {
            const int width = glyphs->glyphs[i].geometry.width;
            const int at = run->item->offset + glyphs->log_clusters[i];
            if (at >= begin && at < end) {
                left = any ? std::min(left, x) : x;
                right = any ? std::max(right, x + width) : x + width;
                any = true;
            }
            x += width;
        }
    }
    return any;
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

// Whether a character is drawn as a glyph: spaces, controls, format marks and variation
// selectors need none from a font.
bool needs_glyph(uint32_t cp) {
    if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) return false;
    switch (g_unichar_type(cp)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

bool is_comment(std::string_view html) { return html.starts_with("<!--"); }

// Raw HTML without its comments, which are notes for whoever edits the file, not the reader.
// A comment left open runs to the end.
std::string without_comments(std::string_view html) {
    std::string out;
    for (;;) {
        const std::size_t open = html.find("<!--");
        if (open == std::string_view::npos) {
            out.append(html);
            return out;
        }
        out.append(html.substr(0, open));
        const std::string_view rest = html.substr(open + 4);
        // "<!-->" and "<!--->" close at once.
        std::size_t close = 0;
        if (rest.starts_with(">"))
            close = 1;
        else if (rest.starts_with("->"))
            close = 2;
        else if (const std::size_t at = rest.find("-->"); at != std::string_view::npos)
            close = at + 3;
        else
            return out;
        html = rest.substr(close);
    }
}

// What the page will hold, read before drawing: the characters that need a glyph, and the
// number of each list's last item (lists in the order they start).
struct Survey {
    std::set<uint32_t> chars;
    std::vector<long long> list_last;
};

Survey survey(const md::Document& doc, std::string_view source) {
    Survey out;
    auto add = [&](std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            uint32_t cp = 0;
            i += util::decode_utf8_lossy_at(text, i, cp);
            if (needs_glyph(cp)) out.chars.insert(cp);
        }
    };
    auto source_of = [&](const md::ByteRange& r) {
        return r.end > r.begin && r.end <= source.size() ? source.substr(r.begin, r.end - r.begin)
                                                         : std::string_view();
    };
    std::vector<std::size_t> lists;
    md::Walker walker(doc);
    md::Event ev;
    while (walker.next(ev)) {
        const md::NodeKind kind = ev.node.kind();
        if (kind == md::NodeKind::List && ev.type == md::EventType::Start) {
            lists.push_back(out.list_last.size());
            out.list_last.push_back(static_cast<long long>(ev.node.list_start()) - 1);
        } else if (kind == md::NodeKind::List && ev.type == md::EventType::End) {
            if (!lists.empty()) lists.pop_back();
        } else if (kind == md::NodeKind::Item && ev.type == md::EventType::Start) {
            if (!lists.empty()) ++out.list_last[lists.back()];
        }
        if (ev.type != md::EventType::Leaf) continue;
        switch (kind) {
            case md::NodeKind::Text:
            case md::NodeKind::Code:
            case md::NodeKind::CodeBlock:
                add(ev.text);
                break;
            case md::NodeKind::HtmlBlock:
                add(without_comments(ev.text));
                break;
            case md::NodeKind::HtmlInline:
                if (!is_comment(source_of(ev.range))) add(source_of(ev.range));
                break;
            case md::NodeKind::Math:
            case md::NodeKind::FootnoteReference:
            case md::NodeKind::Other:
                add(source_of(ev.range));
                break;
            default:
                break;
        }
    }
    return out;
}

// The one warning that names the characters no font has.
std::string missing_glyphs_warning(const std::vector<uint32_t>& missing) {
    constexpr std::size_t kNamed = 12;
    std::string names;
    for (std::size_t i = 0; i < missing.size() && i < kNamed; ++i) {
        if (i > 0) names += ", ";
        char ch[8] = {};
        g_unichar_to_utf8(static_cast<gunichar>(missing[i]), ch);
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(missing[i]));
        names += std::string("\"") + ch + "\" (" + code + ")";
    }
    if (missing.size() > kNamed)
        names += " and " + std::to_string(missing.size() - kNamed) + " more";
    if (missing.size() == 1)
        return "No font on this machine has the character " + names +
               "; it prints as an empty box.";
    return "No font on this machine has the characters " + names + "; they print as empty boxes.";
}

class Renderer {
  public:
    Renderer(std::string_view source, const PdfStyle& style, PrivateFonts& fonts,
             const std::set<std::string, std::less<>>& allowed, const RenderOptions& options,
             const Survey& seen)
        : source_(source),
          style_(style),
          fonts_(fonts),
          allowed_(allowed),
          seen_(seen),
          layout_window_(std::max<std::size_t>(options.layout_window_bytes, 64)) {
        top_ = style.margin_top_mm * kPtPerMm;
        bottom_ = style.page_height_pt - style.margin_bottom_mm * kPtPerMm;
        left_ = style.margin_left_mm * kPtPerMm;
        width_ = style.page_width_pt - left_ - style.margin_right_mm * kPtPerMm;
        y_ = top_;
    }

    Result<std::string> run(const md::Document& doc);
    std::size_t largest_layout() const { return largest_layout_; }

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

    // Pango's attributes for the marks of [from, to), made relative to `from` and `shift`
    // bytes on. Marks are taken in order of their start, so each is inserted at the end of
    // the list, and each window only visits the marks that reach into it.
    class MarkSweep {
      public:
        explicit MarkSweep(const std::vector<Mark>& marks) {
            order_.reserve(marks.size());
            for (const Mark& m : marks) order_.push_back(&m);
            std::stable_sort(order_.begin(), order_.end(),
                             [](const Mark* a, const Mark* b) { return a->begin < b->begin; });
        }

        void attributes(PangoAttrList* list, std::size_t from, std::size_t to, std::size_t shift,
                        const std::string& mono) {
            std::erase_if(live_, [&](const Mark* m) { return m->end <= from; });
            for (; next_ < order_.size() && order_[next_]->begin < to; ++next_)
                if (order_[next_]->end > from) live_.push_back(order_[next_]);
            for (const Mark* m : live_) {
                if (m->begin >= to) continue;
                const std::size_t b = std::max(m->begin, from) - from + shift;
                const std::size_t e = std::min(m->end, to) - from + shift;
                switch (m->kind) {
                    case MarkKind::Italic:
                        add_attr(list, pango_attr_style_new(PANGO_STYLE_ITALIC), b, e);
                        break;
                    case MarkKind::Bold:
                        add_attr(list, pango_attr_weight_new(PANGO_WEIGHT_BOLD), b, e);
                        break;
                    case MarkKind::Strikethrough:
                        add_attr(list, pango_attr_strikethrough_new(TRUE), b, e);
                        break;
                    case MarkKind::Link:
                        add_attr(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), b, e);
                        add_attr(list, pango_attr_foreground_new(0x0909, 0x6969, 0xdada), b, e);
                        break;
                    case MarkKind::Code:
                        add_attr(list, pango_attr_family_new(mono.c_str()), b, e);
                        add_attr(list, pango_attr_background_new(0xf6f6, 0xf8f8, 0xfafa), b, e);
                        break;
                }
            }
        }

      private:
        std::vector<const Mark*> order_;
        std::size_t next_ = 0;
        std::vector<const Mark*> live_;
    };

    // The layout of [from, to) of `in`, after `prefix` (a direction mark or nothing).
    Layout text_layout(const Inline& in, std::size_t from, std::size_t to, std::string_view prefix,
                       MarkSweep& sweep, const BlockStyle& block, double width,
                       const std::string& family) {
        Layout layout = make_layout(family, block.font_size_pt, block.bold, width, block.align);
        std::string_view text = std::string_view(in.text).substr(from, to - from);
        std::string joined;
        if (!prefix.empty()) {
            joined.reserve(prefix.size() + text.size());
            joined.append(prefix).append(text);
            text = joined;
        }
        pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
        std::unique_ptr<PangoAttrList, AttrListUnref> attrs(pango_attr_list_new());
        sweep.attributes(attrs.get(), from, to, prefix.size(), fonts_.mono);
        pango_layout_set_attributes(layout.get(), attrs.get());
        largest_layout_ = std::max(largest_layout_, text.size());
        return layout;
    }

    // The whole of `in` in one layout: for cells and captions, which are measured first.
    Layout inline_layout(const Inline& in, const BlockStyle& block, double width) {
        MarkSweep sweep(in.marks);
        return text_layout(in, 0, in.text.size(), {}, sweep, block, width, fonts_.body);
    }

    // Clickable areas over the parts of `line` that links[first..] cover; `base` is where the
    // layout's text starts in the block's text, less the bytes put before it. The line's left
    // edge is at x, its top at top.
    void mark_links(PangoLayoutLine* line, const std::vector<LinkSpan>& links, std::size_t first,
                    std::ptrdiff_t base, double x, double top, double height) {
        const std::size_t start = static_cast<std::size_t>(base + line->start_index);
        const std::size_t end = start + static_cast<std::size_t>(line->length);
        for (std::size_t k = first; k < links.size() && links[k].begin < end; ++k) {
            const LinkSpan& link = links[k];
            const std::size_t b = std::max(start, link.begin), e = std::min(end, link.end);
            if (b >= e || link.url.empty()) continue;
            int left = 0, right = 0;
            if (!glyph_extent(line, static_cast<int>(b - base), static_cast<int>(e - base), left,
                              right))
                continue;
            const double l = x + left / double(PANGO_SCALE);
            const double w = (right - left) / double(PANGO_SCALE);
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

    // The width of a list marker, set on one line.
    double marker_width(const std::string& marker) {
        Layout m = make_layout(fonts_.body, style_.paragraph.font_size_pt, false, kIndent,
                               TextAlign::Left);
        pango_layout_set_width(m.get(), -1);
        pango_layout_set_text(m.get(), marker.data(), static_cast<int>(marker.size()));
        int w = 0, h = 0;
        pango_layout_get_size(m.get(), &w, &h);
        return w / double(PANGO_SCALE);
    }

    void draw_marker(double top, double baseline) {
        if (marker_.empty()) return;
        Layout m = make_layout(fonts_.body, style_.paragraph.font_size_pt, false, kIndent,
                               TextAlign::Left);
        pango_layout_set_width(m.get(), -1);
        pango_layout_set_text(m.get(), marker_.data(), static_cast<int>(marker_.size()));
        PangoLayoutLine* line = pango_layout_get_line_readonly(m.get(), 0);
        cairo_set_source_rgb(cr_.get(), 0.12, 0.14, 0.16);
        cairo_move_to(cr_.get(), x0() - marker_gutter_, baseline);
        pango_cairo_show_layout_line(cr_.get(), line);
        (void)top;
        marker_.clear();
    }

    // Draws the lines of `layout` at the current indent, breaking pages between lines; with
    // `keep_last` unset its last line is left undrawn and where it starts is given back (in
    // the block's text), otherwise the end of the block's text. `base` maps the layout's
    // indices to the block's text; `link` is the first link that may still cover a line.
    // `fill` paints a background behind each line (code).
    std::size_t draw_layout(PangoLayout* layout, const Inline& in, std::ptrdiff_t base,
                            bool keep_last, std::size_t& link, double pad_x, const double* fill) {
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        std::size_t resume = in.text.size();
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
            if (!keep_last && pango_layout_iter_at_last_line(it)) {
                resume = static_cast<std::size_t>(
                    std::max<std::ptrdiff_t>(base + std::max(line->start_index, 0), 0));
                break;
            }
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
            const auto line_start = static_cast<std::size_t>(base + line->start_index);
            while (link < in.links.size() && in.links[link].end <= line_start) ++link;
            mark_links(line, in.links, link, base, x, y_, h);
            y_ += h;
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        return resume;
    }

    // Draws `in` line by line. Pango's work on one layout grows with the square of its text
    // (each line is measured against the rest of its run), so a long text is laid out a
    // window at a time: every whole line of a window but the last is drawn, and the next
    // window starts where that last line did, so the lines are the ones of one layout. A
    // window that starts inside a paragraph begins with a mark of the paragraph's direction.
    void draw_text(const Inline& in, const BlockStyle& block, const std::string& family,
                   double width, double pad_x, const double* fill) {
        MarkSweep sweep(in.marks);
        std::size_t link = 0;
        std::size_t from = 0;
        std::size_t paragraph = 0;  // where the paragraph holding `from` starts
        PangoDirection direction = PANGO_DIRECTION_NEUTRAL;  // of that paragraph, once asked
        bool direction_known = false;
        std::size_t window = layout_window_;
        while (from < in.text.size()) {
            const std::size_t to = window_end(in.text, from, window);
            const bool last = to == in.text.size();
            std::string_view prefix;
            if (from > paragraph) {
                if (!direction_known) direction = paragraph_direction(in.text, paragraph);
                direction_known = true;
                prefix = direction == PANGO_DIRECTION_RTL ? "\u200F" : "\u200E";
            }
            Layout layout = text_layout(in, from, to, prefix, sweep, block, width, family);
            if (!last && pango_layout_get_line_count(layout.get()) < 2) {
                window *= 2;  // not one whole line yet
                continue;
            }
            const auto base =
                static_cast<std::ptrdiff_t>(from) - static_cast<std::ptrdiff_t>(prefix.size());
            const std::size_t resume = draw_layout(layout.get(), in, base, last, link, pad_x, fill);
            // The last paragraph break among the lines drawn starts the next paragraph.
            const std::string_view drawn = std::string_view(in.text).substr(from, resume - from);
            for (std::size_t k = drawn.size(); k-- > 0;) {
                const bool separator = drawn[k] == '\n' || drawn[k] == '\r' ||
                                       (k >= 2 && drawn.compare(k - 2, 3, "\u2029") == 0);
                if (separator) {
                    paragraph = from + k + 1;
                    direction_known = false;
                    break;
                }
            }
            from = std::max(resume, from + 1);
        }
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
            if (heading_level_ > 0 && in.text.size() <= layout_window_) {
                // Keep the heading with two lines of what follows.
                Layout layout = inline_layout(in, block, avail());
                int w = 0, h = 0;
                pango_layout_get_size(layout.get(), &w, &h);
                ensure(h / double(PANGO_SCALE) + 2.6 * style_.paragraph.font_size_pt);
            }
            draw_text(in, block, fonts_.body, avail(), 0, nullptr);
        }
        current_ = std::make_unique<Inline>();
        for (Open& o : open_) o.begin = 0;
    }

    const BlockStyle& block_style() const {
        if (heading_level_ > 0) return style_.headings[heading_level_ - 1];
        return style_.paragraph;
    }

    void close_mark(Inline& in, const Open& o, std::size_t end) {
        if (end <= o.begin) return;
        switch (o.kind) {
            case md::NodeKind::Emphasis:
                in.marks.push_back({MarkKind::Italic, o.begin, end});
                break;
            case md::NodeKind::Strong:
                in.marks.push_back({MarkKind::Bold, o.begin, end});
                break;
            case md::NodeKind::Strikethrough:
                in.marks.push_back({MarkKind::Strikethrough, o.begin, end});
                break;
            case md::NodeKind::Link:
                in.marks.push_back({MarkKind::Link, o.begin, end});
                in.links.push_back({o.begin, end, o.url});
                break;
            default:
                break;
        }
    }

    void append_code(Inline& in, std::string_view text) {
        const std::size_t begin = in.text.size();
        append_text(in.text, text);
        if (in.text.size() > begin) in.marks.push_back({MarkKind::Code, begin, in.text.size()});
    }

    void code_block(std::string_view literal) {
        std::string text(literal);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.empty()) text = " ";
        Inline in;
        append_text(in.text, text);
        BlockStyle block = style_.code_block;
        block.bold = false;
        block.align = TextAlign::Left;
        static constexpr double kFill[3] = {0.965, 0.973, 0.98};
        space_fill(kCodePadding, kFill);
        draw_text(in, block, fonts_.mono, avail() - 2 * kCodePadding, kCodePadding, kFill);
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
        if (cap) {
            std::size_t link = caption.links.size();
            draw_layout(cap.get(), caption, 0, true, link, 0, nullptr);
        }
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

    BlockStyle cell_style(const Row& row, const Cell& cell) const {
        BlockStyle s = row.header ? style_.table_header : style_.table_cell;
        if (row.header) s.bold = true;
        s.align = cell.align == md::TableAlignment::Center  ? TextAlign::Center
                  : cell.align == md::TableAlignment::Right ? TextAlign::Right
                                                            : TextAlign::Left;
        return s;
    }

    // Columns as wide as their content on one line when the table fits; otherwise each gets
    // its longest word and shares the rest of the width by how much more its content wants.
    void size_columns(std::size_t columns) {
        const double pad = 2 * kCellPadding;
        std::vector<double> least(columns, pad), most(columns, pad);
        for (auto& r : rows_)
            for (std::size_t c = 0; c < r->cells.size() && c < columns; ++c) {
                const Cell& cell = *r->cells[c];
                BlockStyle s = cell_style(*r, cell);
                s.align = TextAlign::Left;
                Layout l = inline_layout(cell.content, s, avail());
                pango_layout_set_width(l.get(), -1);
                int w = 0, h = 0;
                pango_layout_get_size(l.get(), &w, &h);
                most[c] = std::max(most[c], w / double(PANGO_SCALE) + pad);
                // At a width of nothing every break is taken: the widest line is the widest word.
                pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD);
                pango_layout_set_width(l.get(), 1);
                PangoRectangle logical;
                pango_layout_get_extents(l.get(), nullptr, &logical);
                least[c] = std::max(least[c], logical.width / double(PANGO_SCALE) + pad);
            }
        double sum_least = 0, sum_most = 0;
        for (std::size_t c = 0; c < columns; ++c) {
            least[c] = std::min(least[c], most[c]);
            sum_least += least[c];
            sum_most += most[c];
        }
        const double room = avail();
        col_w_.assign(columns, 0);
        for (std::size_t c = 0; c < columns; ++c) {
            if (sum_most <= room)
                col_w_[c] = most[c];
            else if (sum_least >= room)
                col_w_[c] = least[c] * room / sum_least;
            else
                col_w_[c] =
                    least[c] + (most[c] - least[c]) * (room - sum_least) / (sum_most - sum_least);
        }
        col_x_.assign(columns, 0);
        for (std::size_t c = 1; c < columns; ++c) col_x_[c] = col_x_[c - 1] + col_w_[c - 1];
        table_w_ = col_x_.back() + col_w_.back();
    }

    LaidRow lay_row(Row& row, std::size_t /*columns*/) {
        LaidRow out;
        for (std::size_t c = 0; c < row.cells.size() && c < col_w_.size(); ++c) {
            auto& cell = row.cells[c];
            const BlockStyle s = cell_style(row, *cell);
            Layout l = inline_layout(cell->content, s, col_w_[c] - 2 * kCellPadding);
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
        cairo_set_source_rgb(cr_.get(), 0.82, 0.85, 0.88);
        cairo_set_line_width(cr_.get(), 0.6);
        for (std::size_t c = 0; c < columns && c < col_w_.size(); ++c)
            cairo_rectangle(cr_.get(), x0() + col_x_[c], top, col_w_[c], bottom - top);
        cairo_stroke(cr_.get());
    }

    // Draws a row line by line across its cells; a row taller than the room left goes on over
    // the next page, after `header` is drawn there again.
    void draw_row(Row& row, LaidRow& laid, std::size_t columns, Row* header = nullptr,
                  LaidRow* header_laid = nullptr) {
        if (row.header) {
            cairo_set_source_rgb(cr_.get(), 0.965, 0.973, 0.98);
            cairo_rectangle(cr_.get(), x0(), y_, table_w_, laid.height);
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
                const double cx = x0() + col_x_[c] + kCellPadding;
                cairo_set_source_rgb(cr_.get(), 0.12, 0.14, 0.16);
                cairo_move_to(cr_.get(), cx + l.x, y + l.baseline);
                pango_cairo_show_layout_line(cr_.get(), l.line);
                mark_links(l.line, row.cells[c]->content.links, 0, 0, cx + l.x, y, l.height);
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
        size_columns(columns);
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
    const Survey& seen_;
    std::size_t lists_seen_ = 0;

    const std::size_t layout_window_;
    std::size_t largest_layout_ = 0;

    std::unique_ptr<cairo_t, CairoDestroy> cr_;
    std::unique_ptr<PangoContext, GObjectUnref> context_;
    std::map<std::string, Surface> surfaces_;

    double top_ = 0, bottom_ = 0, left_ = 0, width_ = 0, y_ = 0;
    double indent_ = 0;
    std::vector<double> quote_x_;
    std::string marker_;
    double marker_gutter_ = kIndent;  // from the marker's left edge to the item's text

    bool in_text_ = false;
    int heading_level_ = 0;
    std::unique_ptr<Inline> current_ = std::make_unique<Inline>();
    std::vector<Open> open_;

    struct ListState {
        bool ordered = false;
        int next = 1;
        bool tight = true;
        double gutter = kIndent;  // wide enough for the list's widest number
    };
    std::vector<ListState> lists_;

    bool in_table_ = false;
    std::vector<std::unique_ptr<Row>> rows_;
    std::vector<double> col_x_, col_w_;  // the columns of the table being drawn, from x0()
    double table_w_ = 0;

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
                    ListState list{ev.node.list_ordered(), ev.node.list_start(),
                                   ev.node.list_tight()};
                    const std::size_t index = lists_seen_++;
                    if (list.ordered && index < seen_.list_last.size()) {
                        const long long last = std::max<long long>(seen_.list_last[index], 0);
                        list.gutter = std::max(
                            kIndent, marker_width(std::to_string(last) + ".") + 0.5 * kIndent);
                    }
                    lists_.push_back(list);
                } else if (end) {
                    lists_.pop_back();
                    if (lists_.empty()) space(0.45 * style_.paragraph.font_size_pt);
                }
                break;
            case md::NodeKind::Item:
                if (start) {
                    ListState& list = lists_.empty() ? lists_.emplace_back() : lists_.back();
                    indent_ += list.gutter;
                    marker_gutter_ = list.gutter;
                    if (auto checked = ev.node.task_checked())
                        marker_ = *checked ? "[x]" : "[ ]";
                    else if (list.ordered)
                        marker_ = std::to_string(list.next++) + ".";
                    else
                        marker_ = lists_.size() % 2 == 1 ? "\u2022" : "-";
                } else if (end) {
                    indent_ -= lists_.empty() ? kIndent : lists_.back().gutter;
                    marker_.clear();
                }
                break;
            case md::NodeKind::CodeBlock:
                code_block(ev.text);
                break;
            case md::NodeKind::HtmlBlock: {
                // Raw HTML is printed as the text it is, less its comments.
                Inline in;
                std::string text = without_comments(ev.text);
                while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                    text.pop_back();
                if (std::all_of(text.begin(), text.end(),
                                [](char c) { return c == ' ' || c == '\n' || c == '\t'; }))
                    break;
                append_text(in.text, text);
                draw_text(in, style_.defaults, fonts_.body, avail(), 0, nullptr);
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
                if (ev.type == md::EventType::Leaf && !is_comment(source_of(ev.range)))
                    append_text(target().text, source_of(ev.range));
                break;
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

Result<std::string> Renderer::run(const md::Document& doc) {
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
    auto walked = walk(doc);
    cairo_tag_end(cr_.get(), "Document");
    cr_.reset();
    cairo_surface_finish(surface.get());
    if (!walked) return fail(walked.error());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return fail(std::string("The PDF could not be written: ") +
                    cairo_status_to_string(cairo_surface_status(surface.get())) + ".");
    surface.reset();
    return out;
}

}  // namespace

Result<std::string> render_pdf(std::string_view markdown, const PdfStyle& style,
                               const RenderFonts& fonts,
                               const std::set<std::string, std::less<>>& allowed_images,
                               const RenderOptions& options) {
    // Read before the surface exists: every path out after it finishes the surface while the
    // bytes it writes into are alive.
    auto doc = md::Document::parse(markdown, export_parse_options());
    if (!doc) return fail(doc.error().prefixed("The text could not be read: "));
    const Survey seen = survey(*doc, markdown);
    std::shared_ptr<SharedFonts> shared = TRY(shared_private_fonts(fonts));
    // The coverage is fixed once the set is made, so it is read without the lock.
    const SystemFallback more = system_fallback(shared->fonts.coverage.get(), seen.chars);
    if (!more.files.empty()) {
        RenderFonts wider = fonts;
        wider.extra = more.files;
        shared = TRY(shared_private_fonts(wider));
    }
    if (options.warnings && !more.missing.empty())
        options.warnings->push_back(missing_glyphs_warning(more.missing));
    util::MutexLock guard(shared->lock);
    Renderer renderer(markdown, style, shared->fonts, allowed_images, options, seen);
    auto pdf = renderer.run(*doc);
    if (options.largest_layout_bytes) *options.largest_layout_bytes = renderer.largest_layout();
    return pdf;
}

}  // namespace tavvel_lib::services::pdf_export
