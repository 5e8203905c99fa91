#pragma once
// `get_document_details` and `update_document_details`: the details panel of one Markdown
// file and the write-back of the user's edits; `bootstrap_document_memory`: the memory block
// filled in one step from a model's classification of the document's beginning.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "filesystem/frontmatter_update.hpp"
#include "lib/command_table.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::document_details {

// The characters of the body the classification reads.
inline constexpr std::size_t kExcerptChars = 3000;
inline constexpr std::chrono::milliseconds kClassificationLimit{15'000};

// Managed state a test adds: a shorter wait for the model, and a point between the second
// read and the write.
struct BootstrapMemoryHooks {
    std::chrono::milliseconds timeout = kClassificationLimit;
    std::function<void(const std::filesystem::path&)> before_write;
};

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The document's text (a regular file, UTF-8), without a byte-order mark; `mark` tells
// whether one was there. The error is the reason alone.
Result<std::string> read_document(const std::filesystem::path& path, bool* mark = nullptr);
// The same checks of bytes already read.
Result<std::string> document_text(std::string bytes, bool* mark = nullptr);

// The text of a document read again under its folder's lock for a write: UTF-8 only, without
// a byte-order mark.
Result<std::string_view> reread_text(std::string_view text);

// A failed read-again-and-write as the commands say it: a failed read or write named as such,
// a refusal, a change that failed and a file changed meanwhile in their own words.
std::string reread_failure(const filesystem::frontmatter::UpdateFailure& failure);

}  // namespace tavvel_lib::commands::document_details

namespace tavvel_lib::commands {

void register_document_details_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
