#pragma once
// Embedding driven from the front end: `embed_document_chunks` embeds one document's stored
// chunks outside the queue, `is_embedding_model_ready` tells whether a model is installed
// as an embedding model (without loading it).

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_embedding_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
