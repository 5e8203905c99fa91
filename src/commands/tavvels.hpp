#pragma once
// The tavvel library and its editor tools: `list_tavvels`, `get_tavvel`, `create_tavvel`,
// `update_tavvel`, `delete_tavvel_cmd`, `duplicate_tavvel`, `reload_tavvels`,
// `render_tavvel`, `preview_tavvel`, `validate_tavvel`, `validate_tavvel_yaml`,
// `validate_tavvel_template`, `get_output_types`, `resolve_tavvel_chain`; and the two helpers
// the run commands share.

#include <string_view>

#include "lib/command_table.hpp"
#include "providers/provider_type.hpp"
#include "tavvels/render_context.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::commands {

// "local" or "cloud" after trimming and full lower-casing; anything else is
// "Unknown provider '{p}' (expected 'local' or 'cloud')" with the trimmed, lower-cased text.
Result<providers::ProviderType> parse_provider(std::string_view text);

// Fills the context's document language from the document's memory block (`tavvel.language`
// in its front matter) when the document is known and carries none. Only a regular file is
// read, and only its head: the front matter stands at the start. Never fails.
void enrich_context_language(const database::Database& db,
                             tavvels::types::ExecutionContext& context);

void register_tavvel_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
