#pragma once
// The commands that compare the workspace with the document index, index one file on demand
// and read indexed rows: sync_document_index, index_file, get_document_by_path and
// list_indexed_documents.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_index_sync_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
