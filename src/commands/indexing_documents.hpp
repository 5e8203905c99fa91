#pragma once
// The per-document controls of the semantic index: index or re-index one document now,
// re-chunk a document the moment it is saved, queue one for background indexing, read the
// index counters and whether a document has vectors. `indexing:document-embedded` carries
// the document id as a bare string.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_indexing_document_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
