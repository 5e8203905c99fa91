/*
 * Keeps the last menu and the click handler under one mutex, and runs tasks and clicks under a
 * second, recursive one.
 */
#include "shell/headless/headless_menu_bar.hpp"

#include "util/thread_annotations.hpp"

namespace tavvel_lib::shell {

Status HeadlessMenuBar::set_menu(const MenuDescription& menu) {
    util::MutexLock lock(mutex_);
    current_ = menu;
    return ok();
}

void HeadlessMenuBar::on_click(std::function<void(const std::string& id)> handler) {
    util::MutexLock lock(mutex_);
    handler_ = std::move(handler);
}

Status HeadlessMenuBar::run_on_main(std::function<void()> task) {
    std::lock_guard lock(main_);
    task();
    return ok();
}

std::optional<MenuDescription> HeadlessMenuBar::current() const {
    util::MutexLock lock(mutex_);
    return current_;
}

void HeadlessMenuBar::click(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
        // The handler is copied out and called without mutex_, so it may set a menu or replace the
        // handler; since main_ is recursive, it may also call run_on_main.
        util::MutexLock lock(mutex_);
        handler = handler_;
    }
    std::lock_guard lock(main_);
    if (handler) handler(id);
}

}  // namespace tavvel_lib::shell
