/*
 * Converts RTF to Markdown, or to an HTML page for the preview, in one pass over its tokens. The
 * code page is found first, since escaped bytes are decoded through it; then the tokenizer feeds a
 * walk object that tracks group depth, formatting, skipped groups, field instructions and the
 * style sheet. For Markdown, text collects in a paragraph, which moves into a table cell or into
 * the output, and finished rows wait until the table ends. The preview writes its text and tags
 * straight to the output. Limits and cancellation are noted inside the walk and reported once the
 * tokens have been read.
 */
#include "convert/rtf.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/rtf_tokens.hpp"
#include "convert/table.hpp"
#include "text/trim.hpp"
#include "text/utf8_encode.hpp"
#include "util/file_read.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::convert::rtf {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr CodePage kDefaultCodePage = 1252;

// Surrogates are excluded because they are not characters and have no valid UTF-8 form.
bool scalar_value(int64_t cp) {
    return cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Groups whose content is never document text.
bool skipped_destination(std::string_view w) {
    static constexpr std::string_view kNames[] = {
        "fonttbl", "colortbl", "filetbl",  "info",    "listtable", "listoverridetable",
        "revtbl",  "rsidtbl",  "xmlnstbl", "objdata", "header",    "headerl",
        "headerr", "headerf",  "footer",   "footerl", "footerr",   "footerf"};
    for (std::string_view n : kNames)
        if (w == n) return true;
    return false;
}

// Words that stand for one character.
std::optional<uint32_t> symbol(std::string_view w) {
    if (w == "lquote") return 0x2018;
    if (w == "rquote") return 0x2019;
    if (w == "ldblquote") return 0x201C;
    if (w == "rdblquote") return 0x201D;
    if (w == "bullet") return 0x2022;
    if (w == "endash") return 0x2013;
    if (w == "emdash") return 0x2014;
    if (w == "~") return 0x00A0;
    // The cells and rows of a nested table become spaces, so its text stays within the outer cell.
    if (w == "tab" || w == "nestcell" || w == "nestrow") return ' ';
    if (w == "line") return '\n';
    return std::nullopt;
}

// Character and paragraph properties: a group keeps its own and gives back the outer ones.
struct GroupState {
    bool bold = false, italic = false;
    int32_t uc = 1;
    int32_t style = 0;      // "\s", the paragraph style
    int32_t outline = -1;   // "\outlinelevel", none when negative
    bool in_table = false;  // "\intbl"
};

// Outline levels from 0 stand for headings 1 and down; Markdown has six.
int heading_of_outline(int64_t outline) {
    // Outline 0 gives level 1, and outlines 5 to 8 all give level 6. Any other value means no
    // heading.
    if (outline < 0 || outline > 8) return 0;
    return static_cast<int>(std::min<int64_t>(outline + 1, 6));
}

// A style named "heading N" (any letter case) is a heading of level N.
int heading_of_name(std::string_view name) {
    constexpr std::string_view kWord = "heading ";
    // Room for exactly one digit, so "heading 10" does not match; "heading 7" matches and is
    // lowered to level 6.
    if (name.size() != kWord.size() + 1) return 0;
    for (std::size_t i = 0; i < kWord.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kWord[i]) return 0;
    }
    const char d = name.back();
    if (d < '1' || d > '9') return 0;
    return std::min(d - '0', 6);
}

// The display text of a "MACROBUTTON name text" field: Writer's placeholders.
std::optional<std::string_view> macrobutton_text(std::string_view instruction) {
    // "MACROBUTTON Name Click here" gives "Click here". No value means another kind of field,
    // whereas an empty view means a placeholder without text. The view points into the caller's
    // string, which must outlive it.
    instruction = text::trim_space(instruction);
    constexpr std::string_view kWord = "MACROBUTTON";
    if (instruction.size() <= kWord.size() || !instruction.starts_with(kWord) ||
        instruction[kWord.size()] != ' ')
        return std::nullopt;
    instruction.remove_prefix(kWord.size());
    instruction = text::trim_space(instruction);
    const std::size_t name_end = instruction.find(' ');
    if (name_end == std::string_view::npos) return std::string_view();
    return text::trim_space(instruction.substr(name_end));
}

// Most styles of a style sheet and most bytes of one field instruction that are kept.
constexpr std::size_t kMaxStyles = 4096;
constexpr std::size_t kMaxInstructionBytes = 4096;

// Holds the state of one document's walk, so each conversion needs a new object. Tokens go in
// first, in file order, followed by one call of the finishing method that fits the mode.
class MarkdownWalk {
  public:
    // Without a page, bytes keep their own values as code points. The cancel flag is not owned and
    // may be null.
    MarkdownWalk(std::optional<CodePage> page, const CancelFlag* cancel, bool html = false)
        : page_(page), cancel_(cancel), html_(html) {
        if (html_) out_ = "<p>";
    }

    // False when the cancel flag was seen set.
    bool token(const Token& t) {
        // The flag is read only once in a fixed number of tokens, to keep the check cheap. Relaxed
        // order is enough, as the flag is used here only to stop.
        if (cancel_ && ++count_ % limits::kCancelCheckEvents == 0 &&
            cancel_->load(std::memory_order_relaxed)) {
            cancelled_ = true;
        }
        // Both conditions are permanent, so after either one every further token is refused
        // without touching the state.
        if (cancelled_ || failure_) return false;
        using K = Token::Kind;
        // Remembers whether the token just before this one was "\*", which the test for a field
        // instruction needs.
        const bool after_ignorable = last_ignorable_;
        last_ignorable_ = t.kind == K::Ignorable;
        // Skipping first, as in every walk of these files.
        // "\*" skips the group it stands in, whatever its destination.
        if (t.kind == K::Ignorable) {
            if (!skipping_) start_skip();
            return true;
        }
        if (t.kind == K::Open) {
            ++depth_;
            // The inner group starts with a copy of the outer properties, and its closing brace
            // brings the saved ones back.
            stack_.push_back(state_);
            fallback_left_ = 0;
            return true;
        }
        if (t.kind == K::Close) {
            // These tests need the depth of the group that is closing, so they come before the
            // depth is lowered. A skip begun at depth 3 lasts until a closing brace arrives at
            // depth 3, past all deeper groups. The skip is ended first because the steps below it
            // do nothing while skipping.
            if (skipping_ && skip_depth_ >= depth_) skipping_ = false;
            // Runs before the outer properties are restored, so a placeholder's text takes the
            // formatting of its instruction group.
            if (!skipping_ && capturing_ && capture_depth_ >= depth_) end_instruction();
            if (!skipping_ && styles_depth_ && *styles_depth_ >= depth_) styles_depth_.reset();
            if (!skipping_ && styles_depth_ && *styles_depth_ + 1 == depth_) end_style_entry();
            if (listtext_depth_ && *listtext_depth_ >= depth_) listtext_depth_.reset();
            // Surplus closing braces neither take the depth below zero nor pop an empty stack.
            if (depth_ > 0) --depth_;
            fallback_left_ = 0;
            if (!stack_.empty()) {
                const GroupState outer = stack_.back();
                stack_.pop_back();
                state_ = outer;
            }
            return true;
        }
        // A field's instruction is read for the text of a placeholder, also behind "\*".
        if (t.kind == K::Word && t.text == "fldinst" &&
            (!skipping_ || (after_ignorable && skip_depth_ == depth_))) {
            // Undoes the skip that the "\*" directly before has just started. An instruction
            // deeper inside a skipped group does not get here and stays skipped.
            skipping_ = false;
            capturing_ = true;
            capture_depth_ = depth_;
            instruction_.clear();
            return true;
        }
        // A picture is often written twice, for new readers inside "\*" and for old ones
        // outside it, so the larger count is the number of pictures.
        if (t.kind == K::Word && t.text == "pict") {
            if (skipping_) {
                ++pictures_skipped_;
            } else {
                ++pictures_shown_;
                start_skip();
            }
            return true;
        }
        // A new field clears the mark, so a placeholder that had no result cannot hide the result
        // of the next field.
        if (t.kind == K::Word && t.text == "field") skip_result_ = false;
        if (t.kind == K::Word && t.text == "fldrslt" && skip_result_) {
            skip_result_ = false;
            if (!skipping_) start_skip();
            return true;
        }
        if (t.kind == K::Word && skipped_destination(t.text)) {
            if (!skipping_) start_skip();
            return true;
        }
        // From here on only tokens outside skipped groups are seen. Pictures were handled above so
        // that the skipped ones are counted too.
        if (skipping_) return true;
        if (capturing_) {
            instruction_token(t);
            return true;
        }
        // Only the outermost list label is remembered; its closing brace clears the mark.
        if (t.kind == K::Word && t.text == "listtext" && !listtext_depth_) listtext_depth_ = depth_;
        if (t.kind == K::Word && t.text == "stylesheet" && !styles_depth_) {
            styles_depth_ = depth_;
            return true;
        }
        // Style sheet tokens end here, so the formatting words of a style definition do not change
        // the current properties.
        if (styles_depth_) {
            style_token(t);
            return true;
        }

        switch (t.kind) {
            case K::Text:
                text(t.text);
                break;
            case K::Hex:
                // An escaped byte counts as one fallback character and is dropped while any are
                // due.
                if (consume_fallback()) break;
                character(decode_byte(static_cast<uint8_t>(*t.param), page_));
                break;
            case K::Word:
                word(t);
                break;
            default:
                break;
        }
        return true;
    }

    // The preview page's body.
    std::string finish_html() {
        // Open tags must be closed before the paragraph is. The output is moved out, which leaves
        // the walk spent.
        close_styles();
        out_ += "</p>";
        return std::move(out_);
    }

    Result<Walked> finish() {
        // Writes a last paragraph that has no "\par" after it; the table still held back follows.
        end_paragraph(false);
        flush_table();
        if (failure_) return fail(*failure_);
        Walked w;
        w.markdown = limit_blank_lines(out_);
        // A picture written in both forms counts once on each side, so the result is 1 and not 2.
        w.pictures = std::max(pictures_shown_, pictures_skipped_);
        return w;
    }
    bool cancelled() const { return cancelled_; }

  private:
    void start_skip() {
        skipping_ = true;
        skip_depth_ = depth_;
    }

    // The fallback characters after a Unicode escape are for readers that lack it.
    bool consume_fallback() {
        if (fallback_left_ == 0) return false;
        --fallback_left_;
        return true;
    }

    void text(std::string_view run) {
        // Drops whole UTF-8 characters, never single bytes: with one due, "?é" leaves "é". What a
        // short run cannot cover carries over to the next token.
        while (fallback_left_ > 0 && !run.empty()) {
            std::size_t n = 1;
            while (n < run.size() && (static_cast<unsigned char>(run[n]) & 0xC0) == 0x80) ++n;
            run.remove_prefix(n);
            --fallback_left_;
        }
        if (!run.empty()) emit(run);
    }

    void character(uint32_t cp) {
        std::string s;
        text::append_utf8(s, cp);
        emit(s);
    }

    // The character of an escape, or nothing for a value that is none.
    std::optional<uint32_t> unicode_escape(int64_t p) const {
        // Values up to 255 are read as bytes of the code page: 147 under page 1252 gives U+201C.
        if (p >= 0 && p <= 255) return decode_byte(static_cast<uint8_t>(p), page_);
        // RTF writes the parameter as a signed 16-bit number, so larger code points arrive
        // negative: -4096 stands for 61440, U+F000.
        const int64_t cp = p < 0 ? p + 65536 : p;
        if (scalar_value(cp)) return static_cast<uint32_t>(cp);
        return std::nullopt;
    }

    // The style sheet: for each entry "{\sN ... name;}" its heading level, from its outline
    // level or its name.
    void style_token(const Token& t) {
        using K = Token::Kind;
        // Only words and text directly inside an entry count; deeper groups of the entry are
        // ignored.
        if (depth_ != *styles_depth_ + 1) return;
        if (t.kind == K::Word) {
            if (t.text == "s" && t.param) {
                entry_.style = *t.param;
                entry_.paragraph = true;
            } else if (t.text == "outlinelevel" && t.param) {
                entry_.outline = *t.param;
            }
        } else if (t.kind == K::Text && entry_.name.size() < 256) {
            entry_.name += t.text;
        }
    }

    void end_style_entry() {
        StyleEntry e = std::move(entry_);
        // Reset before any early return, so that nothing of this entry leaks into the next.
        entry_ = StyleEntry();
        // An entry without "\s" is not a paragraph style and is dropped.
        if (!e.paragraph || e.style < 0 || heading_styles_.size() >= kMaxStyles) return;
        std::string_view name = e.name;
        if (const std::size_t semi = name.find(';'); semi != std::string_view::npos)
            name = name.substr(0, semi);
        // A stated outline level wins over the name: "heading 1" with outline 1 becomes level 2.
        const int level = e.outline >= 0 ? heading_of_outline(e.outline)
                                         : heading_of_name(text::trim_space(name));
        // When a style number is repeated, the first heading definition stays.
        if (level > 0) heading_styles_.emplace(e.style, level);
    }

    void instruction_token(const Token& t) {
        using K = Token::Kind;
        // Tested before each piece is added, so the last piece may take the text past the limit.
        if (instruction_.size() >= kMaxInstructionBytes) return;
        if (t.kind == K::Text) {
            instruction_ += t.text;
        } else if (t.kind == K::Hex) {
            text::append_utf8(instruction_, decode_byte(static_cast<uint8_t>(*t.param), page_));
        } else if (t.kind == K::Word && t.text == "u" && t.param) {
            if (const auto cp = unicode_escape(*t.param)) text::append_utf8(instruction_, *cp);
        }
    }

    // A placeholder's text is written in place of the field; its shown result, if any, is
    // then the same text again and is skipped.
    void end_instruction() {
        capturing_ = false;
        // The local string keeps alive the bytes that the view below points into.
        const std::string instruction = std::move(instruction_);
        instruction_.clear();
        const auto shown = macrobutton_text(instruction);
        if (!shown) return;
        if (!shown->empty()) emit(*shown);
        // Set even when the placeholder has no text, so its shown result is skipped in that case
        // too.
        skip_result_ = true;
    }

    // The paragraph's own outline level beats its style, and one above 8 makes it plain text even
    // under a heading style. Table cells hold no headings.
    int heading_level() const {
        if (state_.in_table) return 0;
        if (state_.outline >= 0) return heading_of_outline(state_.outline);
        const auto it = heading_styles_.find(state_.style);
        return it == heading_styles_.end() ? 0 : it->second;
    }

    // Text of the paragraph being written: the page's body in the preview.
    std::string& target() { return html_ ? out_ : para_; }

    // Emphasis is written where text is, so a marker never stands beside white space only
    // and never spans a paragraph break. A heading is strong already: no bold marker in it.
    void emit(std::string_view piece) {
        if (html_) return emit_html(piece);
        const std::size_t lead = text::leading_space(piece);
        // White space alone opens or closes no marker and does not count as the start of the
        // paragraph.
        if (lead == piece.size()) {
            markdown_text::append_source_text(para_, piece);
            return;
        }
        // A list's number is written before the paragraph's own properties take effect.
        if (!para_started_ && !listtext_depth_) {
            para_started_ = true;
            // The level is fixed at the first visible text, so property changes later in the
            // paragraph do not alter it.
            para_heading_ = heading_level();
            // A finished table has to be written before the text that follows it.
            if (!state_.in_table) end_table_if_done();
        }
        const bool bold = state_.bold && para_heading_ == 0;
        if (bold_written_ && !bold) close_marker(bold_written_, "**");
        if (italic_written_ && !state_.italic) close_marker(italic_written_, "*");
        // Leading space goes before the opening marker, since Markdown emphasis cannot open in
        // front of a space: a bold " word" becomes " **word".
        markdown_text::append_source_text(para_, piece.substr(0, lead));
        if (!bold_written_ && bold) {
            para_ += "**";
            bold_written_ = true;
        }
        if (!italic_written_ && state_.italic) {
            para_ += "*";
            italic_written_ = true;
        }
        markdown_text::append_source_text(para_, piece.substr(lead));
    }

    // Tags are reopened whole on every change, so they always nest.
    void emit_html(std::string_view piece) {
        // A change of style over white space alone writes no tags; the next visible text brings
        // them up to date.
        if (!text::trim_space(piece).empty() &&
            (bold_written_ != state_.bold || italic_written_ != state_.italic)) {
            close_styles();
            if (state_.bold) out_ += "<strong>";
            if (state_.italic) out_ += "<em>";
            bold_written_ = state_.bold;
            italic_written_ = state_.italic;
        }
        out_ += html_escape(piece);
    }

    void close_styles() {
        if (html_) {
            // Italic is opened last, so it is closed first.
            if (italic_written_) out_ += "</em>";
            if (bold_written_) out_ += "</strong>";
            bold_written_ = italic_written_ = false;
            return;
        }
        if (italic_written_) close_marker(italic_written_, "*");
        if (bold_written_) close_marker(bold_written_, "**");
    }

    // The marker goes before the white space that ends the text, where it can close.
    void close_marker(bool& written, std::string_view marker) {
        std::string& out = target();
        // Bold text held as "**word " becomes "**word** ".
        const std::size_t space = text::trailing_space(out);
        const std::string tail = out.substr(out.size() - space);
        out.resize(out.size() - space);
        out += marker;
        out += tail;
        written = false;
    }

    // The paragraph ends: into the open cell, or as a heading or a paragraph of its own.
    // `par` is a paragraph mark, which also stands for the blank line after the paragraph.
    void end_paragraph(bool par) {
        // Must come before the paragraph is moved out, because the closing markers are written
        // into it.
        close_styles();
        std::string text = std::move(para_);
        para_.clear();
        const int heading = para_started_ ? para_heading_ : heading_level();
        para_started_ = false;
        para_heading_ = 0;
        // Inside a table a paragraph mark does not end the cell; the text is added to it and the
        // cell stays open until its own mark.
        if (state_.in_table || cell_open_) {
            cell_open_ = true;
            table::append_to_cell(cell_, text);
            return;
        }
        if (!text::trim_space(text).empty()) end_table_if_done();
        if (heading > 0 && !text::trim_space(text).empty()) {
            // A Markdown heading is a single line, so line breaks inside it become spaces.
            std::replace(text.begin(), text.end(), '\n', ' ');
            out_.append(static_cast<std::size_t>(heading), '#');
            out_ += ' ';
            out_ += markdown_text::heading_text(text::trim_space(text));
        } else {
            // Only the file's own lines are escaped: the headings and tables written here
            // are our Markdown.
            out_ += markdown_text::escape_line_starts(text);
        }
        if (par) out_ += "\n\n";
        check_size();
    }

    void end_cell() {
        // Marks the cell as open so that the pending text goes into it even when "\intbl" is not
        // set.
        cell_open_ = true;
        end_paragraph(false);
        cell_open_ = false;
        row_.push_back(std::move(cell_));
        cell_.clear();
        if (row_.size() > limits::kMaxTableColumns) fail_with(limits::kTableTooWide);
    }

    void end_row() {
        // Text after the last cell mark becomes a cell of its own, so it is not lost when the row
        // ends.
        if (cell_open_ || !text::trim_space(para_).empty()) end_cell();
        para_.clear();
        para_started_ = false;
        if (row_.empty()) return;
        // Counts cells over the whole document, not for each table.
        table_cells_ += row_.size();
        if (table_cells_ > limits::kMaxTableCells) fail_with(limits::kTooManyTableCells);
        rows_.push_back(std::move(row_));
        row_.clear();
    }

    // Text outside the table once its last row has ended ends the table.
    void end_table_if_done() {
        // A row with cells in it or an open cell means the table is still being written.
        if (row_.empty() && !cell_open_) flush_table();
    }

    // The rows gathered so far become one pipe table, a block of its own.
    void flush_table() {
        // Cells left without a closing "\row" still make a row.
        if (!row_.empty()) end_row();
        if (rows_.empty()) return;
        std::string md = table::format_markdown_table(rows_);
        rows_.clear();
        // The table needs a blank line before it: output ending in one line break gets one more,
        // other text gets two.
        if (!out_.empty() && !out_.ends_with("\n\n")) out_ += out_.ends_with('\n') ? "\n" : "\n\n";
        out_ += md;
        out_ += '\n';
        check_size();
    }

    void check_size() {
        if (out_.size() > limits::kMaxOutputBytes) fail_with(limits::kOutputTooLarge);
    }

    void fail_with(std::string_view message) {
        // The first failure is kept, as later ones may only follow from it.
        if (!failure_) failure_ = Error(std::string(message));
    }

    void word(const Token& t) {
        const std::string_view w = t.text;
        // A control word counts as one fallback character too, and has no effect when it is
        // dropped.
        if (consume_fallback()) return;
        if (w == "u") {
            if (!t.param) return;
            if (const auto cp = unicode_escape(*t.param)) character(*cp);
            fallback_left_ = state_.uc > 0 ? state_.uc : 0;
        } else if (w == "uc") {
            state_.uc = t.param.value_or(1);
        } else if (w == "b") {
            // "\b" alone turns bold on and "\b0" turns it off.
            state_.bold = !t.param || *t.param == 1;
        } else if (w == "i") {
            state_.italic = !t.param || *t.param == 1;
        } else if (w == "plain") {
            state_.bold = state_.italic = false;
        } else if (w == "pard") {
            // Resets paragraph properties only; bold and italic carry on until "\plain" or their
            // own words.
            state_.style = 0;
            state_.outline = -1;
            state_.in_table = false;
        } else if (w == "s") {
            state_.style = t.param.value_or(0);
        } else if (w == "outlinelevel") {
            state_.outline = t.param.value_or(-1);
        } else if (w == "intbl") {
            state_.in_table = true;
        } else if (w == "par" && html_) {
            // Tags are closed first, so that none crosses a paragraph boundary. The tests for the
            // preview must stay ahead of the ones for the same words in Markdown.
            close_styles();
            out_ += "</p><p>";
            state_.bold = state_.italic = false;
        } else if (w == "par") {
            end_paragraph(true);
        } else if (w == "cell" && html_) {
            character(' ');
        } else if (w == "row" && html_) {
            character('\n');
        } else if (w == "cell") {
            end_cell();
        } else if (w == "row") {
            end_row();
        } else if (const auto cp = symbol(w)) {
            character(*cp);
        }
    }

    // Keeps at most two blank lines in a row, empties lines of white space only, removes a
    // carriage return at a line's end and trims the whole text.
    static std::string limit_blank_lines(std::string_view buffer) {
        std::string out;
        std::size_t blanks = 0;
        std::size_t start = 0;
        while (start < buffer.size()) {
            std::size_t end = buffer.find('\n', start);
            const bool last = end == std::string_view::npos;
            if (last) end = buffer.size();
            std::string_view line = buffer.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!text::trim_space(line).empty()) {
                out += line;
                out += '\n';
                blanks = 0;
            } else if (++blanks <= 2) {
                out += '\n';
            }
            start = end + 1;
        }
        return std::string(text::trim_space(out));
    }

    struct StyleEntry {
        // Negative means the entry has not stated a value.
        int64_t style = -1;
        int64_t outline = -1;
        bool paragraph = false;
        std::string name;
    };

    std::optional<CodePage> page_;
    const CancelFlag* cancel_;
    bool html_ = false;
    uint64_t count_ = 0;
    bool cancelled_ = false;
    std::optional<Error> failure_;
    std::string out_;
    std::string para_;  // the paragraph being written
    bool para_started_ = false;
    int para_heading_ = 0;
    std::vector<GroupState> stack_;
    GroupState state_;
    // Depth is 0 outside all groups and 1 inside the outermost one.
    std::size_t depth_ = 0, skip_depth_ = 0;
    bool skipping_ = false, last_ignorable_ = false;
    bool capturing_ = false, skip_result_ = false;
    std::size_t capture_depth_ = 0;
    std::string instruction_;
    std::optional<std::size_t> styles_depth_, listtext_depth_;
    StyleEntry entry_;
    std::unordered_map<int64_t, int> heading_styles_;  // style number to heading level
    std::string cell_;
    // True from the first paragraph put into a cell until the cell ends.
    bool cell_open_ = false;
    table::Row row_;
    std::vector<table::Row> rows_;
    uint64_t table_cells_ = 0;
    // What has been opened in the output, as opposed to the properties the current group asks for.
    bool bold_written_ = false, italic_written_ = false;
    int64_t fallback_left_ = 0;
    uint64_t pictures_shown_ = 0, pictures_skipped_ = 0;
};

// One iconv conversion of a single byte of the page; nothing where glibc refuses it.
std::optional<uint32_t> iconv_byte(uint8_t value, CodePage page) {
    const std::string name = "WINDOWS-" + std::to_string(page);
    // Naming the byte order keeps a byte order mark out of the output, so the first four bytes are
    // the character.
    iconv_t cd = ::iconv_open("UTF-32LE", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char in = static_cast<char>(value);
    std::array<unsigned char, 8> out{};
    char* inp = &in;
    std::size_t inleft = 1;
    char* outp = reinterpret_cast<char*>(out.data());
    std::size_t outleft = out.size();
    const std::size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
    ::iconv_close(cd);
    // Fewer than four bytes written means that no whole character came out.
    if (r == static_cast<std::size_t>(-1) || out.size() - outleft < 4) return std::nullopt;
    return static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
           static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
}

}  // namespace

// Looks for "\ansicpg" in the first 512 bytes only. Without it the page is 1252; a number outside
// 1250 to 1258, such as 65001, or none at all gives no page.
std::optional<CodePage> detect_codepage(std::string_view bytes) {
    const std::string_view window = bytes.substr(0, std::min<std::size_t>(bytes.size(), 512));
    const std::size_t at = window.find("\\ansicpg");
    if (at == std::string_view::npos) return kDefaultCodePage;
    std::size_t i = at + 8;
    uint64_t value = 0;
    std::size_t digits = 0;
    while (i < window.size() && window[i] >= '0' && window[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(window[i] - '0');
        // Checked after each digit, so a long run of digits cannot wrap around to a valid page.
        if (value > UINT32_MAX) return std::nullopt;
        ++i;
        ++digits;
    }
    if (digits == 0 || value < 1250 || value > 1258) return std::nullopt;
    return static_cast<CodePage>(value);
}

uint32_t decode_byte(uint8_t value, std::optional<CodePage> page) {
    // ASCII is the same in all these pages and needs no table. Without a page the byte value
    // itself is the code point.
    if (value < 0x80 || !page) return value;
    // Each page's upper half is built once; iconv is asked 128 times per page per process.
    static std::array<std::array<uint32_t, 128>, 9> tables{};
    static std::array<bool, 9> built{};
    static util::Mutex lock;
    // The page must lie between 1250 and 1258, as the detected ones do; 1252 has index 2.
    const std::size_t index = *page - 1250;
    // The lock covers the reading as well as the building, as the tables are shared by all
    // threads.
    util::MutexLock guard(lock);
    if (!built[index]) {
        for (unsigned b = 0x80; b <= 0xFF; ++b) {
            const auto cp = iconv_byte(static_cast<uint8_t>(b), *page);
            // Where iconv gives nothing, bytes 0x80 to 0x9F keep their value as control characters
            // and higher ones become U+FFFD.
            tables[index][b - 0x80] = cp ? *cp : (b <= 0x9F ? b : kReplacement);
        }
        built[index] = true;
    }
    return tables[index][value - 0x80];
}

Result<Walked> to_markdown(std::string_view text, std::optional<CodePage> page,
                           const CancelFlag* cancel) {
    MarkdownWalk walk(page, cancel);
    // The walk remembers a stop by itself, so its answer is not needed here; any remaining tokens
    // pass through without effect.
    const Status tokens = tokenize(text, [&](const Token& t) { (void)walk.token(t); });
    // Cancellation is reported ahead of a tokenizer error.
    if (walk.cancelled()) return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
    if (!tokens) return fail(tokens.error());
    return walk.finish();
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    util::append_html_escaped(out, text);
    return out;
}

Result<std::string> html_body(std::string_view text, std::optional<CodePage> page) {
    // The preview has no cancel flag, and none of the steps that record a limit failure run in
    // this mode.
    MarkdownWalk walk(page, nullptr, true);
    TRY(tokenize(text, [&](const Token& t) { (void)walk.token(t); }));
    return walk.finish_html();
}

Result<std::string> convert_to_html(const SourceFile& source) {
    const std::string bytes = TRY(read_source(source, util::kMaxDocumentBytes));
    const std::string body = TRY(html_body(util::lossy_utf8(bytes), detect_codepage(bytes)));
    return std::string(kPreviewHead) + body + "</body>\n</html>";
}

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel) {
    const std::string bytes = TRY(read_source(source, util::kMaxDocumentBytes));
    const auto page = detect_codepage(bytes);
    const std::string text = util::lossy_utf8(bytes);
    Walked walked = TRY(to_markdown(text, page, &cancel));
    ConvertedDocument doc;
    doc.title = fallback_title;
    doc.markdown = std::move(walked.markdown);
    doc.source_format = "rtf";
    doc.source_path = source_path;
    // Pictures that are left out do not fail the conversion; the user is told of them by a single
    // warning with their number.
    if (const uint64_t n = walked.pictures; n != 0) {
        const bool one = n == 1;
        doc.warnings.push_back(std::to_string(n) + " image" + (one ? "" : "s") +
                               " in the RTF file " + (one ? "was" : "were") +
                               " left out; Tavvel does not convert images from RTF");
    }
    return doc;
}

}  // namespace tavvel_lib::convert::rtf
