#pragma once
// The import staging folder: "import-staging/<import id>/" in the data folder holds the
// pictures of one import until the document made from it is saved, then they are copied
// into an "assets" folder beside the saved file. Each import writes only its own fresh
// folder, and a picture takes its final name only once it is complete, in staging and
// beside the document alike. Commits of one import run one after the other, holding a lock
// on its staging folder; removing a folder (pruning, sweeping, discarding) passes over one
// that a commit holds.
//
// An import id is a UUID in hyphenated lower-case text. The functions that take one refuse
// anything else, so an id from outside can never name a path beyond its folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "convert/assets.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::import::staging {

namespace assets = tavvel_lib::convert::assets;

inline constexpr std::string_view kStagingFolderName = "import-staging";
// At this many folders, staging first removes the oldest unreferenced ones down to one less.
inline constexpr std::size_t kMaxStagingFolders = 64;
// The age the start-up sweep passes: 30 days.
inline constexpr std::chrono::seconds kStaleStagingAge{2592000};

// Import ids that drafts still name; their folders are never pruned or swept. Compared
// with folder names as text.
using KeepSet = std::set<std::string>;

struct StagingDir {
    std::filesystem::path path;
    std::string name;
    std::filesystem::file_time_type modified;
};

// How long a commit waits while another commit of the same import places its pictures.
inline constexpr std::chrono::seconds kCommitWaitLimit{120};
// How often a waiting commit looks again.
inline constexpr std::chrono::milliseconds kCommitWaitPoll{20};

// What a test can watch or change in a commit; every other caller uses the defaults.
struct CommitHooks {
    // Called once when another commit of the import holds it and this one begins to wait.
    std::function<void()> waiting;
    // Called once this commit holds the import, before it places anything.
    std::function<void()> holding;
    std::chrono::milliseconds wait_limit = kCommitWaitLimit;
};

struct CommitStats {
    std::vector<std::filesystem::path> written;  // in the order written
    uint64_t already_present = 0;                // left untouched
    uint64_t skipped = 0;                        // not a regular file with a content name
    uint64_t failed = 0;                         // could not be read, created or written
};

// app_data/"import-staging"/import_id
std::filesystem::path staging_dir(const std::filesystem::path& app_data,
                                  std::string_view import_id);

// The folders whose names read as a UUID, oldest modification first (ties keep directory
// order); a time that cannot be read sorts first. Other entries are logged and left out.
std::vector<StagingDir> staging_dirs_oldest_first(const std::filesystem::path& app_data);

// Writes the pictures into a new folder under a fresh import id and gives the id. At 64
// folders or more, the oldest ones not in `keep` are removed first.
Result<std::string> stage(const std::filesystem::path& app_data,
                          const std::vector<assets::ExtractedAsset>& pictures, const KeepSet& keep);

// Copies the import's pictures into "assets" beside the Markdown file. Each is written to a
// hidden temporary there, flushed, and linked under its name without replacing anything; a
// file already under the name counts as present when it holds the picture or anything but
// a cut-short copy of it, which is put right. The staging folder goes only once every
// picture is in place whole and the names are on the device; after a failure it stays for
// another attempt. A commit that waited for another one of the same import and finds that
// one removed the folder is done when the pictures it listed stand beside the document.
Result<CommitStats> commit(const std::filesystem::path& app_data, std::string_view import_id,
                           const std::filesystem::path& markdown_file,
                           const CommitHooks& hooks = {});

// Removes the import's folder; one that does not exist counts as removed, and one a commit
// holds is left to that commit.
Status discard(const std::filesystem::path& app_data, std::string_view import_id);

// Removes the folders not in `keep` that are older than `max_age` at `now`; gives how many
// went. A folder dated in the future stays; failures are ignored.
std::size_t gc_stale(const std::filesystem::path& app_data, std::chrono::seconds max_age,
                     const KeepSet& keep);
std::size_t gc_stale(const std::filesystem::path& app_data, std::chrono::seconds max_age,
                     const KeepSet& keep, std::filesystem::file_time_type now);

}  // namespace tavvel_lib::services::import::staging
