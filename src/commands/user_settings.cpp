/*
 * Reads and writes the editor options, tavvel placements and shortcuts in the user config, and
 * lists the built-in fonts. Reads load the config with recovery and return JSON. Writes go through
 * update_user_config, where each callback changes only its own part of the loaded config. New
 * editor settings are checked before the write and reach the window's appearance after it.
 */
#include "commands/user_settings.hpp"

#include <array>
#include <map>

#include "commands/args.hpp"
#include "filesystem/config.hpp"
#include "shell/appearance.hpp"

namespace tavvel_lib::commands::settings {

using filesystem::EditorSettings;
using filesystem::PlacementSettings;
using filesystem::TavvelConfig;
using filesystem::UserConfig;

namespace {

// An empty optional means the value is accepted; otherwise it holds the message. The comparison is
// exact, so a theme of "Dark" gives "invalid theme 'Dark' (expected one of: system, light, dark)".
std::optional<std::string> not_one_of(std::string_view name, const std::string& value,
                                      std::initializer_list<std::string_view> accepted) {
    for (auto a : accepted) {
        if (value == a) return std::nullopt;
    }
    std::string message = "invalid " + std::string(name) + " '" + value + "' (expected one of: ";
    bool first = true;
    for (auto a : accepted) {
        if (!first) message += ", ";
        message += a;
        first = false;
    }
    return message + ")";
}

std::vector<FontOption> options_of(const std::vector<filesystem::BuiltinFont>& table) {
    std::vector<std::pair<std::string, std::string>> choices;
    // Only the key and the css are handed on; format_font_label finds the label again by the key.
    for (const auto& f : table) choices.emplace_back(f.key, f.css);
    return build_font_options(choices);
}

Result<Json> get_editor_settings(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    auto user = TRY(config->load_user_config_with_recovery());
    return editor_settings_response(user.editor);
}

Result<Json> update_editor_settings(const Services& svc, shell::Invocation& inv) {
    auto incoming = TRY(arg<EditorSettings>(inv, "settings"));
    // Comes before the config is touched, so a refused value changes neither the saved settings
    // nor the window.
    if (auto message = validate_editor_settings(incoming)) return fail(*message);
    auto config = svc.config.get();
    TRY(config->update_user_config([&](UserConfig& user) -> Status {
        // Replaces the section as a whole: nothing of the old editor settings is merged in.
        user.editor = incoming;
        return ok();
    }));
    // Only a saved choice changes the window.
    if (auto look = inv.app().try_state<shell::AppearanceSwitch>())
        look->apply(shell::Appearance::from_theme(incoming.theme));
    return Json(nullptr);
}

Result<Json> get_available_fonts(const Services&, shell::Invocation&) {
    Json out = Json::object();
    out["prose"] = options_of(filesystem::builtin_prose_fonts());
    out["code"] = options_of(filesystem::builtin_code_fonts());
    return out;
}

Result<Json> get_tavvels_ui_settings(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    auto user = TRY(config->load_user_config_with_recovery());
    return Json(user.tavvels_ui);
}

Result<Json> update_tavvels_ui_placement(const Services& svc, shell::Invocation& inv) {
    auto placement = TRY(arg<std::string>(inv, "placement"));
    auto settings = TRY(arg<PlacementSettings>(inv, "settings"));
    auto config = svc.config.get();
    TRY(config->update_user_config([&](UserConfig& user) -> Status {
        auto& ui = user.tavvels_ui;
        // Points into the loaded config, so the assignment below changes that one placement and
        // leaves the other two alone. The names are matched exactly.
        PlacementSettings* target = placement == "quick_actions"       ? &ui.quick_actions
                                    : placement == "selection_toolbar" ? &ui.selection_toolbar
                                    : placement == "file_context_menu" ? &ui.file_context_menu
                                                                       : nullptr;
        // Returns before anything is assigned, and TRY passes the error on to the caller.
        if (!target) return fail("Unknown placement: " + placement);
        *target = settings;
        return ok();
    }));
    return Json(nullptr);
}

Result<Json> update_tavvels_ui_shortcuts(const Services& svc, shell::Invocation& inv) {
    auto shortcuts = TRY(arg<std::map<std::string, std::string>>(inv, "shortcuts"));
    auto config = svc.config.get();
    TRY(config->update_user_config([&](UserConfig& user) -> Status {
        // The map sent becomes the full set: a shortcut missing from it is dropped, and an empty
        // map clears them all.
        user.tavvels_ui.shortcuts = shortcuts;
        return ok();
    }));
    return Json(nullptr);
}

}  // namespace

std::optional<std::string> validate_editor_settings(const EditorSettings& e) {
    // The width is tested first, so when both values are wrong only the width is reported. An
    // empty string is refused in either field.
    if (auto m =
            not_one_of("content_width", e.content_width, {"narrow", "default", "wide", "full"}))
        return m;
    return not_one_of("theme", e.theme, {"system", "light", "dark"});
}

std::string format_font_label(std::string_view key) {
    // The prose table is searched first, so its label wins if a key stands in both.
    for (const auto* table :
         {&filesystem::builtin_prose_fonts(), &filesystem::builtin_code_fonts()}) {
        for (const auto& f : *table) {
            if (f.key == key) return std::string(f.label);
        }
    }
    // A key found in neither table still gets a readable label: "my-font" becomes "my font", with
    // its case kept.
    std::string label(key);
    for (char& c : label) {
        if (c == '-') c = ' ';
    }
    return label;
}

// Lets font options be assigned to a Json value, as get_available_fonts does with whole vectors of
// them.
void to_json(Json& j, const FontOption& f) {
    j = Json::object();
    j["key"] = f.key;
    j["label"] = f.label;
    j["css"] = f.css;
}

std::vector<FontOption> build_font_options(
    const std::vector<std::pair<std::string, std::string>>& choices) {
    std::vector<FontOption> out;
    out.reserve(choices.size());
    // Keeps the order of the choices and drops no duplicates, so the front end lists the fonts as
    // the table has them.
    for (const auto& [key, css] : choices) out.push_back({key, format_font_label(key), css});
    return out;
}

Json editor_settings_response(const EditorSettings& e) {
    Json j = Json::object();
    j["font_prose"] = e.font_prose;
    j["font_code"] = e.font_code;
    j["font_code_ligatures"] = e.font_code_ligatures;
    j["font_size"] = e.font_size;
    // Width and theme go out through their default-giving accessors, so the answer can differ from
    // the raw fields, which the other settings here are copied from.
    j["content_width"] = e.content_width_or_default();
    j["code_word_wrap"] = e.code_word_wrap;
    j["render_mermaid"] = e.render_mermaid;
    j["theme"] = e.theme_or_default();
    j["defaults_version"] = e.defaults_version;
    // The two families are worked out by the settings object for display, beside the font choices
    // sent above.
    j["prose_font_family"] = e.prose_font_family();
    j["code_font_family"] = e.code_font_family();
    return j;
}

}  // namespace tavvel_lib::commands::settings

namespace tavvel_lib::commands {

void register_user_settings_commands(CommandTable& table) {
    using namespace settings;
    // The handlers sit in the unnamed namespace inside settings; the using directive above is what
    // makes them visible here.
    const std::pair<std::string_view, ServicesBody> commands[] = {
        {"get_editor_settings", get_editor_settings},
        {"update_editor_settings", update_editor_settings},
        {"get_available_fonts", get_available_fonts},
        {"get_tavvels_ui_settings", get_tavvels_ui_settings},
        {"update_tavvels_ui_placement", update_tavvels_ui_placement},
        {"update_tavvels_ui_shortcuts", update_tavvels_ui_shortcuts},
    };
    for (const auto& [name, body] : commands)
        table.add(name, Subsystem::Configuration, CommandMode::Async, body);
}

}  // namespace tavvel_lib::commands
