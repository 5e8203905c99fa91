#pragma once
// The private page origin: the custom URL scheme under which the shell serves the embedded
// front end. The front end is never served over http, so no web host stands for it.

#include <string_view>

namespace tavvel_lib::shell {

inline constexpr std::string_view kAssetScheme = "tavvel-app";
inline constexpr std::string_view kAssetSchemeHost = "localhost";
// The main window's page origin and its first page.
inline constexpr std::string_view kPageOrigin = "tavvel-app://localhost";
inline constexpr std::string_view kEntryUrl = "tavvel-app://localhost/index.html";

// True when the URL text lies on `origin` as written: the origin, byte for byte, followed by
// nothing, a path, a query or a fragment. Another case, a port, user information or a longer
// host is another origin.
constexpr bool on_origin(std::string_view url, std::string_view origin) {
    if (url.substr(0, origin.size()) != origin) return false;
    std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

constexpr bool on_page_origin(std::string_view url) { return on_origin(url, kPageOrigin); }

}  // namespace tavvel_lib::shell
