#include "services/workspace/trash.hpp"

#include <gio/gio.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "filesystem/beneath.hpp"
#include "filesystem/file_io.hpp"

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
    // Judged by the file a link leads to; the name itself goes to the trash.
    TRY(guard.resolve_write(path, config));
    const auto target = TRY(guard.resolve_write(path, config, false));
    struct stat judged {};
    if (target.parent_missing ||
        !filesystem::beneath::stat_at(target.parent.get(), target.leaf, judged)) {
        return fail(filesystem::system_error_text(ENOENT));
    }
    // The desktop trash takes a path: it is given only while its folder, resolved afresh,
    // still holds the very file that was judged.
    struct stat now {};
    if (::lstat(target.canonical.c_str(), &now) != 0 ||
        !filesystem::beneath::same_file(now, judged)) {
        return fail(filesystem::write_guard::refusal());
    }
    TRY(trash(path));
    return remove_from_index(db, path.native());
}

}  // namespace tavvel_lib::services::workspace_files
