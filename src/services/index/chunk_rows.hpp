#pragma once
// The stored chunks of one document as the front end reads them: its rows in chunk order and
// their number. The writers are chunk_sync's.

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chunk_rows {

// Every chunk row of the document, by chunk index; none for an unknown id.
Result<std::vector<database::models::Chunk>> of_document(const database::Database& db,
                                                         std::string_view document_id);

// How many chunk rows the document has.
Result<int64_t> count_of_document(const database::Database& db, std::string_view document_id);

}  // namespace tavvel_lib::services::chunk_rows
