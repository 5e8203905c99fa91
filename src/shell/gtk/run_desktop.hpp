#pragma once
// The GTK shell's entry, kept free of GTK headers for the program's main.

#include "shell/desktop.hpp"

namespace tavvel_lib::shell::gtk {

// Builds the GTK application and window, runs the setup and the event loop; without a
// display it runs the same setup without a window. Gives back the process exit status.
int run_desktop(int argc, char** argv, const DesktopHooks& hooks);

}  // namespace tavvel_lib::shell::gtk
