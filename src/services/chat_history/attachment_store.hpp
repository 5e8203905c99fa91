#pragma once
// Images attached to chat messages: their bytes live as content-addressed files
// "<sha256>.<ext>" in the data folder's "chat-attachments", never in the database. The front
// end uploads each image once (`save_chat_attachment`, on the binary channel), reads it back
// (`read_chat_attachment`) and has unreferenced files collected (`gc_chat_attachments`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat_history/attachment_wire.hpp"
#include "shell/invocation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::services::chat_attachments {

inline constexpr std::string_view kFolderName = "chat-attachments";
// Largest attachment taken; the message names it in MiB, as "5 MB".
inline constexpr std::size_t kMaxAttachmentBytes = std::size_t{5} << 20;
// A file saved (or saved again) this recently is never collected by id.
inline constexpr int64_t kRecentSeconds = 59;
// The sweep takes only files untouched for longer than this (at least seven days).
inline constexpr int64_t kSweepSeconds = 604'799;

// The reply of a save: keys id, mime, byteSize in this order.
struct SavedAttachment {
    std::string id;
    std::string mime;
    uint64_t byte_size = 0;
};
Json to_json(const SavedAttachment& saved);

// <app data>/chat-attachments, created with its parents. "Could not resolve app data
// directory" for an empty data folder, "Could not create attachment storage: ..." otherwise.
Result<std::filesystem::path> attachments_dir(const std::filesystem::path& app_data);

// The file of an attachment: the id is checked first ("Invalid attachment id"), then the
// media type, then the folder is made ready.
Result<std::filesystem::path> attachment_path(const std::filesystem::path& app_data,
                                              std::string_view id, std::string_view mime);

// Size and bytes of a stored attachment. Only a regular file at the very name counts: a link,
// a named pipe or anything else there is "Attachment not found", and nothing is waited on.
Result<uint64_t> attachment_size(const std::filesystem::path& app_data, std::string_view id,
                                 std::string_view mime);
Result<std::string> read_attachment_bytes(const std::filesystem::path& app_data,
                                          std::string_view id, std::string_view mime);

// Stores the bytes of an upload under their digest; the same bytes again only refresh the
// file's modification time. `body` is the raw request (nullptr for a JSON one). Bytes that are
// not an image of the media type named are refused (content_mismatch).
Result<SavedAttachment> save_attachment(const std::filesystem::path& app_data,
                                        const shell::Bytes* body, const shell::Headers& headers);

// Every id some chat message refers to in its attachments list.
Result<std::set<std::string>> referenced_ids(const database::Database& db);

// Removes unreferenced files: of the given ids when any (those older than kRecentSeconds), else
// of the whole folder (those older than kSweepSeconds). Gives the number removed.
Result<uint32_t> collect_attachments(const std::filesystem::path& app_data,
                                     const database::Database& db,
                                     const std::vector<std::string>& ids);

}  // namespace tavvel_lib::services::chat_attachments
