/*
 * Serves the chat history commands as thin adapters over services::chat_history. A body parses the
 * arguments it has, takes the database from the services and calls one store function. A failed
 * step returns at once through TRY, so a bad argument ends the call before the store is reached.
 * Saves, deletes and clears answer null, while listing, search and rekeying answer with what the
 * store returns.
 */
#include "commands/chat_history.hpp"

#include <string_view>
#include <utility>

#include "commands/args.hpp"
#include "database/database.hpp"

namespace tavvel_lib::commands {

namespace {

namespace history = services::chat_history;
using database::Database;

// Shared by get_chat_messages and clear_chat_messages, so both select by the same two keys. Either
// key may be absent, and the store receives it that way.
Result<history::MessageFilter> filter_args(const shell::Invocation& inv) {
    history::MessageFilter filter;
    filter.document_id = TRY(opt_arg<std::string>(inv, "documentId"));
    filter.file_path = TRY(opt_arg<std::string>(inv, "filePath"));
    return filter;
}

Result<Json> save_chat_message(const Services& svc, shell::Invocation& inv) {
    auto message = TRY(arg<history::ChatMessageRecord>(inv, "message"));
    auto db = svc.db.get();
    TRY(history::save_message(*db, message));
    return Json(nullptr);
}

Result<Json> save_chat_messages_batch(const Services& svc, shell::Invocation& inv) {
    // The list is parsed as one argument, so a parsing failure returns before any of its messages
    // is saved.
    auto messages = TRY(arg<std::vector<history::ChatMessageRecord>>(inv, "messages"));
    auto db = svc.db.get();
    TRY(history::save_messages_batch(*db, messages));
    return Json(nullptr);
}

Result<Json> get_chat_messages(const Services& svc, shell::Invocation& inv) {
    auto filter = TRY(filter_args(inv));
    auto limit = TRY(opt_arg<int64_t>(inv, "limit"));
    auto db = svc.db.get();
    // An absent limit is passed on as absent; search_chat_messages fills in a default instead.
    return Json(TRY(history::list_messages(*db, filter, limit)));
}

Result<Json> delete_chat_message(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "messageId"));
    auto db = svc.db.get();
    TRY(history::delete_message(*db, id));
    return Json(nullptr);
}

Result<Json> clear_chat_messages(const Services& svc, shell::Invocation& inv) {
    auto filter = TRY(filter_args(inv));
    auto db = svc.db.get();
    TRY(history::clear_messages(*db, filter));
    return Json(nullptr);
}

Result<Json> clear_all_chat_messages(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    TRY(history::clear_all_messages(*db));
    return Json(nullptr);
}

Result<Json> search_chat_messages(const Services& svc, shell::Invocation& inv) {
    auto query = TRY(arg<std::string>(inv, "query"));
    auto document_id = TRY(opt_arg<std::string>(inv, "documentId"));
    // TRY opens the result and value_or then the optional: an absent limit becomes
    // kDefaultSearchLimit, but one that fails to parse is an error and not the default.
    auto limit = TRY(opt_arg<int64_t>(inv, "limit")).value_or(history::kDefaultSearchLimit);
    auto db = svc.db.get();
    return Json(TRY(history::search_messages(*db, query, document_id, limit)));
}

Result<Json> rekey_chat_messages(const Services& svc, shell::Invocation& inv) {
    auto from_id = TRY(arg<std::string>(inv, "fromId"));
    auto to_id = TRY(arg<std::string>(inv, "toId"));
    auto db = svc.db.get();
    return Json(TRY(history::rekey_messages(*db, from_id, to_id)));
}

}  // namespace

void register_chat_history_commands(CommandTable& table) {
    const std::pair<std::string_view, ServicesBody> commands[] = {
        {"save_chat_message", save_chat_message},
        {"save_chat_messages_batch", save_chat_messages_batch},
        {"get_chat_messages", get_chat_messages},
        {"delete_chat_message", delete_chat_message},
        {"clear_chat_messages", clear_chat_messages},
        {"clear_all_chat_messages", clear_all_chat_messages},
        {"search_chat_messages", search_chat_messages},
        {"rekey_chat_messages", rekey_chat_messages},
    };
    // The loop gives each entry the same subsystem and mode, so a command that needs another mode
    // has to be added outside the array.
    for (const auto& [name, body] : commands)
        table.add(name, Subsystem::Chat, CommandMode::Async, body);
}

}  // namespace tavvel_lib::commands
