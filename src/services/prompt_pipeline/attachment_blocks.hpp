#pragma once
// The images of a chat turn as message blocks: real images for the cloud, a text
// placeholder for a local model or an image without data.

#include <cstdint>
#include <string>
#include <vector>

#include "providers/records.hpp"

namespace tavvel_lib::services::prompt_pipeline {

struct AttachmentBlocks {
    std::vector<providers::MessageContent> blocks;
    uint32_t tokens = 0;
};

// The attachment's name, or its media type when it has none.
std::string attachment_label(const providers::ChatAttachment& attachment);
// "[attached image: " + label + "]".
std::string attachment_placeholder(const providers::ChatAttachment& attachment);

AttachmentBlocks attachment_blocks(const std::vector<providers::ChatAttachment>& attachments,
                                   bool cloud);

}  // namespace tavvel_lib::services::prompt_pipeline
