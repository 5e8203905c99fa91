#pragma once
// The one way the chat writes a file: a change of the document's memory block, read from its
// front matter, changed by a mutation and written back into the front matter alone. The file
// is the memory's only store: a chat without a file, or a file without a front matter, keeps
// no memory. A failure is logged and leaves the file as it was; it never fails the turn.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/documents/memory_block.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
namespace write_guard {
class WriteGuard;
}
}  // namespace tavvel_lib::filesystem

namespace tavvel_lib::runtime {
class Runtime;
}

namespace tavvel_lib::services::chat {

// Changes a copy of the stored block.
using MemoryMutation = std::function<void(memory_block::DocumentMemoryBlock&)>;

// A memory tag's values fill the type, language and tone the block lacks; stored values stay.
MemoryMutation memory_tag_mutation(memory_block::DocumentMemoryBlock tag);
// Each rule is added in order; a stored rule is not added twice and the oldest go past ten.
MemoryMutation constraint_tags_mutation(std::vector<std::string> rules);
// The tone and language requests of messages that left the conversation window.
struct RoleMessage {
    std::string role;
    std::string content;
};
MemoryMutation evicted_requests_mutation(std::vector<RoleMessage> messages);

// What the write is judged against: the write guard and the configuration of the running
// program (its managed state), and a point for tests between the read and the write.
struct MemoryFiles {
    std::shared_ptr<const filesystem::write_guard::WriteGuard> guard;
    std::shared_ptr<const filesystem::TavvelConfig> config;
    // Runs after each read, just before the write of that attempt.
    std::function<void(const std::filesystem::path&)> before_write;
};

// The block before the change and after it, of a write that happened.
struct MemoryWrite {
    memory_block::DocumentMemoryBlock before;
    memory_block::DocumentMemoryBlock after;
};

// How long the chat waits for the write on the blocking pool.
inline constexpr std::chrono::seconds kMemoryWriteLimit{120};

// Resolves the path once beneath its root (a link swapped meanwhile cannot move the write),
// then, under the folder's lock, reads the file (a regular file only) and writes the changed
// block back through the guarded replace: only the block's keys that changed are rewritten,
// every other line of the file stays as it was. An unsaved buffer ("virtual://"), a relative
// path and a path the write guard refuses are left alone. When another program changed the
// file between the read and the write it is read again and changed once more; a second
// change gives up. Nothing is written when the block stays the same or would be empty.
std::optional<MemoryWrite> persist_memory_change_sync(const std::string& file_path,
                                                      const MemoryMutation& mutation,
                                                      const MemoryFiles& files);

// The same as one job on the blocking pool, waited for (at most kMemoryWriteLimit); nothing
// without a file path.
std::optional<MemoryWrite> persist_memory_change(runtime::Runtime& runtime,
                                                 const std::optional<std::string>& file_path,
                                                 MemoryMutation mutation, MemoryFiles files);

}  // namespace tavvel_lib::services::chat
