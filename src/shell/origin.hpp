#pragma once
// The private page origin: the custom URL scheme under which the shell serves the embedded
// front end, and the loopback host name it would use where custom schemes go over http.

#include <string_view>

namespace tavvel_lib::shell {

inline constexpr std::string_view kAssetScheme = "tavvel-app";
inline constexpr std::string_view kAssetSchemeHost = "localhost";
inline constexpr std::string_view kAssetHost = "tavvel.localhost";
// The main window's page origin and its first page.
inline constexpr std::string_view kPageOrigin = "tavvel-app://localhost";
inline constexpr std::string_view kEntryUrl = "tavvel-app://localhost/index.html";

}  // namespace tavvel_lib::shell
