/*
 * Passes draft snapshot requests on to the draft snapshot store, with paths checked on the way in.
 * The virtual path is what names a snapshot: deleting and marking closed take nothing else. The
 * three commands that change the store answer null, and listing gives the stored snapshots.
 */
#include "commands/draft_snapshots.hpp"

#include "commands/args.hpp"
#include "services/workspace/draft_snapshots.hpp"

namespace tavvel_lib::commands {

namespace {

namespace drafts = services::draft_snapshots;

Result<Json> upsert_command(const Services& svc, shell::Invocation& inv) {
    auto input = TRY(arg<drafts::DraftSnapshotInput>(inv, "input"));
    // Both paths arrive inside the struct, so `path_arg` cannot check them as it does for the
    // delete and close commands. A refusal of either leaves the store untouched.
    TRY(check_path_text(inv, "input", input.virtual_path));
    TRY(check_path_text(inv, "input", input.target_folder));
    auto db = svc.db.get();
    TRY(drafts::upsert(*db, input));
    return Json(nullptr);
}

Result<Json> list_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    return Json(TRY(drafts::list(*db)));
}

Result<Json> delete_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "virtualPath"));
    auto db = svc.db.get();
    TRY(drafts::remove(*db, path));
    return Json(nullptr);
}

Result<Json> mark_closed_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "virtualPath"));
    auto db = svc.db.get();
    TRY(drafts::mark_closed(*db, path));
    return Json(nullptr);
}

}  // namespace

void register_draft_snapshot_commands(CommandTable& table) {
    table.add("draft_snapshot_upsert", Subsystem::Workspace, CommandMode::Async, upsert_command);
    table.add("draft_snapshot_list", Subsystem::Workspace, CommandMode::Async, list_command);
    table.add("draft_snapshot_delete", Subsystem::Workspace, CommandMode::Async, delete_command);
    table.add("draft_snapshot_mark_closed", Subsystem::Workspace, CommandMode::Async,
              mark_closed_command);
}

}  // namespace tavvel_lib::commands
