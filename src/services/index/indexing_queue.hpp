#pragma once
// The persistent work list of the semantic index: one `indexing_queue` row per job, each
// naming a document and an operation ("chunk", "embed", "delete", "reindex"). Producers
// enqueue from anywhere; the indexing worker is the one consumer and claims one job at a
// time. At most one job per document and operation is pending (a partial unique index), so
// a second request merges into it. Nothing here deletes rows.
//
// Each operation holds the connection lock for its whole run; the `_conn` forms run on a
// connection the caller already holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "services/index/index_stats.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database::models {

// One queue row as the claim reads it. Stays inside the core.
struct IndexingJob {
    int64_t id = 0;
    std::string document_id;
    std::string operation;
    int32_t priority = 0;
    std::string status;
    std::optional<int64_t> model_id;  // none: the default embedding model
    std::optional<std::string> error_message;
    int32_t attempts = 0;  // claims so far, the current one included
    std::optional<std::string> created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;

    static const std::string& columns();
    static Result<IndexingJob> from_row(const Row& row);
};

}  // namespace tavvel_lib::database::models

namespace tavvel_lib::services::indexing_queue {

using database::models::IndexingJob;

// Priority levels; higher runs first. Stored values are whatever the producer gave.
enum class JobPriority : int32_t {
    Bulk = 0,
    Background = 5,
    Modified = 10,
    Opened = 15,
    Immediate = 20,
};

// Any integer onto its level: below 5 is Bulk, 5-9 Background, ..., 20 and above Immediate.
JobPriority snap_priority(int64_t value);

inline constexpr std::string_view kOpChunk = "chunk";
inline constexpr std::string_view kOpEmbed = "embed";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpReindex = "reindex";

// Inserts a pending job or merges into the pending one of the same document and operation
// (the higher priority, a given model id, the first insert's place in the line). Gives the
// id of the pending row that now holds the request.
Result<int64_t> enqueue_document(database::Database& db, std::string_view document_id,
                                 std::string_view operation, int32_t priority,
                                 std::optional<int64_t> model_id = std::nullopt);
Result<int64_t> enqueue_document_conn(const database::Connection& conn,
                                      std::string_view document_id, std::string_view operation,
                                      int32_t priority, std::optional<int64_t> model_id);

// The same merge for every id (model id kept as stored) in one transaction: the first
// failure rolls back the whole batch. An empty list touches nothing.
Status enqueue_documents_batch(database::Database& db, const std::vector<std::string>& document_ids,
                               std::string_view operation, int32_t priority);

// Claims the pending job with the highest priority, the oldest first among equals, in one
// statement: it becomes "processing", attempts + 1, started now. Nothing when none is
// pending.
Result<std::optional<IndexingJob>> dequeue_next(database::Database& db);

// Finishing a job. complete and fail apply whatever the status; retry only moves a failed
// job back to pending (attempts kept), requeue only a processing one (the claim undone).
Status complete_job(database::Database& db, int64_t job_id);
Status fail_job(database::Database& db, int64_t job_id, std::string_view error_message);
Status retry_job(database::Database& db, int64_t job_id);
Status requeue_job(database::Database& db, int64_t job_id);

// Processing jobs started more than `minutes` ago become pending again (attempts kept, so
// a crash counts as an attempt). Gives how many.
Result<int64_t> reset_stuck_jobs(database::Database& db, int32_t minutes);

// Counts by status: pending, processing, completed, failed.
Result<QueueStats> get_queue_stats(const database::Database& db);

// One "chunk" job for every document below one of the roots that has no chunk, is no
// playbook, is not under a ".config" folder and has no pending or processing chunk job.
// The first failing root ends the run (earlier roots' jobs stay). Gives the jobs inserted.
Result<int64_t> schedule_all_documents(database::Database& db, int32_t priority,
                                       const std::vector<std::string>& roots);
Result<int64_t> schedule_all_documents_conn(const database::Connection& conn, int32_t priority,
                                            const std::vector<std::string>& roots);

// One "embed" job for `model_id` for every document below one of the roots with a chunk
// that has no vector of any model and no pending or processing embed job.
Result<int64_t> schedule_all_embed_jobs(database::Database& db, int32_t priority, int64_t model_id,
                                        const std::vector<std::string>& roots);
Result<int64_t> schedule_all_embed_jobs_conn(const database::Connection& conn, int32_t priority,
                                             int64_t model_id,
                                             const std::vector<std::string>& roots);

}  // namespace tavvel_lib::services::indexing_queue
