/*
 * Assembles the application's configuration from constants and build settings, and holds the
 * helpers that work on it. The version text is parsed into numbers while the configuration is
 * built. The policy stays a list of directives until it is rendered, so sources known only later
 * can still be added to it.
 */
#include "shell/manifest.hpp"

#include <charconv>

#include "shell/folders.hpp"

namespace tavvel_lib::shell {

Result<SemVer> parse_version(std::string_view text) {
    SemVer v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        std::string_view piece = i < 2 ? rest.substr(0, dot) : rest;
        if ((i < 2 && dot == std::string_view::npos) || piece.empty())
            return fail("\"" + std::string(text) +
                        "\" is not a version of the form major.minor.patch.");
        // A number too large for an int comes back as an error in ec. Text after the digits leaves
        // end short of the piece, so "1.6.1-beta" fails on "1-beta".
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
        if (ec != std::errc() || end != piece.data() + piece.size())
            return fail("\"" + std::string(text) +
                        "\" is not a version of the form major.minor.patch.");
        if (i < 2) rest = rest.substr(dot + 1);
    }
    return v;
}

AppManifest build_manifest() {
    AppManifest m;
    m.product_name = "tavvel";
    m.display_name = "Tavvel";
    m.version = "1.6.1";
    // A constant that parses; the fall-back only guards a wrong edit of the line above.
    m.version_parts = parse_version(m.version).value_or(SemVer{});
    m.identifier = kAppIdentifier;
    m.package_name = "tavvel-app";
    m.package_description = "AI Document Workbench - local-first document organization with AI";
    m.frontend_dist = "../dist";
    m.dev_url = "http://localhost:1420/";

    WindowEntry main;
    main.label = "main";
    main.page = "index.html";
    main.title = m.display_name + " - AI Document Workbench";
    main.width = 1400;
    main.height = 900;
    main.min_width = 800;
    main.min_height = 600;
    m.windows.push_back(main);

    const std::string cloud(kCloudApiOrigin), site(kWebSiteOrigin), cdn(kCdnOrigin);
    // The host is listed under both schemes because an https source in a policy does not admit a
    // wss connection.
    const std::string auth_https = "https://" + std::string(kAuthHost);
    const std::string auth_wss = "wss://" + std::string(kAuthHost);
    // Fetch directives not listed, such as media-src, fall back to default-src. base-uri and
    // form-action have no such fall-back, so leaving them out would lift their limits altogether.
    m.csp = {
        {"default-src", {"'self'"}},
        {"connect-src",
         {"'self'", cloud, site, cdn, auth_https, auth_wss, "ipc:", std::string(kLocalIpcOrigin)}},
        {"img-src", {"'self'", "data:", "blob:", "asset:", std::string(kLocalAssetOrigin)}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'"}},
        {"font-src", {"'self'", "data:"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'self'"}},
        {"frame-src", {"'none'"}},
        {"form-action", {"'self'", cloud}},
    };

    m.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
    m.external_bin = {"binaries/llama-server"};
    m.deep_link_schemes = {"tavvel"};
    m.open_pattern = "^https://.+";
    m.updater.endpoints = {cloud + "/updates/{{target}}/{{arch}}/{{current_version}}",
                           site + "/latest.json", cdn + "/latest.json"};
#ifdef TAVVEL_TEST_UPDATE_FEED
    // Assignment replaces the whole list, so none of the endpoints above remain in such a build.
    m.updater.endpoints = {TAVVEL_TEST_UPDATE_FEED};
#endif
    // Used without an #ifdef, so the macro must be defined in every build, if only as an empty
    // string.
    m.updater.key = TAVVEL_UPDATE_KEY;
    m.updater.windows_install_mode = "passive";
    return m;
}

Result<WindowEntry> find_main_window(const AppManifest& manifest) {
    for (const auto& w : manifest.windows)
        if (w.label == "main") return w;
    return fail("The application configuration has no `main` window.");
}

std::string render_csp(const std::vector<CspDirective>& policy,
                       const std::vector<std::string>& script_sources,
                       const std::vector<std::string>& style_sources) {
    std::string out;
    for (const auto& d : policy) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
        // Extra sources attach only to a directive the policy already has; without a "script-src"
        // entry, script_sources are dropped. Given "'self'" and one extra source "x:", the result
        // is "script-src 'self' x:".
        const std::vector<std::string>* extra = d.name == "script-src"  ? &script_sources
                                                : d.name == "style-src" ? &style_sources
                                                                        : nullptr;
        if (extra)
            for (const auto& s : *extra) out += " " + s;
    }
    return out;
}

}  // namespace tavvel_lib::shell
