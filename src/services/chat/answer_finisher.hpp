#pragma once
// The end of a chat turn: the model's final answer becomes the text the user sees, and the
// memory and rule tags in it are carried into the document's memory block.

#include <optional>
#include <string>
#include <string_view>

#include "services/chat/memory_persist.hpp"
#include "services/chat_types/response.hpp"

namespace tavvel_lib::services::chat {

struct FinishedAnswer {
    std::string text;
    // The rules this turn really added; nothing when it added none.
    std::optional<types::MemoryChanges> memory_changes;
};

// The memory tag is read first, on the raw answer, and fills what the block lacks; then the
// rule tags are read from what is left (which also tidies blank lines and trailing white
// space) and added; with `cut_off` the cut-off note ends the text. Each change is its own
// write of the file, in that order. Never fails: a problem with the file is logged, the file
// stays as it was, and the text is still free of tags.
FinishedAnswer finish_answer(runtime::Runtime& runtime, std::string_view answer,
                             const std::optional<std::string>& file_path, bool cut_off,
                             const MemoryFiles& files);

}  // namespace tavvel_lib::services::chat
