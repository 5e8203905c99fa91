#pragma once
// The application's menu bar as the core hands it to the desktop: a description of submenus
// and items, one click handler, and a way to run work on the thread that owns the menus.
// The desktop shell draws a real menu bar; without a window the menu is kept and not shown.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::shell {

// The standard items whose action the desktop performs itself; they never reach the page.
enum class MenuRole {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
};

struct MenuEntry {
    enum class Kind { Command, Separator, Standard };
    Kind kind = Kind::Command;
    std::string id;     // Command: the id handed to the click handler
    std::string label;  // Command
    // Command: the chord in the menu layer's syntax ("CmdOrCtrl+Shift+S"); none: no shortcut.
    std::optional<std::string> accelerator;
    MenuRole role = MenuRole::About;  // Standard
    // Command: false shows the item greyed out; it takes no click and no shortcut.
    bool enabled = true;
};

struct MenuSubmenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

using MenuDescription = std::vector<MenuSubmenu>;

class MenuBar {
  public:
    virtual ~MenuBar() = default;
    // Builds the menu bar from `menu` and sets it in place of the previous one. Main thread.
    virtual Status set_menu(const MenuDescription& menu) = 0;
    // The one handler of clicks on command items, called on the main thread with the item's
    // id. A later call replaces it.
    virtual void on_click(std::function<void(const std::string& id)> handler) = 0;
    // Queues `task` on the thread that owns the menus. An error when it cannot be queued;
    // a task that is dropped unrun is destroyed, which its owner can notice.
    virtual Status run_on_main(std::function<void()> task) = 0;
};

// The desktop's key-chord text for a menu-layer accelerator: "CmdOrCtrl+Shift+S" gives
// "<Control><Shift>s", "CmdOrCtrl+," gives "<Control>comma". None when a token is not a
// modifier or key the desktop knows, or the key is missing.
std::optional<std::string> desktop_accelerator(const std::string& accelerator);
// The label of a standard item, the program's name in it where it has one ("About Tavvel",
// "Quit Tavvel"); empty for a role the desktop does not show.
std::string standard_item_label(MenuRole role, const std::string& program);
// A label with its underscores doubled, so the desktop shows them instead of taking the next
// letter as a mnemonic.
std::string literal_menu_label(const std::string& label);

}  // namespace tavvel_lib::shell
