/*
 * Keeps three things in step: the stored indexing switch, the running worker and what the frontend
 * has been told. The plain switch writes the value, starts or stops the worker and returns without
 * waiting. Enabling semantic search first proves that the model is usable, then switches on, gives
 * files their index rows and fills the queue. Disabling stops the worker and waits a limited time
 * for the current job before it writes the switch. The order inside each command matters, because
 * an early return leaves the later steps undone.
 */
#include "commands/indexing_switches.hpp"

#include <chrono>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "database/database.hpp"
#include "database/indexing_switch.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/indexing_events.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/index/provider_factory.hpp"
#include "services/index/worker_task.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"

namespace tavvel_lib::commands {

namespace {

using database::Database;
using services::indexing_worker::IndexingWorker;
namespace fs = std::filesystem;
namespace queue = services::indexing_queue;

// Handed to spawn_worker by both commands that can start the worker, so that a failed start reads
// the same from either.
constexpr const char* kStartFailed = "Failed to start indexing worker: ";

// Called only after the switch has been written, so the event never announces a value that failed
// to be stored.
void announce(const shell::Invocation& inv, bool enabled) {
    inv.app().emit(services::indexing_events::kSettingsChanged, Json(enabled));
}

Result<Json> get_indexing_enabled_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    return Json(TRY(database::indexing_switch::read(*db)));
}

Result<Json> set_indexing_enabled_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto worker = svc.indexing_worker.get();
    auto enabled = TRY(arg<bool>(inv, "enabled"));
    // Written first: if this fails, the worker stays as it was and nothing is announced.
    TRY(database::indexing_switch::write(*db, enabled));
    // The is_running tests make the command repeatable. Enabling twice does not spawn a second
    // worker, and disabling a stopped one does nothing, though the event is sent each time.
    if (enabled && !worker->is_running()) {
        log::info("Indexing enabled by user, starting worker");
        services::indexing_worker::spawn_worker(inv.app(), worker, kStartFailed);
    } else if (!enabled && worker->is_running()) {
        log::info("Indexing disabled by user, stopping worker");
        // Only asks the worker to stop; unlike disable_semantic_search, this command does not wait
        // for the job in hand.
        worker->stop();
    }
    announce(inv, enabled);
    return Json(nullptr);
}

// The canonical folders of the roots with indexing on; a root that does not resolve is left
// out. An unreadable settings file counts as one without roots.
std::vector<fs::path> indexing_roots(const filesystem::TavvelConfig& config) {
    const auto user = config.load_user_config().value_or(filesystem::UserConfig{});
    std::vector<fs::path> roots;
    for (const auto& root : user.workspaces.roots) {
        if (!root.indexing) continue;
        if (auto p = filesystem::WorkspaceConfig::resolve_path(root.path)) roots.push_back(*p);
    }
    return roots;
}

// Gives every document file below the roots its index row, minting ids where missing; a
// root that cannot be scanned and a file that cannot be registered are passed over.
void register_root_documents(Database& db, const filesystem::TavvelConfig& config,
                             const filesystem::write_guard::WriteGuard& guard,
                             const std::vector<fs::path>& roots) {
    // One write scope serves the whole pass. Registration needs it because minting an id may write
    // to the document file itself.
    const filesystem::frontmatter::WriteScope scope{guard, config};
    for (const auto& root : roots) {
        auto files = services::file_scanner::FileScanner(root).scan_documents();
        if (!files) continue;
        for (const auto& file : *files) {
            // A root may hold many files that cannot take an id (read-only ones, say): they
            // are passed over quietly, each with a debug line only.
            log_if_failed(
                services::file_scanner::discover_and_index_file(db, file.path, true, scope),
                "Registering " + filesystem::paths::norm(file.path), log::Level::Debug);
        }
    }
}

struct EnableResult {
    std::string model;
    int64_t documents_scheduled = 0;
};

// Runs from the check that can refuse to the steps that change something: model, switch, worker,
// index rows, jobs, event. A new step that can fail for an ordinary reason belongs before the
// switch is written.
Result<Json> enable_semantic_search_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto worker = svc.indexing_worker.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();

    const auto model = TRY(services::chunk_embeddings::get_default_model(*db));
    auto provider = TRY(services::embedding_providers::create_provider(inv.app(), model.name));
    // Tested before anything is changed, so a model that is not ready leaves the switch and the
    // worker as they were. The error has its own kind, which lets the caller tell this case from
    // other failures.
    if (!provider->is_available()) {
        return fail(
            ErrorKind::ModelUnavailable,
            "The embedding model '" + model.name +
                "' isn't ready. Download it in Settings → Models to enable semantic search.");
    }
    TRY(database::indexing_switch::write(*db, true));
    if (!worker->is_running()) {
        log::info("Semantic search enabled, starting worker");
        services::indexing_worker::spawn_worker(inv.app(), worker, kStartFailed);
    }

    const auto roots = indexing_roots(*config);
    // Must run before the scheduling below. Those calls get only the database and the root paths,
    // so a file has to have its row by then to be given a job.
    register_root_documents(*db, *config, *guard, roots);
    std::vector<std::string> texts;
    // Uses the resolved folders rather than the paths as written in the settings, so a root that
    // did not resolve gets no jobs either.
    for (const auto& root : roots) texts.push_back(filesystem::paths::norm(root));
    const int64_t chunk_jobs = TRY(
        queue::schedule_all_documents(*db, static_cast<int32_t>(queue::JobPriority::Bulk), texts));
    // Embed jobs are tied to a model, so they take the id of the same default model that was
    // checked above; chunk jobs need none.
    const int64_t embed_jobs = TRY(queue::schedule_all_embed_jobs(
        *db, static_cast<int32_t>(queue::JobPriority::Bulk), model.id, texts));
    log::info("Semantic search enabled: model={}, {} chunk + {} embed jobs scheduled", model.name,
              chunk_jobs, embed_jobs);
    announce(inv, true);

    Json out = Json::object();
    out["model"] = model.name;
    // Reports the chunk jobs alone. With 12 chunk and 30 embed jobs the reply says 12, and the 30
    // appear only in the log.
    out["documentsScheduled"] = chunk_jobs;
    return out;
}

Result<Json> disable_semantic_search_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto worker = svc.indexing_worker.get();
    // The stop request comes before the wait; otherwise the loop could take up the next job and
    // the wait might run to its limit for no reason.
    if (worker->is_running()) {
        log::info("Semantic search disabled, stopping worker");
        worker->stop();
    }
    // A hung job must not hold the command for ever: the switch still goes off (the loop
    // ends after that job), and the reply says the job had not finished.
    const auto limit = worker->hooks().run_lock_limit;
    const bool idle = worker->wait_for_idle(limit);
    // Written and announced whatever the wait returned; the result of the wait affects only the
    // reply.
    TRY(database::indexing_switch::write(*db, false));
    announce(inv, false);
    if (!idle) {
        // Goes through milliseconds so that parts of a second survive: 1500 ms is printed as "1.5"
        // and 30000 ms as "30".
        const std::string seconds = fmt::format(
            "{:g}", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 1000.0);
        log::warn(
            "Semantic search disabled, but the current indexing job was still running after "
            "{} s",
            seconds);
        // An error reply although the switch is off and the event has been sent. A caller must not
        // take this failure to mean that nothing changed.
        return fail(
            "Semantic search is off, but the indexing job in progress did not finish within " +
            seconds + " seconds; it stops as soon as that job ends.");
    }
    log::info("Semantic search disabled, embeddings preserved");
    return Json(nullptr);
}

}  // namespace

void register_indexing_switch_commands(CommandTable& table) {
    const auto sub = Subsystem::Configuration;
    table.add("get_indexing_enabled", sub, CommandMode::Async, get_indexing_enabled_command);
    table.add("set_indexing_enabled", sub, CommandMode::Async, set_indexing_enabled_command);
    table.add("enable_semantic_search", sub, CommandMode::Async, enable_semantic_search_command);
    table.add("disable_semantic_search", sub, CommandMode::Async, disable_semantic_search_command);
}

}  // namespace tavvel_lib::commands
