#pragma once
// The Markdown chunker of the semantic index: splits a document body (front matter already
// removed) into retrieval chunks, each with its text as the parser reads it, the path of
// headings it sits under, its place in the editor's text (UTF-16 code units of the input)
// and a token estimate of 4 bytes per token. Pure: it reads and writes nothing, and the same
// text and limits always give the same chunks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::services::chunking {

enum class ChunkType : uint8_t { Text = 0, Heading = 1, Code = 2, List = 3 };

// "text", "heading", "code" or "list", as stored in chunks.chunk_type.
std::string_view chunk_type_name(ChunkType type);

struct ChunkResult {
    std::string content;        // trimmed of Unicode whitespace at both ends
    std::string section_path;   // heading titles joined with " > ", or the default path
    uint64_t start_offset = 0;  // UTF-16 code units of the chunker's input
    uint64_t end_offset = 0;
    uint64_t token_count = 0;
    ChunkType chunk_type = ChunkType::Text;
};

// Every caller uses these, so a text always chunks the same way. No chunk passes the
// ceiling: longer text is cut at a sentence end, a word end or, failing both, the ceiling
// itself, whatever kind of block it is in, and short chunks fold into the one before only
// while the two fit it together.
inline constexpr uint64_t kMaxChunkTokens = 500;
inline constexpr uint64_t kMinChunkTokens = 50;
// A heading title is kept in section paths up to this many bytes (cut between characters).
inline constexpr std::size_t kMaxSectionTitleBytes = 2000;

using HeadingStack = std::vector<std::pair<int, std::string>>;

class MarkdownChunker {
  public:
    MarkdownChunker(uint64_t max_tokens = kMaxChunkTokens, uint64_t min_tokens = kMinChunkTokens)
        : max_tokens_(max_tokens), min_tokens_(min_tokens) {}

    // The chunks of `text` in document order; `default_path` is the section path of chunks
    // under no heading (callers pass the document's title). Fails only for a text that is
    // not UTF-8 or too large to parse.
    Result<std::vector<ChunkResult>> chunk(std::string_view text,
                                           std::string_view default_path) const;

    // One chunk: the text trimmed, its token estimate, the path copied. Offsets as given.
    static ChunkResult create_chunk(std::string_view text, ChunkType type,
                                    std::string_view section_path, uint64_t start_offset,
                                    uint64_t end_offset);

    // The default path when no heading is open, else the titles joined with " > ".
    static std::string build_section_path(std::string_view default_path,
                                          const HeadingStack& headings);

    uint64_t max_tokens() const { return max_tokens_; }
    uint64_t min_tokens() const { return min_tokens_; }

  private:
    uint64_t max_tokens_;
    uint64_t min_tokens_;
};

// ceil(bytes / 4) in single precision, the estimate stored with each chunk.
uint64_t estimate_tokens(std::size_t bytes);

}  // namespace tavvel_lib::services::chunking
