#include "services/index/index_stats.hpp"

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
    QueueStats s;
    s.pending = TRY(
        conn.query_value<int64_t>("SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending'"));
    s.processing = TRY(conn.query_value<int64_t>(
        "SELECT COUNT(*) FROM indexing_queue WHERE status = 'processing'"));
    s.completed = TRY(conn.query_value<int64_t>(
        "SELECT COUNT(*) FROM indexing_queue WHERE status = 'completed'"));
    s.failed = TRY(
        conn.query_value<int64_t>("SELECT COUNT(*) FROM indexing_queue WHERE status = 'failed'"));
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

int64_t total_indexed(const Connection& conn) {
    auto v = conn.query_value<int64_t>(
        "SELECT value FROM indexing_stats WHERE key = 'embedded_documents'");
    return v ? *v : 0;
}

}  // namespace tavvel_lib::services::indexing_stats
