/*
 * Handles the commands that list, add, remove, reorder and index workspace roots, and those that
 * settle a pending settings recovery. Handlers delegate the change to the workspace_roots service
 * or to the config object and shape the JSON reply. Adding a root has two entrances, a dropped
 * folder and a folder dialog, which meet in add_root_inner. Switching indexing and removing a root
 * share the same run registry and index work object, so a removal can reach a run that a toggle
 * started. Restoring a backup replaces the settings first and then brings the watcher and the
 * appearance into line with them.
 */
#include "commands/workspace_roots.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "commands/file_dialogs.hpp"
#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/watcher.hpp"
#include "filesystem/write_guard.hpp"
#include "services/index/indexing_snapshot.hpp"
#include "services/workspace/root_indexing.hpp"
#include "services/workspace/workspace_roots.hpp"
#include "shell/appearance.hpp"

namespace tavvel_lib::commands {

namespace {

namespace fs = std::filesystem;
namespace roots = services::workspace_roots;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::watcher::FileWatcher;
using filesystem::watcher::WatcherHandle;
using filesystem::write_guard::WriteGuard;
using services::root_indexing::RootIndexingRuns;

// Shown when a path reaches add_workspace_root without having been dropped; it names the two ways
// that do work.
constexpr std::string_view kNotDroppedMessage =
    "Add a folder from the Explorer, or drop it on the window.";
constexpr std::string_view kPickTitle = "Add a folder to the workspace";

// The watcher start-up created, or nothing: a missing watcher never fails a root command.
std::shared_ptr<FileWatcher> watcher_of(const Services& svc) {
    // Callers pass the result on without testing it, so the functions that receive it must accept
    // a null watcher.
    const auto& handle = svc.watcher.maybe();
    return handle ? handle->watcher : nullptr;
}

// A missing warning becomes an explicit null, so replies keep the same keys whether or not there
// is something to say.
Json warning_json(const std::optional<std::string>& warning) {
    return warning ? Json(*warning) : Json(nullptr);
}

// Keeps the order of the settings, which is the order reorder_workspace_roots changes. Starting
// from an explicit array makes an empty list answer as [].
Json roots_json(const filesystem::WorkspaceConfig& workspaces) {
    Json out = Json::array();
    for (const auto& root : workspaces.roots) out.push_back(Json(root));
    return out;
}

Result<Json> list_workspace_roots_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    const auto user = TRY(config->load_user_config_with_recovery());
    return roots_json(user.workspaces);
}

// The drop check comes before add_root_inner, so a path that was merely typed or made up by the
// caller changes nothing.
Result<Json> add_workspace_root_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // Only a folder the user dropped on the window may be added by its path.
    if (!guard->was_dropped_dir(fs::path(path))) return fail(std::string(kNotDroppedMessage));
    auto warning = TRY(roots::add_root_inner(*config, watcher_of(svc), path));
    Json out = Json::object();
    out["warning"] = warning_json(warning);
    return out;
}

// Needs no drop check, because the path comes from the user's choice in the dialog and not from an
// argument.
Result<Json> pick_workspace_root_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    shell::DialogRequest request;
    request.kind = shell::DialogRequest::Kind::PickFolder;
    request.title = std::string(kPickTitle);
    auto chosen = TRY(run_dialog(inv, std::move(request), kFolderDialog));
    // Closing the dialog without a choice is not an error: the reply is null and no root is added.
    if (!chosen) return Json(nullptr);
    const std::string text = filesystem::paths::norm(*chosen);
    auto warning = TRY(roots::add_root_inner(*config, watcher_of(svc), text));
    Json out = Json::object();
    // The front end did not supply the path, so the reply must carry it. It is the same normalised
    // text that was handed to add_root_inner.
    out["path"] = text;
    out["warning"] = warning_json(warning);
    return out;
}

Result<Json> remove_workspace_root_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    auto config = svc.config.get();
    auto db = svc.db.get();
    // Removal touches more than the settings: the service also gets the database, the index work,
    // the watcher (possibly null) and the registry of indexing runs.
    TRY(roots::remove_root_inner(*config, *db, *svc.root_index_work, watcher_of(svc), path,
                                 svc.root_indexing.get().get()));
    return Json(nullptr);
}

// The whole list of paths is handed over at once; a list that reorder_roots_inner refuses comes
// back as the command's error.
Result<Json> reorder_workspace_roots_command(const Services& svc, shell::Invocation& inv) {
    auto paths = TRY(path_list_arg(inv, "paths"));
    auto config = svc.config.get();
    TRY(roots::reorder_roots_inner(*config, paths));
    return Json(nullptr);
}

Result<Json> toggle_root_indexing_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    auto config = svc.config.get();
    auto db = svc.db.get();
    // Ids minted into files are written through the guard like every other write.
    auto guard = svc.write_guard.get();
    auto runs = svc.root_indexing.get();
    auto work = svc.root_index_work.get();
    // The returned flag is the new state of the switch and also the reply. Switching off ends
    // here, without starting a run.
    const bool on = TRY(roots::toggle_root_inner(*config, *db, *work, path, runs.get()));
    if (!on) return Json(false);
    // Registering every file of a large root takes minutes: the answer goes now, the run
    // goes on in the background and reports after each chunk of files.
    const fs::path root = TRY(filesystem::WorkspaceConfig::resolve_path(path));
    const shell::App app = inv.app().borrowed();
    // The two callbacks let the background run send fresh statistics and notice that the app is
    // shutting down, without knowing about the shell itself.
    roots::RunContext ctx{db, config, guard,
                          [app, db] { services::indexing_stats::emit_current_stats(app, *db); },
                          [app] { return app.runtime().shutting_down(); }};
    // The closure captures by value because it runs on after this function has returned; a
    // reference to a local would dangle. The cancel flag comes from the registry, so the run can
    // be stopped from outside. Its result is discarded, since the command has already been
    // answered.
    runs->start(root,
                [ctx = std::move(ctx), work, root](const services::root_indexing::CancelFlag& c) {
                    (void)roots::index_root_documents(ctx, *work, root, c);
                });
    return Json(true);
}

Result<Json> get_app_data_path_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    return Json(filesystem::paths::norm(config->app_data()));
}

// Null means that no recovery is pending.
Result<Json> get_config_recovery_state_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    auto info = config->config_recovery_state();
    return info ? Json(*info) : Json(nullptr);
}

Result<Json> dismiss_config_recovery_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    config->dismiss_config_recovery();
    return Json(nullptr);
}

// Replaces the settings with their backup and reports what the user still has to do. The old roots
// are noted first, then the backup is restored, then watching and theme follow the restored
// settings.
Result<Json> restore_config_backup_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    const auto watcher = watcher_of(svc);
    // The folders watched for the settings being replaced.
    const auto before = config->load_user_config().value_or(filesystem::UserConfig{});
    // Must be worked out before restore_config_backup, which replaces the settings it is read
    // from. If the current file does not load, which is likely when a recovery is pending, default
    // settings stand in so that the restore can still go ahead.
    const auto previous = filesystem::resolve_workspace_roots(before.workspaces).paths;

    // A failed restore leaves here, before the watcher or the appearance is touched.
    auto restored = TRY(config->restore_config_backup());
    const std::size_t unwatched =
        roots::rewatch_restored_roots(restored.config.workspaces, previous, watcher);
    // The appearance switch may not be registered; the restore then goes on without it.
    if (auto look = inv.app().try_state<shell::AppearanceSwitch>()) {
        look->apply(shell::Appearance::from_theme(restored.config.editor.theme_or_default()));
    }

    std::vector<std::string> warnings;
    if (unwatched > 0) {
        warnings.push_back(std::to_string(unwatched) +
                           " restored folder(s) are not watched until you restart the app.");
    }
    const auto& list = restored.config.workspaces.roots;
    // No indexing run is started here, unlike in toggle_root_indexing, so one root with its switch
    // on is enough to ask for a restart.
    if (std::any_of(list.begin(), list.end(), [](const auto& r) { return r.indexing; })) {
        warnings.push_back("Restart the app to resume indexing for restored folders.");
    }
    std::optional<std::string> warning;
    // Joins the sentences with one space, since the reply has a single warning field. With two
    // unwatched folders and one indexed root it reads "2 restored folder(s) are not watched until
    // you restart the app. Restart the app to resume indexing for restored folders." With neither
    // it stays empty and is sent as null.
    for (const auto& w : warnings) warning = warning ? *warning + " " + w : w;

    Json out = Json::object();
    out["roots"] = roots_json(restored.config.workspaces);
    out["dropped_keys"] = restored.dropped_keys;
    out["dropped_roots"] = restored.dropped_roots;
    out["warning"] = warning_json(warning);
    return out;
}

}  // namespace

// All of these run in Async mode under the Configuration subsystem. The names are what the front
// end calls and must stay in step with it.
void register_workspace_root_commands(CommandTable& table) {
    const auto async = CommandMode::Async;
    const auto cfg = Subsystem::Configuration;
    table.add("list_workspace_roots", cfg, async, list_workspace_roots_command);
    table.add("add_workspace_root", cfg, async, add_workspace_root_command);
    table.add("pick_workspace_root", cfg, async, pick_workspace_root_command);
    table.add("remove_workspace_root", cfg, async, remove_workspace_root_command);
    table.add("reorder_workspace_roots", cfg, async, reorder_workspace_roots_command);
    table.add("toggle_root_indexing", cfg, async, toggle_root_indexing_command);
    table.add("get_app_data_path", cfg, async, get_app_data_path_command);
    table.add("get_config_recovery_state", cfg, async, get_config_recovery_state_command);
    table.add("dismiss_config_recovery", cfg, async, dismiss_config_recovery_command);
    table.add("restore_config_backup", cfg, async, restore_config_backup_command);
}

}  // namespace tavvel_lib::commands
