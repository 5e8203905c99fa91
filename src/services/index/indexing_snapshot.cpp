/*
 * Builds the `indexing:stats` record from the worker's flags and the database and sends it. Flags
 * and counts are read one after the other, so the record is not one atomic picture of both.
 */
#include "services/index/indexing_snapshot.hpp"

#include "services/index/indexing_events.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::indexing_stats {

IndexingStats worker_flags(const indexing_worker::IndexingWorker* worker) {
    return IndexingStats{
        .is_running = worker && worker->is_running(),
        .is_paused = worker && worker->is_paused(),
    };
}

Result<IndexingStats> snapshot(const database::Database& db,
                               const indexing_worker::IndexingWorker* worker) {
    IndexingStats out = worker_flags(worker);
    // A failed queue count ends the call with an error, while total_indexed falls back to 0 by
    // itself.
    TRY(db.with_conn([&](const database::Connection& conn) -> Status {
        const auto queue = TRY(indexing_queue::get_queue_stats(conn));
        out.queue_pending = queue.pending;
        out.queue_processing = queue.processing;
        out.total_indexed = total_indexed(conn);
        return ok();
    }));
    return out;
}

void emit_stats(const shell::App& app, const IndexingStats& stats) {
    app.emit(indexing_events::kStats, Json(stats));
}

void emit_current_stats(const shell::App& app, const database::Database& db) {
    // Held in a local because only the raw pointer is passed on; it is null when the application
    // has no worker, which worker_flags accepts.
    const auto worker = app.try_state<indexing_worker::IndexingWorker>();
    auto now = snapshot(db, worker.get());
    if (!now) {
        log::warn("Failed to read queue stats: {}", now.error().full_message());
        emit_stats(app, worker_flags(worker.get()));
        return;
    }
    emit_stats(app, *now);
}

}  // namespace tavvel_lib::services::indexing_stats
