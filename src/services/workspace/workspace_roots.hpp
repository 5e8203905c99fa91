#pragma once
// The operations behind the workspace-root commands: add, remove, reorder and switch the
// indexing of a root. The roots live only in settings.yaml; each operation loads the file,
// changes it and saves it whole under the settings lock, then brings the watcher and the
// index in line. A failure after the save leaves the settings change standing and the rest
// undone (the garbage collector evicts index rows that no root holds any more).
//
// Index rows are matched to a root by exact path components: /w/docs never takes the rows
// of /w/Docs or /w/docs2.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::workspace_roots {

using filesystem::watcher::FileWatcher;

// Past this many regular files a new root gets the size warning.
inline constexpr std::size_t kLargeRootFiles = 10000;

inline constexpr std::string_view kWatcherUnavailable =
    "File watcher is unavailable this session. Restart the app to watch folders.";
inline constexpr std::string_view kWatchFailedWarning =
    "Folder added, but changes in it won't be detected until you restart the app.";

// "This folder contains over 10000 files. Performance may be affected."
std::string large_root_warning();

// The regular files below `folder` (hidden ones too), depth first; links and other entries
// are not followed or counted, folders that cannot be read are passed over. Stops as soon as
// the count exceeds `limit`, so the result is at most limit + 1.
std::size_t count_regular_files(const std::filesystem::path& folder, std::size_t limit);

// Adds a root (stored canonical, indexing off) and watches it. Gives the warning to show, if
// any; the root stays added whatever the watch does.
Result<std::optional<std::string>> add_root_inner(const filesystem::TavvelConfig& config,
                                                  const std::shared_ptr<FileWatcher>& watcher,
                                                  std::string_view path);

// Removes every root that resolves to the folder of `path`, stops watching it and drops the
// index data of the documents below it: vectors, chunks, pending and running jobs, rows. The
// files stay on disk.
Status remove_root_inner(const filesystem::TavvelConfig& config, database::Database& db,
                         const std::shared_ptr<FileWatcher>& watcher, std::string_view path);

// Flips the indexing switch of the root that resolves to the folder of `path`. Off: the
// documents below it lose their vectors, chunks and pending or running jobs (rows stay). On:
// its document files are registered (ids minted where missing, written through `guard`) and
// each document below it gets a "chunk" job at priority 0. Gives the new switch.
Result<bool> toggle_root_inner(const filesystem::TavvelConfig& config, database::Database& db,
                               const filesystem::write_guard::WriteGuard& guard,
                               std::string_view path);

// Stores the roots in the order of `paths`, which must name each configured root once.
Status reorder_roots_inner(const filesystem::TavvelConfig& config,
                           const std::vector<std::string>& paths);

// The ids of the document_index rows strictly below `folder`, in the order SQLite gives them.
Result<std::vector<std::string>> document_ids_under(const database::Database& db,
                                                    std::string_view folder);

// After a restore from the backup: watches each restored root that resolves and gives how many
// are not watched (every one when there is no watcher). Folders watched before the restore
// that no restored root names any more (`previous`, canonical) are unwatched.
std::size_t rewatch_restored_roots(const filesystem::WorkspaceConfig& restored,
                                   const std::vector<std::filesystem::path>& previous,
                                   const std::shared_ptr<FileWatcher>& watcher);

}  // namespace tavvel_lib::services::workspace_roots
