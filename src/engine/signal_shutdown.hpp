#pragma once
// The termination signals (SIGTERM, SIGINT, SIGHUP) stop the inference servers before the
// program goes: the first one stops the chat engine, then the embedding engine, and asks the
// front to quit with status 0; any later one ends the process at once with 128 + its number,
// for a user who does not want to wait.
//
// The handlers only write the signal's number to a pipe; a listener thread reads it, and the
// engines are stopped on a thread of their own so that a second signal is heard while they
// stop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace tavvel_lib::engine {

// Stops the engines; what the first signal runs.
using StopEngines = std::function<void()>;

class SignalShutdown;

struct SignalShutdownOptions {
    // The signals listened to, in order of registration; the three termination signals.
    std::vector<int> signals;
    // How the process ends on a repeated signal; `_exit` unless a test watches it.
    std::function<void(int code)> exit_now;
};
SignalShutdownOptions default_signal_options();

// Registers the handlers and starts the listener, which lives as long as the returned value
// (registered by install_signal_shutdown as managed state of the app). When any handler
// cannot be registered, logs "[engine] signal shutdown not installed: {errors}", keeps none
// and gives nullptr. `stop` is called once, on the first signal; afterwards the app's
// shell::ExitRequest is asked to exit with 0, or, when the app has none (a tool without a
// front), the process ends with 0 through `exit_now`.
std::shared_ptr<SignalShutdown> listen_for_termination(
    const shell::App& app, StopEngines stop,
    SignalShutdownOptions options = default_signal_options());

// The listener over the app's two engine handles, registered as managed state.
void install_signal_shutdown(const shell::App& app);

// "SIGTERM", "SIGINT", "SIGHUP"; "signal {n}" for any other.
std::string signal_name(int sig);

}  // namespace tavvel_lib::engine
