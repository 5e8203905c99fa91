/*
 * Connects the updater to the shell: it builds the configuration, registers the updater and clears
 * what earlier updates left. A page's request enters through ShellUpdater::run, which hands the
 * work to the blocking pool and replies from there, while progress goes out as events. A cancel is
 * answered directly on the calling thread.
 */
#include "updater/service.hpp"

#include "net/endpoint_override.hpp"
#include "shell/exit_request.hpp"
#include "shell/updater.hpp"
#include "updater/install.hpp"

namespace tavvel_lib::updater {
namespace {

class ShellUpdater final : public shell::Updater {
  public:
    ShellUpdater(shell::App app, UpdaterConfig config)
        : app_(app),
          updater_(std::make_shared<updater::Updater>(std::move(config), [app](const Json& p) {
              app.emit(std::string(shell::kUpdaterProgressEvent), p);
          })) {}

    void run(const std::string& operation, const Json&,
             std::function<void(Result<Json>)> reply) override {
        // A cancel only raises a flag, so it never queues behind the download it stops.
        if (operation == "cancel") return reply(updater_->run(operation));
        (void)app_.runtime().spawn_blocking(
            [app = app_, updater = updater_, operation, reply = std::move(reply)] {
                reply(updater->run(operation));
                // Answered first, so the page hears of the install before the window goes.
                if (updater->take_restart())
                    if (auto exit = app.try_state<shell::ExitRequest>()) exit->request_restart();
            });
    }

  private:
    shell::App app_;
    std::shared_ptr<updater::Updater> updater_;
};

}  // namespace

Result<UpdateSettings> update_settings_from(const std::function<const char*(const char*)>& lookup) {
    const auto given = TRY(net::endpoint_override_from(lookup, "TAVVEL_UPDATE_URL",
                                                       "update address", "TAVVEL_UPDATE_CA_FILE"));
    return UpdateSettings{given.url, given.ca_file};
}

UpdaterConfig program_config(const shell::AppManifest& manifest, const UpdateSettings& settings) {
    UpdaterConfig c;
    c.endpoints = manifest.updater.endpoints;
    // The given feed replaces the whole list, so the configured endpoints are no fallback. The key
    // still comes from the manifest, and packages from that feed must be signed with it.
    if (!settings.feed_url.empty()) c.endpoints = {settings.feed_url};
    c.ca_file = settings.ca_file;
    c.key = manifest.updater.key;
    c.current_version = manifest.version;
    return c;
}

void start_updater(shell::App& app, UpdaterConfig config, PreviousInstall previous) {
    // The configuration is copied, not moved, because its install folder is read again below.
    app.manage<shell::Updater>(std::make_shared<ShellUpdater>(app.borrowed(), config));
    if (previous == PreviousInstall::Keep) return;
    (void)app.runtime().spawn_blocking([folder = config.install_folder] {
        // An empty folder means that of the running program; if that cannot be found, nothing is
        // removed.
        if (!folder.empty()) {
            remove_previous_install(folder);
        } else if (auto running = running_program_folder()) {
            remove_previous_install(*running);
        }
    });
}

}  // namespace tavvel_lib::updater
