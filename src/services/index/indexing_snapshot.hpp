#pragma once
// The `indexing:stats` record of now, built in one place from the real state, and its one
// sender. `isRunning` and `isPaused` are the worker's own flags (a loop is wanted; it claims
// nothing), both false when no worker is set up; the queue counts are read from the queue;
// `totalIndexed` is the stored embedded-documents counter. No sender decides the flags
// itself, so the page never reads "idle" or "running" from a guess.

#include <memory>

#include "database/database.hpp"
#include "services/index/index_stats.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::services::indexing_worker {
class IndexingWorker;
}

namespace tavvel_lib::services::indexing_stats {

// The worker's flags alone (no worker: both false), with empty counts.
IndexingStats worker_flags(const indexing_worker::IndexingWorker* worker);

// The record of now; an error only when the queue cannot be counted (a missing counter is 0).
Result<IndexingStats> snapshot(const database::Database& db,
                               const indexing_worker::IndexingWorker* worker);

// Sends the record as `indexing:stats`.
void emit_stats(const shell::App& app, const IndexingStats& stats);

// The record of now with the application's worker, sent; a queue that cannot be counted is
// logged and sends the flags with zero counts.
void emit_current_stats(const shell::App& app, const database::Database& db);

}  // namespace tavvel_lib::services::indexing_stats
