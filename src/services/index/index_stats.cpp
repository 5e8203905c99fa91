/*
 * Counts, recounts and serialises the numbers shown for the semantic index. Queue counts are taken
 * live from `indexing_queue`, while document and chunk totals are read from `indexing_stats` rows,
 * so they are as fresh as the last write there; recalculate_with_conn brings them up to date by
 * counting the source tables. Readers meant for display turn a count they cannot read into 0,
 * whereas get_queue_stats and remove_failed_jobs hand the error to the caller. The to_json
 * overloads fix the key names that receivers of the records see.
 */
#include "services/index/index_stats.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "util/log.hpp"
#include "util/log_if_failed.hpp"

namespace tavvel_lib::services::indexing_queue {

using database::Connection;

void to_json(Json& j, const QueueStats& s) {
    j = Json::object();
    j["pending"] = s.pending;
    j["processing"] = s.processing;
    j["completed"] = s.completed;
    j["failed"] = s.failed;
}

Result<QueueStats> get_queue_stats(const Connection& conn) {
    // One pass over the queue; a status no row has is simply missing from the answer.
    auto stmt = TRY(conn.prepare(
        "SELECT status, COUNT(*) FROM indexing_queue WHERE status IN ('pending', 'processing', "
        "'completed', 'failed') GROUP BY status"));
    // The fields start at 0, so a status that GROUP BY returns no row for reads as 0.
    QueueStats s;
    while (TRY(stmt.step())) {
        const auto status = TRY(stmt.row().get<std::string>(0));
        const auto count = TRY(stmt.row().get<int64_t>(1));
        if (status == "pending") {
            s.pending = count;
        } else if (status == "processing") {
            s.processing = count;
        } else if (status == "completed") {
            s.completed = count;
        } else if (status == "failed") {
            s.failed = count;
        }
    }
    return s;
}

}  // namespace tavvel_lib::services::indexing_queue

namespace tavvel_lib::services::indexing_stats {

using database::Connection;

void to_json(Json& j, const IndexingStats& s) {
    j = Json::object();
    j["isRunning"] = s.is_running;
    j["isPaused"] = s.is_paused;
    j["queuePending"] = s.queue_pending;
    j["queueProcessing"] = s.queue_processing;
    j["totalIndexed"] = s.total_indexed;
}

// Each UPDATE touches an existing row; a key without a row stays absent and total_indexed then
// gives 0 for it. For a document with 3 chunks of which 2 have one vector each, total_chunks grows
// by 3, embedded_chunks by 2, and embedded_documents by 1: one embedded chunk is enough for a
// document to count. No transaction is opened here.
Status recalculate_with_conn(const Connection& conn) {
    return conn.execute_batch(
        "UPDATE indexing_stats SET value = (SELECT COUNT(*) FROM document_index), "
        "updated_at = datetime('now') WHERE key = 'total_documents';"
        "UPDATE indexing_stats SET value = (SELECT COUNT(DISTINCT document_id) FROM chunks), "
        "updated_at = datetime('now') WHERE key = 'chunked_documents';"
        "UPDATE indexing_stats SET value = (SELECT COUNT(DISTINCT c.document_id) FROM chunks c "
        "JOIN chunk_embeddings ce ON c.id = ce.chunk_id), "
        "updated_at = datetime('now') WHERE key = 'embedded_documents';"
        "UPDATE indexing_stats SET value = (SELECT COUNT(*) FROM chunks), "
        "updated_at = datetime('now') WHERE key = 'total_chunks';"
        "UPDATE indexing_stats SET value = (SELECT COUNT(*) FROM chunk_embeddings), "
        "updated_at = datetime('now') WHERE key = 'embedded_chunks';");
}

// Reads the stored counter instead of joining the tables, which keeps it cheap enough for a call
// after each job. The error is dropped without a log line.
int64_t total_indexed(const Connection& conn) {
    auto v = conn.query_value<int64_t>(
        "SELECT value FROM indexing_stats WHERE key = 'embedded_documents'");
    return v ? *v : 0;
}

}  // namespace tavvel_lib::services::indexing_stats

namespace tavvel_lib::services::indexing_stats {

using database::Connection;

void to_json(Json& j, const IndexingCounters& c) {
    j = Json::object();
    j["totalDocuments"] = c.total_documents;
    j["chunkedDocuments"] = c.chunked_documents;
    j["embeddedDocuments"] = c.embedded_documents;
    j["totalChunks"] = c.total_chunks;
    j["embeddedChunks"] = c.embedded_chunks;
    j["queuePending"] = c.queue_pending;
    j["queueProcessing"] = c.queue_processing;
}

namespace {

// Keeps one unreadable counter from spoiling the others: a failing statement is logged under
// `what` and becomes 0, an empty optional becomes 0 silently.
template <class... P>
int64_t count_or_zero(const Connection& conn, std::string_view what, std::string_view sql,
                      const P&... params) {
    auto v = conn.query_optional<int64_t>(sql, params...);
    if (!v) {
        log::warn("Could not read the index counter {}: {}", what, v.error().full_message());
        return 0;
    }
    return v->value_or(0);
}

}  // namespace

IndexingCounters read_indexing_counters(const database::Database& db) {
    IndexingCounters c;
    // The lambda absorbs its own read errors and returns ok, so `counted` holds an error only if
    // with_conn itself fails; `c` then goes out with the zeros it was built with.
    auto counted = db.with_conn([&](const Connection& conn) -> Status {
        c.queue_pending = count_or_zero(
            conn, "queue_pending", "SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending'");
        c.queue_processing =
            count_or_zero(conn, "queue_processing",
                          "SELECT COUNT(*) FROM indexing_queue WHERE status = 'processing'");
        // Pairs each stored key with the field it fills; the key serves both as the bound
        // parameter and as the name in the log.
        const std::pair<const char*, int64_t*> keys[] = {
            {"total_documents", &c.total_documents},
            {"chunked_documents", &c.chunked_documents},
            {"embedded_documents", &c.embedded_documents},
            {"total_chunks", &c.total_chunks},
            {"embedded_chunks", &c.embedded_chunks},
        };
        for (const auto& [key, field] : keys) {
            *field = count_or_zero(conn, key, "SELECT value FROM indexing_stats WHERE key = ?1",
                                   std::string_view(key));
        }
        return ok();
    });
    log_if_failed(counted, "Reading the indexing counters");
    return c;
}

}  // namespace tavvel_lib::services::indexing_stats

namespace tavvel_lib::services::indexing_queue {

Result<int64_t> remove_failed_jobs(const database::Database& db) {
    return db.with_conn([](const database::Connection& conn) {
        return conn.execute("DELETE FROM indexing_queue WHERE status = 'failed'");
    });
}

}  // namespace tavvel_lib::services::indexing_queue
