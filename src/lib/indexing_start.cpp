/*
 * Runs the launch-time indexing pass as one straight sequence: switch, repair, clean-up,
 * scheduling, worker. The stored switch is read first, and when it is off or unreadable the pass
 * ends before the queue is touched. Chunk and embed jobs are scheduled over the same list of
 * roots, taken from the user config once. The worker comes last because it holds the calling
 * thread until it stops, which is why schedule_indexing_start puts the whole pass on the runtime.
 */
#include "lib/indexing_start.hpp"

#include <string>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "database/indexing_switch.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/document_embedding.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_queue.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib {

namespace queue = services::indexing_queue;
using database::Connection;
using services::indexing_worker::IndexingWorker;

namespace {

// A missing TavvelConfig gives an empty list, and a config that fails to load is treated as a
// default UserConfig, so neither stops the pass.
std::vector<std::string> indexing_root_texts(const shell::App& app) {
    std::vector<std::string> roots;
    auto config = app.try_state<filesystem::TavvelConfig>();
    if (!config) return roots;
    const auto user = config->load_user_config().value_or(filesystem::UserConfig{});
    for (const auto& root : user.workspaces.roots) {
        if (!root.indexing) continue;
        // A root that does not resolve is left out without a log line.
        if (auto p = filesystem::WorkspaceConfig::resolve_path(root.path))
            roots.push_back(filesystem::paths::norm(*p));
    }
    return roots;
}

}  // namespace

void run_indexing_start(const shell::App& app, std::shared_ptr<IndexingWorker> worker) {
    auto db = app.try_state<database::Database>();
    if (!db || !worker) {
        log::warn("Indexing start skipped: the database or the indexing worker is not set up");
        return;
    }
    // Two layers come back: the outer one fails when the read fails, the inner one is empty when
    // no value is stored. Only the first is logged as an error.
    auto raw = db->with_conn(
        [](const Connection& conn) { return database::indexing_switch::read_stored(conn); });
    if (!raw) {
        log::error("Failed to read indexing_enabled setting: {}", raw.error().full_message());
        log::info("Indexing disabled (default), worker not started");
        return;
    }
    log::info("indexing_enabled setting raw value: {}",
              *raw ? "Some(" + util::debug_quoted(**raw) + ")" : std::string("None"));
    if (!database::indexing_switch::counts_as_on(*raw)) {
        log::info("Indexing disabled (default), worker not started");
        return;
    }
    log::info("Indexing enabled, starting background worker");

    // From here on a failing step only costs its own result. The repair runs before embed jobs are
    // scheduled, and the count is logged only when something changed.
    if (auto repaired = services::chunk_embeddings::repair_embed_status(*db); !repaired) {
        log::warn("Failed to repair embed_status: {}", repaired.error().full_message());
    } else if (*repaired > 0) {
        log::info("Repaired embed_status for {} fully-embedded documents", *repaired);
    }
    if (auto removed = queue::remove_failed_jobs(*db); !removed) {
        log::warn("Failed to clean up failed jobs: {}", removed.error().full_message());
    } else if (*removed > 0) {
        log::info("Cleaned up {} failed jobs from queue", *removed);
    }

    const auto roots = indexing_root_texts(app);
    const auto bulk = static_cast<int32_t>(queue::JobPriority::Bulk);
    if (auto chunks = queue::schedule_all_documents(*db, bulk, roots); !chunks) {
        log::warn("Failed to schedule startup chunk jobs: {}", chunks.error().full_message());
    } else if (*chunks > 0) {
        log::info("Scheduled {} chunk jobs on startup", *chunks);
    }
    // Without a default model the embed jobs are queued under model id 1.
    const auto model = services::chunk_embeddings::get_default_model(*db);
    const int64_t model_id = model ? model->id : 1;
    if (auto embeds = queue::schedule_all_embed_jobs(*db, bulk, model_id, roots); !embeds) {
        log::warn("Failed to schedule startup embed jobs: {}", embeds.error().full_message());
    } else if (*embeds > 0) {
        log::info("Scheduled {} embed jobs on startup", *embeds);
    }

    // The worker is moved away here, so nothing after this call may use it.
    if (auto st = services::indexing_worker::start_worker(app, std::move(worker)); !st)
        log::error("Indexing worker error: {}", st.error().full_message());
}

runtime::TaskHandle schedule_indexing_start(const shell::App& app,
                                            std::shared_ptr<IndexingWorker> worker,
                                            runtime::Duration delay, std::function<void()> done) {
    // The task holds its own borrowed app and a share of the worker, because it runs after this
    // function has returned. `done` follows every return path of the pass, including the switch
    // being off, and is tested first because calling an empty std::function throws.
    return app.runtime().after(
        delay, [app = app.borrowed(), worker = std::move(worker), done = std::move(done)] {
            run_indexing_start(app, worker);
            if (done) done();
        });
}

}  // namespace tavvel_lib
