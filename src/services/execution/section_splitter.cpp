/*
 * Cuts a Markdown text into sections for separate model calls, measuring size by byte count.
 * chunk_document takes heading offsets from split_headings, cuts the text into segments there,
 * breaks the oversized ones into paragraphs and then into smaller pieces, and packs the resulting
 * blocks in order. Blocks are views into the caller's text with pointers into a list of heading
 * paths, so both must stay in place until packing ends. Text is copied once it enters a section,
 * where a closing section also hands its overlap, and sometimes its unfinished last sentence, to
 * the next.
 */
#include "services/execution/section_splitter.hpp"

#include <algorithm>
#include "text/trim.hpp"

#include "markdown/document.hpp"
#include "services/execution/sizing.hpp"
#include "services/token_budget/sentence_boundary.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::execution {

namespace {

using token_budget::kBytesPerToken;

// UTF-8 continuation bytes have the form 10xxxxxx (0x80 to 0xBF), so a cut is on a character
// boundary when the byte after it is not one of them.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether a white-space character starts at `i`. Every Unicode white space outside ASCII is
// two or three bytes long; a malformed sequence is not white space.
bool whitespace_at(std::string_view text, std::size_t i) {
    // Callers pass the position after a sentence mark, which may be the end of the text. That
    // gives false, so a mark at the very end does not count as followed by white space.
    if (i >= text.size()) return false;
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return token_budget::is_unicode_whitespace(b0);
    std::size_t n = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else {
        return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
        if (!is_continuation(text[i + k])) return false;
        // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0 and then
        // 0x3000, the ideographic space.
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return token_budget::is_unicode_whitespace(cp);
}

// Comparing single bytes works on UTF-8 because the bytes of a multi-byte character are all 0x80
// or above and cannot equal these ASCII marks.
bool sentence_mark(char c) { return c == '.' || c == '!' || c == '?'; }

// Keeps the heading path in force while the walk moves forward through the document, so the
// paths of all segments cost one pass over the headings.
class PathWalk {
  public:
    // Keeps a reference and later pointers into `headings`, so the vector must outlive the walk
    // unchanged. Positions passed to at() must not decrease, because next_ never moves back.
    explicit PathWalk(const std::vector<SplitHeading>& headings) : headings_(headings) {}
    std::vector<std::string> at(std::size_t pos) {
        while (next_ < headings_.size() && headings_[next_].offset <= pos) {
            // A new heading closes those of the same or a deeper level. After A (level 1), B (2)
            // and C (3), a level-2 heading D removes C and B and leaves the path A, D.
            const SplitHeading& h = headings_[next_++];
            while (!stack_.empty() && stack_.back()->level >= h.level) stack_.pop_back();
            stack_.push_back(&h);
        }
        std::vector<std::string> path;
        path.reserve(stack_.size());
        for (const SplitHeading* h : stack_) path.push_back(h->text);
        return path;
    }

  private:
    const std::vector<SplitHeading>& headings_;
    std::size_t next_ = 0;
    std::vector<const SplitHeading*> stack_;
};

struct Block {
    std::string_view text;
    const std::vector<std::string>* path;
};

// Cuts a paragraph above the target into pieces of at most `budget_bytes`, preferring a
// sentence end, then a word end; every piece holds at least one character.
void cut_long_paragraph(std::string_view para, uint32_t target,
                        const std::vector<std::string>* path, std::vector<Block>& out) {
    // Multiplied in 64 bits, since a large target would wrap in 32.
    const uint64_t budget_bytes = uint64_t{target} * kBytesPerToken;
    while (!para.empty()) {
        std::size_t cut = token_budget::sentence_boundary(para, target);
        // A boundary beyond the budget is pulled back to it, then further back to the start of a
        // character so that none is split.
        if (cut > budget_bytes) {
            cut = static_cast<std::size_t>(budget_bytes);
            while (cut > 0 && is_continuation(para[cut])) --cut;
        }
        // A cut of zero would remove nothing and loop forever, so one whole character is taken
        // even if it exceeds the budget.
        if (cut == 0) {
            cut = 1;
            while (cut < para.size() && is_continuation(para[cut])) ++cut;
        }
        out.push_back({para.substr(0, cut), path});
        para.remove_prefix(cut);
    }
}

// Splits a segment above the target at runs of bare line feeds.
void cut_segment(std::string_view seg, uint32_t target, const std::vector<std::string>* path,
                 std::vector<Block>& out) {
    std::size_t start = 0;
    while (start < seg.size()) {
        std::size_t end = seg.size();
        const std::size_t pair = seg.find("\n\n", start);
        // The whole run of line feeds stays with the paragraph before it, so no byte is lost:
        // "a\n\n\nb" becomes "a\n\n\n" and "b". A blank line that contains spaces does not match.
        if (pair != std::string_view::npos) {
            end = pair;
            while (end < seg.size() && seg[end] == '\n') ++end;
        }
        const std::string_view para = seg.substr(start, end - start);
        if (estimated_tokens(para.size()) <= target) {
            out.push_back({para, path});
        } else {
            cut_long_paragraph(para, target, path, out);
        }
        start = end;
    }
}

// Byte right after the last sentence mark at or after `from` that a white space follows, or
// npos.
std::size_t last_sentence_end(std::string_view text, std::size_t from) {
    // Runs backwards; the test comes before the decrement, so the unsigned index ends the loop at
    // `from` without wrapping.
    for (std::size_t i = text.size(); i-- > from;) {
        if (sentence_mark(text[i]) && whitespace_at(text, i + 1)) return i + 1;
    }
    return std::string_view::npos;
}

// The tail of a closed section that the next section repeats.
std::string_view overlap_of(std::string_view closed) {
    if (closed.size() <= kOverlapBytes) return closed;
    // The window may start inside a character; moving forward, not back, keeps it within
    // kOverlapBytes.
    std::size_t w = closed.size() - kOverlapBytes;
    while (w < closed.size() && is_continuation(closed[w])) ++w;
    const std::string_view window = closed.substr(w);
    // The window usually opens in mid-sentence, so the overlap starts after the first sentence
    // end: "ed it. Next one." gives "Next one.". If there is no such end, or only white space
    // follows it, the whole window is used.
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (!sentence_mark(window[i]) || !whitespace_at(window, i + 1)) continue;
        std::size_t after = i + 1;
        while (whitespace_at(window, after)) {
            ++after;
            while (after < window.size() && is_continuation(window[after])) ++after;
        }
        if (after < window.size()) return window.substr(after);
        break;
    }
    return window;
}

struct Section {
    std::string text;
    std::vector<std::string> path;
};

}  // namespace

std::vector<SplitHeading> split_headings(std::string_view text) {
    std::vector<SplitHeading> out;
    auto doc = markdown::Document::parse(text);
    // Without a parse there are no headings, and chunk_document goes on with the text as one
    // segment.
    if (!doc) return out;
    markdown::Walker walker(*doc);
    markdown::Event e;
    bool open = false;
    while (walker.next(e)) {
        const markdown::NodeKind kind = e.node.kind();
        if (kind == markdown::NodeKind::Heading) {
            if (e.type == markdown::EventType::Start) {
                // The entry is added at the start event, so out.back() is the open heading while
                // its leaf events append text and until its closing event trims it.
                out.push_back({{}, e.range.begin, e.node.heading_level()});
                open = true;
            } else {
                out.back().text = std::string(text::trim_space(out.back().text));
                open = false;
            }
        } else if (open && e.type == markdown::EventType::Leaf &&
                   (kind == markdown::NodeKind::Text || kind == markdown::NodeKind::Code)) {
            out.back().text.append(e.text);
        }
    }
    return out;
}

std::vector<std::string> ancestor_path_at(const std::vector<SplitHeading>& headings,
                                          std::size_t pos) {
    return PathWalk(headings).at(pos);
}

std::vector<Chunk> chunk_document(std::string_view text, uint32_t target) {
    const uint32_t t = std::max<uint32_t>(target, 1);
    const std::vector<SplitHeading> headings = split_headings(text);

    // One level-2 heading anywhere decides for level 2, even after level-3 headings. Zero means no
    // heading cuts, so a text with only level-1 headings stays one segment.
    int split_level = 0;
    for (const SplitHeading& h : headings) {
        if (h.level == 2) {
            split_level = 2;
            break;
        }
        if (h.level == 3) split_level = 3;
    }
    // Starting at 0 keeps the text before the first heading; a heading at offset 0 repeats that
    // value, which the unique step removes.
    std::vector<std::size_t> cuts{0};
    for (const SplitHeading& h : headings) {
        if (split_level != 0 && h.level == split_level) cuts.push_back(h.offset);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    // One path per segment; blocks point at them.
    std::vector<std::vector<std::string>> paths;
    // Blocks keep pointers to elements of `paths`. At most one path is added per cut, so this
    // reservation prevents a reallocation that would leave those pointers dangling.
    paths.reserve(cuts.size());
    std::vector<Block> blocks;
    PathWalk walk(headings);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::size_t begin = std::min(cuts[i], text.size());
        const std::size_t end =
            i + 1 < cuts.size() ? std::min(cuts[i + 1], text.size()) : text.size();
        if (end <= begin) continue;
        paths.push_back(walk.at(begin));
        const std::string_view seg = text.substr(begin, end - begin);
        if (estimated_tokens(seg.size()) <= t) {
            blocks.push_back({seg, &paths.back()});
        } else {
            cut_segment(seg, t, &paths.back(), blocks);
        }
    }

    std::vector<Section> sections;
    Section current;
    std::size_t scan_start = 0;
    for (const Block& block : blocks) {
        if (current.text.empty()) {
            current.text.assign(block.text);
            // A section carries the path of the block that opened it; blocks appended later do not
            // change it.
            current.path = *block.path;
            scan_start = 0;
            continue;
        }
        // Both estimates are rounded up separately, so their sum is never below that of the joined
        // text: 5 and 5 bytes count as 2 + 2 = 4, while 10 bytes count as 3.
        if (uint64_t{estimated_tokens(current.text.size())} + estimated_tokens(block.text.size()) <=
            t) {
            current.text.append(block.text);
            continue;
        }
        const std::string_view whole = current.text;
        std::string_view closed = whole;
        std::string_view tail;
        // An unfinished last sentence moves to the next section if it is at most half of the text
        // after the repeated overlap. With 1000 such bytes, a tail of 300 moves and one of 600
        // stays. Starting at scan_start keeps the cut out of the overlap.
        const std::size_t s = last_sentence_end(whole, scan_start);
        if (s != std::string_view::npos && s < whole.size() &&
            2 * (whole.size() - s) <= whole.size() - scan_start) {
            closed = whole.substr(0, s);
            tail = whole.substr(s);
        }
        const std::string_view overlap = overlap_of(closed);
        std::string next;
        next.reserve(overlap.size() + 2 + tail.size() + block.text.size());
        next.append(overlap);
        if (!overlap.empty()) next.append("\n\n");
        next.append(tail);
        next.append(block.text);
        // The 2 is the separator added above: an overlap of 780 bytes puts the new text at 782.
        scan_start = overlap.empty() ? 0 : overlap.size() + 2;
        // `closed`, `tail` and `overlap` are views into current.text, so `next` has to be complete
        // before this resize and the move after it.
        current.text.resize(closed.size());
        sections.push_back(std::move(current));
        current = Section{std::move(next), *block.path};
    }
    if (!current.text.empty()) sections.push_back(std::move(current));

    std::vector<Chunk> chunks;
    // Blocks are never empty, so this is reached only for an empty text.
    if (sections.empty()) {
        chunks.push_back({std::string(text), {}, 0, 1, estimated_tokens(text.size())});
        return chunks;
    }
    const auto total = static_cast<uint32_t>(sections.size());
    chunks.reserve(sections.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Chunk c;
        // Must come before the move below, which takes the text away from the section.
        c.tokens = estimated_tokens(sections[i].text.size());
        c.text = std::move(sections[i].text);
        c.heading_path = std::move(sections[i].path);
        c.index = static_cast<uint32_t>(i);
        c.total = total;
        chunks.push_back(std::move(c));
    }
    return chunks;
}

}  // namespace tavvel_lib::services::execution
