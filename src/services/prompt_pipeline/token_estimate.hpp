#pragma once
// Sizes of prompt parts in tokens, estimated from byte lengths: no tokenizer, no model call.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavvel_lib::services::prompt_pipeline {

// What each message costs on top of its text.
inline constexpr uint32_t kMessageOverheadTokens = 4;

// ceil(bytes / 4), stopping at the largest 32-bit value.
uint32_t estimate_tokens(std::string_view text);
// The text's estimate plus the message overhead.
uint32_t message_tokens(std::string_view text);

// Token cost of an image by its pixel area, and of one without a known size.
inline constexpr uint32_t kImagePixelsPerToken = 750;
inline constexpr uint32_t kImageMinTokens = 64;
inline constexpr uint32_t kImageMaxTokens = 3278;
inline constexpr uint32_t kImageUnknownSizeTokens = 1600;

// width × height / 750 (the product stopping at the largest 32-bit value), held between 64
// and 3278; 1600 when either side is unknown.
uint32_t image_tokens(std::optional<uint32_t> width, std::optional<uint32_t> height);

// a + b, stopping at the largest 32-bit value.
uint32_t sat_add(uint32_t a, uint32_t b);
// a - b, stopping at 0.
uint32_t sat_sub(uint32_t a, uint32_t b);

}  // namespace tavvel_lib::services::prompt_pipeline
