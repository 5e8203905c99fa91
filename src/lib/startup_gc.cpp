/*
 * Makes one clean-up pass over the database and the folders named by the configuration, either on
 * the calling thread or as a delayed task on the runtime. The orphan step comes first and discards
 * staging folders through a callback; the sweep of staging folders, the sweep of copy temporaries
 * and the database collection follow. An error from the orphan step is logged and the pass goes
 * on, while one from the database collection ends it after a log line.
 */
#include "lib/startup_gc.hpp"

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "services/import/staging.hpp"
#include "services/workspace/external_files.hpp"
#include "services/workspace/file_moves.hpp"
#include "services/workspace/garbage_collector.hpp"
#include "util/log.hpp"

namespace tavvel_lib {

namespace gc = services::garbage_collector;

void run_startup_gc(const shell::App& app) {
    auto db = app.try_state<database::Database>();
    auto config = app.try_state<filesystem::TavvelConfig>();
    if (!db || !config) {
        log::warn("Startup GC skipped: the database or the configuration is not set up");
        return;
    }
    const auto discard = [&](const std::string& import_id) {
        return services::import::staging::discard(config->app_data(), import_id);
    };
    if (auto wiped = gc::gc_virtual_orphans(*db, discard); !wiped) {
        log::warn("Startup virtual-orphan GC failed: {}", wiped.error().message());
    }
    // Read after the orphan step, so the list reflects what that step left in the database.
    const auto keep = gc::referenced_import_ids(*db);
    const std::size_t swept = services::import::staging::gc_stale(
        config->app_data(), services::import::staging::kStaleStagingAge, keep);
    if (swept > 0) log::info("Startup GC removed {} stale import staging folder(s)", swept);

    const auto roots = gc::roots_for_collection(*config, "Startup GC");
    // Copies cut short by a killed process leave their temporary file beside the target.
    const std::size_t temps = services::workspace_files::sweep_copy_temporaries(
        services::workspace_files::category_roots(*config));
    if (temps > 0) log::info("Startup GC removed {} left-over copy temporaries", temps);
    auto stats = gc::run_gc(*db, true, roots);
    if (!stats) {
        log::warn("Startup GC failed: {}", stats.error().message());
        return;
    }
    const int64_t total = stats->orphaned_chunks_removed + stats->orphaned_embeddings_removed +
                          stats->stale_index_entries_removed + stats->orphaned_vectors_removed +
                          stats->ephemeral_docs_evicted;
    if (total > 0) {
        log::info("Startup GC cleaned {} items: {}", total, database::models::debug_string(*stats));
    }
}

runtime::TaskHandle schedule_startup_gc(const shell::App& app, runtime::Duration delay,
                                        std::function<void()> done) {
    // The task captures what borrowed() returns, not the reference parameter of the same name. The
    // callback is tested before the call, since calling an empty std::function throws.
    return app.runtime().after(delay, [app = app.borrowed(), done = std::move(done)] {
        run_startup_gc(app);
        if (done) done();
    });
}

}  // namespace tavvel_lib
