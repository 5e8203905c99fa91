/*
 * Turns an OpenDocument text archive into Markdown, with a title, warnings and the pictures it
 * holds. The title comes from meta.xml and the common styles from styles.xml; then one pass over
 * content.xml writes the Markdown as elements close. Text gathers in a buffer for the current
 * block and moves on to a list item, a table cell or the output when its element ends. Both passes
 * fill the same Styles object, so styles.xml has to be read before the content whose paragraphs
 * ask for its styles. Pictures, counts and notes gather in one collector, which convert() empties
 * into the finished document.
 */
#include "convert/odt.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/table.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::odt {

namespace {

// Opens with the words that escape_line_starts looks for, so text that follows the marker on its
// line is moved to a line of its own and not swallowed by an HTML block.
constexpr std::string_view kObjectMarker = "<!-- [image omitted] -->";
// The most spaces one "s" element gives a line of code.
constexpr uint32_t kMaxSpaceRun = 1000;

// An unsigned decimal with an optional leading "+"; nothing on any other text or overflow.
template <class T>
std::optional<T> parse_unsigned(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    // Only one plus sign is dropped: "+3" gives 3, while "++3" leaves "+3", which from_chars
    // rejects.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value{};
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The pointer check refuses trailing text, so "12pt" gives nothing rather than 12. A value too
    // big for T also gives nothing: "300" read as uint8_t is a range error, not 44.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// Appends the trimmed piece, after one space when the target holds text already.
void append_spaced(std::string& target, std::string_view piece) {
    table::append_to_cell(target, piece);
}

// Merges runs of spaces only; a tab or a line break stays and separates two runs. The walker needs
// this for a paragraph whose picture was moved out, which leaves the spaces from both sides of the
// picture next to each other.
std::string collapse_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

// Collects the text inside a title element. Each new title start empties the buffer, so the last
// title of the part wins. Plain text and references arrive as separate events, and both must be
// added or a title with an "&" in it would lose that character.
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
    std::string title() const { return std::string(text::trim_space(buffer_)); }

  private:
    std::string buffer_;
    bool collecting_ = false;
};

// The styles of a document as far as its text needs them: emphasis of text styles and
// whether a paragraph style is for code. Common styles come from styles.xml, automatic ones
// from content.xml; both may inherit through their parent style.
class Styles {
  public:
    struct Emphasis {
        bool bold = false;
        bool italic = false;
    };

    // Reads a style element or what it holds; other elements are not its business.
    void start(const xml::Element& e, const std::string& name) {
        if (name == "font-face") {
            // Keyed by the name of the face, which is what a style's font-name holds; code()
            // compares the two.
            const auto face = get_attr(e, "name");
            const auto pitch = get_attr(e, "font-pitch");
            if (face && pitch && *pitch == "fixed") fixed_fonts_.insert(*face);
        } else if (name == "automatic-styles") {
            in_automatic_ = true;
        } else if (name == "style") {
            const auto style_name = get_attr(e, "name");
            if (!style_name) return;
            // A style read after a paragraph used the kept values makes them stale.
            paragraph_emphasis_.clear();
            paragraph_code_.clear();
            // A style without a family is filed under an empty one, where neither the "text" nor
            // the "paragraph" lookups find it.
            Style& s = styles_[key(get_attr(e, "family").value_or(""), *style_name)];
            s.automatic = in_automatic_;
            s.parent = get_attr(e, "parent-style-name");
            s.display = get_attr(e, "display-name");
            s.name = *style_name;
            // std::map does not move its elements when others are added, so this pointer stays
            // good until end() clears it at the close of the style.
            open_ = &s;
        } else if (name == "text-properties" && open_) {
            // A property is set only when its attribute is there. A weight of "normal" is stored
            // as false and so switches off an inherited bold, while an absent weight leaves the
            // parent's value showing through. Any font-style other than "normal" counts as italic,
            // "oblique" included.
            if (const auto w = get_attr(e, "font-weight")) open_->bold = heavy(*w);
            if (const auto st = get_attr(e, "font-style")) open_->italic = *st != "normal";
            if (const auto f = get_attr(e, "font-name")) open_->font = *f;
        }
    }
    void end(const std::string& name) {
        if (name == "style") open_ = nullptr;
        if (name == "automatic-styles") in_automatic_ = false;
    }

    // The emphasis a text style gives over the emphasis around it.
    Emphasis emphasis(const std::string& style, Emphasis around) const {
        return emphasis("text", style, around);
    }

    // The emphasis a paragraph's style gives its text, inherited through its parents. The
    // weight of the styles that stand for an element of their own (a table heading, the term
    // of a definition list, a title, a heading) is that element's look, not emphasis: the
    // chain stops there.
    Emphasis paragraph_emphasis(const std::string& style) const {
        return resolve<Emphasis>(
            paragraph_emphasis_, style,
            [](const Style& s) -> std::optional<Emphasis> {
                // Example: a style with italic of its own whose parent is "Heading_20_1", which is
                // bold, comes to italic only. The chain stops at the heading with both flags off,
                // and the child's italic is laid over that.
                if (element_style(s.name)) return Emphasis{};
                return std::nullopt;
            },
            [](const Style& s, const Emphasis& above) {
                return Emphasis{s.bold.value_or(above.bold), s.italic.value_or(above.italic)};
            });
    }

    bool code(const std::string& paragraph_style) const {
        const CodeLook look = resolve<CodeLook>(
            paragraph_code_, paragraph_style,
            [](const Style&) { return std::optional<CodeLook>(); },
            [](const Style& s, const CodeLook& above) {
                // One code name anywhere up the chain is enough and cannot be undone by a child,
                // while for the font the nearest style that sets one wins.
                return CodeLook{above.named || markdown_text::code_style_name(s.name) ||
                                    (s.display && markdown_text::code_style_name(*s.display)),
                                s.font ? s.font : above.font};
            });
        // The font list is asked at each call and not kept with the look, so a font-face read
        // later still counts for a style already worked out.
        return look.named || (look.font && (fixed_fonts_.count(*look.font) ||
                                            markdown_text::monospace_font(*look.font)));
    }

  private:
    Emphasis emphasis(std::string_view family, const std::string& style, Emphasis around) const {
        std::optional<bool> bold, italic;
        walk(family, style, [&](const Style& s) {
            if (!bold) bold = s.bold;
            if (!italic) italic = s.italic;
            // This asks whether both properties have been set by some style, not whether both are
            // true: a nearest style with bold off and italic off ends the walk at once. A property
            // that no style of the chain sets falls back to the emphasis around the text.
            return bold && italic;
        });
        return {bold.value_or(around.bold), italic.value_or(around.italic)};
    }

    // An empty optional means that the style says nothing about the property and its parent is
    // asked; false means that the style turns it off. Inheritance depends on keeping the two
    // apart.
    struct Style {
        bool automatic = false;
        std::string name;
        std::optional<std::string> parent, display, font;
        std::optional<bool> bold, italic;
    };
    // The family is part of the key because a text style and a paragraph style may share a name.
    // The line break keeps the two parts from running together.
    static std::string key(std::string_view family, std::string_view name) {
        return std::string(family) + '\n' + std::string(name);
    }
    static bool element_style(std::string_view name) {
        return name == "Table_20_Heading" || name == "List_20_Heading" || name == "Title" ||
               name == "Subtitle" || name.starts_with("Heading");
    }
    // Numeric weights count as bold from 600 up: "700" is bold, "500" is not. A word other than
    // "bold", or a number with text after it, is not bold.
    static bool heavy(std::string_view weight) {
        if (weight == "bold") return true;
        unsigned n = 0;
        const auto [ptr, ec] = std::from_chars(weight.data(), weight.data() + weight.size(), n);
        return ec == std::errc() && ptr == weight.data() + weight.size() && n >= 600;
    }
    // Visits the style and its parents, nearest first, until `f` says enough; a loop or a
    // missing parent ends the chain.
    template <class F>
    void walk(std::string_view family, const std::string& name, F&& f) const {
        std::set<std::string> seen;
        std::string current = name;
        // Inserting a name a second time fails, which is what ends a loop: with A's parent B and
        // B's parent A, the walk visits A and B and stops when A comes round again.
        while (seen.insert(current).second) {
            const auto s = styles_.find(key(family, current));
            if (s == styles_.end() || f(s->second) || !s->second.parent) return;
            current = *s->second.parent;
        }
    }

    struct CodeLook {
        bool named = false;
        std::optional<std::string> font;
    };
    // What a paragraph style comes to with its parents, each style of the chain worked out
    // once and kept: a long chain used by many paragraphs costs its length once, not per
    // paragraph. `stop` gives a style's value without its parents; `over` lays a style's own
    // properties over its parent's value. A loop or a missing parent ends the chain.
    template <class T, class Stop, class Over>
    T resolve(std::map<std::string, T>& known, const std::string& name, Stop&& stop,
              Over&& over) const {
        // Works in two passes: up the parents until a kept value, a fixed value or the end of the
        // chain, then back down, since a style's value needs its parent's first. Example: P1 with
        // parents Body and Standard puts three styles on the chain and keeps three values. P2 with
        // parent Body then climbs one step, finds Body's value kept and works out only itself.
        std::vector<const Style*> chain;
        std::set<std::string> seen;
        T value{};
        std::string current = name;
        while (seen.insert(current).second) {
            if (const auto k = known.find(current); k != known.end()) {
                value = k->second;
                break;
            }
            const auto s = styles_.find(key("paragraph", current));
            if (s == styles_.end()) break;
            if (auto fixed = stop(s->second)) {
                value = *fixed;
                known.emplace(current, value);
                break;
            }
            // The pointers stay good because nothing is added to styles_ during a lookup.
            chain.push_back(&s->second);
            if (!s->second.parent) break;
            current = *s->second.parent;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            value = over(**it, value);
            known.emplace((*it)->name, value);
        }
        return value;
    }

    std::map<std::string, Style> styles_;
    // These are mutable so that const lookups can fill them. A lookup therefore writes, and two
    // threads must not share one Styles without a lock.
    mutable std::map<std::string, Emphasis> paragraph_emphasis_;
    mutable std::map<std::string, CodeLook> paragraph_code_;
    std::set<std::string> fixed_fonts_;
    Style* open_ = nullptr;
    bool in_automatic_ = false;
};

// Feeds the elements of styles.xml to the shared Styles. What styles need stands in attributes, so
// text and references are passed over.
class StylesReader : public xml::Events {
  public:
    explicit StylesReader(Styles& styles) : styles_(styles) {}
    bool start(const xml::Element& e) override {
        styles_.start(e, local_name(e.name()));
        return true;
    }
    bool end(const xml::Element& e) override {
        styles_.end(local_name(e.name()));
        return true;
    }
    bool text(std::string_view) override { return true; }
    bool reference(std::string_view) override { return true; }

  private:
    Styles& styles_;
};

// One open table: the finished rows, the row being filled and the widest row so far. The cell
// text, span and repeat belong to the current cell and are set afresh when a cell starts. Tables
// inside cells each get an entry of their own on the walker's stack.
struct Table {
    std::vector<table::Row> rows;
    table::Row row;
    std::size_t width = 0;
    std::string cell_text;
    bool in_cell = false;
    uint32_t span = 1, repeat = 1;
};

// Writes the Markdown of content.xml while the parser calls it. Start events prepare the buffers
// and end events hand them on: text_ holds the current block escaped for Markdown, raw_ the same
// text unescaped for code. A handler that hits a limit sets failure_ and returns false, so
// failure() has to be asked before finish(). The archive, collector and styles are held by
// reference and must outlive the walker.
class BodyWalker : public xml::Events {
  public:
    BodyWalker(zip::Archive& archive, assets::AssetCollector& collector, Styles& styles)
        : archive_(archive), collector_(collector), styles_(styles) {}

    bool start(const xml::Element& e) override {
        // Counts the open elements below a skipped one, so its end is found without looking at
        // names. A comment with one paragraph in it takes the count through 1, 2, 1 and 0.
        if (skip_depth_) {
            ++skip_depth_;
            return true;
        }
        const std::string name = local_name(e.name());
        // Comments and the record of tracked changes (deleted text among it) are not the
        // document's text: it reads as if every change were accepted.
        if (name == "annotation" || name == "tracked-changes") {
            ++(name == "annotation" ? comments_ : tracked_changes_);
            skip_depth_ = 1;
            return true;
        }
        if (name == "font-face" || name == "style" || name == "text-properties" ||
            name == "automatic-styles") {
            styles_.start(e, name);
        } else if (name == "span") {
            const Styles::Emphasis around =
                emphasis_.empty() ? Styles::Emphasis{} : emphasis_.back();
            const auto style = get_attr(e, "style-name");
            // The stack holds finished flags, not style names, so a nested span starts from what
            // the span around it came to. A span without a style still pushes an entry, because
            // its end pops one.
            emphasis_.push_back(style ? styles_.emphasis(*style, around) : around);
        } else if (name == "s") {
            // Running text gets one space whatever the count says, since Markdown shows a run of
            // them as one. In raw_ a count of "4" gives four spaces, a missing or unreadable one
            // gives one, "0" is raised to one, and a huge count stops at the limit so that a tiny
            // element cannot fill the memory.
            text_ += ' ';
            // Code keeps its indentation: there the count of spaces is read.
            raw_.append(std::clamp<uint32_t>(parse_unsigned<uint32_t>(get_attr(e, "c")).value_or(1),
                                             1, kMaxSpaceRun),
                        ' ');
        } else if (name == "tab") {
            text_ += '\t';
            raw_ += '\t';
        } else if (name == "line-break") {
            // Emphasis does not run across the break: a bold span over two lines becomes two bold
            // runs, as emit() opens the marker again at the next visible text.
            close_emphasis();
            text_ += '\n';
            raw_ += '\n';
        } else if (name == "p") {
            close_emphasis();
            if (in_cell()) append_spaced(tables_.back().cell_text, text_);
            open_block();
            const auto style = get_attr(e, "style-name");
            // The entry at the bottom for this paragraph's spans. It comes from the paragraph's
            // own style and not from the entry below it, so a note inside a bold paragraph does
            // not turn bold.
            emphasis_.push_back(style ? styles_.paragraph_emphasis(*style) : Styles::Emphasis{});
            // Code needs whole lines of its own for the fence, so a paragraph in a cell, in a list
            // or inside another paragraph is treated as text even when its style is a code style.
            // A paragraph inside a code paragraph clears the flag, and the outer one then ends as
            // text too.
            code_ = style && !in_cell() && list_depth_ == 0 && open_blocks_ == 1 &&
                    styles_.code(*style);
        } else if (name == "h") {
            open_block();
            // A heading's own weight is the heading's, not emphasis of its words.
            emphasis_.push_back({});
            code_ = false;
            // An outline level of "0" becomes 1 and "9" becomes 6, the range Markdown headings
            // have. A level that is absent, unreadable or above 255 leaves level_given_ false, and
            // the heading is then written at level 1.
            const auto level = parse_unsigned<uint8_t>(get_attr(e, "outline-level"));
            level_given_ = level.has_value();
            if (level) heading_level_ = std::clamp<uint8_t>(*level, 1, 6);
        } else if (name == "list") {
            ++list_depth_;
        } else if (name == "list-item") {
            text_.clear();
        } else if (name == "table") {
            // A table inside a cell gets a new entry on top, so the outer table's half-filled row
            // waits below it untouched.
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
            // Our own marker goes straight into text_, past emit(), whose escaping would turn the
            // comment into visible words.
            text_ += kObjectMarker;
        }
        return true;
    }

    bool end(const xml::Element& e) override {
        if (skip_depth_) {
            --skip_depth_;
            return true;
        }
        const std::string name = local_name(e.name());
        if (name == "style" || name == "automatic-styles") styles_.end(name);
        // Ending a span only changes what is wanted next. Its markers stay open in text_ until the
        // next text or the end of the block, so two bold spans side by side join into one bold
        // run.
        if ((name == "span" || name == "p" || name == "h") && !emphasis_.empty())
            emphasis_.pop_back();
        // Has to happen while text_ still holds this block, as the branches below move the text
        // away.
        if (name == "p" || name == "h" || name == "list-item" || name == "table-cell")
            close_emphasis();
        if (name == "p" && code_ && open_blocks_ == 1) {
            // Takes raw_, because backslash escapes would show as they are inside a fence.
            code_line();
            code_ = false;
            text_.clear();
            raw_.clear();
            close_block();
        } else if (name == "p") {
            const std::string taken = pending_.empty() ? text_ : collapse_spaces(text_);
            // Trimming comes first, so that the character escape_line_starts finds at the front is
            // the one that will begin the line in the output.
            const std::string result = markdown_text::escape_line_starts(text::trim_space(taken));
            if (in_cell()) {
                append_spaced(tables_.back().cell_text, result);
                for (const std::string& ref : pending_)
                    append_spaced(tables_.back().cell_text, ref);
                pending_.clear();
            } else if (list_depth_ > 0) {
                // Pictures of the paragraph stay in pending_ until the list item ends; written
                // here they would come before the item's own line.
                append_spaced(item_text_, result);
            } else {
                // Code waiting from earlier paragraphs is written before this one to keep the
                // order. An empty paragraph writes nothing and so does not end the block: code
                // paragraphs on both sides of it stay in one fence.
                if (!result.empty() || !pending_.empty()) flush_code();
                if (!result.empty()) {
                    out_ += result;
                    out_ += "\n\n";
                }
                flush_images(out_, pending_);
            }
            text_.clear();
            raw_.clear();
            close_block();
        } else if (name == "h") {
            const std::string trimmed(text::trim_space(text_));
            if (!in_cell()) {
                flush_code();
                if (!trimmed.empty()) {
                    out_ += std::string(level_given_ ? heading_level_ : 1, '#');
                    out_ += ' ';
                    out_ += markdown_text::heading_text(trimmed);
                    out_ += "\n\n";
                }
                flush_images(out_, pending_);
            } else {
                // A cell has no place for a heading, so only its words go in.
                append_spaced(tables_.back().cell_text, trimmed);
            }
            text_.clear();
            raw_.clear();
            level_given_ = false;
            close_block();
        } else if (name == "list") {
            // Lists nested in an item stay part of it: only the outermost one ends the run.
            if (list_depth_ > 0) --list_depth_;
            // Each item ends with one line break, and this second one makes the blank line that
            // closes the list. After an item with pictures the output ends with a blank line
            // already.
            if (list_depth_ == 0 && !out_.ends_with("\n\n")) out_ += '\n';
        } else if (name == "list-item") {
            // Paragraphs have handed their text to item_text_ by now; this adds what stands in the
            // item outside a paragraph.
            append_spaced(item_text_, text_);
            if (!item_text_.empty()) {
                flush_code();
                out_ += "- ";
                // Paragraph text has been through this once already. A line that is escaped no
                // longer opens a block, so the second pass leaves it alone.
                out_ += markdown_text::escape_line_starts(item_text_);
                out_ += '\n';
            }
            item_text_.clear();
            text_.clear();
            if (!pending_.empty()) {
                // Together with the item's own line break this makes a blank line, which keeps the
                // pictures from being read as more of the item's text.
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
        // Tested after an element has been written, so the output can pass the limit by what that
        // element added before the walk stops. Cell and row ends return earlier and have limits of
        // their own.
        if (out_.size() > limits::kMaxOutputBytes) {
            failure_ = Error(std::string(limits::kOutputTooLarge));
            return false;
        }
        return true;
    }

    bool text(std::string_view t) override {
        if (!skip_depth_) emit(t);
        return true;
    }
    bool reference(std::string_view name) override {
        if (!skip_depth_) emit(xml_ref_text(name));
        return true;
    }

    // To be called once, after the walk. Code lines and pictures wait for a later block to push
    // them out, and at the end of the document there is none. It also runs after broken XML, so
    // what was written up to the break is kept.
    std::string finish() {
        close_emphasis();
        flush_code();
        flush_images(out_, pending_);
        if (comments_ == 1)
            collector_.notes.push_back("The document has 1 comment; it was not carried over");
        else if (comments_ > 1)
            collector_.notes.push_back("The document has " + std::to_string(comments_) +
                                       " comments; they were not carried over");
        if (tracked_changes_)
            collector_.notes.push_back(
                "The document contains tracked changes; it was converted as if all changes were "
                "accepted");
        if (objects_ != 0) {
            const bool one = objects_ == 1;
            collector_.notes.push_back(std::to_string(objects_) + " embedded object" +
                                       (one ? "" : "s") + " (charts, formulas) " +
                                       (one ? "was" : "were") + " left out");
        }
        return std::string(text::trim_space(out_));
    }
    const std::optional<Error>& failure() const { return failure_; }

  private:
    // File text with the emphasis of its spans. A marker opens before the first character
    // that is not white space and closes before the white space that ends the text, so it
    // always stands where it can open and close.
    void emit(std::string_view piece) {
        // Kept before any escaping, whether or not the block turns out to be code.
        raw_ += piece;
        const Styles::Emphasis want = emphasis_.empty() ? Styles::Emphasis{} : emphasis_.back();
        const std::size_t lead = text::leading_space(piece);
        // White space outside a span ends it, so two spans stay two.
        if (italic_written_ && !want.italic) close_marker(italic_written_, "*");
        if (bold_written_ && !want.bold) close_marker(bold_written_, "**");
        // White space alone opens no marker: a "**" followed by a space would not start bold in
        // Markdown. The wanted emphasis stays on the stack for the next visible text.
        if (lead == piece.size()) {
            markdown_text::append_source_text(text_, piece);
            return;
        }
        markdown_text::append_source_text(text_, piece.substr(0, lead));
        // Bold opens before italic and is closed after it, so a word that is both comes out as
        // "***word***" with its markers properly nested.
        if (!bold_written_ && want.bold) {
            text_ += "**";
            bold_written_ = true;
        }
        if (!italic_written_ && want.italic) {
            text_ += '*';
            italic_written_ = true;
        }
        markdown_text::append_source_text(text_, piece.substr(lead));
    }
    void close_emphasis() {
        if (italic_written_) close_marker(italic_written_, "*");
        if (bold_written_) close_marker(bold_written_, "**");
    }
    void close_marker(bool& written, std::string_view marker) {
        // Moves the marker in front of the white space at the end of the text. For "a **bold "
        // followed by a plain "b", the text becomes "a **bold** " and then "a **bold** b"; a
        // marker after the space would not close the emphasis.
        const std::size_t space = text::trailing_space(text_);
        const std::string tail = text_.substr(text_.size() - space);
        text_.resize(text_.size() - space);
        text_ += marker;
        text_ += tail;
        written = false;
    }

    // A paragraph of code is a line of one fenced block with the code paragraphs next to it.
    void code_line() {
        // One paragraph can be several lines here, as its line breaks are in raw_. White space at
        // the line ends goes, the indentation stays.
        code_lines_.push_back(markdown_text::trim_line_ends(raw_));
        // A picture ends the fence at once, so that it stands after this line and before the code
        // that follows.
        if (!pending_.empty()) {
            flush_code();
            flush_images(out_, pending_);
        }
    }
    void flush_code() {
        // Narrows the range to leave out blank entries at both ends, while those between lines of
        // code stay. With three blank entries and no others, first runs up to 3 and meets last,
        // and no fence is written.
        std::size_t first = 0, last = code_lines_.size();
        while (first < last && text::trim_space(code_lines_[first]).empty()) ++first;
        while (last > first && text::trim_space(code_lines_[last - 1]).empty()) --last;
        if (first < last) {
            std::string joined;
            for (std::size_t k = first; k < last; ++k) {
                if (k > first) joined += '\n';
                joined += code_lines_[k];
            }
            out_ += markdown_text::fenced_block(joined);
            out_ += "\n\n";
        }
        code_lines_.clear();
    }

    // A paragraph inside a paragraph (a note's body) is a block of its own; the text of the
    // one around it waits and goes on after it.
    void open_block() {
        close_emphasis();
        // The waiting texts form a stack. When a note opens in a paragraph that has "See" so far,
        // "See" is put aside, text_ starts empty and two blocks are open. When the note closes,
        // "See" comes back and later text is added to it.
        if (open_blocks_ > 0) {
            outer_text_.push_back(std::move(text_));
            outer_raw_.push_back(std::move(raw_));
        }
        // A moved-from string has no promised content, so it has to be cleared even after the
        // move.
        text_.clear();
        raw_.clear();
        ++open_blocks_;
    }
    void close_block() {
        // The block's text must have been used by now, because text_ and raw_ are overwritten with
        // those of the block around it.
        if (open_blocks_ > 0) --open_blocks_;
        // With n blocks open there are n - 1 texts waiting, so after the count goes down the two
        // are equal and back() has an element to give.
        if (open_blocks_ > 0 && outer_text_.size() >= open_blocks_) {
            text_ = std::move(outer_text_.back());
            outer_text_.pop_back();
        }
        if (open_blocks_ > 0 && outer_raw_.size() >= open_blocks_) {
            raw_ = std::move(outer_raw_.back());
            outer_raw_.pop_back();
        }
    }

    // Looks at the innermost table alone: between the cells of a nested table the answer is no,
    // even though a cell of the outer table is open.
    bool in_cell() const { return !tables_.empty() && tables_.back().in_cell; }

    bool end_cell() {
        if (tables_.empty()) return true;
        Table& t = tables_.back();
        append_spaced(t.cell_text, text_);
        const std::string value(text::trim_space(t.cell_text));
        text_.clear();
        t.cell_text.clear();
        t.in_cell = false;
        table::Row& row_ = t.row;
        // The repeat applies to the whole spanned cell. A value "a" with a repeat of 2 and a span
        // of 3 adds six cells: "a", two empty ones, "a" and two empty ones.
        const uint32_t repeat_ = t.repeat, span_ = t.span;
        // A repeat or span adds cells only up to the widest row; a value past it is lost
        // text, so the file is refused rather than cut.
        for (uint32_t i = 0; i < repeat_; ++i) {
            if (row_.size() >= limits::kMaxTableColumns) {
                if (value.empty()) break;
                failure_ = Error(std::string(limits::kTableTooWide));
                return false;
            }
            // Counted for each copy and before it is made, as a repeat multiplies the text: 1,000
            // bytes repeated 50 times add 50,000. Waiting for the finished table would let the
            // rows outgrow the limit in memory first.
            table_bytes_ += value.size();
            if (out_.size() + table_bytes_ > limits::kMaxOutputBytes) {
                failure_ = Error(std::string(limits::kOutputTooLarge));
                return false;
            }
            row_.push_back(value);
            const std::size_t room = limits::kMaxTableColumns - row_.size();
            // The cells a span covers come as elements of another name that the walker does not
            // read, so empty ones are put in their place to keep later values in their columns.
            // The test for more than 1 also keeps a span of "0" from wrapping round to a huge
            // number.
            const std::size_t extra = std::min<std::size_t>(span_ > 1 ? span_ - 1 : 0, room);
            row_.resize(row_.size() + extra);
        }
        return true;
    }

    bool end_row() {
        if (tables_.empty()) return true;
        Table& t = tables_.back();
        // Measured before the row is moved away on the next line.
        t.width = std::max(t.width, t.row.size());
        t.rows.push_back(std::move(t.row));
        t.row.clear();
        uint64_t open = 0;
        // Counts the full rectangle and not the cells that are there: 1,000 rows of which one has
        // 200 cells count as 200,000. Tables still open around this one are added, so nesting does
        // not stretch the limit.
        for (const Table& each : tables_) open += each.rows.size() * each.width;
        if (table_cells_ + open > limits::kMaxTableCells) {
            failure_ = Error(std::string(limits::kTooManyTableCells));
            return false;
        }
        return true;
    }

    // A table inside a cell is written into that cell as its words, row by row.
    void end_table() {
        // Taken off the stack before anything is written, so that in_cell() and tables_.back()
        // below mean the table around this one.
        Table t = std::move(tables_.back());
        tables_.pop_back();
        table_cells_ += t.rows.size() * t.width;
        // The count runs on while an outer table is open, since the words of a nested table are
        // now held in the outer cell.
        if (tables_.empty()) table_bytes_ = 0;
        if (in_cell()) {
            for (const table::Row& row : t.rows)
                for (const std::string& cell : row) append_spaced(tables_.back().cell_text, cell);
            return;
        }
        flush_code();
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
        // Decoded before it is tested or looked up, because the archive holds the plain name and
        // not the one written with XML references.
        std::string target = xml_decode_refs(*href);
        // A picture outside the archive is never fetched, and one written into the address itself
        // is not unpacked; both are counted as linked and leave a marker.
        if (target.find("://") != std::string::npos || target.starts_with("data:")) {
            ++collector_.linked;
            place(assets::AssetOutcome{assets::AssetOutcome::Linked{}});
            return;
        }
        std::string_view path = target;
        while (path.starts_with("./")) path.remove_prefix(2);
        while (path.starts_with("/")) path.remove_prefix(1);
        const std::string member_name(path);
        // A picture used many times is read and added once. Failures are kept as well, so a name
        // missing from the archive is counted once however often it is used.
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
        // A stored picture waits in pending_ and is written after the block that holds it. A
        // marker for one that could not be stored goes into the text at the very place where the
        // picture stood.
        if (const auto* stored = outcome.stored()) {
            pending_.push_back(assets::image_markdown("", stored->name));
        } else {
            text_ += outcome.marker();
        }
    }

    zip::Archive& archive_;
    assets::AssetCollector& collector_;
    Styles& styles_;
    std::string out_, text_, item_text_;
    // The current block's text as the file has it, for a paragraph of code.
    std::string raw_;
    std::vector<std::string> code_lines_;
    bool code_ = false;
    std::vector<Styles::Emphasis> emphasis_;
    // Whether a marker stands open in text_ at this moment, as opposed to emphasis_, which says
    // what the next text should have. emit() brings the two together.
    bool bold_written_ = false, italic_written_ = false;
    uint32_t skip_depth_ = 0;
    uint64_t comments_ = 0, tracked_changes_ = 0;
    std::vector<std::string> pending_;
    std::vector<std::string> outer_text_, outer_raw_;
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

// No failure here stops the conversion: a missing, oversized or non-UTF-8 part and an empty title
// all give the fallback. The result of the walk is ignored, so a title read before the XML breaks
// is still used.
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

// The common styles, from the optional styles.xml; a part too large, not UTF-8 or broken
// gives what was read of it.
void read_styles(zip::Archive& archive, Styles& styles, const CancelFlag* cancel) {
    const auto member = archive.find("styles.xml");
    if (!member) return;
    auto bytes = assets::read_bounded(*member, assets::MAX_PART_BYTES);
    if (!bytes || !util::valid_utf8(*bytes)) return;
    StylesReader reader(styles);
    (void)xml::walk(std::move(*bytes), reader, cancel);
}

}  // namespace

std::optional<uint8_t> parse_u8(const std::optional<std::string>& text) {
    return parse_unsigned<uint8_t>(text);
}
std::optional<uint32_t> parse_u32(const std::optional<std::string>& text) {
    return parse_unsigned<uint32_t>(text);
}

// Empties the list as well, so that calling it at the end of block after block writes each picture
// once.
void flush_images(std::string& out, std::vector<std::string>& pending) {
    for (const std::string& ref : pending) {
        out += ref;
        out += "\n\n";
    }
    pending.clear();
}

// Unlike the title and the styles, this part is required, and each failure ends the conversion
// with an error.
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
    Styles styles;
    // Has to come before the walk, which works out a paragraph's style at the moment the paragraph
    // starts.
    read_styles(archive, styles, cancel);
    BodyWalker walker(archive, collector, styles);
    const xml::WalkEnd end = xml::walk(std::move(content), walker, cancel);
    if (end.ending == xml::Ending::Cancelled)
        return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
    // Set when a handler stopped the walk at a limit. Without this test, finish() would return the
    // cut text as if it were the whole document.
    if (walker.failure()) return fail(*walker.failure());
    // Broken or oversized XML is not an error for the caller: the text read so far is returned,
    // with a line in the log and, for the oversized case, a note for the reader.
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
    // Reading the title takes no cancel flag, so a request made meanwhile is noticed here, before
    // the larger part is unpacked.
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
    // Taken while the collector is still whole, as the next line moves its assets out.
    doc.warnings = collector.warnings();
    doc.assets = std::move(collector.assets);
    return doc;
}

}  // namespace tavvel_lib::convert::odt
