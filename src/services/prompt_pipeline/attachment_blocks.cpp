#include "services/prompt_pipeline/attachment_blocks.hpp"

#include "services/prompt_pipeline/token_estimate.hpp"

namespace tavvel_lib::services::prompt_pipeline {

std::string attachment_label(const providers::ChatAttachment& attachment) {
    return attachment.name ? *attachment.name : attachment.media_type;
}

std::string attachment_placeholder(const providers::ChatAttachment& attachment) {
    return "[attached image: " + attachment_label(attachment) + "]";
}

AttachmentBlocks attachment_blocks(const std::vector<providers::ChatAttachment>& attachments,
                                   bool cloud) {
    AttachmentBlocks out;
    for (const auto& a : attachments) {
        if (!cloud || a.data.empty()) {
            std::string text = attachment_placeholder(a);
            out.tokens = sat_add(out.tokens, estimate_tokens(text));
            out.blocks.emplace_back(providers::content::Text{std::move(text)});
            continue;
        }
        out.blocks.emplace_back(providers::content::Image{a.media_type, a.data, a.width, a.height});
        out.tokens = sat_add(out.tokens, image_tokens(a.width, a.height));
    }
    return out;
}

}  // namespace tavvel_lib::services::prompt_pipeline
