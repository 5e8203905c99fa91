// The desktop program: the command table, served by the GTK window when this build has one
// (it falls back to running without a window when there is no display).

#include "commands/registry.hpp"
#include "lib/run.hpp"
#include "shell/desktop.hpp"
#ifdef TAVVEL_WITH_GTK
#include "shell/gtk/run_desktop.hpp"
#endif

#ifndef TAVVEL_WITH_GTK
namespace {

int run_headless(int, char**, const tavvel_lib::shell::DesktopHooks& hooks) {
    return tavvel_lib::shell::run_without_window(hooks, "this build has no desktop window.");
}

}  // namespace
#endif

int main(int argc, char** argv) {
    static const tavvel_lib::CommandTable table = tavvel_lib::commands::build_table();
#ifdef TAVVEL_WITH_GTK
    return tavvel_lib::run(argc, argv, table, tavvel_lib::shell::gtk::run_desktop);
#else
    return tavvel_lib::run(argc, argv, table, run_headless);
#endif
}
