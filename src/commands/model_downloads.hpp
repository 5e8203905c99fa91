#pragma once
// Downloads of catalogue models and hub files into the model library, and their cancel.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

// Adds `download_model` (a quant of the curated catalogue), `download_hf_model` and
// `cancel_model_download`. The hub's address comes from a managed
// engine::hf_search::HubSettings when there is one; a hub file's token from the managed
// SecretManager (none without one); a hub embedding model is registered in the managed
// database.
void register_model_download_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
