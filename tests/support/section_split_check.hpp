#pragma once
// The promises of the section splitter, checked on one text: indexes 0 to total - 1, tokens
// ceil(bytes / 4), no empty chunk but the one of an empty text, and every byte of the text
// in some chunk, in order (each chunk after the first may open with a repeat of the previous
// chunk's end and a blank line). Shared by the property test and the fuzz target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/execution/section_splitter.hpp"

namespace tavvel_test {

// The first broken promise, or the empty string.
std::string section_split_fault(std::string_view text,
                                const std::vector<tavvel_lib::services::execution::Chunk>& chunks);

// Splits `data` at a target taken from its first two bytes and aborts on a broken promise.
int section_split_fuzz_one(const uint8_t* data, std::size_t size);

}  // namespace tavvel_test
