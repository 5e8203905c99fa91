#pragma once
// The one way tests seed rows of document_index: a row with placeholders for the required
// columns and any other column named with its value. Every value is bound.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "util/result.hpp"

namespace tavvel_test::rows {

// A column's value: NULL, an integer or a text.
using Cell = std::variant<std::nullptr_t, int64_t, std::string>;

struct SeedRow {
    std::string id;
    std::string path;
    std::string name;  // empty: the last component of the path
    std::string hash = "h";
    std::string modified_at = "2024-01-01";
    std::string title = "T";
    // Any other column by its name (category, tags, embed_status, created_at, ...), NULL
    // included; a column not named keeps the table's default.
    std::vector<std::pair<std::string, Cell>> more = {};
};

// Inserts the row on the caller's connection; an unknown column name is an error.
tavvel_lib::Status insert_row(const tavvel_lib::database::Connection& conn, const SeedRow& row);
// The same through the handle; a failure fails the test.
void seed_row(const tavvel_lib::database::Database& db, const SeedRow& row);
void seed_rows(const tavvel_lib::database::Database& db, const std::vector<SeedRow>& rows);

// SQLite's datetime('now', modifier), for created_at and updated_at in the past.
std::string database_time(const tavvel_lib::database::Database& db, const std::string& modifier);

}  // namespace tavvel_test::rows
