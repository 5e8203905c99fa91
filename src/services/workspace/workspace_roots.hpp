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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "services/workspace/root_indexing.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::workspace_roots {

using filesystem::watcher::FileWatcher;
using root_indexing::RootIndexingRuns;

// The index work that follows a removal or a switch runs one root operation at a time, so
// the index always ends in line with the last switch saved: a scan that queues jobs cannot
// interleave with the cleanup of a switch-off that came after it. One per application
// (managed state), beside the database whose index it keeps in line.
struct IndexWork {
    util::Mutex mutex;
};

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

// The canonical folder of `path` when it may be added as a root next to the roots of
// `user`: it resolves to a folder, is no configured root nor inside or around one, and is
// no folder the root rules refuse (filesystem/root_rules.hpp). Else the refusal.
Result<std::filesystem::path> checked_new_root(const filesystem::TavvelConfig& config,
                                               const filesystem::UserConfig& user,
                                               std::string_view path);

// Adds a root (stored canonical, indexing off) and watches it. Gives the warning to show, if
// any; the root stays added whatever the watch does.
Result<std::optional<std::string>> add_root_inner(const filesystem::TavvelConfig& config,
                                                  const std::shared_ptr<FileWatcher>& watcher,
                                                  std::string_view path);

// Removes every root that resolves to the folder of `path`, cancels a run registering its
// files, stops watching it and drops the index data of the documents below it: vectors,
// chunks, pending and running jobs, rows. Documents below a root still configured (one
// nested inside it) keep theirs. The files stay on disk.
Status remove_root_inner(const filesystem::TavvelConfig& config, database::Database& db,
                         IndexWork& work, const std::shared_ptr<FileWatcher>& watcher,
                         std::string_view path, RootIndexingRuns* runs = nullptr);

// Flips the indexing switch of the root that resolves to the folder of `path` and gives the
// new switch. Off: a run registering its files is cancelled, and the documents below it lose
// their vectors, chunks and pending or running jobs (rows stay). On: nothing more here; the
// caller starts index_root_documents in the background. A folder the root rules refuse is
// never switched on. Documents below a root nested inside this one follow that root's switch.
Result<bool> toggle_root_inner(const filesystem::TavvelConfig& config, database::Database& db,
                               IndexWork& work, std::string_view path,
                               RootIndexingRuns* runs = nullptr);

// Files read and written between two transactions of a run switching indexing on.
inline constexpr std::size_t kIndexingChunkFiles = 500;
// Threads reading a chunk's files and writing their ids (the ids of a chunk go as one batch
// replace: written, synced, renamed, each folder synced once).
inline constexpr std::size_t kIdWriters = 16;

// What a run switching indexing on works with; shared, since it outlives the command.
struct RunContext {
    std::shared_ptr<database::Database> db;
    std::shared_ptr<const filesystem::TavvelConfig> config;
    std::shared_ptr<const filesystem::write_guard::WriteGuard> guard;
    std::function<void()> report;    // after each chunk: the indexing:stats event
    std::function<bool()> stopping;  // true once the program shuts down
};

struct RunOutcome {
    std::size_t registered = 0;  // document files gone through
    std::size_t scheduled = 0;   // "chunk" jobs queued
    bool cancelled = false;
};

// Registers the document files of the canonical root (ids minted into the front matter of
// those without one, a chunk's ids judged and written through the guard as one batch) and queues a
// "chunk" job at priority 0 for each, kIndexingChunkFiles at a time in one transaction each, then
// for every other document row below the root. A file reached through a link out of the root, or
// below a nested root, is left alone. Stops at the next file once `cancelled` is set or the program
// stops; a chunk whose switch went off meanwhile queues nothing.
RunOutcome index_root_documents(const RunContext& ctx, IndexWork& work,
                                const std::filesystem::path& root,
                                const root_indexing::CancelFlag& cancelled);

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
