#pragma once
// The application's compiled configuration: identity, the main window, the content-security
// policy of the front end, and the settings of the shell's services (deep links, the link
// opener, the updater). Data only; fixed when the program is built.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::shell {

struct WindowEntry {
    std::string label;
    std::string page;  // front-end page the window shows
    std::string title;
    int width = 0, height = 0;          // initial inner size, logical pixels
    int min_width = 0, min_height = 0;  // minimum inner size; there is no maximum
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool visible = true, focused = true, decorations = true;
    // The shell does not create it by itself: start-up builds it after the setup.
    bool created_by_shell = false;
    bool drops_enabled = true;
    bool zoom_hotkeys = false;
    bool private_browsing = false;
};

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}
    // The Base64 of the minisign public key text that signs update packages (a build-time
    // setting, TAVVEL_UPDATE_KEY); empty in a build without one, which never updates.
    std::string key;
    std::string windows_install_mode;
};

struct SemVer {
    int major = 0, minor = 0, patch = 0;
};

struct AppManifest {
    std::string product_name;  // the package's name, lower case
    std::string display_name;  // the name people read: window title, menus, About
    std::string version;
    SemVer version_parts;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::string frontend_dist;  // relative to the configuration's folder
    std::string dev_url;        // development builds only; a release build never contacts it
    std::vector<WindowEntry> windows;
    std::vector<CspDirective> csp;
    bool asset_protocol = false;
    bool freeze_prototype = false;
    bool global_script_object = false;
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
    std::vector<std::string> deep_link_schemes;
    std::string open_pattern;  // the link opener admits an address only on a whole match
    UpdaterSettings updater;
};

// The origins the policy names by role (build-time settings).
inline constexpr std::string_view kCloudApiOrigin = "https://api.tavvel.com";
inline constexpr std::string_view kWebSiteOrigin = "https://tavvel.com";
inline constexpr std::string_view kCdnOrigin = "https://cdn.tavvel.com";
inline constexpr std::string_view kAuthHost = "auth.tavvel.com";
inline constexpr std::string_view kLocalIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kLocalAssetOrigin = "http://asset.localhost";

// Builds the configuration (cheap; the shell builds it once at start-up).
AppManifest build_manifest();

// The first window entry labelled "main"; an error when there is none.
Result<WindowEntry> find_main_window(const AppManifest& manifest);

// "1.6.1" -> {1, 6, 1}; an error for anything that is not three dot-separated numbers.
Result<SemVer> parse_version(std::string_view text);

// The policy text: "name src src; name src ...". `script_sources` are appended to
// "script-src" and `style_sources` to "style-src", after the configured sources.
std::string render_csp(const std::vector<CspDirective>& policy,
                       const std::vector<std::string>& script_sources = {},
                       const std::vector<std::string>& style_sources = {});

}  // namespace tavvel_lib::shell
