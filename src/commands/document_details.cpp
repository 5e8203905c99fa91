#include "commands/document_details.hpp"

#include "commands/args.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "services/documents/document_details.hpp"

namespace tavvel_lib::commands {

namespace {

namespace details = services::document_details;

Result<Json> get_document_details_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    return details::to_json(TRY(details::get_document_details(path)));
}

Result<Json> update_document_details_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    auto updates = TRY(arg<details::DocumentDetailsUpdate>(inv, "updates"));
    auto guard = TRY(state<filesystem::write_guard::WriteGuard>(inv, "writeGuard"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    return Json(TRY(details::update_document_details(path, updates, *guard, *config)));
}

}  // namespace

void register_document_details_commands(CommandTable& table) {
    table.add("get_document_details", Subsystem::Workspace, CommandMode::Sync,
              get_document_details_command);
    table.add("update_document_details", Subsystem::Workspace, CommandMode::Sync,
              update_document_details_command);
}

}  // namespace tavvel_lib::commands
