#pragma once
// The application menu on the desktop: built from the model at start-up, rebuilt whole when
// the window changes the tavvel items or the accelerator overrides, and its clicks turned
// into the page event `menu:command`. Menu work happens on the main thread only.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "menu/model.hpp"
#include "shell/app.hpp"
#include "shell/menu_bar.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::menu {

// The parsed model, registered once the first menu is set; never changed.
struct MenuModel {
    AppMenuModel model;
};

// One item of the tavvels submenu as the window sends it.
struct DynamicMenuItem {
    std::string id;
    std::string label;
    // An object with `id` and `label`, or a two-element array [id, label].
    static Result<DynamicMenuItem> from_json(const Json& value);
};

struct MenuRuntimeInner {
    std::vector<DynamicMenuItem> dynamic_items;
    AcceleratorOverrides accelerator_overrides;
};

// The menu's run-time state behind one lock. A failure that escapes while the lock is held
// leaves the state poisoned: every later use fails with "menu runtime state poisoned".
class MenuRuntime {
  public:
    // Runs `fn` on the state under the lock.
    template <class F>
    auto with_state(F&& fn) -> Result<decltype(fn(std::declval<MenuRuntimeInner&>()))> {
        util::MutexLock lock(mutex_);
        if (poisoned_) return fail("menu runtime state poisoned");
        PoisonOnUnwind guard{poisoned_};
        return fn(inner_);
    }

  private:
    struct PoisonOnUnwind {
        bool& poisoned;
        int unwinding = std::uncaught_exceptions();
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > unwinding) poisoned = true;
        }
    };
    util::Mutex mutex_;
    bool poisoned_ GUARDED_BY(mutex_) = false;
    MenuRuntimeInner inner_ GUARDED_BY(mutex_);
};

namespace native {

// The payload of `menu:command`: {"id": id}.
struct MenuCommandPayload {
    std::string id;
    Json to_json() const { return Json{{"id", id}}; }
};

// The menu as the desktop builds it from the model, the tavvel items and the overrides: a
// dynamic submenu without items is left out; dynamic items carry no shortcut.
shell::MenuDescription build_menu(const AppMenuModel& model,
                                  const std::vector<DynamicMenuItem>& dynamic_items,
                                  const AcceleratorOverrides& overrides);

// Whether a click on `id` goes to the page: a command id of the model, or an id that starts
// with a dynamic submenu's prefix.
class ClickFilter {
  public:
    explicit ClickFilter(const AppMenuModel& model);
    bool forwards(const std::string& id) const;

  private:
    std::vector<std::string> command_ids_;  // sorted
    std::vector<std::string> prefixes_;
};

// Start-up: registers the run-time state, parses the model, sets the first menu, registers
// the model and the click handler. Uses the registered shell::MenuBar, or a headless one
// when the front registered none. Main thread.
Status install(shell::App& app);
// The same over a given model text (tests).
Status install(shell::App& app, std::string_view model_text);
// Builds the menu again from the model and the run-time state and sets it. Main thread.
Status rebuild(shell::App& app);
// Replace the tavvel items or the overrides whole, then rebuild. A failed rebuild keeps the
// new value for the next one. Main thread.
Status set_tavvels(shell::App& app, std::vector<DynamicMenuItem> items);
Status set_accelerators(shell::App& app, AcceleratorOverrides overrides);

}  // namespace native
}  // namespace tavvel_lib::menu
