#pragma once
// Cuts a Markdown text into the sections of a batch run: along its level-2 headings (else its
// level-3 headings), then at blank lines, then at sentence ends, and packs the pieces greedily
// into sections of at most a target of estimated tokens, each new section opening with a short
// overlap of the previous one. Pure: no state, no failure, no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::services::execution {

// A closed section of at most this many bytes is repeated whole at the start of the next;
// a longer one gives its tail from this many bytes before its end.
inline constexpr std::size_t kOverlapBytes = 800;

// One section of a split, in document order.
struct Chunk {
    std::string text;  // not trimmed; empty only in the one chunk of an empty text
    std::vector<std::string> heading_path;  // outermost first
    uint32_t index = 0;
    uint32_t total = 0;
    uint32_t tokens = 0;  // ceil(text bytes / 4)
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// A heading as the splitter sees it: the plain text and inline code inside it, trimmed; the
// byte where its block starts; its level.
struct SplitHeading {
    std::string text;
    std::size_t offset = 0;
    int level = 0;
    friend bool operator==(const SplitHeading&, const SplitHeading&) = default;
};

// The headings of `text` in document order; none when the text does not parse (not UTF-8,
// or beyond the parser's limit). Front matter never holds a heading.
std::vector<SplitHeading> split_headings(std::string_view text);

// The heading path in force at byte `pos`: a heading starting exactly there counts.
std::vector<std::string> ancestor_path_at(const std::vector<SplitHeading>& headings,
                                          std::size_t pos);

// The sections of `text` for a target of `target` estimated tokens (0 counts as 1). At least
// one chunk; indexes 0 to total - 1; every byte of the text in some chunk, in order.
std::vector<Chunk> chunk_document(std::string_view text, uint32_t target);

}  // namespace tavvel_lib::services::execution
