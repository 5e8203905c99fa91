/*
 * Turns TOML text into a checked PdfStyle and keeps one such result for the whole process.
 * read_style parses the text, then hands each top-level section to a small reader that writes into
 * a single style object. An unknown name, a wrong type or a value out of range ends the read with
 * an error that gives the key and, where known, its line. A key that is absent leaves the field as
 * a fresh PdfStyle has it. StyleOnce puts off that work until its first get() and then repeats the
 * same answer, be it a style or an error.
 */
#include "services/export/pdf_style.hpp"

#include <toml++/toml.h>

#include <sstream>

namespace tavvel_lib::services::pdf_export {

namespace {

// Goes through read_style like any other text, so a key added here also needs a branch in the
// matching reader; without one, process_style().get() yields an "Unknown key" error instead of a
// style.
constexpr std::string_view kExportStyle = R"(
[page]
size = "a4"
orientation = "portrait"
margins = { top = 27.0, right = 20.0, bottom = 20.0, left = 20.0 }

[defaults]
font_size_pt = 11.0

[paragraph]
font_size_pt = 11.0

[code_block]
font_size_pt = 10.0

[table.header]
font_size_pt = 10.0

[table.cell]
font_size_pt = 10.0

[image.caption]
font_size_pt = 9.0

[headings.h1]
font_size_pt = 16.0
font_weight = "bold"
text_align = "left"

[headings.h2]
font_size_pt = 14.0
font_weight = "bold"
text_align = "left"

[headings.h3]
font_size_pt = 12.0
font_weight = "bold"
text_align = "left"

[headings.h4]
font_size_pt = 11.0
font_weight = "bold"

[headings.h5]
font_size_pt = 11.0
font_weight = "bold"

[headings.h6]
font_size_pt = 11.0
font_weight = "bold"
)";

// A point is 1/72 inch and an inch 25.4 mm. Dividing millimetres by this gives points (210 mm is
// about 595.3 pt), multiplying turns points back.
constexpr double kMmPerPt = 25.4 / 72.0;

std::string where(const toml::node& node) {
    const auto& at = node.source().begin;
    if (!at) return {};
    return " (line " + std::to_string(at.line) + ")";
}

// Integers are taken too, so `top = 27` reads the same as `top = 27.0`. The range is left to the
// caller.
Result<double> number(const toml::node& node, std::string_view key) {
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    return fail("The key " + std::string(key) + " must be a number" + where(node) + ".");
}

Result<std::string> text(const toml::node& node, std::string_view key) {
    if (const auto* s = node.as_string()) return s->get();
    return fail("The key " + std::string(key) + " must be a string" + where(node) + ".");
}

// The pointer leads into the parsed tree and holds only as long as the root table in read_style
// lives.
Result<const toml::table*> table_of(const toml::node& node, std::string_view name) {
    if (const auto* t = node.as_table()) return t;
    return fail("The key " + std::string(name) + " must be a table" + where(node) + ".");
}

auto unknown(std::string_view what, std::string_view name, const toml::node& node) {
    return fail("Unknown " + std::string(what) + " " + std::string(name) + where(node) + ".");
}

// A block's keys: the size always, weight and alignment where `full`.
Status read_block(const toml::table& table, std::string_view name, BlockStyle& out, bool full) {
    // toml++ keeps a table sorted by key, so with several faults the one reported is the first by
    // name, not the first in the text.
    for (const auto& [k, v] : table) {
        const std::string key(k.str());
        const std::string path = std::string(name) + "." + key;
        if (key == "font_size_pt") {
            const double size = TRY(number(v, path));
            // Written as a negated range because TOML allows `nan`: every comparison with it is
            // false, so `size < 1.0 || size > 200.0` would let it pass.
            if (!(size >= 1.0 && size <= 200.0))
                return fail("The key " + path + " must lie between 1 and 200" + where(v) + ".");
            out.font_size_pt = size;
        } else if (full && key == "font_weight") {
            const std::string w = TRY(text(v, path));
            if (w != "bold" && w != "normal")
                return fail("The key " + path + " must be \"bold\" or \"normal\"" + where(v) + ".");
            out.bold = w == "bold";
        } else if (full && key == "text_align") {
            const std::string a = TRY(text(v, path));
            if (a == "left")
                out.align = TextAlign::Left;
            else if (a == "center")
                out.align = TextAlign::Center;
            else if (a == "right")
                out.align = TextAlign::Right;
            else if (a == "justify")
                out.align = TextAlign::Justify;
            else
                return fail("The key " + path + " has no alignment " + a + where(v) + ".");
        } else {
            // Weight and alignment also end here when `full` is false: `font_weight` under
            // [paragraph] is refused as the unknown key paragraph.font_weight.
            return unknown("key", path, v);
        }
    }
    return ok();
}

Status read_page(const toml::table& table, PdfStyle& out) {
    // A [page] section that names neither key gives A4 portrait. Both are only collected in the
    // loop, since the page sides can be worked out once size and orientation are both known.
    std::string size = "a4", orientation = "portrait";
    for (const auto& [k, v] : table) {
        const std::string key(k.str());
        if (key == "size") {
            size = TRY(text(v, "page.size"));
            if (size != "a4" && size != "letter")
                return fail("The page size " + size + " is not known" + where(v) + ".");
        } else if (key == "orientation") {
            orientation = TRY(text(v, "page.orientation"));
            if (orientation != "portrait" && orientation != "landscape")
                return fail("The orientation " + orientation + " is not known" + where(v) + ".");
        } else if (key == "margins") {
            const toml::table* m = TRY(table_of(v, "page.margins"));
            for (const auto& [mk, mv] : *m) {
                const std::string side(mk.str());
                const double mm = TRY(number(mv, "page.margins." + side));
                // Negated for the same reason as the font size: `nan` must fail. Zero is a valid
                // margin.
                if (!(mm >= 0.0 && mm <= 100.0))
                    return fail("The margin " + side + " must lie between 0 and 100" + where(mv) +
                                ".");
                if (side == "top")
                    out.margin_top_mm = mm;
                else if (side == "right")
                    out.margin_right_mm = mm;
                else if (side == "bottom")
                    out.margin_bottom_mm = mm;
                else if (side == "left")
                    out.margin_left_mm = mm;
                else
                    return unknown("key", "page.margins." + side, mv);
            }
        } else {
            return unknown("key", "page." + key, v);
        }
    }
    // The loop let only "a4" and "letter" through, so the other case is Letter, 8.5 by 11 inches
    // at 72 points each.
    double w = size == "a4" ? 210.0 / kMmPerPt : 612.0;
    double h = size == "a4" ? 297.0 / kMmPerPt : 792.0;
    // Only the page sides swap. Margins keep their names, so `top` is still the upper edge of a
    // landscape page.
    if (orientation == "landscape") std::swap(w, h);
    out.page_width_pt = w;
    out.page_height_pt = h;
    return ok();
}

// A section holding only named sub-tables, each read by `read`.
template <class F>
Status read_group(const toml::table& table, std::string_view name, F&& read) {
    // `read` gets the bare key to choose a target, the dotted path for messages, the sub-table,
    // and the node for its line. A plain value set directly in the section, such as `font_size_pt`
    // under [table], fails as not being a table.
    for (const auto& [k, v] : table) {
        const std::string key(k.str());
        const std::string path = std::string(name) + "." + key;
        const toml::table* sub = TRY(table_of(v, path));
        TRY(read(key, path, *sub, v));
    }
    return ok();
}

}  // namespace

std::string_view export_style_text() { return kExportStyle; }

Result<PdfStyle> read_style(std::string_view toml_text) {
    toml::table root;
    try {
        // toml++ reports bad syntax by throwing; the catch turns that into the same kind of error
        // result the readers give.
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        std::ostringstream where_at;
        where_at << e.source().begin;
        return fail(std::string(e.description()) + " (" + where_at.str() + ")");
    }
    PdfStyle style;
    for (const auto& [k, v] : root) {
        const std::string key(k.str());
        if (key == "page") {
            TRY(read_page(*TRY(table_of(v, key)), style));
        } else if (key == "defaults" || key == "paragraph" || key == "code_block") {
            // These three take a size only. `defaults` fills just its own block here; its size is
            // not copied to the others.
            BlockStyle& block = key == "defaults"    ? style.defaults
                                : key == "paragraph" ? style.paragraph
                                                     : style.code_block;
            TRY(read_block(*TRY(table_of(v, key)), key, block, false));
        } else if (key == "table") {
            TRY(read_group(*TRY(table_of(v, key)), key,
                           [&](const std::string& sub, const std::string& path,
                               const toml::table& t, const toml::node& n) -> Status {
                               if (sub == "header")
                                   return read_block(t, path, style.table_header, false);
                               if (sub == "cell")
                                   return read_block(t, path, style.table_cell, false);
                               return unknown("section", path, n);
                           }));
        } else if (key == "image") {
            TRY(read_group(*TRY(table_of(v, key)), key,
                           [&](const std::string& sub, const std::string& path,
                               const toml::table& t, const toml::node& n) -> Status {
                               if (sub == "caption")
                                   return read_block(t, path, style.image_caption, false);
                               return unknown("section", path, n);
                           }));
        } else if (key == "headings") {
            TRY(read_group(*TRY(table_of(v, key)), key,
                           [&](const std::string& sub, const std::string& path,
                               const toml::table& t, const toml::node& n) -> Status {
                               // The length is tested first, so the indexing is in bounds and
                               // "h10" is refused. "h3" gives '3' - '1' = 2, the third entry of
                               // `headings`.
                               if (sub.size() == 2 && sub[0] == 'h' && sub[1] >= '1' &&
                                   sub[1] <= '6')
                                   return read_block(t, path, style.headings[sub[1] - '1'], true);
                               return unknown("section", path, n);
                           }));
        } else {
            return unknown("section", key, v);
        }
    }
    // Runs after all sections, as it needs the final page size and margins together. More than 20
    // mm must remain each way: on portrait A4, left 100 plus right 95 passes the single limits but
    // exceeds 210 - 20 = 190 and is refused.
    if (style.margin_left_mm + style.margin_right_mm >= style.page_width_pt * kMmPerPt - 20.0 ||
        style.margin_top_mm + style.margin_bottom_mm >= style.page_height_pt * kMmPerPt - 20.0)
        return fail("The margins leave no room for text.");
    return style;
}

const Result<PdfStyle>& StyleOnce::get() {
    // Threads that arrive during the first read wait for it, so style_ is filled before anyone
    // dereferences it. A failed read is stored too and is not tried again.
    std::call_once(once_, [this] {
        auto read = read_style(text_);
        if (read)
            style_.emplace(std::move(*read));
        else
            style_.emplace(fail(read.error().prefixed("PDF style config error: ")));
    });
    return *style_;
}

// The static is built on the first call, which C++ makes safe across threads; the text is parsed
// only when get() is called on it.
StyleOnce& process_style() {
    static StyleOnce style{std::string(kExportStyle)};
    return style;
}

}  // namespace tavvel_lib::services::pdf_export
