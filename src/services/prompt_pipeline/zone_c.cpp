/*
 * Builds the text of one past chat turn; each attachment line brings its own leading newline, so a
 * turn without attachments gains no extra line break.
 */
#include "services/prompt_pipeline/zone_c.hpp"

#include "services/compression/mask_message.hpp"
#include "services/prompt_pipeline/attachment_blocks.hpp"

namespace tavvel_lib::services::prompt_pipeline {

std::string build_zone_c(const providers::ChatMessage& turn) {
    std::string out = compression::mask_message(turn.role, turn.content);
    for (const auto& a : turn.attachments) out += "\n" + attachment_placeholder(a);
    return out;
}

}  // namespace tavvel_lib::services::prompt_pipeline
