#include "services/prompt_pipeline/token_estimate.hpp"

#include <algorithm>
#include <limits>

namespace tavvel_lib::services::prompt_pipeline {

uint32_t estimate_tokens(std::string_view text) {
    const uint64_t tokens = (static_cast<uint64_t>(text.size()) + 3) / 4;
    return tokens > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(tokens);
}

uint32_t message_tokens(std::string_view text) {
    return sat_add(estimate_tokens(text), kMessageOverheadTokens);
}

uint32_t image_tokens(std::optional<uint32_t> width, std::optional<uint32_t> height) {
    if (!width || !height) return kImageUnknownSizeTokens;
    const uint64_t area = std::min<uint64_t>(static_cast<uint64_t>(*width) * *height,
                                             std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(area / kImagePixelsPerToken, kImageMinTokens, kImageMaxTokens));
}

uint32_t sat_add(uint32_t a, uint32_t b) {
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace tavvel_lib::services::prompt_pipeline
