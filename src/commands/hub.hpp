#pragma once
// The hub views of the model library: search, a repository's GGUF files, a file's preview.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

// Adds `hf_search_models`, `hf_repo_files` and `hf_preview_file`. The hub's address comes
// from a managed engine::hf_search::HubSettings when there is one, the token from the managed
// SecretManager (none without one), memory figures from a managed MemoryReader or the system.
void register_hub_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
