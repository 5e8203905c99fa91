#pragma once
// The counters of the semantic index: the five `indexing_stats` rows, the queue counts and
// the `indexing:stats` event payload.

#include <cstdint>

#include "database/database.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::indexing_queue {

struct QueueStats {
    int64_t pending = 0;
    int64_t processing = 0;
    int64_t completed = 0;
    int64_t failed = 0;
};
void to_json(Json& j, const QueueStats& s);

Result<QueueStats> get_queue_stats(const database::Connection& conn);

}  // namespace tavvel_lib::services::indexing_queue

namespace tavvel_lib::services::indexing_stats {

// The `indexing:stats` event payload.
struct IndexingStats {
    bool is_running = false;
    bool is_paused = false;
    int64_t queue_pending = 0;
    int64_t queue_processing = 0;
    int64_t total_indexed = 0;
};
void to_json(Json& j, const IndexingStats& s);

// Recounts total_documents, chunked_documents, embedded_documents, total_chunks and
// embedded_chunks from the tables; the first failing statement ends the batch.
Status recalculate_with_conn(const database::Connection& conn);

// The embedded_documents counter; 0 when it cannot be read.
int64_t total_indexed(const database::Connection& conn);

}  // namespace tavvel_lib::services::indexing_stats

namespace tavvel_lib::services::indexing_stats {

// The five maintained counters and the two live queue counts, as the index panel shows them.
struct IndexingCounters {
    int64_t total_documents = 0;
    int64_t chunked_documents = 0;
    int64_t embedded_documents = 0;
    int64_t total_chunks = 0;
    int64_t embedded_chunks = 0;
    int64_t queue_pending = 0;
    int64_t queue_processing = 0;
};
void to_json(Json& j, const IndexingCounters& c);

// Read under one lock; a count that cannot be read (no row, a failing statement) is 0 and
// logged, so the panel always gets an answer.
IndexingCounters read_indexing_counters(const database::Database& db);

}  // namespace tavvel_lib::services::indexing_stats

namespace tavvel_lib::services::indexing_queue {

// Deletes the failed jobs; gives how many.
Result<int64_t> remove_failed_jobs(const database::Database& db);

}  // namespace tavvel_lib::services::indexing_queue
