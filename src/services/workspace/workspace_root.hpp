#pragma once
// The gate of the commands that work on one workspace root: the path they are given must
// name a root configured in the settings, as written there or in canonical form.

#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
}

namespace tavvel_lib::services::workspace_root {

inline constexpr std::string_view kNotARootMessage = "Path is not a registered workspace root: ";

// Nothing when `path` names a configured root; the configuration's error when the settings
// cannot be read; otherwise the refusal with the path's display name.
Status validate_workspace_root(const filesystem::TavvelConfig& config, std::string_view path);

}  // namespace tavvel_lib::services::workspace_root
