#include "lib/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "deeplink/security.hpp"
#include "doc_templates/builtins.hpp"
#include "engine/chat_engine.hpp"
#include "engine/embedding_server.hpp"
#include "engine/hub_client.hpp"
#include "engine/idle_unload.hpp"
#include "engine/installed.hpp"
#include "engine/launch_config.hpp"
#include "engine/orphan_sidecars.hpp"
#include "engine/signal_shutdown.hpp"
#include "filesystem/app_data.hpp"
#include "filesystem/config.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "legal/legal.hpp"
#include "lib/fs_watch.hpp"
#include "lib/indexing_start.hpp"
#include "lib/pending_opens.hpp"
#include "lib/prompt_watch.hpp"
#include "lib/services.hpp"
#include "lib/startup_gc.hpp"
#include "menu/native.hpp"
#include "providers/cloud_settings.hpp"
#include "secrets/secret_manager.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/index/provider_factory.hpp"
#include "shell/appearance.hpp"
#include "shell/desktop.hpp"
#include "shell/manifest.hpp"
#include "tavvels/registry.hpp"
#include "trust/approved.hpp"
#include "trust/registry.hpp"
#include "updater/service.hpp"
#include "util/log.hpp"

namespace tavvel_lib {

DistributionChannel channel() { return DistributionChannel::Direct; }

const char* channel_log_name(DistributionChannel c) {
    return c == DistributionChannel::Direct ? "Direct" : "MicrosoftStore";
}

const char* channel_wire_name(DistributionChannel c) {
    return c == DistributionChannel::Direct ? "direct" : "microsoft_store";
}

std::optional<std::future<std::size_t>> start_kv_backfill(const shell::App& app) {
    auto models = engine::models_dir(app);
    if (!models) {
        log::warn("[engine] models dir unavailable for the KV backfill: {}",
                  models.error().full_message());
        return std::nullopt;
    }
    return app.runtime().spawn_blocking([dir = std::move(*models)] {
        const std::size_t n = engine::installed::backfill_kv_bytes(dir);
        if (n > 0) log::info("[engine] recorded the KV shape of {} installed model(s)", n);
        return n;
    });
}

void clear_deeplink_imports(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            log::warn("Could not clear the deep-link import folder {}: {}", dir.string(),
                      std::strerror(errno));
        return;
    }
    // In a shared temporary folder the name could have been planted by someone else.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        log::warn("The deep-link import folder {} is not a folder of this user; left alone.",
                  dir.string());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        log::warn("Could not clear the deep-link import folder {}: {}", dir.string(), ec.message());
}

namespace {

Status setup_as(shell::App& app, const std::function<Status()>& verify_legal, StartKind kind) {
    const bool session = kind == StartKind::Session;
    // The embedded legal documents must be the ones their manifest names; nothing else
    // happens when they are not.
    TRY_WITH(verify_legal(), "legal manifest verification failed: ");
    // The application menu, built in this process only; its own message stops start-up.
    TRY(menu::native::install(app));

    // The data folder, the configuration handle, a recovery left over from the
    // last run, and the appearance from a plain read of the settings.
    // A second start on the same folder stops here, before it touches anything the one that
    // runs uses: its log, settings, database or downloaded imports. Whatever changes a file
    // comes after this step.
    auto prepared = TRY(filesystem::prepare_app_data(app));
    // The lock lives as long as the application's state, which is the process.
    if (prepared.instance_lock) app.manage<filesystem::InstanceLock>(prepared.instance_lock);
    log::open_file(prepared.config.app_data() / "logs" / "tavvel.log");
    // Imports downloaded by an earlier run are not kept.
    clear_deeplink_imports(shell::deeplink_import_dir(app.folders()));
    app.manage<shell::Appearance>(
        std::make_shared<shell::Appearance>(shell::Appearance::from_theme(prepared.theme)));
    // The window needs nothing later; its page loads while the steps below run.
    if (auto window = app.try_state<shell::EarlyWindow>()) TRY(window->open());
    log::info("Distribution channel: {}", channel_log_name(channel()));

    // The setup keeps its own copy; both share one recovery slot and one settings lock.
    const filesystem::TavvelConfig config = prepared.config;
    app.manage<filesystem::TavvelConfig>(std::make_shared<filesystem::TavvelConfig>(config));

    app.manage_new<PendingOpens>();

    // The trust registry: never fails; a damaged file is moved aside, an unreadable one kept.
    auto trust_registry = trust::registry::TrustRegistry::load(config.app_data());
    app.manage<trust::registry::TrustRegistry>(trust_registry);
    // The Playbook Check's playbooks: read from their files, approved through the registry.
    app.manage<playbook::PlaybookSource>(std::make_shared<trust::RegistryPlaybookSource>(
        trust_registry, config.app_data(),
        app.folders().user_config.empty() ? std::filesystem::path()
                                          : app.folders().user_config / "tavvel"));

    // The write guard with the user's remembered gestures.
    auto guard = filesystem::write_guard::WriteGuard::with_gesture_registry(config.app_data() /
                                                                            "gesture-opens.json");
    // The parts' folder of the user configuration folder (secrets.db) is as private as the
    // data folder.
    if (!app.folders().user_config.empty()) {
        guard->set_user_config_folder(app.folders().user_config / "tavvel");
    }
    app.manage<filesystem::write_guard::WriteGuard>(guard);

    // The templates folder is ours to write even when it could not be made now.
    auto templates = config.app_data() / "templates";
    std::error_code ec;
    std::filesystem::create_directories(templates, ec);
    if (ec) log::warn("Could not create the templates folder: {}", ec.message());
    guard->allow_dir(templates);

    // The cancel flags of running chats and batch runs, empty; nothing of it is kept.
    app.manage_new<cancellation::CancelRegistry>();

    // The database. Its own message stops start-up.
    auto db = TRY(database::Database::open(config.db_path()));
    app.manage<database::Database>(db);

    // Inference servers a previous run left behind go before either engine exists.
    if (kind != StartKind::OneShot) engine::sidecar::reap_orphan_sidecars();
    // Off the path to the first window; the future is not waited on.
    if (session) (void)start_kv_backfill(app);

    // The engines start no server until a model is asked for; both run on the device the
    // settings name.
    const auto device = engine::runtime_device::read_runtime_device(*db);
    auto chat = std::make_shared<engine::llama_server::ChatEngineHandle>(app);
    // The stored engine settings, the context window among them, from the first load on.
    engine::llama_server::hydrate_from_settings(*chat, *db);
    (void)engine::llama_server::arm_idle_unload(*chat, app.runtime());
    app.manage<engine::llama_server::ChatEngineHandle>(chat);
    auto embed = std::make_shared<engine::embedding_server::EmbeddingEngineHandle>(app.borrowed());
    embed->set_runtime_device(device);
    app.manage<engine::embedding_server::EmbeddingEngineHandle>(embed);
    app.manage<services::embedding_providers::EmbeddingEndpointSource>(
        services::embedding_providers::endpoint_source_of(embed));

    // The model hub: the public one, or the mirror the environment names. A name that cannot
    // be used stops start-up rather than leaving the program talking to another host.
    auto hub = TRY(engine::hf_search::hub_settings_from(
        [](const char* name) -> const char* { return std::getenv(name); }));
    app.manage<engine::hf_search::HubSettings>(
        std::make_shared<engine::hf_search::HubSettings>(std::move(hub)));
    // The cloud service likewise: the maker's, or the one the environment names.
    auto cloud = TRY(providers::cloud_settings_from(
        [](const char* name) -> const char* { return std::getenv(name); }));
    app.manage<providers::CloudSettings>(
        std::make_shared<providers::CloudSettings>(std::move(cloud)));

    // A termination signal stops both engines before the program goes.
    engine::install_signal_shutdown(app);
    // Tidying the database and the import staging folder waits until start-up is over.
    if (session) schedule_startup_gc(app, kStartupGcDelay);
    // The built-in document templates come back when missing or outdated; never fatal.
    if (auto restored = doc_templates::restore_builtins(config, true); !restored) {
        log::warn("Built-in document templates not restored: {}", restored.error().message());
    } else if (*restored > 0) {
        log::info("Restored {} built-in document templates", *restored);
    }

    // The tavvel registry: the built-ins restored, every tavvel file read. The prompt registry
    // hands it the language directive once it exists.
    auto tavvel_registry =
        tavvels::registry::TavvelRegistry::with_playbook_availability(config, true);
    if (!tavvel_registry) {
        return fail(tavvel_registry.error().prefixed("Failed to initialize tavvels registry: "));
    }
    log::info("Loaded {} tavvels", (*tavvel_registry)->count());
    app.manage<tavvels::registry::TavvelRegistry>(*tavvel_registry);
    // The prompt registry (its failure stops start-up), the watcher of its overlay and the
    // task that reloads it.
    PromptPollOptions prompt_poll;
    prompt_poll.watch = session;
    TRY(start_prompts(app, config.app_data(), prompt_poll));

    // The secret manager: the keychain when it answers, the fallback file always.
    auto secrets_path = secrets::default_secrets_path(app.folders());
    if (!secrets_path) {
        return fail(secrets_path.error().prefixed("Failed to initialize secret manager: "));
    }
    auto secret_manager = secrets::SecretManager::create(*secrets_path);
    if (!secret_manager) {
        log::error("Failed to initialize secret manager: {}",
                   secret_manager.error().full_message());
        return fail(secret_manager.error().prefixed("Failed to initialize secret manager: "));
    }
    app.manage<secrets::SecretManager>(*secret_manager);

    // The deep-link security service exists before the page can drain a link.
    auto security_file = deeplink::security_file_path(app.folders().user_config);
    if (!security_file)
        return fail(security_file.error().prefixed("Failed to initialize deeplink security: "));
    app.manage<deeplink::SecurityManager>(deeplink::SecurityManager::load(*security_file));

    // The updater the page drives; a build without an update key answers that it has none.
    // A feed the environment names that cannot be used stops start-up, as for the hub.
    auto updates = TRY(updater::update_settings_from(
        [](const char* name) -> const char* { return std::getenv(name); }));
    updater::start_updater(
        app, updater::program_config(shell::build_manifest(), updates),
        session ? updater::PreviousInstall::Remove : updater::PreviousInstall::Keep);

    // The file watcher and its dispatch; without a watcher the program runs on unwatched.
    // A one-shot command runs unwatched, as when the watcher cannot start.
    if (session) {
        start_file_watcher(app);
    } else {
        app.manage<filesystem::watcher::WatcherHandle>(
            std::make_shared<filesystem::watcher::WatcherHandle>());
    }

    // The indexing worker, idle; the indexing start decides after its delay whether it runs.
    auto worker = std::make_shared<services::indexing_worker::IndexingWorker>();
    app.manage<services::indexing_worker::IndexingWorker>(worker);
    log::info("Indexing worker initialized");
    if (session) (void)schedule_indexing_start(app, worker, kIndexingStartDelay);

    // Every command's services, handed to the bodies from here on; a service missing here
    // stops start-up rather than failing the first command that needs it.
    manage_command_state(app);
    app.manage<Services>(TRY(complete_services(services_of(app))));
    return ok();
}

}  // namespace

Status setup(shell::App& app) { return setup(app, legal::verify_all_at_startup); }

Status setup(shell::App& app, StartKind kind) {
    return setup_as(app, legal::verify_all_at_startup, kind);
}

Status setup(shell::App& app, const std::function<Status()>& verify_legal) {
    return setup_as(app, verify_legal, StartKind::Session);
}

}  // namespace tavvel_lib
