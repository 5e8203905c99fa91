/*
 * Decides whether a call from the page may run. admit takes the call's name and origin, tests the
 * origin first, uses is_platform_operation to tell shell operations from the application's own
 * commands, and looks up the former in the fixed list from granted_operations. An operation that
 * is not on the list is refused, so a new one stays unreachable until it is added there.
 * refusal_message builds the text for a refused call.
 */
#include "shell/grants.hpp"

#include <algorithm>

namespace tavvel_lib::shell {

// The names are compared whole and with case, so an entry must match the call exactly; there are
// no wildcards for an area. Entries are grouped by area but not sorted inside it ("name" stands
// before "identifier"), so the list can't be searched by bisection.
const std::vector<std::string_view>& granted_operations() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. The views point at string literals and own nothing.
    static const std::vector<std::string_view> kGranted = {
        // Application information.
        "plugin:app|name",
        "plugin:app|version",
        "plugin:app|identifier",
        "plugin:app|bundle_type",
        "plugin:app|platform_version",
        "plugin:app|supports_multiple_windows",
        "plugin:app|register_listener",
        "plugin:app|remove_listener",
        // Events.
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:event|emit",
        "plugin:event|emit_to",
        // Images.
        "plugin:image|new",
        "plugin:image|from_bytes",
        "plugin:image|from_path",
        "plugin:image|rgba",
        "plugin:image|size",
        // Menus.
        "plugin:menu|new",
        "plugin:menu|append",
        "plugin:menu|prepend",
        "plugin:menu|insert",
        "plugin:menu|remove",
        "plugin:menu|remove_at",
        "plugin:menu|items",
        "plugin:menu|get",
        "plugin:menu|popup",
        "plugin:menu|create_default",
        "plugin:menu|set_as_app_menu",
        "plugin:menu|set_as_window_menu",
        "plugin:menu|text",
        "plugin:menu|set_text",
        "plugin:menu|is_enabled",
        "plugin:menu|set_enabled",
        "plugin:menu|set_accelerator",
        "plugin:menu|set_as_windows_menu_for_nsapp",
        "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:menu|is_checked",
        "plugin:menu|set_checked",
        "plugin:menu|set_icon",
        // Paths.
        "plugin:path|resolve_directory",
        "plugin:path|resolve",
        "plugin:path|normalize",
        "plugin:path|join",
        "plugin:path|dirname",
        "plugin:path|extname",
        "plugin:path|basename",
        "plugin:path|is_absolute",
        // Resources.
        "plugin:resources|close",
        // Tray.
        "plugin:tray|new",
        "plugin:tray|get_by_id",
        "plugin:tray|remove_by_id",
        "plugin:tray|set_icon",
        "plugin:tray|set_menu",
        "plugin:tray|set_tooltip",
        "plugin:tray|set_title",
        "plugin:tray|set_visible",
        "plugin:tray|set_temp_dir_path",
        "plugin:tray|set_icon_as_template",
        "plugin:tray|set_icon_with_as_template",
        "plugin:tray|set_show_menu_on_left_click",
        // Web view.
        "plugin:webview|get_all_webviews",
        "plugin:webview|webview_position",
        "plugin:webview|webview_size",
        "plugin:webview|internal_toggle_devtools",
        "plugin:webview|print",
        // Window.
        "plugin:window|get_all_windows",
        "plugin:window|scale_factor",
        "plugin:window|inner_position",
        "plugin:window|outer_position",
        "plugin:window|inner_size",
        "plugin:window|outer_size",
        "plugin:window|title",
        "plugin:window|theme",
        "plugin:window|cursor_position",
        "plugin:window|is_fullscreen",
        "plugin:window|is_minimized",
        "plugin:window|is_maximized",
        "plugin:window|is_focused",
        "plugin:window|is_decorated",
        "plugin:window|is_resizable",
        "plugin:window|is_maximizable",
        "plugin:window|is_minimizable",
        "plugin:window|is_closable",
        "plugin:window|is_visible",
        "plugin:window|is_enabled",
        "plugin:window|is_always_on_top",
        "plugin:window|current_monitor",
        "plugin:window|primary_monitor",
        "plugin:window|monitor_from_point",
        "plugin:window|available_monitors",
        "plugin:window|activity_name",
        "plugin:window|scene_identifier",
        "plugin:window|internal_toggle_maximize",
        "plugin:window|destroy",
        // Clipboard: reading text only.
        "plugin:clipboard|read_text",
        // Shell: opening an address, limited by the open pattern.
        "plugin:shell|open",
        // Process.
        "plugin:process|exit",
        "plugin:process|restart",
        // Updater.
        "plugin:updater|check",
        "plugin:updater|download",
        "plugin:updater|install",
        "plugin:updater|download_and_install",
        "plugin:updater|cancel",
    };
    return kGranted;
}

bool is_platform_operation(std::string_view name) {
    // substr shortens the count for a name of fewer than 7 characters, so "plug" or an empty name
    // simply compares unequal. A true result says nothing about a grant: "plugin:none|such" is a
    // platform operation too.
    return name.substr(0, kPlatformPrefix.size()) == kPlatformPrefix;
}

Admission admit(std::string_view name, const CallOrigin& origin) {
    // Remote content is granted nothing, the application's commands included.
    if (!origin.local_content) return Admission::Refused;
    // Commands pass from any window label and without a check that the command exists; that is
    // left to the dispatch. This test must stay ahead of the window test, or commands from windows
    // other than "main" would be refused.
    if (!is_platform_operation(name)) return Admission::Command;
    if (origin.window_label != "main") return Admission::Refused;
    const auto& granted = granted_operations();
    // From "main" with local content, "plugin:app|version" is found and admitted as an Operation,
    // while "plugin:app|other" reaches the end of the list and is refused.
    return std::find(granted.begin(), granted.end(), name) != granted.end() ? Admission::Operation
                                                                            : Admission::Refused;
}

// The text is the same whichever test in admit failed, so it does not tell an unlisted operation
// from a wrong window or remote content.
std::string refusal_message(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace tavvel_lib::shell
