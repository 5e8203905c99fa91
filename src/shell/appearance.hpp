#pragma once
// The window's light or dark appearance chosen at start-up; the desktop shell applies it.

#include <string>

namespace tavvel_lib::shell {

struct Appearance {
    enum class Mode { System, Light, Dark };
    Mode mode = Mode::System;

    // "dark" and "light" choose; anything else follows the system.
    static Appearance from_theme(const std::string& theme) {
        if (theme == "dark") return {Mode::Dark};
        if (theme == "light") return {Mode::Light};
        return {Mode::System};
    }
};

}  // namespace tavvel_lib::shell
