#include <csignal>

#include "shell/desktop.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::shell {

int run_without_window(const DesktopHooks& hooks, const std::string& reason) {
    auto folders = Folders::from_environment();
    if (!folders) {
        log::error("{}", folders.error().message());
        return 1;
    }
    auto events = std::make_shared<LoggingEventSink>();
    App app(*folders, events, std::make_shared<ScriptedDialogs>());
    log::info("Tavvel is running without a window: {}", reason);
    if (hooks.setup) {
        if (auto st = hooks.setup(app); !st) {
            log::error("Failed to setup app: error encountered during setup hook: {}",
                       st.error().message());
            app.shutdown();
            return 101;
        }
    }
    log::info("Start-up complete; press Ctrl+C to quit.");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    if (hooks.exit_requested) hooks.exit_requested(app);
    app.shutdown();
    if (hooks.exit) hooks.exit(app);
    return 0;
}

}  // namespace tavvel_lib::shell
