/*
 * Empties the semantic index in the database and, when indexing is switched on, queues the
 * documents again. The clear stops the worker and waits for it, deletes and recounts in one
 * immediate transaction, then schedules, sends out the new statistics and restarts the worker on
 * the app's runtime. A failed deletion goes back to the caller, while trouble with scheduling or
 * restarting is only logged, because by then the deletion stands. The vector tables to empty are
 * named by the database itself, so each name is checked before it becomes part of an SQL
 * statement.
 */
#include "services/index/clear_index.hpp"

#include <algorithm>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "database/indexing_switch.hpp"
#include "database/settings_table.hpp"
#include "database/vec_tables.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/workspace_config.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_snapshot.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::clear_index {

using database::Connection;
using database::Database;

void to_json(Json& j, const ClearEmbeddingsResult& r) {
    j = Json::object();
    j["chunksCleared"] = r.chunks_cleared;
    j["embeddingsCleared"] = r.embeddings_cleared;
}

std::vector<std::string> indexed_root_paths(const filesystem::UserConfig& config) {
    std::vector<std::string> out;
    for (const auto& root : config.workspaces.roots) {
        if (!root.indexing) continue;
        // A root whose path does not resolve is left out without a log entry, so the result can be
        // shorter than the list of indexed roots.
        auto path = filesystem::WorkspaceConfig::resolve_path(root.path);
        if (path) out.push_back(util::lossy_utf8(path->string()));
    }
    return out;
}

Status empty_vec_table(const Connection& conn, std::string_view name, std::string_view who) {
    // A table name cannot be bound as an SQL parameter, so the DELETE below joins it into the
    // statement; this check has to come before that.
    if (!database::is_vec_table_name(name)) {
        log::warn("{}: skipping invalid vec table name {}", who, util::debug_quoted(name));
        return ok();
    }
    // Without this lookup the DELETE would fail on a missing table, and that failure would end the
    // caller's transaction.
    const bool exists = TRY(conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", name));
    if (!exists) return ok();
    TRY(conn.execute("DELETE FROM " + std::string(name)));
    return ok();
}

namespace {

// A failed count gives 0 instead of an error: the numbers are only reported and should not stop
// the clear.
int64_t count_or_zero(const Connection& conn, std::string_view sql) {
    auto n = conn.query_value<int64_t>(sql);
    return n ? *n : 0;
}

// Every table chunk_embeddings names, and the active one, once each.
Result<std::vector<std::string>> vector_tables(const Connection& conn) {
    auto names =
        TRY(conn.query_map("SELECT DISTINCT vec_table FROM chunk_embeddings",
                           [](const database::Row& row) { return row.get<std::string>(0); }));
    // The active table is added separately because no chunk_embeddings row may name it, for
    // instance when that table is empty of rows.
    auto active = TRY(database::read_setting(conn, "active_vec_table"));
    if (active && std::find(names.begin(), names.end(), *active) == names.end())
        names.push_back(std::move(*active));
    return names;
}

}  // namespace

Result<ClearEmbeddingsResult> clear_all_embeddings(
    const shell::App& app, Database& db,
    const std::shared_ptr<indexing_worker::IndexingWorker>& worker,
    const filesystem::TavvelConfig& config, const ClearOptions& options) {
    if (worker->is_running()) {
        log::info("Stopping worker before clearing embeddings");
        worker->stop();
    }
    // The wait also runs when the worker was already stopped, since a job may still be finishing.
    // Reaching the limit returns before the transaction begins.
    if (!worker->wait_for_idle(options.idle_limit)) {
        return fail(
            "The indexing worker did not finish its current job in time; nothing was cleared.");
    }

    ClearEmbeddingsResult counts = TRY(database::in_transaction(
        db, database::Transaction::Behavior::Immediate,
        [&](Connection& conn) -> Result<ClearEmbeddingsResult> {
            ClearEmbeddingsResult before{
                count_or_zero(conn, "SELECT COUNT(*) FROM chunks"),
                count_or_zero(conn, "SELECT COUNT(*) FROM chunk_embeddings")};
            // The names must be read before the next statement, which deletes the rows they are
            // read from.
            const auto tables = TRY(vector_tables(conn));
            TRY(conn.execute("DELETE FROM chunk_embeddings"));
            for (const auto& table : tables)
                TRY(empty_vec_table(conn, table, "clear_all_embeddings"));
            TRY(conn.execute("DELETE FROM chunks"));
            TRY(database::document_rows::forget_all_embeddings(conn));
            // Jobs with any other status stay in the queue.
            TRY(conn.execute("DELETE FROM indexing_queue WHERE status IN ('completed', 'failed')"));
            TRY(indexing_stats::recalculate_with_conn(conn));
            return before;
        }));
    log::info("Cleared all embeddings: {} chunks, {} embeddings", counts.chunks_cleared,
              counts.embeddings_cleared);

    // A switch that cannot be read counts as off: nothing is scheduled and the worker is not
    // restarted.
    const bool enabled = database::indexing_switch::read(db).value_or(false);
    if (enabled) {
        auto user = config.load_user_config();
        const auto roots = indexed_root_paths(user ? *user : filesystem::UserConfig{});
        auto scheduled = indexing_queue::schedule_all_documents(db, 0, roots);
        // A scheduling failure does not stop the restart below; the log then reports 0 documents.
        if (!scheduled) {
            log::warn("clear_all_embeddings: scheduling the documents again failed: {}",
                      scheduled.error().full_message());
        }
        log::info(
            "Semantic search still enabled, restarting worker after clear ({} documents "
            "scheduled)",
            scheduled.value_or(0));
    }
    // After the documents went back on the queue, so the page does not read the cleared
    // index as up to date while they wait.
    indexing_stats::emit_current_stats(app, db);
    if (enabled) {
        shell::App borrowed = app.borrowed();
        // Read before the task is spawned, so a stop that comes between here and the task's run is
        // not already counted in the number handed to start_worker.
        const uint64_t asked = worker->stop_count();
        // The task can outlive this call, so it captures copies; its shared_ptr keeps the worker
        // alive until the restart has been tried.
        borrowed.runtime().spawn([borrowed, worker, asked] {
            if (auto st = indexing_worker::start_worker(borrowed, worker, asked); !st)
                log::error("Failed to restart worker after clear: {}", st.error().message());
        });
    }
    return counts;
}

}  // namespace tavvel_lib::services::clear_index
