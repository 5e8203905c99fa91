#pragma once
// How long a document's text is, in the unit its script is counted in: words where words are
// set apart by spaces, characters in Chinese and Japanese text, which has no spaces to count
// by (a Japanese page would otherwise be "12 words").

#include <cstdint>
#include <string_view>

namespace tavvel_lib::services::document_details {

enum class CountUnit { Words, Characters };

struct TextCount {
    CountUnit unit = CountUnit::Words;
    uint64_t words = 0;       // runs of non-space characters
    uint64_t characters = 0;  // letters and digits, punctuation and spaces left out
};

// Characters when at least half of the letters and digits are Han, Hiragana or Katakana.
TextCount count_text(std::string_view text);

std::string_view unit_name(CountUnit unit);

}  // namespace tavvel_lib::services::document_details
