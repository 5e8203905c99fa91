#pragma once
// Answering the desktop's file dialogs as a user at the keyboard does: the path typed into
// the chooser, and Return.

#include <chrono>
#include <functional>
#include <string>

#include "window/desktop_session.hpp"
#include "window/keyboard.hpp"

namespace tavvel_window_test {

// Types `path` into the dialog titled `title` once it shows, again until `taken` holds (by
// default, until the dialog is gone): the first keys may come before the chooser listens.
inline bool answer_dialog(Keyboard& keyboard, const std::string& title, const std::string& path,
                          std::function<bool()> taken = {}) {
    if (!eventually([&] { return keyboard.find_window(title).has_value(); },
                    std::chrono::seconds(40)))
        return false;
    if (!taken) taken = [&] { return !keyboard.find_window(title).has_value(); };
    return eventually(
        [&] {
            if (auto shown = keyboard.find_window(title)) {
                keyboard.focus(*shown);
                keyboard.replace_and_enter(path);
            }
            return eventually(taken, std::chrono::seconds(2));
        },
        std::chrono::seconds(40));
}

}  // namespace tavvel_window_test
