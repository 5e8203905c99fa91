#pragma once
// Renaming and moving files and folders of the workspace, creating folders, and keeping the
// document_index rows on the new paths. No rename replaces what is at its target: the final
// step is a rename that fails on an existing name, so a clash found late is still a clash.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::workspace_files {

inline constexpr std::string_view kTargetFolderExistsMessage = "Target folder already exists";
inline constexpr std::string_view kInvalidFolderPathMessage = "Invalid folder path";
inline constexpr std::string_view kIntoItselfMessage = "A folder can't be moved into itself.";

// What the index keeps of a path: its last component (empty when not UTF-8), its label and
// its folder relative to the owning root (nothing outside every root).
struct PathColumns {
    std::string file_name;
    std::string title;
    std::optional<std::string> category;
};
PathColumns path_columns(const std::filesystem::path& path,
                         const std::vector<std::filesystem::path>& roots);

// The configured roots in canonical form; none when settings.yaml cannot be read.
std::vector<std::filesystem::path> category_roots(const filesystem::TavvelConfig& config);

// The rename of rename_file on disk: guard, clash, rename, and the grant of the new name
// after a rename within one folder.
Status guarded_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                      filesystem::write_guard::WriteGuard& guard,
                      const filesystem::TavvelConfig& config);

Status rename_file(database::Database& db, const filesystem::TavvelConfig& config,
                   filesystem::write_guard::WriteGuard& guard, const std::filesystem::path& from,
                   const std::filesystem::path& to);
Status move_file_inner(database::Database& db, const filesystem::TavvelConfig& config,
                       const filesystem::write_guard::WriteGuard& guard,
                       const std::filesystem::path& from, const std::filesystem::path& to);
// Moves the folder, then re-keys every row below it in one transaction.
Status move_folder_inner(database::Database& db, const filesystem::TavvelConfig& config,
                         const filesystem::write_guard::WriteGuard& guard,
                         const std::filesystem::path& from, const std::filesystem::path& to);
// Gives `relative` back as it came.
Result<std::string> create_folder_inner(const filesystem::TavvelConfig& config,
                                        const filesystem::write_guard::WriteGuard& guard,
                                        std::string_view root, std::string_view relative);
// Deletes the row keyed by `path` exactly; no row is no error.
Status remove_from_index(const database::Database& db, std::string_view path);

}  // namespace tavvel_lib::services::workspace_files
