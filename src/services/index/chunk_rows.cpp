/*
 * Both reads bind the document id and run inside a single with_conn call.
 */
#include "services/index/chunk_rows.hpp"

namespace tavvel_lib::services::chunk_rows {

using database::Connection;
using database::Database;
using database::models::Chunk;

Result<std::vector<Chunk>> of_document(const Database& db, std::string_view document_id) {
    return db.with_conn([&](const Connection& conn) {
        // The select list comes from Chunk::columns() and from_row reads the rows it yields, so
        // the two must change together.
        return conn.query_map("SELECT " + Chunk::columns() +
                                  " FROM chunks WHERE document_id = ?1 ORDER BY chunk_index ASC",
                              &Chunk::from_row, document_id);
    });
}

Result<int64_t> count_of_document(const Database& db, std::string_view document_id) {
    return db.with_conn([&](const Connection& conn) {
        // COUNT(*) yields a row even when nothing matches, so an unknown id gives 0.
        return conn.query_value<int64_t>("SELECT COUNT(*) FROM chunks WHERE document_id = ?1",
                                         document_id);
    });
}

}  // namespace tavvel_lib::services::chunk_rows
