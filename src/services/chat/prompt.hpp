#pragma once
// The pieces of the chat agent's system prompt that come from the tavvel registry.

#include <string>
#include <vector>

#include "tavvels/registry.hpp"
#include "tavvels/types.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat::prompt {

// The saved tavvels the model may run (playbook verdict tavvels left out), one line each
// with id, description, output type and variable names, every user-written text defused.
std::string available_tavvels_section(const Result<std::vector<tavvels::types::Tavvel>>& listing);
// The same over the registry's listing.
std::string build_available_tavvels_section(const tavvels::registry::TavvelRegistry& registry);

}  // namespace tavvel_lib::services::chat::prompt
