#pragma once
// Comparing the workspace with the document index, indexing one file on demand and reading
// indexed rows by path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::index_sync {

struct SyncResult {
    std::vector<std::string> new_files;
    std::vector<std::string> changed_files;
    std::vector<std::string> deleted_files;
};
void to_json(Json& j, const SyncResult& r);

// Scanned document files without a row, with a row whose hash differs, and rows whose file
// is gone. Queues "chunk" jobs for indexed documents without chunks when indexing is on.
Result<SyncResult> sync_document_index(database::Database& db,
                                       const filesystem::TavvelConfig& config);

// True for an indexed path the scan did not see, that is no "tavvel://" or "virtual://"
// address, and whose file cannot be found.
bool is_sync_deleted(const std::string& path, const std::unordered_set<std::string>& seen);

// True when the file lies in an import staging area: below `temp_folder` (compared by
// components, after resolving links) or below a folder named "tavvel-imports".
bool is_staged(const std::filesystem::path& path, const std::filesystem::path& temp_folder);

Result<std::string> resolve_index_file_id(database::Database& db,
                                          const filesystem::TavvelConfig& config,
                                          const filesystem::write_guard::WriteGuard& guard,
                                          const std::filesystem::path& path, bool mint_if_missing);

Result<database::models::DocumentIndex> index_file(database::Database& db,
                                                   const filesystem::TavvelConfig& config,
                                                   const filesystem::write_guard::WriteGuard& guard,
                                                   const std::filesystem::path& path,
                                                   bool mint_if_missing);

Result<std::optional<database::models::DocumentIndex>> get_document_by_path(
    const database::Database& db, std::string_view path);

Result<std::vector<database::models::DocumentInfo>> list_indexed_documents(
    const database::Database& db);

}  // namespace tavvel_lib::services::index_sync
