#pragma once
// The chunking commands of the semantic index: `chunk_document` (a fresh chunking of one
// indexed document's file), `get_document_chunks`, `is_document_chunked` and
// `clear_document_index` (which also sends `indexing:stats`).

#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "lib/command_table.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::indexing {

// Reads the document's file and replaces its chunks. A document without an index row, a
// file that cannot be read or is not UTF-8 is an error and leaves the stored chunks as they
// were; a blank file gives an empty list and changes nothing.
Result<std::vector<database::models::Chunk>> chunk_document(database::Database& db,
                                                            std::string_view document_id);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

Result<std::vector<database::models::Chunk>> get_document_chunks(const database::Database& db,
                                                                 std::string_view document_id);
Result<bool> is_document_chunked(const database::Database& db, std::string_view document_id);

}  // namespace tavvel_lib::commands::indexing

namespace tavvel_lib::commands {

void register_indexing_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
