/*
 * Moves the whole index from one embedding model to another. The switch first quiets the indexing
 * worker, then proves that the new model answers, and only then, in one transaction, drops the old
 * vectors, records the new model and its vector table, and queues the documents for embedding
 * again. Any step that fails returns its error early, and everything that can fail without
 * touching the index is tried before the transaction opens. The worker is shared with the rest of
 * the program, so its pause lasts no longer than the call.
 */
#include "services/index/model_switch.hpp"

#include <fmt/format.h>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "database/settings_table.hpp"
#include "database/vec_tables.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/clear_index.hpp"
#include "services/index/embedding_models.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/index/provider_factory.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::model_switch {

using database::Connection;
using database::Database;
using database::models::EmbeddingModel;

void to_json(Json& j, const SwitchModelResult& r) {
    j = Json::object();
    j["oldModel"] = r.old_model;
    j["newModel"] = r.new_model;
    j["documentsScheduled"] = r.documents_scheduled;
}

namespace {

// Clears the paused flag however the switch ends once it has set it.
class PauseGuard {
  public:
    explicit PauseGuard(indexing_worker::IndexingWorker& worker) : worker_(worker) {
        worker_.pause();
    }
    ~PauseGuard() { worker_.resume(); }
    // A copy would resume the worker when it died, while the original still counted on the pause.
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;

  private:
    // Held by reference: the worker must outlive the guard.
    indexing_worker::IndexingWorker& worker_;
};

// The probe embeds one text: the model must answer, with vectors of its recorded size.
Status check_model(const shell::App& app, const EmbeddingModel& model) {
    auto provider = TRY(embedding_providers::create_provider(app, model.name));
    // Only success and the length of the result matter here; the vector itself is thrown away.
    auto probe = provider->embed("test");
    if (!probe) {
        log::warn("switch_embedding_model: probe of {} failed: {}", model.name,
                  probe.error().full_message());
        // The cause goes to the log alone; the caller gets just this advice.
        return fail("Model '" + model.name +
                    "' is not available. Download it in Settings \xE2\x86\x92 Models first.");
    }
    // The recorded size becomes the column width in replace_index. With 768 recorded and 384
    // returned, the table would be FLOAT[768] and could not take the model's vectors, so the
    // switch stops here.
    if (static_cast<int64_t>(probe->size()) != model.dimensions) {
        return fail(fmt::format(
            "Model '{}' gives vectors of {} dimensions, but it is recorded with {}; the index "
            "was not switched.",
            model.name, probe->size(), model.dimensions));
    }
    return ok();
}

// Runs inside the caller's transaction, so the old vectors go only with the new table.
Result<int64_t> replace_index(Connection& conn, const EmbeddingModel& model,
                              const std::vector<std::string>& roots) {
    auto old_table = TRY(database::read_setting(conn, "active_vec_table"));
    TRY(conn.execute("DELETE FROM chunk_embeddings"));
    if (old_table) {
        // The name comes from a stored setting and SQL cannot bind a table name as a parameter, so
        // its form is checked first. A bad name is logged and does not stop the switch.
        if (database::is_vec_table_name(*old_table)) {
            TRY(clear_index::empty_vec_table(conn, *old_table, "switch_embedding_model"));
        } else {
            log::warn(
                "switch_embedding_model: invalid active_vec_table {} \xE2\x80\x94 skipping "
                "clear",
                util::debug_quoted(*old_table));
        }
    }
    TRY(database::document_rows::forget_all_embeddings(conn));
    // Jobs of other operations stay queued, as do embed jobs in any other status.
    TRY(conn.execute(
        "DELETE FROM indexing_queue WHERE operation = 'embed' AND status IN ('pending', "
        "'failed')"));
    // Uses the caller's connection, which sees the deletions above before they are committed.
    TRY(indexing_stats::recalculate_with_conn(conn));
    TRY(embedding_models::mark_default_model(conn, model.name));
    // The name depends on the dimensions alone, so two models of 384 dimensions share one table.
    // CREATE then changes nothing, and only the emptying above keeps the old model's vectors out
    // of the new index.
    const std::string table = TRY(database::vec_table_name(model.dimensions));
    TRY(conn.execute_batch(fmt::format(
        "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING vec0(chunk_id INTEGER PRIMARY KEY, "
        "embedding FLOAT[{}] distance_metric=cosine)",
        table, model.dimensions)));
    TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('active_vec_table', ?1)",
                     table));
    const int64_t scheduled =
        TRY(indexing_queue::schedule_all_embed_jobs_conn(conn, 0, model.id, roots));
    return scheduled;
}

}  // namespace

Result<SwitchModelResult> switch_embedding_model(const shell::App& app, Database& db,
                                                 indexing_worker::IndexingWorker& worker,
                                                 const filesystem::TavvelConfig& config,
                                                 std::string_view model_name,
                                                 const SwitchOptions& options) {
    const EmbeddingModel current = TRY(chunk_embeddings::get_default_model(db));
    // This and the lookup below come before the pause, so a repeated or unknown name never
    // disturbs the worker.
    if (current.name == model_name) return fail("Already using this model");
    const EmbeddingModel next = TRY(chunk_embeddings::get_model_by_name(db, model_name));

    // Pausing must precede the wait, or the loop could claim another job as soon as it fell idle.
    // The guard lives until the function returns, after the commit, so the loop claims nothing
    // from a half-made switch.
    PauseGuard paused(worker);
    if (!worker.wait_for_idle(options.idle_limit)) {
        return fail(
            "The indexing worker did not finish its current job in time; the embedding model "
            "was not switched.");
    }
    // Done outside the transaction, so a slow model does not hold the database's write lock.
    TRY(check_model(app, next));

    // Without the roots nothing could be queued again: the vectors stay until it can.
    auto user = config.load_user_config();
    if (!user) {
        log::warn("switch_embedding_model: failed to load user config ({}); not switching",
                  user.error().message());
        return fail(
            "The settings file could not be read, so the documents could not be "
            "scheduled for re-embedding; the embedding model was not switched.",
            user.error());
    }
    const auto roots = clear_index::indexed_root_paths(*user);

    // Immediate takes SQLite's write lock at the start, so the setting read first in replace_index
    // cannot change before the writes that rely on it.
    const int64_t scheduled = TRY(database::in_transaction(
        db, database::Transaction::Behavior::Immediate,
        [&](Connection& conn) { return replace_index(conn, next, roots); }));
    log::info(
        "Switched embedding model: {} \xE2\x86\x92 {}. Scheduled {} documents for "
        "re-embedding.",
        current.name, next.name, scheduled);
    return SwitchModelResult{current.name, next.name, static_cast<uint64_t>(scheduled)};
}

}  // namespace tavvel_lib::services::model_switch
