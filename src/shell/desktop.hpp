#pragma once
// What the program hands to a desktop shell: the hooks a front calls. The GTK front is in
// shell/gtk; the front without a display is here.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/invocation.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {

struct DesktopHooks {
    // The setup sequence: runs once on the main thread before the window exists. An error
    // stops start-up.
    std::function<Status(App&)> setup;
    // Every invocation from the page that is not addressed to a shell facility.
    std::function<void(std::shared_ptr<Invocation>)> invoke;
    // The user or the system asked the application to quit (before windows close).
    std::function<void(App&)> exit_requested;
    // The event loop has ended.
    std::function<void(App&)> exit;
    // URLs the system asked us to open (file URLs and deep links), as given.
    std::function<void(App&, const std::vector<std::string>&)> opened;
    // A second launch of the program: its arguments (the program first) and working folder.
    std::function<void(App&, const std::vector<std::string>&, const std::string&)> second_launch;
    // Paths dropped on the main window.
    std::function<void(App&, const std::vector<std::string>&)> dropped;
    // The main window's navigation policy: true lets the web view go to the URL. The shell
    // refuses everything but its own pages when this is missing.
    std::function<bool(const std::string&)> allow_navigation;
    // Told about every refused request for a new window.
    std::function<void(const std::string&)> new_window_refused;
};

// The main window, opened by the setup as soon as the steps it needs (the data folder, the
// appearance) have run: its page then loads while the later steps run. The page's calls
// are served on the main loop, so none runs before the whole setup has. A front without a
// window manages none.
class EarlyWindow {
  public:
    virtual ~EarlyWindow() = default;
    virtual Status open() = 0;
};

// Runs the same setup and serves nothing but signals: for machines without a display.
int run_without_window(const DesktopHooks& hooks, const std::string& reason);

}  // namespace tavvel_lib::shell
