#pragma once
// The menu bar of the shell without a display.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shell/menu_bar.hpp"

#include "util/thread_annotations.hpp"

namespace tavvel_lib::shell {

// The menu bar without a display: keeps the last menu set and runs tasks at once on the
// caller's thread, one at a time.
class HeadlessMenuBar : public MenuBar {
  public:
    Status set_menu(const MenuDescription& menu) override;
    void on_click(std::function<void(const std::string& id)> handler) override;
    Status run_on_main(std::function<void()> task) override;

    // What a desktop would show now; nothing before the first set_menu.
    std::optional<MenuDescription> current() const;
    // Acts as a click on the item with this id (whether or not it is in the menu).
    void click(const std::string& id);

  private:
    mutable util::Mutex mutex_;
    std::recursive_mutex main_;  // stands for the one main thread
    std::optional<MenuDescription> current_ GUARDED_BY(mutex_);
    std::function<void(const std::string&)> handler_ GUARDED_BY(mutex_);
};

}  // namespace tavvel_lib::shell
