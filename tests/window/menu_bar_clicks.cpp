/*
 * Finds a program's windows through an Xlib connection and drives its menus with xdotool
 * processes, both on the display named in the session's environment. Each lookup queries the
 * server afresh, so a Box is a snapshot that goes stale once its window moves or closes. A menu
 * click runs in a fixed order: click the File title, wait for its popup, step sideways by arrow
 * keys, then click inside the popup found.
 */
#include "window/menu_bar_clicks.hpp"

#include <chrono>
#include <cstdlib>

// Xlib after the program's headers: it defines Status as a macro.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#undef Status

namespace tavvel_window_test {

namespace {

// Where the File title stands on the menu bar, after the program's own title.
constexpr int kFileTitle = 58;

// The shown top-level windows of the display.
std::vector<Box> shown_windows(Display* d) {
    std::vector<Box> out;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a{};
        // The parent is the root, so x and y are screen coordinates. Windows of 20 pixels or less
        // either way are left out.
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 20 &&
            a.height > 20)
            out.push_back({children[i], a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
    return out;
}

std::string title_of(Display* d, Window w) {
    XTextProperty p{};
    std::string out;
    // The bytes are taken as they come, whatever the property's encoding; a window without a title
    // gives an empty string.
    if (XGetWMName(d, w, &p) && p.value) {
        out.assign(reinterpret_cast<char*>(p.value), p.nitems);
        XFree(p.value);
    }
    return out;
}

}  // namespace

MenuBarClicks::MenuBarClicks(const DesktopSession& desktop)
    : desktop_(desktop), display_(XOpenDisplay(desktop.env().at("DISPLAY").c_str())) {}

MenuBarClicks::~MenuBarClicks() {
    if (display_) XCloseDisplay(display_);
}

std::string MenuBarClicks::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = spawn(argv, desktop_.env(), desktop_.root() / "xdotool.log");
    // args must not be empty, as the error text names its first entry.
    return wait_exit(c, std::chrono::seconds(20)) == 0 ? "" : "xdotool " + args.front() + " failed";
}

std::optional<Box> MenuBarClicks::main_window() const {
    for (const auto& b : shown_windows(display_))
        if (title_of(display_, b.id) == kWindowTitle) return b;
    return std::nullopt;
}

std::optional<Box> MenuBarClicks::popup(const Box& main, unsigned long not_this) const {
    std::optional<Box> found;
    eventually(
        [&] {
            // A menu is told by place alone: with main.y at 100, its top must lie from 101 to 159.
            // There is no break, so the last match wins, the topmost in XQueryTree's bottom-to-top
            // order.
            for (const auto& b : shown_windows(display_))
                if (b.id != main.id && b.id != not_this && b.y > main.y && b.y < main.y + 60 &&
                    b.width < main.width)
                    found = b;
            return found.has_value();
        },
        std::chrono::seconds(10));
    return found;
}

std::string MenuBarClicks::click_first_item(const Box& main, int right, bool last) const {
    if (auto e = xdotool({"mousemove", std::to_string(main.x + kFileTitle),
                          std::to_string(main.y + 11), "click", "1"});
        !e.empty())
        return e;
    auto file = popup(main);
    if (!file) return "the File menu did not open";
    std::optional<Box> menu = file;
    if (right != 0) {
        std::vector<std::string> keys = {"key"};
        for (int i = 0; i < std::abs(right); ++i) keys.push_back(right > 0 ? "Right" : "Left");
        if (auto e = xdotool(keys); !e.empty()) return e;
        // File's popup may still be shown just after the keys, so its id is excluded.
        menu = popup(main, file->id);
        if (!menu) return "no menu opened " + std::to_string(right) + " titles after File";
    }
    // For a menu at y 30 and 200 high, this gives 42 for the first item and 218 for the last.
    const int y = last ? menu->y + menu->height - 12 : menu->y + 12;
    return xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(y), "click", "1"});
}

bool MenuBarClicks::window_titled(const std::string& title) const {
    return eventually(
        [&] {
            for (const auto& b : shown_windows(display_))
                if (title_of(display_, b.id) == title) return true;
            return false;
        },
        std::chrono::seconds(20));
}

void MenuBarClicks::focus(const Box& main) const {
    XSetInputFocus(display_, main.id, RevertToPointerRoot, CurrentTime);
    // xdotool has its own connection, so the server must have handled the focus request before any
    // keys are sent.
    XSync(display_, False);
}

}  // namespace tavvel_window_test
