#include "services/workspace/trash.hpp"

#include <gio/gio.h>

#include <string>

#include "services/workspace/file_moves.hpp"

namespace tavvel_lib::services::workspace_files {
namespace fs = std::filesystem;

Status move_to_system_trash(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed) return ok();
    std::string message = error ? error->message : "The file could not be moved to the trash.";
    g_clear_error(&error);
    return fail(std::move(message));
}

Status move_to_trash(database::Database& db, const filesystem::TavvelConfig& config,
                     const filesystem::write_guard::WriteGuard& guard, const fs::path& path,
                     const TrashFunction& trash) {
    TRY(guard.check_writes({path}, config));
    TRY(trash(path));
    return remove_from_index(db, path.native());
}

}  // namespace tavvel_lib::services::workspace_files
