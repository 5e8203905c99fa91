/*
 * Gathers the application's managed state into one `Services` record and checks that nothing in it
 * is empty. `manage_command_state` has to run first, because `services_of` only looks up what is
 * already registered and leaves the rest empty. `complete_services` then passes the record through
 * `missing_services` and either returns it as a shared object or fails with the names of the gaps.
 */
#include "lib/services.hpp"

#include <utility>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "deeplink/security.hpp"
#include "engine/chat_engine.hpp"
#include "engine/embedding_server.hpp"
#include "filesystem/config.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/pending_opens.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_settings.hpp"
#include "secrets/secret_manager.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/workspace/root_indexing.hpp"
#include "services/workspace/workspace_roots.hpp"
#include "shell/app.hpp"
#include "shell/menu_bar.hpp"
#include "tavvels/registry.hpp"
#include "trust/registry.hpp"

namespace tavvel_lib {

Services services_of(const shell::App& app) {
    // The initialisers must keep the declaration order of `Services`. A field left out here still
    // compiles and stays empty, and then `complete_services` fails.
    return Services{
        .db = app.try_state<database::Database>(),
        .config = app.try_state<filesystem::TavvelConfig>(),
        .write_guard = app.try_state<filesystem::write_guard::WriteGuard>(),
        .tavvels = app.try_state<tavvels::registry::TavvelRegistry>(),
        .prompts = app.try_state<prompts::PromptRegistry>(),
        .trust = app.try_state<trust::registry::TrustRegistry>(),
        .secrets = app.try_state<secrets::SecretManager>(),
        .chat_engine = app.try_state<engine::llama_server::ChatEngineHandle>(),
        .embedding_engine = app.try_state<engine::embedding_server::EmbeddingEngineHandle>(),
        .indexing_worker = app.try_state<services::indexing_worker::IndexingWorker>(),
        .cancel_registry = app.try_state<cancellation::CancelRegistry>(),
        .security = app.try_state<deeplink::SecurityManager>(),
        .pending_opens = app.try_state<PendingOpens>(),
        .menu_bar = app.try_state<shell::MenuBar>(),
        .cloud_settings = app.try_state<providers::CloudSettings>(),
        .watcher = app.try_state<filesystem::watcher::WatcherHandle>(),
        .root_indexing = app.try_state<services::root_indexing::RootIndexingRuns>(),
        .root_index_work = app.try_state<services::workspace_roots::IndexWork>(),
    };
}

void manage_command_state(shell::App& app) {
    // A repeated call keeps the runs already registered instead of building a second set.
    if (!app.try_state<services::root_indexing::RootIndexingRuns>()) {
        // Captured by value, so the callback does not depend on the `app` reference once this
        // function has returned.
        const shell::App borrowed = app.borrowed();
        // The runs go on the blocking pool: they read and write files and the database.
        (void)app.manage<services::root_indexing::RootIndexingRuns>(
            services::root_indexing::RootIndexingRuns::create(
                [borrowed](std::function<void()> task) {
                    (void)borrowed.runtime().spawn_blocking(std::move(task));
                }));
    }
    (void)app.state_or_new<services::workspace_roots::IndexWork>();
}

// This table is kept by hand: a new field of `Services` needs a row here, or its absence passes
// `complete_services` unnoticed and shows only when a command calls `get()` on it.
std::vector<std::string> missing_services(const Services& s) {
    const std::pair<const char*, bool> fields[] = {
        {"db", s.db.present()},
        {"config", s.config.present()},
        {"write_guard", s.write_guard.present()},
        {"tavvels", s.tavvels.present()},
        {"prompts", s.prompts.present()},
        {"trust", s.trust.present()},
        {"secrets", s.secrets.present()},
        {"chat_engine", s.chat_engine.present()},
        {"embedding_engine", s.embedding_engine.present()},
        {"indexing_worker", s.indexing_worker.present()},
        {"cancel_registry", s.cancel_registry.present()},
        {"security", s.security.present()},
        {"pending_opens", s.pending_opens.present()},
        {"menu_bar", s.menu_bar.present()},
        {"cloud_settings", s.cloud_settings.present()},
        {"watcher", s.watcher.present()},
        {"root_indexing", s.root_indexing.present()},
        {"root_index_work", s.root_index_work.present()},
    };
    std::vector<std::string> out;
    for (const auto& [name, present] : fields)
        if (!present) out.emplace_back(name);
    return out;
}

// Takes the record by value so that it can be moved into the shared object on success. All gaps
// are collected before failing, so one message names every one of them.
Result<std::shared_ptr<Services>> complete_services(Services services) {
    const auto missing = missing_services(services);
    if (!missing.empty()) {
        std::string names;
        // The separator goes before every name but the first: with "db" and "trust" missing,
        // `names` grows from "db" to "db, trust".
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        return fail("Start-up did not bring up every service the commands use: " + names + ".");
    }
    return std::make_shared<Services>(std::move(services));
}

}  // namespace tavvel_lib
