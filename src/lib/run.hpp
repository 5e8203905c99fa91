#pragma once
// The program's life around a front: the vector extension, the hooks that serve the command
// table, then the front's own loop.

#include "lib/command_table.hpp"
#include "shell/desktop.hpp"

namespace tavvel_lib {

// A front runs the setup and the event loop with the hooks: the GTK window or the shell
// without a display. Gives back the process exit status.
using DesktopFront = int (*)(int argc, char** argv, const shell::DesktopHooks& hooks);

// The hooks of the program: setup sequence, dispatch over `table`, run events.
shell::DesktopHooks desktop_hooks(const CommandTable& table);

// Registers the vector extension, then runs `front` with the program's hooks.
int run(int argc, char** argv, const CommandTable& table, DesktopFront front);

}  // namespace tavvel_lib
