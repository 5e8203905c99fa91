#pragma once
// Documents by id: a document_index row joined to its Markdown file. The file stays the
// source of truth; each operation works on the file and on the row in separate steps, and a
// later step that fails leaves the earlier ones done (the watcher, the dispatch and the
// collector bring the index in line afterwards). Nothing here chunks or embeds.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
namespace write_guard {
class WriteGuard;
}
}  // namespace tavvel_lib::filesystem

namespace tavvel_lib::services::document_index {

using database::models::CreateDocument;
using database::models::Document;
using database::models::DocumentIndex;
using database::models::UpdateDocument;

// The priority of the "chunk" job a new document gets: that of an opened document.
inline constexpr int kCreatedDocumentPriority = 15;

inline constexpr std::string_view kNoFieldsMessage = "No fields to update";
inline constexpr std::string_view kTooLargeMessage =
    "Failed to write file: The document would be larger than the 64 MiB limit.";

// Whether a file may be handed out as a document's text; a refused file reads as empty.
using ReadablePath = std::function<bool(const std::filesystem::path&)>;
// Moves a file to the desktop's trash; the trash service's message on failure.
using TrashPath = std::function<Status(const std::filesystem::path&)>;

// "No document has the id \"x\"." The id comes from the page, so it is quoted with its
// control characters shown.
std::string no_document_message(std::string_view id);
// The row with this id; no row is no_document_message.
Result<DocumentIndex> get_document_index_by_id(const database::Database& db, std::string_view id);

// The row and the file's whole text (empty when the file cannot be read as UTF-8 text).
Result<Document> get_document(const database::Database& db, std::string_view id,
                              const ReadablePath& readable);
// Every row, newest update first, each without its text; rows that do not read are left out.
Result<std::vector<Document>> list_documents(const database::Database& db);

// A new file directly in the workspace root and its row; the reply carries the body sent.
Result<Document> create_document(database::Database& db, const filesystem::TavvelConfig& config,
                                 const CreateDocument& input);

// Title and summary into the row (a new title renames the file), content as the file's
// whole new text. The reply is the document read afresh.
Result<Document> update_document(const database::Database& db,
                                 const filesystem::TavvelConfig& config,
                                 const filesystem::write_guard::WriteGuard& guard,
                                 std::string_view id, const UpdateDocument& input,
                                 const ReadablePath& readable);

// The file to the trash (when it is there), then the row, its chunks and its chat history.
Status delete_document(const database::Database& db, const filesystem::TavvelConfig& config,
                       const filesystem::write_guard::WriteGuard& guard, std::string_view id,
                       const TrashPath& trash);

// Drops the index data of a draft or of a file under no workspace root; keeps everything
// else. `roots` is nothing when the configuration could not be read, and then only drafts
// are dropped.
Status discard_ephemeral_document_impl(
    const database::Database& db, const std::optional<std::vector<std::filesystem::path>>& roots,
    std::string_view id_or_path);
// The same with the roots read from the configuration.
Status discard_ephemeral_document(const database::Database& db,
                                  const filesystem::TavvelConfig& config,
                                  std::string_view id_or_path);

}  // namespace tavvel_lib::services::document_index
