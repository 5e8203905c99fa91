#pragma once
// The garbage collector: keeps the database consistent with itself and with the disk
// (orphaned chunks, embeddings, vectors and queue jobs, rows of files that are gone, vector
// tables of models no longer active, unused documents from outside the workspace, expired
// draft snapshots and the index rows of drafts no tab needs), plus two read-only checks and
// the last-use stamp that keeps a document from eviction. Every age rule keeps 30 days.
//
// A workspace root whose folder cannot be reached (not mounted, removed, unreadable) is
// left alone as a whole: its rows are neither missing nor outside the workspace, so a
// root that is away for a while loses nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "filesystem/config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::garbage_collector {

inline constexpr int kRetentionDays = 30;

// "-30 days", the modifier bound as ?1 of datetime('now', ?1).
std::string retention_modifier();

// The configured roots, split by whether their folder can be reached now.
struct WorkspaceRoots {
    std::vector<std::filesystem::path> reachable;    // canonical, listable folders
    std::vector<std::filesystem::path> unreachable;  // as configured (home folder expanded)
};

// Splits configured roots: one that resolves to a folder that can be listed is reachable.
WorkspaceRoots classify_roots(const filesystem::WorkspaceConfig& config);

// The roots for a collection, or none (only virtual:// rows may then be evicted) when a
// settings recovery is pending or settings.yaml cannot be read; `who` starts the warning.
std::optional<WorkspaceRoots> roots_for_collection(const filesystem::TavvelConfig& config,
                                                   std::string_view who);

// One collection run. With `check_files` and known roots, rows whose file is gone ("no such
// file" or "not a directory"; any other failure keeps the row) are removed; without roots
// that check is skipped, since a root that is away could not be told from deleted files.
// Statements commit one by one; an error ends the run and what was deleted stays deleted.
Result<database::models::GCStats> run_gc(const database::Database& db, bool check_files,
                                         const std::optional<WorkspaceRoots>& roots);

// Removes the staging folder of an import, given its id in canonical spelling; the import
// flow above this layer owns those folders.
using DiscardImport = std::function<Status(const std::string& import_id)>;

// Expired closed draft snapshots (with their staging folders, through `discard_import`) and
// the virtual:// rows that no live snapshot needs. Gives the number of rows wiped.
Result<int64_t> gc_virtual_orphans(const database::Database& db,
                                   const DiscardImport& discard_import);

// The import ids draft snapshots name, live or closed (each also in its canonical UUID
// spelling); empty, with a warning, when they cannot be read.
std::set<std::string> referenced_import_ids(const database::Database& db);

// Stamps last_accessed of each document with the current time; failures are logged.
void touch_last_accessed(const database::Database& db, const std::vector<std::string>& ids);

struct DbStats {
    int64_t document_count = 0;
    int64_t chunk_count = 0;
    int64_t embedding_count = 0;
    int64_t message_count = 0;
    int64_t db_size_bytes = 0;
};
void to_json(Json& j, const DbStats& s);

struct IntegrityReport {
    int64_t orphaned_chunks = 0;
    int64_t orphaned_embeddings = 0;
    int64_t pending_indexing = 0;
    int64_t indexing_errors = 0;
    bool has_issues = false;
};
void to_json(Json& j, const IntegrityReport& r);

// Counts that cannot be read are 0; neither ever fails.
DbStats get_db_stats(const database::Database& db);
IntegrityReport check_integrity(const database::Database& db);

}  // namespace tavvel_lib::services::garbage_collector
