#pragma once
// The application menu as data: the model compiled into the program, its reader, and the
// accelerator rules every menu build applies.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/menu_bar.hpp"
#include "util/result.hpp"

namespace tavvel_lib::menu {

// The standard items the desktop performs itself, in the model's order of roles.
using PredefinedRole = shell::MenuRole;

// The only kind of dynamic submenu: the saved tavvels, sent by the window at run time.
enum class DynamicSource { Tavvels };
// The id prefix of the items of a dynamic source ("tavvel:").
std::string_view command_prefix(DynamicSource source);

struct AppMenuItem {
    struct Predefined {
        PredefinedRole role;
    };
    struct Separator {};
    struct Command {
        std::string id;
        std::string label;
        std::optional<std::string> accelerator;  // model syntax ("Cmd+Shift+S")
        // False for an item whose feature is not in this build: shown, greyed out, no shortcut.
        bool enabled = true;
    };
    std::variant<Predefined, Separator, Command> value;
};

struct AppSubmenu {
    std::string id;
    std::string title;
    std::optional<DynamicSource> source;
    std::vector<AppMenuItem> items;
};

struct AppMenuModel {
    std::vector<AppSubmenu> submenus;
    std::optional<std::string> tavvels_command_prefix;
};

// Command id -> accelerator in model syntax; none removes the command's shortcut.
using AcceleratorOverrides = std::map<std::string, std::optional<std::string>>;

// Reads a model text; the embedded one when called without.
Result<AppMenuModel> parse_model(std::string_view text);
Result<AppMenuModel> parse_model();

// Model syntax to the menu layer's: tokens split at "+", trimmed, "Cmd" written "CmdOrCtrl".
std::string to_native_accelerator(std::string_view accelerator);
// The accelerator a command item carries: none when the model gives it none, else the
// override for its id when there is one, else its own; in the menu layer's syntax.
std::optional<std::string> effective_accelerator(const std::optional<std::string>& model,
                                                 const std::string& id,
                                                 const AcceleratorOverrides& overrides);
// True when a token is empty after trimming or holds a character outside ASCII.
bool suspect_accelerator(std::string_view accelerator);
// Logs a warning for a suspect accelerator; changes nothing.
void warn_on_suspect_accelerator(const std::string& id, const std::string& accelerator);

}  // namespace tavvel_lib::menu
