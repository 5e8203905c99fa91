#pragma once
// The token counts of one built prompt that the cost log records: its zones, the user's
// instructions, and the conversation before and after compression. The prompt builder fills
// it; the cost log only reads it.

#include <cstdint>

namespace tavvel_lib::providers {

struct PromptZoneStats {
    uint32_t zone_a_tokens = 0;
    uint32_t user_instruction_tokens = 0;
    uint32_t zone_b_tokens = 0;
    uint32_t zone_c_tokens = 0;  // history
    uint32_t zone_d_tokens = 0;  // current turn
    uint32_t conversation_tokens_before_compression = 0;
    // Zone C plus zone D.
    uint32_t conversation_tokens_after_compression = 0;
};

}  // namespace tavvel_lib::providers
