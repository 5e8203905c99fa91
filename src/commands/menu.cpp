/*
 * Changes the tavvel items or the accelerator overrides of the application menu. Each command
 * reads its argument and wraps it in a change, which `run_menu_mutation` queues for the main
 * thread before waiting on a future for the outcome. The command and the queued task share nothing
 * but the promise behind that future, so either may finish first.
 */
#include "commands/menu.hpp"

#include <future>
#include <memory>

#include "commands/args.hpp"
#include "menu/native.hpp"
#include "shell/menu_bar.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands {
namespace app_menu {

Result<Json> run_menu_mutation(const shell::App& app, shell::MenuBar& bar,
                               std::function<Status(shell::App&)> change,
                               std::chrono::milliseconds limit) {
    // The answer: empty for success, else the message of the failed change.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto outcome = answer->get_future();
    // The task keeps its own copy of the handle: it may run after this command has answered.
    TRY(bar.run_on_main([handle = shell::App(app), change = std::move(change), answer]() mutable {
        std::optional<std::string> message;
        if (auto st = change(handle); !st) {
            message = st.error().message();
            log::warn("app menu rebuild failed: {}", *message);
        }
        // Nobody may be waiting any longer; the answer is then dropped.
        answer->set_value(std::move(message));
    }));
    // Leaves the task as the only owner of the promise. If the task is dropped unrun, the promise
    // is destroyed with it and the wait below ends at once with a broken promise; with a share
    // kept here it would last the full limit and answer null.
    answer.reset();
    if (outcome.wait_for(limit) != std::future_status::ready) return Json(nullptr);
    try {
        auto message = outcome.get();
        if (message) return fail(*message);
        return Json(nullptr);
    } catch (const std::future_error&) {
        return fail("The menu change was dropped before it ran: the event loop has ended.");
    }
}

}  // namespace app_menu

namespace {

Result<Json> menu_set_tavvels(const Services& svc, shell::Invocation& inv) {
    auto items = TRY(arg<std::vector<menu::DynamicMenuItem>>(inv, "items"));
    // The items are moved into the closure, not referenced, because the change may run after this
    // command has returned.
    return app_menu::run_menu_mutation(inv.app(), *svc.menu_bar,
                                       [items = std::move(items)](shell::App& app) mutable {
                                           return menu::native::set_tavvels(app, std::move(items));
                                       });
}

Result<Json> menu_set_accelerators(const Services& svc, shell::Invocation& inv) {
    auto overrides = TRY(arg<menu::AcceleratorOverrides>(inv, "accelerators"));
    return app_menu::run_menu_mutation(
        inv.app(), *svc.menu_bar, [overrides = std::move(overrides)](shell::App& app) mutable {
            return menu::native::set_accelerators(app, std::move(overrides));
        });
}

}  // namespace

void register_menu_commands(CommandTable& table) {
    table.add("menu_set_tavvels", Subsystem::Shell, CommandMode::Async, menu_set_tavvels);
    table.add("menu_set_accelerators", Subsystem::Shell, CommandMode::Async, menu_set_accelerators);
}

}  // namespace tavvel_lib::commands
