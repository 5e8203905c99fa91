#pragma once
// The switch of background indexing: the `settings` row `indexing_enabled`. It is on only
// when the row holds exactly "true"; a missing row, NULL or any other text is off. A failed
// read is an error; each caller decides what it counts as. Every reader of the switch goes
// through here, so the rule of what counts as on is written once.

#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database::indexing_switch {

inline constexpr std::string_view kSettingKey = "indexing_enabled";

// The stored text as it is, for a reader that logs it; counts_as_on says what it means.
Result<std::optional<std::string>> read_stored(const Connection& conn);
bool counts_as_on(const std::optional<std::string>& stored);

Result<bool> read(const Connection& conn);
Result<bool> read(const Database& db);

// Stores "true" or "false"; the row's `updated_at` becomes now.
Status write(const Database& db, bool enabled);

}  // namespace tavvel_lib::database::indexing_switch
