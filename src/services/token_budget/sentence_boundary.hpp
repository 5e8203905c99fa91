#pragma once
// The cut point for fitting a text into a token budget, counted as 4 bytes per token (the
// same estimate every caller makes), preferring the end of a sentence, then the end of a
// word, then the budget itself. The cut always lies on a character boundary of the UTF-8
// text, and the head never passes the budget.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavvel_lib::services::token_budget {

inline constexpr uint64_t kBytesPerToken = 4;

// A byte index in [0, text.size()]: the head text[0, cut) is what fits `budget_tokens`.
// Gives text.size() when everything fits and 0 only for a zero budget (or an empty text), so
// a caller paging through a text with successive cuts always advances. The head is at most
// budget_tokens * 4 bytes, save for a malformed text with no character boundary within them. Looks
// at no more than the budget's bytes (plus one character), never at the whole text.
std::size_t sentence_boundary(std::string_view text, uint64_t budget_tokens);

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

}  // namespace tavvel_lib::services::token_budget
