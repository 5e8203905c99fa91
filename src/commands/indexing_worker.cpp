/*
 * Passes control requests to the one IndexingWorker held by Services and reports on it and its
 * queue. Of the control requests only the start looks at the database, where it reads the stored
 * indexing switch and leaves the worker alone when that is off. Stopping, pausing and resuming act
 * on the worker object and do not touch the switch, so the user's choice outlives them.
 */
#include "commands/indexing_worker.hpp"

#include "commands/args.hpp"
#include "database/indexing_switch.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/index/worker_task.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands {

namespace {

using database::Database;
using services::indexing_worker::IndexingWorker;

Result<Json> start_indexing_worker_command(const Services& svc, shell::Invocation& inv) {
    auto worker = svc.indexing_worker.get();
    // Tested first, so a repeated start neither reads the database nor spawns a second worker.
    if (worker->is_running()) return Json(nullptr);
    auto db = svc.db.get();
    auto enabled = database::indexing_switch::read(*db);
    // A switch that cannot be read is treated like one that is off. The reply is null in every
    // case, so a caller that needs to know whether the worker runs has to ask get_worker_status.
    if (!enabled) return Json(nullptr);
    if (!*enabled) {
        log::debug("start_indexing_worker: skipped \xE2\x80\x94 indexing disabled");
        return Json(nullptr);
    }
    services::indexing_worker::spawn_worker(inv.app(), worker, "Indexing worker error: ");
    return Json(nullptr);
}

Result<Json> stop_indexing_worker_command(const Services& svc, shell::Invocation& inv) {
    // The stored switch stays on if it was on, so a later start_indexing_worker can bring the
    // worker back.
    svc.indexing_worker.get()->stop();
    return Json(nullptr);
}

Result<Json> pause_indexing_worker_command(const Services& svc, shell::Invocation& inv) {
    svc.indexing_worker.get()->pause();
    return Json(nullptr);
}

Result<Json> resume_indexing_worker_command(const Services& svc, shell::Invocation& inv) {
    svc.indexing_worker.get()->resume();
    return Json(nullptr);
}

// The three values are read one after another, so with a working loop they may belong to slightly
// different moments.
Result<Json> get_worker_status_command(const Services& svc, shell::Invocation& inv) {
    auto worker = svc.indexing_worker.get();
    Json out = Json::object();
    out["isRunning"] = worker->is_running();
    out["isPaused"] = worker->is_paused();
    out["currentJobId"] = worker->current_job_id();
    return out;
}

Result<Json> get_queue_stats_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    // Read from the database and not from the worker, so the counts are available while the worker
    // is stopped.
    return Json(TRY(services::indexing_queue::get_queue_stats(*db)));
}

}  // namespace

void register_indexing_worker_commands(CommandTable& table) {
    table.add("start_indexing_worker", Subsystem::Index, CommandMode::Async,
              start_indexing_worker_command);
    table.add("stop_indexing_worker", Subsystem::Index, CommandMode::Sync,
              stop_indexing_worker_command);
    table.add("pause_indexing_worker", Subsystem::Index, CommandMode::Sync,
              pause_indexing_worker_command);
    table.add("resume_indexing_worker", Subsystem::Index, CommandMode::Sync,
              resume_indexing_worker_command);
    table.add("get_worker_status", Subsystem::Index, CommandMode::Sync, get_worker_status_command);
    table.add("get_queue_stats", Subsystem::Index, CommandMode::Sync, get_queue_stats_command);
}

}  // namespace tavvel_lib::commands
