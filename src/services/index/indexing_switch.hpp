#pragma once
// The switch of background indexing: the `settings` row `indexing_enabled`. It is on only
// when the row holds exactly "true"; a missing row, NULL or any other text is off. A failed
// read is an error; each caller decides what it counts as.

#include "database/database.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::indexing_switch {

Result<bool> read(const database::Connection& conn);
Result<bool> read(const database::Database& db);

// Stores "true" or "false"; the row's `updated_at` becomes now.
Status write(const database::Database& db, bool enabled);

}  // namespace tavvel_lib::services::indexing_switch
