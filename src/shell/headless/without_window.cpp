#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "shell/desktop.hpp"
#include "shell/exit_request.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::shell {

namespace {

// Written by the signal handler, read by the main thread once start-up is complete.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    const char c = static_cast<char>(sig);
    [[maybe_unused]] const auto n = ::write(g_stop_pipe[1], &c, 1);
    errno = saved;
}

// A stop request may reach any thread, among them those that libraries start while the
// program loads, before any mask could be set: a handler catches it on whichever thread it
// lands, and one that comes during start-up waits until start-up is done instead of
// ending the process half-way.
bool catch_stop_signals() {
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

// The core's exit request ends the wait as a stop signal would.
class PipeExitRequest : public ExitRequest {
  public:
    void request_exit(int) override {
        const char c = 0;
        [[maybe_unused]] const auto n = ::write(g_stop_pipe[1], &c, 1);
    }
};

void wait_for_stop_signal() {
    const int flags = ::fcntl(g_stop_pipe[0], F_GETFL);
    ::fcntl(g_stop_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
    char c = 0;
    while (::read(g_stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

int run_without_window(const DesktopHooks& hooks, const std::string& reason) {
    if (!catch_stop_signals()) {
        log::error("The stop signals could not be caught: {}", std::strerror(errno));
        return 1;
    }
    auto folders = Folders::from_environment();
    if (!folders) {
        log::error("{}", folders.error().message());
        return 1;
    }
    auto events = std::make_shared<LoggingEventSink>();
    App app(*folders, events, std::make_shared<ScriptedDialogs>());
    app.manage<ExitRequest>(std::make_shared<PipeExitRequest>());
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
    wait_for_stop_signal();
    if (hooks.exit_requested) hooks.exit_requested(app);
    app.shutdown();
    if (hooks.exit) hooks.exit(app);
    return 0;
}

}  // namespace tavvel_lib::shell
