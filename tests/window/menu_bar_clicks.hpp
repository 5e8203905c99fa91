#pragma once
// The application's menu bar on the private display as a user's mouse meets it: the shown
// windows by their place, the menu that popped up below the bar, and a click on the first
// (or last) item of a menu some titles along from File.

#include <optional>
#include <string>
#include <vector>

#include "window/desktop_session.hpp"

typedef struct _XDisplay Display;

namespace tavvel_window_test {

struct Box {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

class MenuBarClicks {
  public:
    explicit MenuBarClicks(const DesktopSession& desktop);
    ~MenuBarClicks();
    MenuBarClicks(const MenuBarClicks&) = delete;
    MenuBarClicks& operator=(const MenuBarClicks&) = delete;

    bool ok() const { return display_ != nullptr; }
    // xdotool on the private display; an error text, empty when it ran.
    std::string xdotool(const std::vector<std::string>& args) const;
    // The program's main window.
    std::optional<Box> main_window() const;
    // The menu that has popped up below the menu bar (other than `not_this` one).
    std::optional<Box> popup(const Box& main, unsigned long not_this = 0) const;
    // Opens the File menu with a click on its title, walks `right` menus further along the
    // bar (back towards the program's own menu when negative), and clicks the first item of the
    // menu then open (the last one with `last`). An error text, empty when the click was made.
    std::string click_first_item(const Box& main, int right, bool last = false) const;
    // Whether a shown top-level window has this title, waited for within a bound.
    bool window_titled(const std::string& title) const;
    // Gives the main window the keyboard.
    void focus(const Box& main) const;

  private:
    const DesktopSession& desktop_;
    Display* display_ = nullptr;
};

}  // namespace tavvel_window_test
