/*
 * Reads from disk what a chat turn needs before the model is called: the memory block in a
 * document's front matter and the bytes of attached images. Failures never leave these functions
 * as errors; an unreadable block becomes an empty result and an unreadable image keeps its record
 * without data. message_attachments should run before load_history_images, which takes its output
 * as `current` and gives older images only the bytes that those leave over.
 */
#include "services/chat/turn_inputs.hpp"

#include <utility>

#include "filesystem/frontmatter.hpp"
#include "services/chat_history/attachment_store.hpp"
#include "text/trim.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::turn_inputs {

namespace {

namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
using services::memory_block::DocumentMemoryBlock;

// A missing key and a block that from_yaml rejects give the same empty result, so callers cannot
// tell them apart.
std::optional<DocumentMemoryBlock> block_of(const fm::DocumentFrontmatter& record) {
    if (!record.tavvel) return std::nullopt;
    auto block = services::memory_block::from_yaml(*record.tavvel);
    if (!block) return std::nullopt;
    return std::move(*block);
}

}  // namespace

std::optional<DocumentMemoryBlock> read_memory_block_head(const fs::path& path) {
    auto head = util::read_regular_file_head(path, kMemoryHeadBytes, util::kMaxDocumentBytes);
    if (!head) return std::nullopt;
    // The head may end in the middle of a multi-byte character, hence the lossy decoding.
    // `trimmed` is a view into `text`, which must stay alive beside it.
    const std::string text = util::lossy_utf8(*head);
    const std::string_view trimmed = text::trim_start_space(text);
    if (trimmed.empty()) return std::nullopt;
    const std::size_t eol = trimmed.find('\n');
    // Without a newline `eol` is npos and substr takes the whole text. Trimming the end lets a
    // "---" with a carriage return pass.
    if (text::trim_end_space(trimmed.substr(0, eol)) != "---") return std::nullopt;
    // A head shorter than the limit is already the whole file, so only a full head without a
    // closing fence needs the second read.
    if (head->size() == kMemoryHeadBytes && !fm::frontmatter_bounds(trimmed)) {
        // The block may go on past the head.
        auto whole = util::read_regular_file(path, util::kMaxDocumentBytes);
        if (!whole) return std::nullopt;
        auto parsed = fm::parse_frontmatter(util::lossy_utf8(*whole));
        if (!parsed) return std::nullopt;
        return block_of(parsed->first);
    }
    auto parsed = fm::try_parse_frontmatter(text);
    if (!parsed) return std::nullopt;
    return block_of(parsed->first);
}

std::vector<providers::ChatAttachment> message_attachments(
    const fs::path& app_data, const std::vector<chat_attachments::AttachmentMetaIn>& descriptors,
    bool cloud) {
    std::vector<providers::ChatAttachment> out;
    for (const auto& meta : descriptors) {
        providers::ChatAttachment attachment;
        attachment.id = meta.id;
        attachment.media_type = meta.mime;
        attachment.width = meta.width;
        attachment.height = meta.height;
        attachment.name = meta.name;
        if (cloud) {
            // A failed read leaves `data` empty, and the attachment is still listed.
            if (auto bytes = chat_attachments::read_attachment_bytes(app_data, meta.id, meta.mime))
                attachment.data = util::base64_encode(*bytes);
        }
        out.push_back(std::move(attachment));
    }
    return out;
}

void load_history_images(const fs::path& app_data,
                         const std::vector<providers::ChatAttachment>& current,
                         std::vector<providers::ChatMessage>& history) {
    uint64_t own = 0;
    // Base64 turns 3 bytes into 4 characters, so 4,000,000 characters count as 3,000,000 bytes and
    // leave 1,875,000 for history.
    for (const auto& attachment : current) own += uint64_t(attachment.data.size()) * 3 / 4;
    uint64_t budget = own > kHistoryImageBudget ? 0 : kHistoryImageBudget - own;
    for (auto message = history.rbegin(); message != history.rend(); ++message) {
        for (auto& attachment : message->attachments) {
            if (budget == 0) return;
            if (!attachment.id) continue;
            auto size =
                chat_attachments::attachment_size(app_data, *attachment.id, attachment.media_type);
            // An image that is too large is skipped, not the end of the walk: a smaller, older one
            // may still fit.
            if (!size || *size > budget) continue;
            auto bytes = chat_attachments::read_attachment_bytes(app_data, *attachment.id,
                                                                 attachment.media_type);
            // The file may have changed since its size was taken; this second test also keeps the
            // unsigned subtraction below from wrapping.
            if (!bytes || bytes->size() > budget) continue;
            attachment.data = util::base64_encode(*bytes);
            budget -= bytes->size();
        }
    }
}

}  // namespace tavvel_lib::services::chat::turn_inputs
