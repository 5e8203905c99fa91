// Must not compile: a row would outlive the database lock.
#include <optional>

#include "database/database.hpp"

using namespace tavvel_lib::database;
using tavvel_lib::Result;

auto leak(const Database& db) {
    return db.with_conn(
        [](const Connection&) -> Result<std::optional<Row>> { return std::nullopt; });
}
