/*
 * Handles the commands that copy or move outside files into a workspace root, list a root, and
 * rename, move, create, trash, unindex or reveal what it holds. A handler reads its path
 * arguments, fetches the services it needs from `svc`, calls one workspace service function and
 * turns the result into JSON. TRY ends a handler at the first failure, so the order of the checks
 * decides what has happened by then. Two templates, `bring_in` and `from_to`, hold the steps
 * shared by commands that differ in one service call. Commands with nothing to report answer null
 * on success.
 */
#include "commands/workspace_files.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "commands/file_first.hpp"
#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "services/workspace/external_files.hpp"
#include "services/workspace/file_moves.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/reveal.hpp"
#include "services/workspace/trash.hpp"
#include "services/workspace/workspace_root.hpp"

namespace tavvel_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace wf = services::workspace_files;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

// copy_external_file and move_external_file: the root gate, then `bring` gives the new path.
template <class Bring>
Result<Json> bring_in(const Services& svc, shell::Invocation& inv, Bring bring) {
    auto source = TRY(path_arg(inv, "sourcePath"));
    auto root = TRY(path_arg(inv, "targetRoot"));
    auto folder = TRY(path_arg(inv, "targetFolder"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // The target root is checked before the source is judged or `bring` runs, so a refused root
    // ends the command with nothing copied or moved.
    TRY(wf::validate_workspace_root(*config, root));
    // A copy inside a root would hand out what the read commands refuse.
    const file_first::ReadScope scope{*config, file_first::private_user_config(inv)};
    // The check sits in the shared template, so a move is held to it as well as a copy. The
    // refusal is a fixed message that does not repeat the path.
    if (file_first::is_refused_for_reading(source, scope)) {
        return fail(std::string(file_first::kAppPrivateMessage));
    }
    // The front end names a folder but not the final file path, so the path `bring` settled on
    // goes back in normalised form.
    const auto placed = TRY(bring(source, root, folder, *config, *guard));
    return Json(filesystem::paths::norm(placed));
}

Result<Json> copy_external_file_command(const Services& svc, shell::Invocation& inv) {
    return bring_in(svc, inv, wf::copy_external_file);
}

Result<Json> move_external_file_command(const Services& svc, shell::Invocation& inv) {
    return bring_in(svc, inv, wf::move_external_file);
}

// The root check comes before the walk, so a refused path is not read. The root fills both path
// parameters because the walk starts at the root itself, and the folders found are collected in
// `folders`.
Result<Json> scan_directories_for_root_command(const Services& svc, shell::Invocation& inv) {
    auto root = TRY(path_arg(inv, "rootPath"));
    auto config = svc.config.get();
    TRY(wf::validate_workspace_root(*config, root));
    std::vector<std::string> folders;
    services::file_scanner::scan_dirs_recursive(root, root, folders);
    return Json(folders);
}

Result<Json> scan_files_for_root_command(const Services& svc, shell::Invocation& inv) {
    auto root = TRY(path_arg(inv, "rootPath"));
    auto config = svc.config.get();
    TRY(wf::validate_workspace_root(*config, root));
    namespace scanner = services::file_scanner;
    std::vector<scanner::FileInfo> files;
    // `whole` is false when the scan stopped at kMaxListedFiles. That is not an error: the files
    // gathered so far are still returned, and the note tells the user that the list was cut.
    const bool whole =
        scanner::FileScanner(root).scan_dir_bounded(root, scanner::kMaxListedFiles, files);
    Json out = Json::object();
    out["files"] = Json(files);
    // A complete listing carries an explicit null note, so the key is present in both cases.
    out["note"] = whole ? Json(nullptr) : Json(scanner::listing_cut_note());
    return out;
}

// rename_file, move_file and move_folder: `from`, `to`, and the index follows.
template <class Move>
Result<Json> from_to(const Services& svc, shell::Invocation& inv, Move move) {
    auto from = TRY(path_arg(inv, "from"));
    auto to = TRY(path_arg(inv, "to"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // The service function receives the database next to the write guard, so the file change and
    // its index entry are handled in one call. A failure there is returned as the command's error.
    TRY(move(*db, *config, *guard, from, to));
    return Json(nullptr);
}

Result<Json> rename_file_command(const Services& svc, shell::Invocation& inv) {
    return from_to(svc, inv, wf::rename_file);
}

Result<Json> move_file_command(const Services& svc, shell::Invocation& inv) {
    return from_to(svc, inv, wf::move_file_inner);
}

Result<Json> move_folder_command(const Services& svc, shell::Invocation& inv) {
    return from_to(svc, inv, wf::move_folder_inner);
}

// Root and relative path are passed on separately rather than joined here, so create_folder_inner
// can judge the one against the other. Its result is the reply.
Result<Json> create_folder_command(const Services& svc, shell::Invocation& inv) {
    auto root = TRY(path_arg(inv, "rootPath"));
    auto relative = TRY(path_arg(inv, "relativePath"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return Json(TRY(wf::create_folder_inner(*config, *guard, root, relative)));
}

Result<Json> move_to_trash_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    TRY(wf::move_to_trash(*db, *config, *guard, path));
    return Json(nullptr);
}

// Works on the index alone: the service gets the database but neither the config nor the write
// guard. Note that the argument is called `filePath` here, while the trash command reads `path`.
Result<Json> remove_from_index_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto db = svc.db.get();
    TRY(wf::remove_from_index(*db, path));
    return Json(nullptr);
}

// Needs no service, so it takes just the invocation; the command table accepts this shorter
// signature too.
Result<Json> reveal_in_finder_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    TRY(wf::reveal_in_file_manager(path));
    return Json(nullptr);
}

}  // namespace

// The strings are the names the front end calls, so changing one breaks its callers even though
// the code still compiles.
void register_workspace_file_commands(CommandTable& table) {
    const auto async = CommandMode::Async;
    const auto ws = Subsystem::Workspace;
    table.add("copy_external_file", ws, async, copy_external_file_command);
    table.add("move_external_file", ws, async, move_external_file_command);
    table.add("scan_directories_for_root", ws, async, scan_directories_for_root_command);
    table.add("scan_files_for_root", ws, async, scan_files_for_root_command);
    table.add("rename_file", ws, async, rename_file_command);
    table.add("move_file", ws, async, move_file_command);
    table.add("move_folder", ws, async, move_folder_command);
    table.add("create_folder", ws, async, create_folder_command);
    table.add("move_to_trash", ws, async, move_to_trash_command);
    table.add("remove_from_index", ws, async, remove_from_index_command);
    table.add("reveal_in_finder", ws, async, reveal_in_finder_command);
}

}  // namespace tavvel_lib::commands
