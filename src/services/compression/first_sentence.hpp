#pragma once
// The short form of an assistant answer that has left the live window.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavvel_lib::services::compression {

// How far into an answer its first paragraph or sentence is looked for.
inline constexpr std::size_t kSentenceWindowBytes = 250;
// Where a paragraph break or a sentence end may start, and the length of a cut prefix.
inline constexpr std::size_t kSentenceLimitBytes = 200;
// What an empty answer becomes.
inline constexpr std::string_view kEmptyAnswer = "[assistant response]";

// The first paragraph (a blank line within the first 200 bytes), else the first sentence
// ending there, else the whole answer when short, else a cut prefix with "...".
std::string first_sentence(std::string_view text);

}  // namespace tavvel_lib::services::compression
