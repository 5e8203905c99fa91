/*
 * Keeps the index's job queue in SQL: the state of a job is its row's status, and no copy is held
 * in memory. Enqueueing inserts a pending row or merges into one, dequeue_next turns the best
 * pending row into a processing one, and the finishing functions move that row on by its id. The
 * schedule functions fill the queue in bulk from the document and chunk tables, skipping documents
 * that already have such a job open. Rules about which status may change into which sit in the
 * WHERE clauses, so a call that does not apply changes no row and still succeeds.
 */
#include "services/index/indexing_queue.hpp"

#include <fmt/format.h>

#include "database/in_transaction.hpp"
#include "database/record_fields.hpp"
#include "services/index/folder_filter.hpp"

namespace tavvel_lib::database::records {

template <>
struct Fields<models::IndexingJob> {
    using R = models::IndexingJob;
    // columns() and from_row both draw on this list, which keeps the columns a statement returns
    // in step with the fields read from them. A new column of the job belongs here as well as in
    // the struct.
    static constexpr auto list = std::make_tuple(
        field("id", "", &R::id), field("document_id", "", &R::document_id),
        field("operation", "", &R::operation), field("priority", "", &R::priority),
        field("status", "", &R::status), field("model_id", "", &R::model_id),
        field("error_message", "", &R::error_message), field("attempts", "", &R::attempts),
        field("created_at", "", &R::created_at), field("started_at", "", &R::started_at),
        field("completed_at", "", &R::completed_at));
};

}  // namespace tavvel_lib::database::records

namespace tavvel_lib::database::models {

const std::string& IndexingJob::columns() { return records::column_list<IndexingJob>(); }
Result<IndexingJob> IndexingJob::from_row(const Row& row) {
    return records::read_row<IndexingJob>(row);
}

}  // namespace tavvel_lib::database::models

namespace tavvel_lib::services::indexing_queue {

using database::Connection;
using database::Database;
using database::Transaction;

namespace {

// The conflict target repeats `status = 'pending'` because SQLite matches a partial unique index
// only that way. A processing job therefore does not conflict, and a change that arrives while it
// runs gets a pending row of its own. Example: a pending row with priority 5 and model 3, asked
// for again with priority 20 and no model, becomes priority 20, model 3, with created_at
// untouched. RETURNING gives the id after a merge too, which DO NOTHING would not.
constexpr std::string_view kEnqueueSql =
    "INSERT INTO indexing_queue (document_id, operation, priority, model_id, status) "
    "VALUES (?1, ?2, ?3, ?4, 'pending') "
    "ON CONFLICT(document_id, operation) WHERE status = 'pending' "
    "DO UPDATE SET priority = MAX(priority, excluded.priority), "
    "model_id = COALESCE(excluded.model_id, model_id) "
    "RETURNING id";

// Ids merged per statement; each row meets the conflict clause in turn, as one statement
// per id would.
constexpr std::size_t kEnqueueRows = 100;

// `rows` ids at ?3 onwards, the operation at ?1 and the priority at ?2.
std::string enqueue_batch_sql(std::size_t rows) {
    std::string sql =
        "INSERT INTO indexing_queue (document_id, operation, priority, model_id, status) VALUES ";
    // Two rows give "(?3, ?1, ?2, NULL, 'pending'),(?4, ?1, ?2, NULL, 'pending')": the ids count
    // up from ?3 while operation and priority are shared. `rows` must be at least 1, since VALUES
    // with no tuple is not valid SQL.
    for (std::size_t i = 0; i < rows; ++i) {
        sql += fmt::format("{}(?{}, ?1, ?2, NULL, 'pending')", i == 0 ? "" : ",", i + 3);
    }
    sql +=
        " ON CONFLICT(document_id, operation) WHERE status = 'pending' "
        "DO UPDATE SET priority = MAX(priority, excluded.priority)";
    return sql;
}

// Choosing and claiming in one statement leaves no gap in which the same row could be picked
// twice. Id breaks ties between equal created_at values. A job put back by retry_job or
// requeue_job keeps its created_at, so it returns to its old place in the line, ahead of younger
// jobs of the same priority.
const std::string& dequeue_sql() {
    static const std::string sql =
        "UPDATE indexing_queue SET status = 'processing', started_at = datetime('now'), "
        "attempts = attempts + 1 "
        "WHERE id = (SELECT id FROM indexing_queue WHERE status = 'pending' "
        "ORDER BY priority DESC, created_at ASC, id ASC LIMIT 1) "
        "RETURNING " +
        database::models::IndexingJob::columns();
    return sql;
}

// One INSERT ... SELECT per root; `sql` takes the prefix at `prefix_param` and the other
// parameters through `bind`.
template <class Bind>
Result<int64_t> schedule_per_root(const Connection& conn, const std::vector<std::string>& roots,
                                  const std::string& sql, int prefix_param, Bind bind) {
    if (roots.empty()) return int64_t{0};
    auto stmt = TRY(conn.prepare(sql));
    int64_t total = 0;
    for (const auto& root : roots) {
        // SQLite refuses new bindings on a statement that has run and was not reset, so this
        // precedes the binds for each root.
        stmt.reset();
        TRY(bind(stmt));
        TRY(stmt.bind(prefix_param, folder_filter::below_folder_prefix(root)));
        // With nested roots such as /a and /a/b nothing is counted twice: the callers' SQL skips
        // documents with an open job, and the second run already sees the rows the first inserted.
        total += TRY(stmt.execute());
    }
    return total;
}

// One finishing statement; matching no row is no error.
template <class... P>
Status update_job(Database& db, std::string_view sql, const P&... params) {
    return db.with_conn([&](const Connection& conn) -> Status {
        // The row count is dropped on purpose of the contract: a job whose status does not fit, or
        // whose row is gone, leaves the call successful.
        TRY(conn.execute(sql, params...));
        return ok();
    });
}

}  // namespace

// Tests from the top down, so the first threshold reached wins: 12 fails 20 and 15 and becomes
// Modified, and -3 falls through to Bulk.
JobPriority snap_priority(int64_t value) {
    if (value >= 20) return JobPriority::Immediate;
    if (value >= 15) return JobPriority::Opened;
    if (value >= 10) return JobPriority::Modified;
    if (value >= 5) return JobPriority::Background;
    return JobPriority::Bulk;
}

Result<int64_t> enqueue_document_conn(const Connection& conn, std::string_view document_id,
                                      std::string_view operation, int32_t priority,
                                      std::optional<int64_t> model_id) {
    return conn.query_value<int64_t>(kEnqueueSql, document_id, operation, int64_t{priority},
                                     model_id);
}

Result<int64_t> enqueue_document(Database& db, std::string_view document_id,
                                 std::string_view operation, int32_t priority,
                                 std::optional<int64_t> model_id) {
    return db.with_conn([&](const Connection& conn) {
        return enqueue_document_conn(conn, document_id, operation, priority, model_id);
    });
}

Status enqueue_documents_batch(Database& db, const std::vector<std::string>& document_ids,
                               std::string_view operation, int32_t priority) {
    if (document_ids.empty()) return ok();
    return in_transaction(db, [&](Connection& conn) -> Status {
        // The full-size text is built once per process and its statement prepared at most once per
        // call; a shorter last batch gets its own. 250 ids run as 100, 100 and 50, the last with
        // SQL for 50 rows.
        static const std::string full_sql = enqueue_batch_sql(kEnqueueRows);
        std::optional<database::Statement> full;
        for (std::size_t start = 0; start < document_ids.size(); start += kEnqueueRows) {
            const std::size_t n = std::min(kEnqueueRows, document_ids.size() - start);
            std::optional<database::Statement> part;
            if (n == kEnqueueRows && !full) full.emplace(TRY(conn.prepare(full_sql)));
            if (n < kEnqueueRows) part.emplace(TRY(conn.prepare(enqueue_batch_sql(n))));
            // Just one of the two is set for a given n: `full` when the batch has kEnqueueRows
            // ids, `part` otherwise.
            database::Statement& stmt = n == kEnqueueRows ? *full : *part;
            stmt.reset();
            TRY(stmt.bind(1, operation));
            TRY(stmt.bind(2, int64_t{priority}));
            for (std::size_t i = 0; i < n; ++i) {
                TRY(stmt.bind(static_cast<int>(i + 3), document_ids[start + i]));
            }
            TRY(stmt.execute());
        }
        return ok();
    });
}

Result<std::optional<IndexingJob>> dequeue_next(Database& db) {
    return db.with_conn([](const Connection& conn) -> Result<std::optional<IndexingJob>> {
        auto stmt = TRY(conn.prepare(dequeue_sql()));
        if (!TRY(stmt.step())) return std::optional<IndexingJob>{};
        // The row is copied into the job before the next step, which moves the statement off that
        // row.
        auto job = TRY(IndexingJob::from_row(stmt.row()));
        // Runs the statement to its end so the claim is complete before the lock goes.
        TRY(stmt.step());
        return std::optional<IndexingJob>{std::move(job)};
    });
}

Status complete_job(Database& db, int64_t job_id) {
    return update_job(db,
                      "UPDATE indexing_queue SET status = 'completed', "
                      "completed_at = datetime('now') WHERE id = ?1",
                      job_id);
}

Status fail_job(Database& db, int64_t job_id, std::string_view error_message) {
    return update_job(db,
                      "UPDATE indexing_queue SET status = 'failed', error_message = ?2, "
                      "completed_at = datetime('now') WHERE id = ?1",
                      job_id, error_message);
}

// Clears the error text and both times but leaves attempts alone, so the limit the worker compares
// with still counts earlier runs.
Status retry_job(Database& db, int64_t job_id) {
    return update_job(db,
                      "UPDATE indexing_queue SET status = 'pending', error_message = NULL, "
                      "started_at = NULL, completed_at = NULL "
                      "WHERE id = ?1 AND status = 'failed'",
                      job_id);
}

// Takes back the attempt that dequeue_next added, since the job was not run: 1 becomes 0. MAX
// keeps the count from going below 0.
Status requeue_job(Database& db, int64_t job_id) {
    return update_job(db,
                      "UPDATE indexing_queue SET status = 'pending', started_at = NULL, "
                      "attempts = MAX(attempts - 1, 0) WHERE id = ?1 AND status = 'processing'",
                      job_id);
}

Result<int64_t> reset_stuck_jobs(Database& db, int32_t minutes) {
    // 10 gives "-10 minutes", which datetime subtracts from now. With 0 the bound is the present
    // moment in whole seconds, and the comparison is strict.
    std::string window = fmt::format("-{} minutes", minutes);
    return db.with_conn([&](const Connection& conn) {
        return conn.execute(
            "UPDATE indexing_queue SET status = 'pending', started_at = NULL "
            "WHERE status = 'processing' AND started_at < datetime('now', ?1)",
            window);
    });
}

Result<QueueStats> get_queue_stats(const Database& db) {
    return db.with_conn([](const Connection& conn) { return get_queue_stats(conn); });
}

Result<int64_t> schedule_all_documents_conn(const Connection& conn, int32_t priority,
                                            const std::vector<std::string>& roots) {
    // The LEFT JOIN with `c.id IS NULL` keeps documents without chunks. The playbook test drops
    // /w/a.playbook.md but keeps a file named just .playbook.md, whose path matches both patterns.
    // Completed and failed chunk jobs do not block a new one. The number given to
    // below_folder_condition must equal the prefix_param passed below.
    static const std::string sql =
        "INSERT INTO indexing_queue (document_id, operation, priority, status) "
        "SELECT d.id, 'chunk', ?1, 'pending' FROM document_index d "
        "LEFT JOIN chunks c ON d.id = c.document_id "
        "WHERE c.id IS NULL AND " +
        folder_filter::below_folder_condition("d.file_path", 2) +
        " AND d.file_path NOT LIKE '%/.config/%' "
        "AND NOT (d.file_path LIKE '%.playbook.md' AND d.file_path NOT LIKE '%/.playbook.md') "
        "AND d.id NOT IN (SELECT document_id FROM indexing_queue "
        "WHERE operation = 'chunk' AND status IN ('pending', 'processing'))";
    return schedule_per_root(conn, roots, sql, 2, [&](database::Statement& stmt) {
        return stmt.bind(1, int64_t{priority});
    });
}

Result<int64_t> schedule_all_documents(Database& db, int32_t priority,
                                       const std::vector<std::string>& roots) {
    return db.with_conn(
        [&](const Connection& conn) { return schedule_all_documents_conn(conn, priority, roots); });
}

Result<int64_t> schedule_all_embed_jobs_conn(const Connection& conn, int32_t priority,
                                             int64_t model_id,
                                             const std::vector<std::string>& roots) {
    // DISTINCT turns a document with five chunks lacking vectors into one job. The join ignores
    // the model, so a chunk that has a vector from another model is not scheduled again for
    // `model_id`.
    static const std::string sql =
        "INSERT INTO indexing_queue (document_id, operation, priority, model_id, status) "
        "SELECT DISTINCT c.document_id, 'embed', ?1, ?2, 'pending' FROM chunks c "
        "JOIN document_index d ON c.document_id = d.id "
        "LEFT JOIN chunk_embeddings ce ON c.id = ce.chunk_id "
        "WHERE ce.chunk_id IS NULL AND " +
        folder_filter::below_folder_condition("d.file_path", 3) +
        " AND c.document_id NOT IN (SELECT document_id FROM indexing_queue "
        "WHERE operation = 'embed' AND status IN ('pending', 'processing'))";
    return schedule_per_root(conn, roots, sql, 3, [&](database::Statement& stmt) -> Status {
        TRY(stmt.bind(1, int64_t{priority}));
        return stmt.bind(2, model_id);
    });
}

Result<int64_t> schedule_all_embed_jobs(Database& db, int32_t priority, int64_t model_id,
                                        const std::vector<std::string>& roots) {
    return db.with_conn([&](const Connection& conn) {
        return schedule_all_embed_jobs_conn(conn, priority, model_id, roots);
    });
}

}  // namespace tavvel_lib::services::indexing_queue
