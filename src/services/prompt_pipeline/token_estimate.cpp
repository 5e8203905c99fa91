#include "services/prompt_pipeline/token_estimate.hpp"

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

uint32_t sat_add(uint32_t a, uint32_t b) {
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace tavvel_lib::services::prompt_pipeline
