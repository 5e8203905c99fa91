#include "lib/run.hpp"

#include "database/vec_extension.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"
#include "lib/setup.hpp"
#include "shell/desktop.hpp"
#include "util/log.hpp"

namespace tavvel_lib {

int run(int argc, char** argv) {
    // Before any connection exists, so every database sees vec0. A missing library is
    // reported again, with its consequences, when the database opens.
    if (auto st = database::register_vec_extension(); !st) log::warn("{}", st.error().message());

    shell::DesktopHooks hooks;
    hooks.setup = [](shell::App& app) { return setup(app); };
    hooks.invoke = [](std::shared_ptr<shell::Invocation> inv) {
        handle_invocation(command_table(), std::move(inv));
    };
    return shell::run_desktop(argc, argv, hooks);
}

}  // namespace tavvel_lib
