/*
 * Exposes the workspace index service as commands. A handler reads its arguments, takes the shared
 * objects it needs from Services, calls one service function and turns the result into JSON. A
 * failure at any of these steps goes back through TRY as the command's error, so the handlers hold
 * no state and no recovery code of their own.
 */
#include "commands/index_sync.hpp"

#include "commands/args.hpp"
#include "services/workspace/index_sync.hpp"

namespace tavvel_lib::commands {

namespace {

namespace ff = services::index_sync;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

Result<Json> sync_document_index_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto config = svc.config.get();
    return Json(TRY(ff::sync_document_index(*db, *config)));
}

Result<Json> index_file_command(const Services& svc, shell::Invocation& inv) {
    // Both arguments are read before any service is fetched, so a bad one ends the command without
    // touching the index.
    auto path = TRY(path_arg(inv, "filePath"));
    auto mint = TRY(arg<bool>(inv, "mintIfMissing"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return Json(TRY(ff::index_file(*db, *config, *guard, path, mint)));
}

Result<Json> get_document_by_path_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto db = svc.db.get();
    auto row = TRY(ff::get_document_by_path(*db, path));
    // A path without a row is a normal answer, null; a lookup that failed has already left through
    // TRY.
    return row ? Json(*row) : Json(nullptr);
}

Result<Json> list_indexed_documents_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    return Json(TRY(ff::list_indexed_documents(*db)));
}

}  // namespace

void register_index_sync_commands(CommandTable& table) {
    const auto async = CommandMode::Async;
    const auto ws = Subsystem::Workspace;
    table.add("sync_document_index", ws, async, sync_document_index_command);
    table.add("index_file", ws, async, index_file_command);
    table.add("get_document_by_path", ws, async, get_document_by_path_command);
    table.add("list_indexed_documents", ws, async, list_indexed_documents_command);
}

}  // namespace tavvel_lib::commands
