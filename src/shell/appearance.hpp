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

// Changes the appearance while the program runs. A desktop shell with windows registers
// one as managed state; without it a change only lasts until the next start.
class AppearanceSwitch {
  public:
    virtual ~AppearanceSwitch() = default;
    // May be called from any thread; the shell applies it on its own.
    virtual void apply(Appearance appearance) = 0;
};

}  // namespace tavvel_lib::shell
