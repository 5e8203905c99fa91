#pragma once
// The `settings` table of machine-state key/value pairs. Every write is an upsert keyed on
// `key` that stamps `updated_at`.

#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {

// The value stored under `key`, nullopt when no row has it (or its value is NULL).
Result<std::optional<std::string>> read_setting(const Connection& conn, std::string_view key);

// Creates the row or replaces its value; `updated_at` becomes datetime('now') either way.
Status upsert_setting(const Connection& conn, std::string_view key, std::string_view value);

}  // namespace tavvel_lib::database
