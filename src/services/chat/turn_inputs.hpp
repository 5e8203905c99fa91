#pragma once
// What the start of a document chat turn reads before the agent loop runs: the memory block from
// the head of the document's file, and the image bytes of this message and of earlier turns
// that the cloud model is sent again, within the request's byte budget.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/records.hpp"
#include "services/chat_history/attachment_wire.hpp"
#include "services/documents/memory_block.hpp"

namespace tavvel_lib::services::chat::turn_inputs {

// Raw image bytes the earlier images of a cloud request may add up to.
inline constexpr uint64_t kHistoryImageBudget = 4'875'000;
// The head of the file read before the whole file is considered.
inline constexpr std::size_t kMemoryHeadBytes = 65'536;

// The block under the front-matter key `tavvel`; nothing for a file that cannot be read (a
// regular file only), has no front matter, a front matter that does not parse, or no such key.
// The read is bounded and done on the caller's thread: handing it to the blocking pool costs
// more than the read.
std::optional<services::memory_block::DocumentMemoryBlock> read_memory_block_head(
    const std::filesystem::path& path);

// The attachments of this message; on the cloud with their bytes (empty when unreadable).
std::vector<providers::ChatAttachment> message_attachments(
    const std::filesystem::path& app_data,
    const std::vector<chat_attachments::AttachmentMetaIn>& descriptors, bool cloud);

// Gives the history's stored images their bytes again, newest first, while they fit what this
// message's own images leave of kHistoryImageBudget.
void load_history_images(const std::filesystem::path& app_data,
                         const std::vector<providers::ChatAttachment>& current,
                         std::vector<providers::ChatMessage>& history);

}  // namespace tavvel_lib::services::chat::turn_inputs
