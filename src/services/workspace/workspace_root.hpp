#pragma once
// The gate of the commands that work on one workspace root: the path given must name one of
// the roots of settings.yaml, as written there or once both are resolved.

#include <string_view>

#include "filesystem/config.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::workspace_files {

// Nothing when `path` names a configured root; else the refusal with the path's last
// component, the root rules' refusal (filesystem/root_rules.hpp) for a configured root they
// forbid (settings.yaml written by hand), or the configuration's own error when
// settings.yaml cannot be read.
Status validate_workspace_root(const filesystem::TavvelConfig& config, std::string_view path);

}  // namespace tavvel_lib::services::workspace_files
