#pragma once
// Moving a file or folder of the workspace to the desktop's trash (the freedesktop trash,
// through GIO), so that it can be restored from there. The index row goes only after the
// trash took the file: a failed trash leaves both where they were.

#include <filesystem>
#include <functional>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::workspace_files {

// g_file_trash on the path itself (a link is trashed, not what it names); the error is the
// trash facility's own text.
Status move_to_system_trash(const std::filesystem::path& path);

using TrashFunction = std::function<Status(const std::filesystem::path&)>;

// Guard, trash, then "DELETE FROM document_index WHERE file_path = ?1" for the path itself.
Status move_to_trash(database::Database& db, const filesystem::TavvelConfig& config,
                     const filesystem::write_guard::WriteGuard& guard,
                     const std::filesystem::path& path,
                     const TrashFunction& trash = move_to_system_trash);

}  // namespace tavvel_lib::services::workspace_files
