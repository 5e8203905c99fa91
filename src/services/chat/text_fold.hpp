#pragma once
// The text as quote matching compares it: fully lower-cased or unchanged, decoded into
// characters, with the way back from every byte to the caller's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::services::chat::text_match::detail {

// A character: its scalar value, or 0x110000 + the byte for a byte that starts no
// well-formed sequence, so two characters are equal exactly when their bytes are.
uint32_t char_at(std::string_view text, std::size_t i, std::size_t& length);

// `text` lower-cased by the full Unicode rules (one character may become several), with the
// offset in the source of the character every byte came from.
class FoldedText {
  public:
    // `lower` false keeps the text as it is (and needs no map).
    FoldedText(std::string_view source, bool lower);

    std::string_view text() const { return lower_ ? std::string_view(folded_) : source_; }
    // Source offsets of the prepared range [start, end): start's character start and the end
    // of the character of the last byte (so a range never cuts a source character).
    std::size_t source_start(std::size_t prepared) const;
    std::size_t source_end(std::size_t prepared_start, std::size_t prepared_end) const;

  private:
    bool lower_;
    std::string_view source_;
    std::string folded_;
    std::vector<std::size_t> origin_;
};

// Full lower-casing of one whole text (no map), for the nearest-match hint.
std::string fold_lower(std::string_view text);

// The characters of a text with the byte offset of each and the end as a last entry.
struct Chars {
    std::vector<uint32_t> values;
    std::vector<std::size_t> offsets;  // values.size() + 1 entries
};
Chars decode_chars(std::string_view text);

}  // namespace tavvel_lib::services::chat::text_match::detail
