/*
 * Brings the chunks, vectors and queue jobs of one document up to date. Indexing on demand does
 * the whole run inside the command: chunk, embed, mark, announce. A save does only the chunking at
 * once and leaves the embedding to a queued job, and scheduling leaves both to the queue. These
 * paths share no memory; they meet in the database, where the chunk rows, the embedded mark and
 * the jobs are kept.
 */
#include "commands/indexing_documents.hpp"

#include <optional>
#include <string>

#include "commands/args.hpp"
#include "commands/indexing.hpp"
#include "database/database.hpp"
#include "database/document_rows.hpp"
#include "database/indexing_switch.hpp"
#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "services/index/chunk_sync.hpp"
#include "services/index/document_embedding.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_events.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/vector_rows.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands {

namespace {

using database::Connection;
using database::Database;
namespace queue = services::indexing_queue;

// Chunks the document afresh, embeds its chunks and marks it embedded; 0 when it has no
// chunks or none was embedded (then nothing is marked and no event is sent).
Result<Json> index_document(shell::Invocation& inv, Database& db, const std::string& id,
                            const std::optional<std::string>& model) {
    // The returned list serves only for the emptiness test. The embedding step gets the document
    // id instead, so the chunks must already be stored when it runs.
    const auto chunks = TRY(indexing::chunk_document(db, id));
    if (chunks.empty()) return Json(0);
    const std::size_t n =
        TRY(services::chunk_embeddings::embed_document_chunks(inv.app(), db, id, model));
    if (n == 0) return Json(0);
    // The mark is stored before the event goes out, so listeners hear of the document only once
    // that write has succeeded.
    TRY(services::chunk_embeddings::mark_document_embedded(db, id));
    inv.app().emit(services::indexing_events::kDocumentEmbedded, Json(id));
    return Json(n);
}

Result<Json> index_document_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    auto model = TRY(opt_arg<std::string>(inv, "modelName"));
    return index_document(inv, *db, id, model);
}

Result<Json> reindex_document_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    auto model = TRY(opt_arg<std::string>(inv, "modelName"));
    // The old embeddings are removed before the fresh run begins; if the removal fails, the
    // command ends here and nothing is chunked.
    TRY(services::chunk_embeddings::remove_document_embeddings(*db, id));
    return index_document(inv, *db, id, model);
}

// Works in two halves. The first decides whether the path is to be indexed at all and answers null
// quietly if not, since saving such a file is no error. After that the file is expected to be in
// the index, so a missing row or an unreadable text is reported as a failure.
Result<Json> notify_document_saved_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto path = TRY(path_arg(inv, "filePath"));
    // The program's own configuration files are never indexed.
    if (path.find("/.config/") != std::string::npos) return Json(nullptr);
    // A switch that cannot be read counts as off, so a save does not fail because of it.
    if (!database::indexing_switch::read(*db).value_or(false)) return Json(nullptr);
    // When even the recovering load fails, a default UserConfig decides whether the path is
    // indexed.
    const auto user = config->load_user_config_with_recovery().value_or(filesystem::UserConfig{});
    if (!user.workspaces.is_indexing(path)) return Json(nullptr);

    auto found = database::document_rows::entry_at_path(*db, path);
    // An empty lookup is turned into an error, so entry holds a row from here on.
    if (found && !*found) found = fail(std::string(Connection::kNoRows));
    if (!found) return fail(found.error().prefixed("Document not indexed: "));
    const auto& entry = *found;

    const std::string quoted = util::debug_quoted(path);
    auto text = TRY(filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes));
    if (!util::valid_utf8(text)) return fail("The file " + quoted + " is not valid UTF-8 text.");
    // A file saved blank leaves its stored chunks as they are, the same rule as in chunk_document
    // but without a log line.
    if (indexing::is_blank(text)) return Json(nullptr);

    // The sync sorts the chunks into unchanged, new and deleted ones. An edit that gives 9
    // unchanged, 1 new and 1 deleted leads to one embed job below; an edit that only deletes
    // chunks leads to none, as there is nothing new to embed.
    const auto synced =
        TRY(services::chunking::sync_document_chunks(*db, entry->id, text, entry->title));
    log::info("Document saved: {} \xE2\x80\x94 {} unchanged, {} new, {} deleted chunks", quoted,
              synced.unchanged_ids.size(), synced.new_ids.size(), synced.deleted_ids.size());
    if (!synced.new_ids.empty()) {
        // The chunks are stored; a lost embed job is picked up by the next scheduling pass.
        if (auto job = queue::enqueue_document(*db, entry->id, queue::kOpEmbed,
                                               static_cast<int32_t>(queue::JobPriority::Modified));
            !job) {
            log::warn("Could not queue the embedding of {}: {}", entry->id,
                      job.error().full_message());
        }
    }
    return Json(nullptr);
}

Result<Json> schedule_document_indexing_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    auto priority = TRY(opt_arg<int32_t>(inv, "priority"));
    // Without a priority the job counts as Opened. A given number goes through snap_priority
    // first, so the queue receives the value of a JobPriority and not an arbitrary integer.
    const auto level = priority ? queue::snap_priority(*priority) : queue::JobPriority::Opened;
    // Queues a chunk job, where a save queues an embed job: nothing has been chunked by this
    // command, while the save has already stored its chunks.
    return Json(
        TRY(queue::enqueue_document(*db, id, queue::kOpChunk, static_cast<int32_t>(level))));
}

Result<Json> get_indexing_stats_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    // No TRY here: the counters come back as a plain value, so this command has no error reply.
    return Json(services::indexing_stats::read_indexing_counters(*db));
}

Result<Json> is_document_embedded_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    return Json(TRY(services::chunk_embeddings::is_document_embedded(*db, id)));
}

}  // namespace

void register_indexing_document_commands(CommandTable& table) {
    table.add("index_document", Subsystem::Index, CommandMode::Async, index_document_command);
    table.add("reindex_document", Subsystem::Index, CommandMode::Async, reindex_document_command);
    table.add("notify_document_saved", Subsystem::Index, CommandMode::Sync,
              notify_document_saved_command);
    table.add("schedule_document_indexing", Subsystem::Index, CommandMode::Sync,
              schedule_document_indexing_command);
    table.add("get_indexing_stats", Subsystem::Index, CommandMode::Sync,
              get_indexing_stats_command);
    table.add("is_document_embedded", Subsystem::Index, CommandMode::Sync,
              is_document_embedded_command);
}

}  // namespace tavvel_lib::commands
