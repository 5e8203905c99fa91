/*
 * Connects three chat commands to the attachment store. The handlers read their input from the
 * invocation, work in the app data folder and return a store error through TRY.
 */
#include "commands/chat_attachments.hpp"

#include "commands/args.hpp"
#include "services/chat_history/attachment_store.hpp"

namespace tavvel_lib::commands {
namespace {

namespace ca = services::chat_attachments;

Result<Json> save_chat_attachment_command(shell::Invocation& inv) {
    return ca::to_json(
        TRY(ca::save_attachment(inv.app().folders().app_data, inv.bytes(), inv.headers())));
}

Result<shell::Bytes> read_chat_attachment_command(shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "id"));
    auto mime = TRY(arg<std::string>(inv, "mime"));
    auto bytes = TRY(ca::read_attachment_bytes(inv.app().folders().app_data, id, mime));
    // The copy turns the store's bytes into the shell's byte type, so this command answers with
    // raw bytes where the other two answer with JSON.
    return shell::Bytes(bytes.begin(), bytes.end());
}

Result<Json> gc_chat_attachments_command(const Services& svc, shell::Invocation& inv) {
    // A failed `ids` argument ends the call here, before the database is taken and the store
    // collects anything.
    auto ids = TRY(arg<std::vector<std::string>>(inv, "ids"));
    auto db = svc.db.get();
    return Json(TRY(ca::collect_attachments(inv.app().folders().app_data, *db, ids)));
}

}  // namespace

void register_chat_attachment_commands(CommandTable& table) {
    table.add("save_chat_attachment", Subsystem::Chat, CommandMode::Sync,
              save_chat_attachment_command);
    table.add("read_chat_attachment", Subsystem::Chat, CommandMode::Async,
              read_chat_attachment_command);
    table.add("gc_chat_attachments", Subsystem::Chat, CommandMode::Async,
              gc_chat_attachments_command);
}

}  // namespace tavvel_lib::commands
