/*
 * Runs the background loop that turns queued jobs into chunks and vectors. start_worker lets one
 * loop at a time own the worker; Loop::main then claims a job, runs it through process_job and
 * run_operation, and settle writes the outcome back to the queue and picks the pause that follows.
 * A chunk job that leaves chunks without vectors queues an embed job and offers its texts for
 * embedding ahead. Control comes from other threads through the atomics running_ and paused_,
 * while loop_mutex_ guards loop_active_ and the condition variable. Stopping takes effect between
 * jobs, so a running job is finished first.
 */
#include "services/index/indexing_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "database/models.hpp"
#include "filesystem/file_io.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/chunk_sync.hpp"
#include "services/index/chunker.hpp"
#include "services/index/embed_ahead.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_events.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_snapshot.hpp"
#include "services/index/provider_factory.hpp"
#include "services/index/vector_rows.hpp"
#include "shell/app.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"
#include "util/text.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::services::indexing_worker {

using database::Connection;
using database::Database;
using database::models::EmbeddingModel;
using embedding_providers::EmbeddingProvider;
using indexing_queue::IndexingJob;
using namespace std::chrono_literals;

namespace queue = indexing_queue;

void to_json(Json& j, const IndexingProgress& p) {
    j = Json::object();
    j["jobId"] = p.job_id;
    j["documentId"] = p.document_id;
    j["operation"] = p.operation;
    j["status"] = p.status;
    // The shortest decimal of the single-precision value: 0.3, not 0.30000001192092896.
    j["progress"] = std::stod(fmt::format("{}", p.progress));
    j["message"] = p.message;
}

bool is_fk_constraint_error(const Error& error) { return error.is(ErrorKind::ForeignKey); }

IndexingWorker::IndexingWorker(WorkerHooks hooks) : hooks_(std::move(hooks)) {}

// Asks the loop to end without waiting for it. Counting the stop lets start_worker recognise a
// start that was asked for earlier. Taking the mutex after clearing running_ closes the gap
// between a waiter's check of running_ and its sleep, in which the notification would be lost.
void IndexingWorker::stop() {
    stops_.fetch_add(1);
    running_.store(false);
    util::MutexLock lock(loop_mutex_);
    loop_changed_.notify_all();
}

// Wakes nobody: the loop sees the flag when its current job or wait is over, and process_job looks
// once more before it begins work.
void IndexingWorker::pause() { paused_.store(true); }
void IndexingWorker::resume() { paused_.store(false); }

// The result is reduced to a bool, so the caller keeps no hold on run_lock_ afterwards. Pause or
// stop the worker first if the idleness has to last.
bool IndexingWorker::wait_for_idle(runtime::Duration limit) {
    return static_cast<bool>(run_lock_.acquire_for(limit));
}

// The predicate covers spurious wake-ups and returns at once if the worker is already stopped.
void IndexingWorker::wait_interruptibly(runtime::Duration d) {
    util::UniqueMutexLock lock(loop_mutex_);
    loop_changed_.wait_for(lock, d, [this] { return !running_.load(); });
}

namespace {

// Back-off after a failed attempt; none after the last one.
std::optional<runtime::Duration> backoff_for(const Error& error, int32_t attempts) {
    // Tested before the attempt count, so an unavailable model gives 30 seconds on the last
    // attempt as well.
    if (error.is(ErrorKind::ModelUnavailable)) {
        log::warn("Embedding model not ready, pausing worker for 30s");
        return std::chrono::seconds(30);
    }
    if (attempts <= 2) {
        // Attempt 1 waits 1 << 1 = 2 seconds and attempt 2 waits 4; the third gets no wait. A
        // count of 0 or less is given 1 second.
        const int seconds = attempts <= 0 ? 1 : (1 << attempts);
        log::info("Backing off {}s before retry", seconds);
        return std::chrono::seconds(seconds);
    }
    return std::nullopt;
}

// A job's provider whose calls take the lock that every provider call of the worker takes.
class LockedProvider : public EmbeddingProvider {
  public:
    // Owns the inner provider but only borrows `ahead`, which must outlive it; process_embed_job
    // passes the Loop's own member.
    LockedProvider(std::unique_ptr<EmbeddingProvider> inner, embed_ahead::EmbedAhead& ahead)
        : inner_(std::move(inner)), ahead_(ahead) {}
    Result<std::vector<embedding_providers::Vector>> embed_batch(
        std::vector<std::string> texts) override {
        return ahead_.calling_provider([&] { return inner_->embed_batch(std::move(texts)); });
    }
    Result<embedding_providers::Vector> embed(std::string_view text) override {
        return ahead_.calling_provider([&] { return inner_->embed(text); });
    }

  private:
    std::unique_ptr<EmbeddingProvider> inner_;
    embed_ahead::EmbedAhead& ahead_;
};

}  // namespace

// The loop and its jobs; holds what one run of start_worker needs.
class Loop {
  public:
    Loop(const shell::App& app, IndexingWorker& worker, std::shared_ptr<Database> db)
        : app_(app),
          worker_(worker),
          db_(std::move(db)),
          ahead_([this] { return wanted() && !worker_.paused_.load(); },
                 worker_.hooks_.blocking_task_limit) {}

    Status main();
    void final_stats();

  private:
    using Backoff = std::optional<runtime::Duration>;

    // The program's shutdown joins the runtime's threads, this loop's among them: the loop
    // ends as if stopped, and no pause outlasts a short slice once it began.
    bool wanted() const { return worker_.running_.load() && !app_.runtime().shutting_down(); }
    // Waits in slices of at most 100ms. stop() wakes a slice through the condition variable, but a
    // shutdown of the runtime does not, so it is noticed when the slice ends. The end time is
    // fixed once, which keeps the slices from adding up to a longer wait. A `wait` hook replaces
    // all of this.
    void pause_for(WaitKind kind, runtime::Duration d) {
        if (worker_.hooks_.wait) return worker_.hooks_.wait(worker_, kind, d);
        const auto end = std::chrono::steady_clock::now() + d;
        for (auto now = std::chrono::steady_clock::now(); now < end && wanted();
             now = std::chrono::steady_clock::now())
            worker_.wait_interruptibly(std::min<runtime::Duration>(end - now, 100ms));
    }
    void progress(const IndexingJob& job, std::string_view operation, std::string_view status,
                  float value, std::string message) {
        IndexingProgress p{job.id, job.document_id,   std::string(operation), std::string(status),
                           value,  std::move(message)};
        app_.emit(indexing_events::kProgress, Json(p));
    }
    // A failed recount is only logged: the jobs it follows are already settled, and the old
    // counters stay until the next recount.
    void recalculate(std::string_view what) {
        auto st = db_->with_conn(
            [](const Connection& c) { return indexing_stats::recalculate_with_conn(c); });
        if (!st) log::warn("{}{}", what, st.error().full_message());
    }
    // Runs `work`, which returns a Result, on a pool thread and polls so that shutdown and the
    // time limit can end the wait. Nothing here cancels work that has begun, so after an early
    // return it may still be running: it must own what it uses and not refer to the caller's
    // locals.
    template <class F>
    auto on_blocking_pool(F&& work, std::string_view what)
        -> Result<typename std::invoke_result_t<F>::value_type> {
        const std::string failed = std::string(what) + " task join failed: ";
        if (app_.runtime().shutting_down()) return fail(failed + "the program is shutting down.");
        auto future = app_.runtime().spawn_blocking(std::forward<F>(work));
        const auto end = std::chrono::steady_clock::now() + worker_.hooks_.blocking_task_limit;
        while (future.wait_for(100ms) != std::future_status::ready) {
            if (app_.runtime().shutting_down())
                return fail(failed + "the program is shutting down.");
            if (std::chrono::steady_clock::now() >= end)
                return fail(failed + "it did not finish in time.");
        }
        // get() rethrows what the work threw; here that becomes an ordinary error, which settle
        // can record against the job.
        try {
            return future.get();
        } catch (const std::exception& e) {
            return fail(failed + e.what());
        }
    }

    Backoff process_job(const IndexingJob& job);
    Status run_operation(const IndexingJob& job);
    Status process_chunk_job(const IndexingJob& job);
    Status process_embed_job(const IndexingJob& job);
    Backoff settle(const IndexingJob& job, const Status& outcome);
    Result<EmbeddingModel> model_of(const IndexingJob& job);
    Result<std::unique_ptr<EmbeddingProvider>> provider_of(const EmbeddingModel& model);
    Result<std::vector<int64_t>> unembedded_chunks(std::string_view document_id);
    void embed_ahead_of(const IndexingJob& job);

    shell::App app_;
    IndexingWorker& worker_;
    std::shared_ptr<Database> db_;
    // Embed jobs run since the last recount; any value but 0 means the stored counters are due for
    // one.
    int embed_counter_ = 0;
    // Declared last and so destroyed first, while app_ and worker_, which its callback reads,
    // still exist.
    embed_ahead::EmbedAhead ahead_;
};

Status Loop::main() {
    // This loop is the one consumer and has claimed nothing yet, so rows still marked processing
    // are left from an earlier run. A limit of 0 minutes takes them back without waiting for them
    // to age. If this fails, the loop does not start.
    auto reset = queue::reset_stuck_jobs(*db_, 0);
    if (!reset) return fail(reset.error());
    if (*reset > 0) log::info("Reset {} stuck indexing jobs", *reset);
    log::info("Indexing worker started");
    embed_counter_ = 0;

    while (wanted()) {
        if (worker_.paused_.load()) {
            pause_for(WaitKind::Paused, 500ms);
            continue;
        }
        auto claimed = queue::dequeue_next(*db_);
        if (!claimed) {
            log::error("Failed to dequeue job: {}", claimed.error().full_message());
            pause_for(WaitKind::DequeueError, 5s);
            continue;
        }
        if (!*claimed) {
            // The queue is drained, so a recount that is still owed is done now instead of waiting
            // for ten embed jobs. The counter check keeps an idle loop from recounting the tables
            // every two seconds.
            ahead_.idle();
            if (embed_counter_ != 0) {
                embed_counter_ = 0;
                recalculate("Stats recalc on queue drain failed: ");
            }
            pause_for(WaitKind::EmptyQueue, 2s);
            continue;
        }
        const IndexingJob job = std::move(**claimed);
        worker_.current_job_id_.store(job.id);
        progress(job, job.operation, "processing", 0, "Processing " + job.operation + " operation");

        // The outer result tells whether the job was run at all; the inner one is the wait asked
        // for after it. An error of process_job's own work does not appear here, since settle has
        // already dealt with it.
        auto locked = worker_.run_locked([&] { return process_job(job); });
        Backoff backoff;
        if (locked) {
            backoff = *locked;
        } else {
            // Nothing was done with the job: it goes back as claimed.
            log::error("Job {} not processed: {}", job.id, locked.error().full_message());
            if (auto st = queue::requeue_job(*db_, job.id); !st)
                log::error("Failed to requeue job {} after pause/stop: {}", job.id,
                           st.error().full_message());
        }
        worker_.current_job_id_.store(0);

        // Recounting scans whole tables, so it happens once per ten embed jobs: the tenth raises
        // the counter to 10, which passes the test and resets it. Failed embed jobs count too, as
        // only the operation is looked at.
        if (job.operation == queue::kOpEmbed && ++embed_counter_ > 9) {
            embed_counter_ = 0;
            recalculate("Debounced stats recalc failed: ");
        }
        // Holds up the whole loop, not just the failed job, so other pending jobs wait as well.
        if (backoff) pause_for(WaitKind::Backoff, *backoff);

        auto now = indexing_stats::snapshot(*db_, &worker_);
        if (!now) {
            log::warn("Failed to read queue stats: {}", now.error().full_message());
        } else {
            indexing_stats::emit_stats(app_, *now);
        }
        pause_for(WaitKind::BetweenJobs, 100ms);
    }

    // Between one and nine embed jobs may have run since the last recount; without this their
    // effect would be missing from the totals that final_stats sends.
    if (embed_counter_ != 0) {
        embed_counter_ = 0;
        recalculate("Stats recalc on worker stop failed: ");
    }
    return ok();
}

// Differs from the report after each job in that it sends something even when the queue cannot be
// counted: the flags with zero counts, so the page still learns that the worker has stopped.
void Loop::final_stats() {
    // The loop has ended (running is already clear): what the page shows now is what stays.
    auto now = indexing_stats::snapshot(*db_, &worker_);
    if (!now) log::warn("Failed to read queue stats: {}", now.error().full_message());
    indexing_stats::emit_stats(app_, now ? *now : indexing_stats::worker_flags(&worker_));
}

Loop::Backoff Loop::process_job(const IndexingJob& job) {
    // The flags can change between the loop's own check and this point, during the claim or the
    // wait for the run lock.
    if (!worker_.running_.load() || worker_.paused_.load()) {
        // Stopped or paused while the job was being claimed: the claim is undone.
        if (auto st = queue::requeue_job(*db_, job.id); !st)
            log::error("Failed to requeue job {} after pause/stop: {}", job.id,
                       st.error().full_message());
        return std::nullopt;
    }
    return settle(job, run_operation(job));
}

Status Loop::run_operation(const IndexingJob& job) {
    // A document that has gone leaves nothing to index, so its job ends as completed and uses up
    // no retries. An error in the query itself is returned and handled as a failed attempt.
    const bool exists = TRY(db_->with_conn([&](const Connection& c) {
        return c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM document_index WHERE id = ?1)",
                                   job.document_id);
    }));
    if (!exists) {
        log::info("Skipping job {} \xE2\x80\x94 document {} deleted", job.id, job.document_id);
        return ok();
    }
    // An immediate transaction takes SQLite's write lock at the start rather than at the first
    // write, and a failure part-way leaves the document's chunks as they were.
    const auto remove_all = [&]() -> Status {
        return database::in_transaction(
            *db_, database::Transaction::Behavior::Immediate, [&](Connection& c) -> Status {
                return chunk_embeddings::delete_document_chunks(c, job.document_id);
            });
    };
    if (job.operation == queue::kOpChunk) return process_chunk_job(job);
    if (job.operation == queue::kOpEmbed) return process_embed_job(job);
    if (job.operation == queue::kOpDelete) return remove_all();
    if (job.operation == queue::kOpReindex) {
        // The removal is committed before chunking starts, so the sync finds no old chunks to
        // keep. If chunking then fails, the document has no chunks until a retry succeeds.
        TRY(remove_all());
        return process_chunk_job(job);
    }
    // An unknown operation is treated like any other error and goes through the same attempts
    // before it stays failed.
    return fail("Unknown operation: " + job.operation);
}

// Records the outcome in the queue, tells the page, and gives the wait before the next job. Errors
// while writing the outcome are logged and do not stop the loop; a job whose completion could not
// be stored stays marked processing.
Loop::Backoff Loop::settle(const IndexingJob& job, const Status& outcome) {
    if (outcome) {
        if (auto st = queue::complete_job(*db_, job.id); !st)
            log::error("Failed to mark job {} complete: {} (reset as stuck on next start)", job.id,
                       st.error().full_message());
        progress(job, job.operation, "completed", 1, "Complete");
        return std::nullopt;
    }
    const std::string message = outcome.error().full_message();
    // A foreign key error means a row the job refers to is missing, and running it again would not
    // bring that row back. The job is failed without a retry and without a wait.
    if (is_fk_constraint_error(outcome.error())) {
        log::warn("Job {} skipped \xE2\x80\x94 FK constraint: {}", job.id, message);
        if (auto st = queue::fail_job(*db_, job.id, "FK constraint: " + message); !st)
            log::error("Failed to mark job {} failed: {}", job.id, st.error().full_message());
        progress(job, job.operation, "failed", 0,
                 "Skipped \xE2\x80\x94 referenced data no longer exists");
        return std::nullopt;
    }
    log::error("Job {} failed (attempt {}): {}", job.id, job.attempts, message);
    // Failing comes before retrying because retry_job moves only rows with status failed. The
    // retry clears the stored error text, so the log and the progress event below are what remains
    // of the message.
    if (auto st = queue::fail_job(*db_, job.id, message); !st)
        log::error("Failed to mark job {} failed: {}", job.id, st.error().full_message());
    // attempts already includes this run, as the claim raised it.
    const bool again = job.attempts < kMaxAttempts;
    if (again) {
        log::info("Job {} will be retried ({} of 3 attempts used)", job.id, job.attempts);
        log_if_failed(queue::retry_job(*db_, job.id), fmt::format("Putting job {} back", job.id));
    }
    progress(job, job.operation, again ? "retrying" : "failed", 0, message);
    return backoff_for(outcome.error(), job.attempts);
}

// Reads the file, brings the stored chunks in line with its text, then either queues an embed job
// or marks the document as embedded. Both the read and the sync run on the blocking pool, under
// its time limit.
Status Loop::process_chunk_job(const IndexingJob& job) {
    struct Doc {
        std::string title;
        std::string file_path;
    };
    auto doc = db_->with_conn([&](const Connection& c) -> Result<Doc> {
        auto stmt = TRY(c.prepare("SELECT title, file_path FROM document_index WHERE id = ?1"));
        TRY(stmt.bind_all(job.document_id));
        if (!TRY(stmt.step())) return fail(std::string(Connection::kNoRows));
        return Doc{TRY(stmt.row().get<std::string>(0)), TRY(stmt.row().get<std::string>(1))};
    });
    if (!doc) return fail(doc.error().prefixed("Document not found in index: "));

    const std::string path = doc->file_path;
    // A file that cannot be read, is too large or is not UTF-8 gives an empty string instead of an
    // error, so the job takes the no-content exit below and is not retried. A failure of the pool
    // task itself does fail the job.
    std::string text = TRY(on_blocking_pool(
        [path, id = job.document_id]() -> Result<std::string> {
            auto read = filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes);
            if (read && !util::valid_utf8(*read)) read = fail("The file is not valid UTF-8 text.");
            if (!read) {
                log::warn("Failed to read file {} for document {}: {}", util::debug_quoted(path),
                          id, read.error().full_message());
                return std::string();
            }
            return std::move(*read);
        },
        "chunk-job read"));

    // Returns before the sync, so chunks stored from an earlier version of the document stay as
    // they are.
    if (text::trim_space(text).empty()) {
        log::warn("Document {} has no content to chunk, skipping", job.document_id);
        return ok();
    }
    progress(job, queue::kOpChunk, "processing", 0.3f,
             "Chunking " + std::to_string(text.size()) + " chars...");

    // The lambda holds its own reference to the database, and its own text and title, because the
    // work can outlast the wait for it.
    auto db = db_;
    auto synced = TRY(on_blocking_pool(
        [db, id = job.document_id, text = std::move(text), title = doc->title] {
            return chunking::sync_document_chunks(*db, id, text, title);
        },
        "chunk-job sync"));
    log::info("Synced document {}: {} unchanged, {} new, {} deleted", job.document_id,
              synced.unchanged_ids.size(), synced.new_ids.size(), synced.deleted_ids.size());
    progress(job, queue::kOpChunk, "processing", 0.7f,
             std::to_string(synced.chunk_count) + " chunks (" +
                 std::to_string(synced.new_ids.size()) + " new, " +
                 std::to_string(synced.unchanged_ids.size()) + " unchanged)");

    // No new chunks does not mean that nothing is left to embed: an earlier embed job may have
    // failed or not run yet. The query looks for a chunk of this document without a vector.
    bool needed = !synced.new_ids.empty();
    if (!needed) {
        auto missing = db_->with_conn([&](const Connection& c) {
            return c.query_value<bool>(
                "SELECT EXISTS(SELECT 1 FROM chunks c "
                "LEFT JOIN chunk_embeddings ce ON c.id = ce.chunk_id "
                "WHERE c.document_id = ?1 AND ce.chunk_id IS NULL)",
                job.document_id);
        });
        needed = missing && *missing;
    }
    if (needed) {
        // The embed job inherits the model and the priority, the latter snapped to its level, so a
        // chunk job stored with 12 queues its embed job with 10.
        auto queued = queue::enqueue_document(
            *db_, job.document_id, queue::kOpEmbed,
            static_cast<int32_t>(queue::snap_priority(job.priority)), job.model_id);
        if (!queued) {
            // The document can be deleted while its text is being chunked. That ends the job as
            // done; other errors count as a failed attempt.
            if (!is_fk_constraint_error(queued.error())) return fail(queued.error());
            log::warn("Skipping embed enqueue for document {} \xE2\x80\x94 FK constraint: {}",
                      job.document_id, queued.error().full_message());
            return ok();
        }
        log::info("Scheduled embed job for document {}", job.document_id);
        // Comes after the enqueue, so the embed job exists whether or not the early embedding
        // works out.
        embed_ahead_of(job);
        return ok();
    }
    // `changed` keeps the event to the case where the mark was newly set: chunking an unchanged,
    // already marked document again sends nothing.
    const bool changed = TRY(db_->with_conn([&](const Connection& c) {
        return database::document_rows::mark_embedded(c, job.document_id,
                                                      {.only_if_not_yet = true});
    }));
    if (changed) app_.emit(indexing_events::kDocumentEmbedded, Json(job.document_id));
    log::info("Document {} fully embedded, no new embed needed", job.document_id);
    return ok();
}

// Without a model id the default is looked up when the job runs, so a default changed while the
// job was waiting takes effect.
Result<EmbeddingModel> Loop::model_of(const IndexingJob& job) {
    if (!job.model_id) return chunk_embeddings::get_default_model(*db_);
    return db_->with_conn([&](const Connection& c) -> Result<EmbeddingModel> {
        auto stmt = TRY(c.prepare("SELECT " + EmbeddingModel::columns() +
                                  " FROM embedding_models WHERE id = ?1"));
        TRY(stmt.bind_all(*job.model_id));
        if (!TRY(stmt.step())) return fail(std::string(Connection::kNoRows));
        return EmbeddingModel::from_row(stmt.row());
    });
}

// A `provider` hook takes precedence over the regular factory for embed jobs and for embedding
// ahead alike.
Result<std::unique_ptr<EmbeddingProvider>> Loop::provider_of(const EmbeddingModel& model) {
    if (worker_.hooks_.provider) return worker_.hooks_.provider(app_, model.name);
    return embedding_providers::create_provider(app_, model.name);
}

// A vector of any model counts, as the join does not compare models. After a partly finished embed
// job just the chunks still without one come back, so a retry continues where the last run got to.
Result<std::vector<int64_t>> Loop::unembedded_chunks(std::string_view document_id) {
    return db_->with_conn([&](const Connection& c) {
        return c.query_map(
            "SELECT c.id FROM chunks c LEFT JOIN chunk_embeddings ce ON c.id = ce.chunk_id "
            "WHERE c.document_id = ?1 AND ce.chunk_id IS NULL",
            [](const database::Row& row) { return row.get<int64_t>(0); }, document_id);
    });
}

// The chunks the embed job just queued will need, sent ahead while the next documents are
// chunked; whatever fails here is left to that job.
void Loop::embed_ahead_of(const IndexingJob& job) {
    auto model = model_of(job);
    if (!model) return;
    auto ids = unembedded_chunks(job.document_id);
    if (!ids) return;
    auto texts = chunk_embeddings::chunk_texts(*db_, *ids);
    if (!texts) return;
    // The factory refers to the local `model`, so it may be called only while offer runs.
    ahead_.offer(
        model->id, [&]() { return provider_of(*model); }, std::move(*texts));
}

Status Loop::process_embed_job(const IndexingJob& job) {
    const EmbeddingModel model = TRY(model_of(job));
    progress(job, queue::kOpEmbed, "processing", 0.2f, "Using model: " + model.name);

    // Built before the chunks are looked up, so a provider that cannot be created fails the job
    // even if the document needs no vectors. The wrapper takes its turn with calls made for
    // embedding ahead.
    LockedProvider provider(TRY(provider_of(model)), ahead_);
    progress(job, queue::kOpEmbed, "processing", 0.5f, "Generating embeddings...");
    log::info("Starting embed for document {} with model {}", job.document_id, model.name);

    auto ids = TRY(unembedded_chunks(job.document_id));
    // Ends as completed without setting the embedded mark or sending the event; both belong to a
    // run that had chunks to embed.
    if (ids.empty()) {
        log::info("Document {} has no un-embedded chunks, skipping", job.document_id);
        return ok();
    }
    // The callback lets embed_chunks ask, per batch, for what was embedded ahead under the same
    // model id.
    const std::size_t n = TRY(chunk_embeddings::embed_chunks(
        *db_, ids, provider, model.id, [&](std::span<const chunk_embeddings::ChunkText> batch) {
            return ahead_.take(model.id, batch);
        }));
    progress(job, queue::kOpEmbed, "processing", 0.9f, "Embedded " + std::to_string(n) + " chunks");
    // The mark is stored before the event goes out, so a page that reads the document again on the
    // event finds it set.
    TRY(db_->with_conn([&](const Connection& c) {
        return database::document_rows::mark_embedded(c, job.document_id);
    }));
    log::info("Embed complete for document {}: {} chunks embedded", job.document_id, n);
    app_.emit(indexing_events::kDocumentEmbedded, Json(job.document_id));
    return ok();
}

// Runs the loop on the calling thread and returns when it has ended. If a live loop already owns
// the worker, or a stop came after the start was asked for, it returns ok without running one.
Status start_worker(const shell::App& app, std::shared_ptr<IndexingWorker> worker,
                    std::optional<uint64_t> asked_at_stop_count) {
    TAVVEL_VERIFY(worker != nullptr, "the worker task is given a worker");
    {
        util::UniqueMutexLock lock(worker->loop_mutex_);
        // Active but no longer running means that a stopped loop is still finishing its job. The
        // hook is called with loop_mutex_ held, so it must not call stop(), which takes the same
        // mutex.
        if (worker->loop_active_ && !worker->running_.load() &&
            worker->hooks_.waiting_for_previous_loop)
            worker->hooks_.waiting_for_previous_loop();
        // Ends on either of two events: the old loop has left, or another start has taken the
        // worker over. `free` is false only if neither came within the limit.
        const bool free = worker->loop_changed_.wait_for(
            lock, worker->hooks_.previous_loop_limit, [&]() REQUIRES(worker->loop_mutex_) {
                return !worker->loop_active_ || worker->running_.load();
            });
        // A live loop owns the worker (also one another start has just begun).
        if (worker->loop_active_ && worker->running_.load()) return ok();
        // Stopped after this start was asked: the stop is the later word.
        if (asked_at_stop_count && *asked_at_stop_count != worker->stops_.load()) return ok();
        if (!free)
            return fail(
                "The previous indexing worker loop did not end in time; not starting a "
                "second one.");
        // Both flags are set under the mutex, so a second start that gets the lock next finds a
        // live loop and leaves.
        worker->loop_active_ = true;
        worker->running_.store(true);
    }

    // Wrapping the run in a lambda sends each of its returns through the release below. The Loop
    // is also destroyed inside it, together with its embedding ahead, before a waiting start may
    // begin a new one.
    Status outcome = [&]() -> Status {
        auto db = app.state<Database>();
        if (!db) {
            // Cleared before the flags are sent, so the page is told that the worker is not
            // running.
            worker->running_.store(false);
            log::info("Indexing worker stopped");
            indexing_stats::emit_stats(app, indexing_stats::worker_flags(worker.get()));
            return fail(db.error());
        }
        Loop loop(app.borrowed(), *worker, *db);
        Status main = loop.main();
        // main also returns on an error or a shutdown, when nobody called stop(), so the flag is
        // cleared here before final_stats reads it.
        worker->running_.store(false);
        log::info("Indexing worker stopped");
        loop.final_stats();
        return main;
    }();

    // Released last, after the final stats are out, so they cannot overwrite those of a following
    // loop. The notification wakes a start waiting for this one to end.
    util::MutexLock lock(worker->loop_mutex_);
    worker->loop_active_ = false;
    worker->loop_changed_.notify_all();
    return outcome;
}

}  // namespace tavvel_lib::services::indexing_worker
