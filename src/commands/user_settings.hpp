#pragma once
// The user-facing sections of settings.yaml: the editor's look with its font choices, and
// where tavvels are offered (placements, palette, shortcuts). Each command loads the file
// afresh; each change is one load-change-save under the settings lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/user_config.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"

namespace tavvel_lib::commands::settings {

// nullopt when the record is acceptable, else the message for the first unaccepted value
// (content_width before theme).
std::optional<std::string> validate_editor_settings(const filesystem::EditorSettings& e);
// The label of a built-in key, else the key with each "-" turned into a space.
std::string format_font_label(std::string_view key);

struct FontOption {
    std::string key;
    std::string label;
    std::string css;
};
void to_json(Json& j, const FontOption& f);
// One record per (key, css stack) choice, in order.
std::vector<FontOption> build_font_options(
    const std::vector<std::pair<std::string, std::string>>& choices);

// The reply of get_editor_settings: the record normalised, with the two CSS stacks.
Json editor_settings_response(const filesystem::EditorSettings& e);

}  // namespace tavvel_lib::commands::settings

namespace tavvel_lib::commands {

// Adds get_editor_settings, update_editor_settings, get_available_fonts,
// get_tavvels_ui_settings, update_tavvels_ui_placement and update_tavvels_ui_shortcuts.
void register_user_settings_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
