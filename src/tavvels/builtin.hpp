#pragma once
// The 17 built-in tavvels, compiled in as YAML texts and written into the tavvels folder as
// ordinary tavvel files when missing, broken or of another version.

#include <array>
#include <cstddef>
#include <string_view>

#include "filesystem/config.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::builtin {

struct BuiltinTavvel {
    std::string_view id;
    std::string_view text;  // the embedded YAML
};

// In restore order.
const std::array<BuiltinTavvel, 17>& builtin_tavvels();
// The ids behind the Playbook Check switch.
inline constexpr std::array<std::string_view, 2> PLAYBOOK_TAVVEL_IDS = {"playbook-check",
                                                                        "draft-playbook"};
bool is_playbook_tavvel(std::string_view id);

// Writes the built-ins that are missing, unreadable, unparsable or of another version than
// the embedded one, and gives how many it wrote. A file that is replaced is first moved to
// a backup beside it when it does not parse or may hold the user's edit. Fails only when
// the folder cannot be created.
Result<std::size_t> restore_builtins_with(const filesystem::TavvelConfig& config,
                                          bool playbook_enabled);

}  // namespace tavvel_lib::tavvels::builtin
