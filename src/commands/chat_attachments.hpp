#pragma once
// The chat attachment commands over the attachment store: `save_chat_attachment` takes an
// upload on the binary channel, `read_chat_attachment` gives its bytes back and
// `gc_chat_attachments` collects the files no message refers to.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {
// `save_chat_attachment` (sync), `read_chat_attachment` and `gc_chat_attachments` (async).
void register_chat_attachment_commands(CommandTable& table);
}  // namespace tavvel_lib::commands
