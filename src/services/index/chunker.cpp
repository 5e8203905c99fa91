#include "services/index/chunker.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "markdown/document.hpp"
#include "services/token_budget/sentence_boundary.hpp"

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

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        if (!is_unicode_whitespace(decode_forward(s, i, len))) break;
        i += len;
    }
    return s.substr(i);
}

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
    // Appends parser text that stands in the source at `source_begin`; `exact` when the
    // source bytes there are this very text, so positions inside it map back to the source.
    void append_text(std::string_view s, std::size_t source_begin, bool exact) {
        if (exact && !s.empty()) anchors_.push_back({data_.size(), source_begin, s.size()});
        append(s);
    }
    void clear() {
        data_.clear();
        begin_ = 0;
        content_ = false;
        anchors_.clear();
        first_anchor_ = 0;
    }
    // The source offset of position `pos` of view(), when it lies inside (or at the end of)
    // text that stands verbatim in the source.
    std::optional<std::size_t> source_offset(std::size_t pos) const {
        const std::size_t at = begin_ + pos;
        auto it = std::upper_bound(anchors_.begin() + first_anchor_, anchors_.end(), at,
                                   [](std::size_t p, const Anchor& a) { return p < a.buffer; });
        if (it == anchors_.begin() + first_anchor_) return std::nullopt;
        --it;
        if (at > it->buffer + it->length) return std::nullopt;
        return it->source + (at - it->buffer);
    }
    // Keeps the bytes from `cut` on, without their leading whitespace; gives how many bytes
    // of the view were dropped.
    std::size_t drop_head(std::size_t cut) {
        const std::string_view rest = trim_start(view().substr(cut));
        const std::size_t dropped = size() - rest.size();
        begin_ = data_.size() - rest.size();
        content_ = !rest.empty();
        while (first_anchor_ < anchors_.size() &&
               anchors_[first_anchor_].buffer + anchors_[first_anchor_].length <= begin_)
            ++first_anchor_;
        if (begin_ > data_.size() / 2) {
            data_.erase(0, begin_);
            anchors_.erase(anchors_.begin(), anchors_.begin() + first_anchor_);
            for (Anchor& a : anchors_) {
                // An anchor that began before the cut keeps only its part from there on.
                if (a.buffer < begin_) {
                    a.source += begin_ - a.buffer;
                    a.length -= begin_ - a.buffer;
                    a.buffer = begin_;
                }
                a.buffer -= begin_;
            }
            first_anchor_ = 0;
            begin_ = 0;
        }
        return dropped;
    }

  private:
    struct Anchor {
        std::size_t buffer;  // position in data_
        std::size_t source;  // byte offset in the source
        std::size_t length;
    };
    std::string data_;
    std::size_t begin_ = 0;
    bool content_ = false;
    std::vector<Anchor> anchors_;
    std::size_t first_anchor_ = 0;
};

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
    std::string_view source;

    bool is_verbatim(const Event& e) const {
        return e.range.end - e.range.begin == e.text.size() &&
               source.substr(e.range.begin, e.text.size()) == e.text;
    }

    std::string path() const { return MarkdownChunker::build_section_path(default_path, stack); }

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

    void append(std::string_view s) {
        if (in_heading) {
            heading.append(s);
        } else {
            text.append(s);
        }
    }

    // The cut of an overlong prose buffer, at most once per text event.
    // Where the cut text stands in the source is known exactly when the cut falls in text
    // the parser took verbatim from it; otherwise both sides meet at the text event's start.
    void size_cut(std::size_t event_start) {
        if (kind != ChunkType::Text || in_code || in_heading) return;
        if ((text.size() + 3) / 4 <= limits.max_tokens()) return;
        const std::size_t cut = token_budget::sentence_boundary(text.view(), limits.max_tokens());
        const std::string_view head = text.view().substr(0, cut);
        const std::size_t head_end = text.source_offset(cut).value_or(event_start);
        if (has_non_whitespace(head)) {
            emit(MarkdownChunker::create_chunk(head, ChunkType::Text, path(), start, head_end));
        }
        text.drop_head(cut);
        start = text.source_offset(0).value_or(event_start);
        if (start < head_end) start = head_end;
    }

    static bool in_tight_item(const markdown::Node& paragraph) {
        const markdown::Node item = paragraph.parent();
        if (!item.valid() || item.kind() != NodeKind::Item) return false;
        const markdown::Node list = item.parent();
        return list.valid() && list.list_tight();
    }

    void on(const Event& e) {
        const NodeKind k = e.node.kind();
        if (e.type == EventType::Leaf) {
            switch (k) {
                case NodeKind::Text:
                    if (in_heading) {
                        heading.append(e.text);
                    } else {
                        text.append_text(e.text, e.range.begin, is_verbatim(e));
                        size_cut(e.range.begin);
                    }
                    break;
                case NodeKind::Code:
                    append("`");
                    append(e.text);
                    append("`");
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
                    text.append(e.text);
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
                    in_heading = true;
                    while (!stack.empty() && stack.back().first >= heading_level) stack.pop_back();
                    kind = ChunkType::Heading;
                    start = e.range.begin;
                } else {
                    stack.emplace_back(heading_level, std::string(trim_unicode(heading)));
                    in_heading = false;
                    text.append(heading);
                    text.append("\n\n");
                    kind = ChunkType::Text;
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
                if (!start_event && !in_code && !in_heading && !in_tight_item(e.node))
                    text.append("\n\n");
                break;
            default:
                break;
        }
        if (!start_event) previous_end = std::max(previous_end, e.range.end);
    }
};

// Folds chunks under the minimum into the chunk before them.
std::vector<ChunkResult> merge(std::vector<ChunkResult> in, uint64_t min_tokens,
                               uint64_t max_tokens) {
    std::vector<ChunkResult> out;
    out.reserve(in.size());
    bool pending = false;
    ChunkResult p;
    auto fold = [&](ChunkResult& c) {
        p.content.append("\n\n");
        p.content.append(c.content);
        p.end_offset = c.end_offset;
        p.token_count += c.token_count;
    };
    for (ChunkResult& c : in) {
        if (c.token_count < min_tokens) {
            if (pending) {
                fold(c);
            } else {
                p = std::move(c);
                pending = true;
            }
        } else if (!pending) {
            p = std::move(c);
            pending = true;
        } else if (p.token_count >= min_tokens || p.token_count + c.token_count > max_tokens) {
            out.push_back(std::move(p));
            p = std::move(c);
        } else {
            fold(c);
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

std::string_view trim_unicode(std::string_view text) {
    text = trim_start(text);
    // Backwards: step over whole characters while they are whitespace.
    while (!text.empty()) {
        std::size_t i = text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
        std::size_t len = 1;
        if (!is_unicode_whitespace(decode_forward(text, i, len))) break;
        text.remove_suffix(text.size() - i);
    }
    return text;
}

ChunkResult MarkdownChunker::create_chunk(std::string_view text, ChunkType type,
                                          std::string_view section_path, uint64_t start_offset,
                                          uint64_t end_offset) {
    ChunkResult c;
    c.content = std::string(trim_unicode(text));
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
