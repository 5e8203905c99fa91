#pragma once
// Downloads of hub files into the model library, and their cancel.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

// Adds `download_hf_model` and `cancel_model_download`. The hub's address comes from a
// managed engine::hf_search::HubSettings when there is one, the token from the managed
// SecretManager (none without one); an embedding model is registered in the managed database.
void register_model_download_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
