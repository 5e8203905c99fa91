#include "lib/run.hpp"

#include "database/vec_extension.hpp"
#include "lib/dispatch.hpp"
#include "lib/run_events.hpp"
#include "lib/setup.hpp"
#include "util/log.hpp"

namespace tavvel_lib {

shell::DesktopHooks desktop_hooks(const CommandTable& table) {
    shell::DesktopHooks hooks;
    hooks.setup = [](shell::App& app) { return setup(app); };
    // Commands are served with the services record the setup left in the app; a page still
    // open after a failed start gets a sentence instead.
    hooks.invoke = [&table](std::shared_ptr<shell::Invocation> inv) {
        auto services = inv->app().try_state<Services>();
        if (!services) {
            inv->reject("Start-up did not finish, so " + inv->name() + " cannot run.");
            return;
        }
        handle_invocation(table, std::move(services), std::move(inv));
    };
    hooks.exit_requested = [](shell::App& app) { on_exit_requested(app); };
    hooks.exit = [](shell::App& app) { on_exit(app); };
    hooks.opened = [](shell::App& app, const std::vector<std::string>& urls) {
        on_opened(app, urls);
    };
    hooks.second_launch = [](shell::App& app, const std::vector<std::string>& args,
                             const std::string& cwd) { on_second_launch(app, args, cwd); };
    hooks.dropped = [](shell::App& app, const std::vector<std::string>& paths) {
        on_dropped(app, {paths.begin(), paths.end()});
    };
    hooks.allow_navigation = [](const std::string& url) { return allow_navigation(url); };
    hooks.new_window_refused = [](const std::string& url) { refuse_new_window(url); };
    return hooks;
}

int run(int argc, char** argv, const CommandTable& table, DesktopFront front) {
    // Before any connection exists, so every database sees vec0. A missing library is
    // reported again, with its consequences, when the database opens.
    if (auto st = database::register_vec_extension(); !st) log::warn("{}", st.error().message());
    return front(argc, argv, desktop_hooks(table));
}

}  // namespace tavvel_lib
