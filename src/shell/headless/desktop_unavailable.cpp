// Linked into builds without the GTK shell.
#include "shell/desktop.hpp"

namespace tavvel_lib::shell {

int run_desktop(int, char**, const DesktopHooks& hooks) {
    return run_without_window(hooks, "this build has no desktop window.");
}

}  // namespace tavvel_lib::shell
