#pragma once
// The prompt settings: `list_prompts`, `get_prompt`, `get_prompt_details`,
// `set_prompt_override`, `reset_prompt_override`, `restore_default_prompts`,
// `reload_prompts`, `get_prompts_config_path`, `get_prompts_overlay_state`.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_prompt_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
