#pragma once
// The front end compiled into the program (generated at build time from its output folder).

#include "shell/assets.hpp"

namespace tavvel_lib::shell::gtk {

const AssetTable& frontend_assets();

}  // namespace tavvel_lib::shell::gtk
