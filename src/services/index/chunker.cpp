#include "services/index/chunker.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "markdown/document.hpp"
#include "services/token_budget/sentence_boundary.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::chunking {

namespace {

using markdown::Event;
using markdown::EventType;
using markdown::NodeKind;
using token_budget::is_unicode_whitespace;

// Decodes the character ending at `end` (backwards) or starting at `i` (forwards); the text
// is valid UTF-8 here, checked by the parser.
char32_t decode_forward(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    const std::size_t n = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return cp;
}

bool has_non_whitespace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (!is_unicode_whitespace(decode_forward(s, i, len))) return true;
        i += len;
    }
    return false;
}

// Where a piece of the buffer stands in the source: its `length` bytes from `buffer` (a
// position counted from the buffer's first byte ever, dropped heads included) stand for the
// `source_length` bytes at `source`. When the parser took the text verbatim the two are the
// same bytes; otherwise (decoded references, typographic punctuation, stripped indent) a
// position inside maps in proportion, near enough to point the editor at the right place.
struct Anchor {
    std::size_t buffer;
    std::size_t length;
    std::size_t source;
    std::size_t source_length;
    bool exact;

    std::size_t map(std::size_t at) const {
        const std::size_t into = at - buffer;
        if (exact) return source + into;
        // Both lengths stay below the parser's 2^30 bytes, so the product fits.
        return source + static_cast<std::size_t>(uint64_t(into) * source_length / length);
    }
};

// The text of the chunk being built. Knows whether it holds anything but whitespace without
// rescanning (list ends flush a buffer of line feeds again and again), and drops a cut head
// by moving its start, so cutting a huge buffer piece by piece costs no copy per cut.
class TextBuffer {
  public:
    std::string_view view() const { return std::string_view(data_).substr(begin_); }
    std::size_t size() const { return data_.size() - begin_; }
    bool has_content() const { return content_; }
    void append(std::string_view s) {
        if (!content_) content_ = has_non_whitespace(s);
        data_.append(s);
    }
    // Records that the next `length` bytes appended stand for `source_length` source bytes
    // at `source` (see Anchor).
    void anchor(std::size_t length, std::size_t source, std::size_t source_length, bool exact) {
        if (length == 0) return;
        anchors_.push_back({erased_ + data_.size(), length, source, source_length, exact});
    }
    void clear() {
        erased_ += data_.size();
        data_.clear();
        begin_ = 0;
        content_ = false;
        anchors_.clear();
        first_anchor_ = 0;
    }
    // The source offset of position `pos` of view(): mapped inside an anchored piece, the end
    // of the last anchored piece before it otherwise; nothing when no piece comes before.
    std::optional<std::size_t> source_offset(std::size_t pos) const {
        const std::size_t at = erased_ + begin_ + pos;
        auto it = std::upper_bound(anchors_.begin() + first_anchor_, anchors_.end(), at,
                                   [](std::size_t p, const Anchor& a) { return p < a.buffer; });
        if (it == anchors_.begin() + first_anchor_) return std::nullopt;
        --it;
        if (at > it->buffer + it->length) return it->source + it->source_length;
        return it->map(at);
    }
    // Keeps the bytes from `cut` on, without their leading whitespace.
    void drop_head(std::size_t cut) {
        const std::string_view rest = text::trim_start_space(view().substr(cut));
        begin_ = data_.size() - rest.size();
        content_ = !rest.empty();
        // The last anchor ending before the new start stays: a position after it maps to
        // its end.
        while (first_anchor_ + 1 < anchors_.size() &&
               anchors_[first_anchor_ + 1].buffer <= erased_ + begin_)
            ++first_anchor_;
        if (begin_ > data_.size() / 2) {
            data_.erase(0, begin_);
            erased_ += begin_;
            begin_ = 0;
            anchors_.erase(anchors_.begin(), anchors_.begin() + first_anchor_);
            first_anchor_ = 0;
        }
    }

  private:
    std::string data_;
    std::size_t erased_ = 0;  // bytes dropped from the front of data_ so far
    std::size_t begin_ = 0;
    bool content_ = false;
    std::vector<Anchor> anchors_;
    std::size_t first_anchor_ = 0;
};

// A huge text is appended this much at a time, cut down to the ceiling after each piece, so
// the buffer never holds much more than one chunk.
constexpr std::size_t kAppendSliceBytes = std::size_t{1} << 20;
// sentence_boundary reads at most one character past the budget: a buffer this much longer
// than the ceiling is cut exactly as the whole text would be.
constexpr std::size_t kCutLookaheadBytes = 4;

// The first `max_bytes` of `s` at most, ending on a character boundary.
std::string_view prefix_on_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// A chunk whose offsets are still bytes of the input.
struct Builder {
    Builder(const MarkdownChunker& l, std::string_view path) : limits(l), default_path(path) {}

    const MarkdownChunker& limits;
    std::string_view default_path;
    std::vector<ChunkResult> chunks;
    TextBuffer text;
    std::string heading;
    bool in_heading = false;
    bool in_code = false;
    ChunkType kind = ChunkType::Text;
    std::size_t start = 0;
    int heading_level = 0;
    HeadingStack stack;
    std::size_t previous_end = 0;
    std::size_t event_start = 0;
    std::size_t heading_source = 0;  // where the heading's first text stands
    std::string_view source;

    bool is_verbatim(const Event& e) const {
        return e.range.end - e.range.begin == e.text.size() &&
               source.substr(e.range.begin, e.text.size()) == e.text;
    }

    std::string path() const { return MarkdownChunker::build_section_path(default_path, stack); }

    // The ceiling in bytes of the 4-bytes-per-token estimate; none for a ceiling of 0 or one
    // beyond any text.
    std::size_t ceiling_bytes() const {
        const uint64_t max = limits.max_tokens();
        if (max == 0 || max > std::numeric_limits<std::size_t>::max() / 4)
            return std::numeric_limits<std::size_t>::max();
        return static_cast<std::size_t>(max * 4);
    }

    // Chunks stand in source order and never overlap, even where the parser's positions
    // for a line run ahead or behind (lazy continuation lines, moved footnotes): a chunk
    // starts no earlier than the last one ended.
    std::size_t floor = 0;
    void emit(ChunkResult c) {
        c.start_offset = std::max<uint64_t>(c.start_offset, floor);
        c.end_offset = std::max(c.end_offset, c.start_offset);
        floor = c.end_offset;
        chunks.push_back(std::move(c));
    }

    void flush(ChunkType type, std::size_t end) {
        if (!text.has_content()) return;
        emit(MarkdownChunker::create_chunk(text.view(), type, path(), start, end));
        text.clear();
    }

    // Where position `pos` of the buffer stands in the source, on a character boundary; the
    // current event's start when nothing in the buffer before it came from the source.
    std::size_t source_at(std::size_t pos) const {
        std::size_t at = std::min(text.source_offset(pos).value_or(event_start), source.size());
        while (at > 0 && at < source.size() &&
               (static_cast<unsigned char>(source[at]) & 0xC0) == 0x80)
            --at;
        return at;
    }

    // Cuts one head off the buffer at the cut that fits the ceiling: a chunk of the current
    // kind from the chunk's start to where the cut stands in the source.
    void cut_once() {
        const std::size_t cut = token_budget::sentence_boundary(text.view(), limits.max_tokens());
        const std::string_view head = text.view().substr(0, cut);
        const std::size_t head_end = source_at(cut);
        if (has_non_whitespace(head)) {
            const ChunkType type = kind == ChunkType::Heading ? ChunkType::Text : kind;
            emit(MarkdownChunker::create_chunk(head, type, path(), start, head_end));
        }
        text.drop_head(cut);
        start = std::max(source_at(0), head_end);
    }

    // No chunk passes the ceiling: whatever the buffer holds beyond it is cut off, at a
    // sentence end, a word end or the ceiling itself. While a text is still arriving, a
    // buffer within one character of the ceiling waits for more, so the cuts fall where
    // they would in the whole text.
    void cut_to_ceiling(bool text_complete) {
        const std::size_t ceiling = ceiling_bytes();
        while (text.size() > ceiling &&
               (text_complete || text.size() - ceiling >= kCutLookaheadBytes))
            cut_once();
    }

    // Appends `s` to the chunk text, `source_length` source bytes at `source_begin` standing
    // for it (exactly when `exact`), and cuts to the ceiling as it goes.
    void add(std::string_view s, std::size_t source_begin, std::size_t source_length, bool exact) {
        std::string repaired;
        // Text the parser rebuilt may be cut inside a character; the buffer stays UTF-8 so
        // every cut falls between characters.
        if (!exact && !util::valid_utf8(s)) {
            repaired = util::lossy_utf8(s);
            s = repaired;
        }
        if (source_length > 0 || exact) text.anchor(s.size(), source_begin, source_length, exact);
        while (!s.empty()) {
            const std::string_view piece = prefix_on_boundary(s, kAppendSliceBytes);
            const std::size_t take = piece.empty() ? s.size() : piece.size();
            text.append(s.substr(0, take));
            s.remove_prefix(take);
            cut_to_ceiling(s.empty());
        }
    }
    // Text the chunker adds itself (separators, list marks, backticks): no source of its own.
    void add(std::string_view s) { add(s, 0, 0, false); }

    void append(std::string_view s) {
        if (in_heading) {
            heading.append(s);
        } else {
            add(s);
        }
    }

    // Where a code block's text stands: right after the opening fence line of a fenced
    // block, or where an indented one starts (its range begins after the first indent), when
    // the bytes there are the text; otherwise the whole block stands for it.
    void add_code(const Event& e) {
        const std::string_view block = source.substr(e.range.begin, e.range.end - e.range.begin);
        std::size_t at = 0;
        if (e.node.fenced()) {
            const std::size_t line_end = block.find('\n');
            at = line_end == std::string_view::npos ? block.size() : line_end + 1;
        }
        // The range of an indented block may stop before its last line feed.
        std::string_view compared = e.text;
        if (block.size() - at < compared.size() && !compared.empty() && compared.back() == '\n')
            compared.remove_suffix(1);
        if (block.substr(at, compared.size()) == compared) {
            add(e.text, e.range.begin + at, e.text.size(), true);
        } else {
            add(e.text, e.range.begin, block.size(), false);
        }
    }

    static bool in_tight_item(const markdown::Node& paragraph) {
        const markdown::Node item = paragraph.parent();
        if (!item.valid() || item.kind() != NodeKind::Item) return false;
        const markdown::Node list = item.parent();
        return list.valid() && list.list_tight();
    }

    void on(const Event& e) {
        const NodeKind k = e.node.kind();
        event_start = e.range.begin;
        if (e.type == EventType::Leaf) {
            switch (k) {
                case NodeKind::Text:
                    if (in_heading) {
                        if (heading.empty()) heading_source = e.range.begin;
                        heading.append(e.text);
                    } else {
                        const bool exact = is_verbatim(e);
                        add(e.text, e.range.begin, e.range.end - e.range.begin, exact);
                    }
                    break;
                case NodeKind::Code:
                    if (in_heading) {
                        heading.append("`");
                        heading.append(e.text);
                        heading.append("`");
                    } else {
                        add("`");
                        add(e.text, e.range.begin, e.range.end - e.range.begin, false);
                        add("`");
                    }
                    break;
                case NodeKind::SoftBreak:
                    append(" ");
                    break;
                case NodeKind::LineBreak:
                    append("\n");
                    break;
                case NodeKind::CodeBlock:
                    flush(kind, e.range.begin);
                    kind = ChunkType::Code;
                    in_code = true;
                    start = e.range.begin;
                    add_code(e);
                    flush(ChunkType::Code, e.range.end);
                    in_code = false;
                    kind = ChunkType::Text;
                    start = e.range.end;
                    break;
                default:
                    break;  // HTML, math, rules and footnote references add nothing
            }
            previous_end = std::max(previous_end, e.range.end);
            return;
        }
        const bool start_event = e.type == EventType::Start;
        switch (k) {
            case NodeKind::Heading:
                if (start_event) {
                    heading_level = e.node.heading_level();
                    // What came before ends where the heading starts at the latest, even
                    // when the parser placed an earlier block's end past it.
                    if (!in_code) flush(kind, std::min(previous_end, e.range.begin));
                    heading.clear();
                    heading_source = e.range.begin;
                    in_heading = true;
                    while (!stack.empty() && stack.back().first >= heading_level) stack.pop_back();
                    kind = ChunkType::Heading;
                    start = e.range.begin;
                } else {
                    // A title longer than a chunk may hold is kept in paths only that far:
                    // every chunk under it carries its path.
                    stack.emplace_back(heading_level,
                                       std::string(prefix_on_boundary(text::trim_space(heading),
                                                                      kMaxSectionTitleBytes)));
                    in_heading = false;
                    kind = ChunkType::Text;
                    // A title of plain text is the source's bytes from its first character.
                    if (source.substr(heading_source, heading.size()) == heading) {
                        add(heading, heading_source, heading.size(), true);
                    } else {
                        add(heading, e.range.begin, e.range.end - e.range.begin, false);
                    }
                    add("\n\n");
                    heading.clear();
                }
                break;
            case NodeKind::List:
                if (in_code) break;
                if (start_event) {
                    if (kind == ChunkType::List) break;
                    if (!text.has_content()) {
                        kind = ChunkType::List;
                    } else {
                        flush(kind, e.range.begin);
                        kind = ChunkType::List;
                        start = e.range.begin;
                    }
                } else {
                    flush(ChunkType::List, e.range.end);
                    kind = ChunkType::Text;
                    start = e.range.end;
                }
                break;
            case NodeKind::Item:
                if (!in_code) append(start_event ? "- " : "\n");
                break;
            case NodeKind::Paragraph:
                if (!start_event && !in_code && !in_heading && !in_tight_item(e.node)) add("\n\n");
                break;
            default:
                break;
        }
        if (!start_event) previous_end = std::max(previous_end, e.range.end);
    }
};

// Folds chunks under the minimum into the chunk before them, as long as the folded text
// stays within the ceiling.
std::vector<ChunkResult> merge(std::vector<ChunkResult> in, uint64_t min_tokens,
                               uint64_t max_tokens) {
    constexpr std::string_view kSeparator = "\n\n";
    std::vector<ChunkResult> out;
    out.reserve(in.size());
    bool pending = false;
    ChunkResult p;
    // Both the stored count (the sum, separator not counted) and the estimate of the
    // folded text itself stay within the ceiling.
    auto fits = [&](const ChunkResult& c) {
        return p.token_count + c.token_count <= max_tokens &&
               estimate_tokens(p.content.size() + kSeparator.size() + c.content.size()) <=
                   max_tokens;
    };
    auto fold = [&](ChunkResult& c) {
        p.content.append(kSeparator);
        p.content.append(c.content);
        p.end_offset = c.end_offset;
        p.token_count += c.token_count;
    };
    for (ChunkResult& c : in) {
        if (!pending) {
            p = std::move(c);
            pending = true;
        } else if ((c.token_count < min_tokens || p.token_count < min_tokens) && fits(c)) {
            fold(c);
        } else {
            out.push_back(std::move(p));
            p = std::move(c);
        }
    }
    if (pending) out.push_back(std::move(p));
    return out;
}

// Byte offsets to UTF-16 code units in one pass over the text.
void to_utf16(std::vector<ChunkResult>& chunks, std::string_view text) {
    std::vector<uint64_t> offsets;
    offsets.reserve(chunks.size() * 2);
    for (const auto& c : chunks) {
        offsets.push_back(c.start_offset);
        offsets.push_back(c.end_offset);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    std::vector<uint64_t> mapped(offsets.size());
    std::size_t next = 0;
    uint64_t units = 0;
    for (std::size_t i = 0; i < text.size() && next < offsets.size();) {
        while (next < offsets.size() && offsets[next] <= i) mapped[next++] = units;
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    // What is left lies at or past the end of the text: the total count.
    while (next < offsets.size()) mapped[next++] = units;
    auto lookup = [&](uint64_t byte) {
        return mapped[std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin()];
    };
    for (auto& c : chunks) {
        c.start_offset = lookup(c.start_offset);
        c.end_offset = std::max(c.start_offset, lookup(c.end_offset));
    }
}

}  // namespace

std::string_view chunk_type_name(ChunkType type) {
    switch (type) {
        case ChunkType::Text:
            return "text";
        case ChunkType::Heading:
            return "heading";
        case ChunkType::Code:
            return "code";
        case ChunkType::List:
            return "list";
    }
    return "text";
}

uint64_t estimate_tokens(std::size_t bytes) {
    return static_cast<uint64_t>(std::ceil(static_cast<float>(bytes) / 4.0f));
}

ChunkResult MarkdownChunker::create_chunk(std::string_view text, ChunkType type,
                                          std::string_view section_path, uint64_t start_offset,
                                          uint64_t end_offset) {
    ChunkResult c;
    c.content = std::string(text::trim_space(text));
    c.section_path = std::string(section_path);
    // The parser hands back some texts it rebuilt itself (footnote labels), and may cut one
    // inside a character; what is stored stays UTF-8.
    if (!util::valid_utf8(c.content)) c.content = util::lossy_utf8(c.content);
    if (!util::valid_utf8(c.section_path)) c.section_path = util::lossy_utf8(c.section_path);
    c.token_count = estimate_tokens(c.content.size());
    c.start_offset = start_offset;
    c.end_offset = end_offset;
    c.chunk_type = type;
    return c;
}

std::string MarkdownChunker::build_section_path(std::string_view default_path,
                                                const HeadingStack& headings) {
    if (headings.empty()) return std::string(default_path);
    std::string out;
    for (const auto& [level, title] : headings) {
        if (!out.empty()) out.append(" > ");
        out.append(title);
    }
    return out;
}

Result<std::vector<ChunkResult>> MarkdownChunker::chunk(std::string_view text,
                                                        std::string_view default_path) const {
    auto doc = TRY(markdown::Document::parse(text));
    Builder b(*this, default_path);
    b.source = text;
    markdown::Walker walker(doc);
    Event e;
    while (walker.next(e)) b.on(e);
    b.flush(b.kind, b.previous_end);
    std::vector<ChunkResult> merged = merge(std::move(b.chunks), min_tokens_, max_tokens_);
    to_utf16(merged, text);
    return merged;
}

}  // namespace tavvel_lib::services::chunking
