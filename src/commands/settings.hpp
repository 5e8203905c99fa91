#pragma once
// The machine-state rows of the database `settings` table: the helpers the commands share over
// the database's settings reader and writer, and the two generic commands `get_setting` and
// `set_setting`.
// Every write is an upsert keyed on `key` that stamps `updated_at` with datetime('now');
// keys and values are always bound, never placed into SQL text.

#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "lib/command_table.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::settings {

// The value stored under `key`, or nullopt when no row has it (an empty value stays "").
Result<std::optional<std::string>> get_setting(const database::Database& db, std::string_view key);
// Creates the row or replaces its value.
Status set_setting(const database::Database& db, std::string_view key, std::string_view value);

// On only when the `indexing_enabled` row holds exactly "true"; a missing row, NULL or any
// other text is off.
Result<bool> get_indexing_enabled(const database::Database& db);
// Stores "true" or "false" under `indexing_enabled`.
Status set_indexing_enabled(const database::Database& db, bool enabled);
// The writes of switching semantic search on and off (the literal values, no parameter).
Status store_semantic_search_enabled(const database::Database& db);
Status store_semantic_search_disabled(const database::Database& db);

}  // namespace tavvel_lib::commands::settings

namespace tavvel_lib::commands {

// Adds `get_setting` and `set_setting`.
void register_settings_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
