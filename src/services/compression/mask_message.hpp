#pragma once
// The placeholder of a chat turn that has left the live window: what the turn did (an edit
// waiting for review, a plan, a verdict, markers, a tavvel run) without its bulk.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavvel_lib::services::compression {

// How much of a system turn an old turn keeps.
inline constexpr std::size_t kSystemTurnBytes = 200;

// A user turn stays whole; a system turn is cut to kSystemTurnBytes with "..."; an assistant
// turn becomes the placeholder of the tool result it starts with, or its first sentence; any
// other role becomes "[role message]". Roles are compared exactly.
std::string mask_message(std::string_view role, std::string_view content);

}  // namespace tavvel_lib::services::compression
