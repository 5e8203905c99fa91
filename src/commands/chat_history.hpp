#pragma once
// The chat panel's history: `save_chat_message`, `save_chat_messages_batch`,
// `get_chat_messages`, `delete_chat_message`, `clear_chat_messages`,
// `clear_all_chat_messages`, `search_chat_messages`, `rekey_chat_messages`. Messages are kept
// by the document's stable id, so a conversation survives a rename or a move; the chat turn
// reads the same rows back through load_chat_history.

#include "lib/command_table.hpp"
#include "services/chat_history/message_record.hpp"
#include "services/chat_history/message_store.hpp"

namespace tavvel_lib::commands {

void register_chat_history_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
