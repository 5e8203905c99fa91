#pragma once
// The import staging folder: "import-staging/<import id>/" in the data folder holds the
// pictures of one import until the document made from it is saved, then they are copied
// into an "assets" folder beside the saved file. No lock guards the area: each import
// writes only its own fresh folder, a picture takes its final name only once it is
// complete, and commits create every target exclusively.
//
// An import id is a UUID in hyphenated lower-case text. The functions that take one refuse
// anything else, so an id from outside can never name a path beyond its folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "convert/assets.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::staging {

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

// Copies the import's pictures into "assets" beside the Markdown file. The staging folder
// goes once every picture is in place; after a failure it stays for another attempt.
Result<CommitStats> commit(const std::filesystem::path& app_data, std::string_view import_id,
                           const std::filesystem::path& markdown_file);

// Removes the import's folder; one that does not exist counts as removed.
Status discard(const std::filesystem::path& app_data, std::string_view import_id);

// Removes the folders not in `keep` that are older than `max_age` at `now`; gives how many
// went. A folder dated in the future stays; failures are ignored.
std::size_t gc_stale(const std::filesystem::path& app_data, std::chrono::seconds max_age,
                     const KeepSet& keep);
std::size_t gc_stale(const std::filesystem::path& app_data, std::chrono::seconds max_age,
                     const KeepSet& keep, std::filesystem::file_time_type now);

}  // namespace tavvel_lib::convert::staging
