#pragma once
// Which paths the file watcher reports: version-control and package folders, desktop
// litter and editors' swap and backup files never reach the index.

#include <filesystem>
#include <string_view>

namespace tavvel_lib::filesystem::watcher {

// False for a path inside "node_modules", ".config" or ".git", for ".DS_Store", "Thumbs.db"
// and "4913", and for names ending in "~", ".swp", ".swo", ".swx" or ".tmp". Components
// that are not valid UTF-8 are never matched, so such paths are kept.
bool is_watched_path(const std::filesystem::path& path);

// True for a folder name whose whole subtree the watcher leaves alone.
bool is_skipped_folder_name(std::string_view name);

}  // namespace tavvel_lib::filesystem::watcher
