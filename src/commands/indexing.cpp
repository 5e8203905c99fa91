/*
 * Builds, reads and clears the chunks of single documents. The functions in the indexing namespace
 * work directly on a Database, so other command code can call them, while the handlers further
 * down read arguments and wrap results in JSON. Chunking goes from the index row to the file path,
 * then to the text and its checks, and reaches the chunking service only when all of them have
 * passed. Clearing works in the other direction and ends by recounting and announcing the
 * statistics.
 */
#include "commands/indexing.hpp"

#include "commands/args.hpp"
#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "filesystem/file_io.hpp"
#include "services/index/chunk_rows.hpp"
#include "services/index/chunk_sync.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_snapshot.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/index/vector_rows.hpp"
#include "services/token_budget/sentence_boundary.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::indexing {

using database::Connection;
using database::Database;
using database::models::Chunk;

bool is_blank(std::string_view text) {
    // The loop has no step of its own: i moves on by the byte length of the decoded character, so
    // the three-byte space U+3000 takes it from 0 to 3.
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_at(text, i, cp);
        // Bytes that do not decode give length 0 and count as content. Returning here also keeps
        // the loop from standing still, since adding 0 would never end it.
        if (len == 0 || !services::token_budget::is_unicode_whitespace(cp)) return false;
        i += len;
    }
    return true;
}

Result<std::vector<Chunk>> chunk_document(Database& db, std::string_view document_id) {
    auto found = database::document_rows::entry_of(db, document_id);
    // The lookup can fail, or succeed without a row. The second case is made into an error as
    // well, so the single check below gives both the same prefix.
    if (found && !*found) found = fail(std::string(Connection::kNoRows));
    if (!found) return fail(found.error().prefixed("Document not found in index: "));
    const auto& entry = *found;

    const std::string quoted = util::debug_quoted(entry->path);
    auto text = filesystem::read_whole_file(entry->path, filesystem::kMaxDocumentBytes);
    if (!text) {
        log::warn("Failed to read file {} for document {}: {}", quoted, document_id,
                  text.error().full_message());
        return fail("The file " + quoted + " of document " + std::string(document_id) +
                        " could not be read.",
                    text.error());
    }
    // This check has to come before the blank test: is_blank answers false for bytes that do not
    // decode, which would send them on to the chunker as content.
    if (!util::valid_utf8(*text)) {
        log::warn("Failed to read file {} for document {}: not valid UTF-8", quoted, document_id);
        return fail("The file " + quoted + " of document " + std::string(document_id) +
                    " is not valid UTF-8 text.");
    }
    if (is_blank(*text)) {
        log::warn("Document {} has no content to chunk", document_id);
        return std::vector<Chunk>{};
    }
    log::info("Chunking document {} with {} chars", document_id, text->size());
    return services::chunking::chunk_document_full(db, document_id, *text, entry->title);
}

Result<std::vector<Chunk>> get_document_chunks(const Database& db, std::string_view document_id) {
    return services::chunk_rows::of_document(db, document_id);
}

Result<bool> is_document_chunked(const Database& db, std::string_view document_id) {
    return TRY(services::chunk_rows::count_of_document(db, document_id)) > 0;
}

}  // namespace tavvel_lib::commands::indexing

namespace tavvel_lib::commands {

namespace {

using database::Connection;
using database::Database;

Result<Json> chunk_document_command(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "documentId"));
    auto db = svc.db.get();
    return Json(TRY(indexing::chunk_document(*db, id)));
}

Result<Json> get_document_chunks_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    return Json(TRY(indexing::get_document_chunks(*db, id)));
}

Result<Json> is_document_chunked_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    return Json(TRY(indexing::is_document_chunked(*db, id)));
}

Result<Json> clear_document_index_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    // The chunks go first, inside a transaction, and the document's row is updated after that. An
    // error from either step ends the command before the recount and the event.
    TRY(database::in_transaction(*db, [&](Connection& conn) -> Status {
        return services::chunk_embeddings::delete_document_chunks(conn, id);
    }));
    TRY(db->with_conn([&](const Connection& conn) {
        return database::document_rows::forget_embedding(conn, id);
    }));
    // A failed recount is only logged and the lambda still returns ok, because the clearing itself
    // is already done by then.
    TRY(db->with_conn([&](const Connection& conn) -> Status {
        log_if_failed(services::indexing_stats::recalculate_with_conn(conn),
                      "Recounting the index statistics");
        return ok();
    }));
    // Sent after the recount, so that the event can carry the new figures.
    services::indexing_stats::emit_current_stats(inv.app(), *db);
    return Json(nullptr);
}

}  // namespace

void register_indexing_commands(CommandTable& table) {
    // The one command here that reads and chunks a file is registered as Async; the others work on
    // the database alone and are Sync.
    table.add("chunk_document", Subsystem::Index, CommandMode::Async, chunk_document_command);
    table.add("get_document_chunks", Subsystem::Index, CommandMode::Sync,
              get_document_chunks_command);
    table.add("is_document_chunked", Subsystem::Index, CommandMode::Sync,
              is_document_chunked_command);
    table.add("clear_document_index", Subsystem::Index, CommandMode::Sync,
              clear_document_index_command);
}

}  // namespace tavvel_lib::commands
