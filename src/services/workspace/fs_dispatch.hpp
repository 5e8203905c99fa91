#pragma once
// What the program does with one batch of settled file changes from the watcher: tell the
// front end (`fs:changes`), keep the document index in step with the disk (queue edited
// documents for chunking, index new ones, follow moved files and folders, drop rows of
// deleted files) and announce the queue's state (`indexing:stats`). Only Markdown files
// under roots with indexing on are indexed; the event covers every change.
//
// No error leaves the dispatch: each failure is logged and the batch goes on. Removals and
// moves check that the row is still where the change says, so a save, rename or re-key
// that another command made in between is never undone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/workspace_config.hpp"
#include "services/index/indexing_events.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::indexing_worker {
class IndexingWorker;
}

namespace tavvel_lib::services::fs_dispatch {

using filesystem::watcher::FileChange;

inline constexpr std::string_view kFsChangesEvent = "fs:changes";
inline constexpr std::string_view kIndexingStatsEvent = indexing_events::kStats;
// Background: file changes wait behind what the user saved or opened.
inline constexpr int32_t kChunkPriority = 5;
// Key paths looked up in one statement.
inline constexpr std::size_t kLookupChunk = 500;

using Emit = std::function<Status(std::string_view event, const Json& payload)>;

struct Context {
    database::Database& db;
    const filesystem::TavvelConfig& config;
    const filesystem::frontmatter::WriteScope& scope;
    Emit emit;
    // Whose flags the `indexing:stats` records carry; none: both false.
    std::shared_ptr<const indexing_worker::IndexingWorker> worker = {};
};

// The `fs:changes` payload: one object per change in batch order, keys sorted.
Json changes_payload(const std::vector<FileChange>& batch);

// Handles one batch; an empty batch does nothing.
void dispatch(const Context& ctx, std::vector<FileChange> batch);

// Follows one file from `old_path` to `new_path`: the row moves when it is still at the old
// path, else the new file is discovered when it lies under an indexing root.
void react_moved(database::Database& db, const filesystem::ResolvedRoots& roots,
                 const filesystem::frontmatter::WriteScope& scope,
                 const std::optional<std::string>& document_id, std::string_view old_path,
                 std::string_view new_path);

// Removes the document (vectors, chunks, row) only while its row still has this id at this
// path. True when it removed it.
bool remove_index_row_if_still_at(database::Database& db, std::string_view document_id,
                                  std::string_view path);

// After the kernel dropped events: what differs between the index and the disk below the
// folders, as changes. Markdown files without a row read as created, indexed files whose
// bytes differ from the stored hash as modified, rows whose file is gone as deleted.
std::vector<FileChange> rescan_changes(const database::Database& db,
                                       const std::vector<std::filesystem::path>& folders);

// `extra` added to `batch`, except for paths the batch already speaks about.
void merge_changes(std::vector<FileChange>& batch, std::vector<FileChange> extra);

}  // namespace tavvel_lib::services::fs_dispatch
