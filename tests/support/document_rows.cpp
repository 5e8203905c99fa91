/*
 * Builds and runs the INSERT behind seeded test rows. The statement is put together from six fixed
 * columns plus those the row names, and the values are then bound in that same order. Errors
 * travel back as a Status from the insert on a connection; the wrappers taking the database handle
 * turn them into test failures.
 */
#include "support/document_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace tavvel_test::rows {

using tavvel_lib::fail;
using tavvel_lib::ok;
using tavvel_lib::Status;
using tavvel_lib::database::Connection;
using tavvel_lib::database::Database;

namespace {

// The columns a seeded row may name beyond the required six.
constexpr std::array<std::string_view, 13> kOtherColumns = {
    "file_size",        "category",     "tags",         "summary",
    "word_count",       "index_status", "embed_status", "last_indexed_at",
    "last_embedded_at", "index_error",  "created_at",   "updated_at",
    "last_accessed"};

// An explicit name wins; otherwise "notes/a.md" gives "a.md", and a path without a slash is used
// whole.
std::string name_of(const SeedRow& row) {
    if (!row.name.empty()) return row.name;
    const auto slash = row.path.find_last_of('/');
    return slash == std::string::npos ? row.path : row.path.substr(slash + 1);
}

}  // namespace

Status insert_row(const Connection& conn, const SeedRow& row) {
    std::string columns = "id, file_path, file_name, file_hash, file_modified_at, title";
    std::string values = "?1, ?2, ?3, ?4, ?5, ?6";
    int index = 6;
    for (const auto& [column, cell] : row.more) {
        // Column names cannot be bound and go into the SQL as text, so only names from the fixed
        // list are let through.
        if (std::find(kOtherColumns.begin(), kOtherColumns.end(), column) == kOtherColumns.end()) {
            return fail("The test row names the column \"" + column +
                        "\", which document_index does not have.");
        }
        columns += ", " + column;
        // The counter starts at 6 for the required columns, so the first extra one gets ?7.
        values += ", ?" + std::to_string(++index);
    }
    auto stmt =
        TRY(conn.prepare("INSERT INTO document_index (" + columns + ") VALUES (" + values + ")"));
    // Kept in a variable because the array below holds pointers, and a temporary would be gone
    // before it is bound.
    const std::string name = name_of(row);
    const std::array<const std::string*, 6> required = {&row.id,   &row.path,        &name,
                                                        &row.hash, &row.modified_at, &row.title};
    for (std::size_t i = 0; i < required.size(); ++i) {
        TRY(stmt.bind(static_cast<int>(i + 1), *required[i]));
    }
    // Counts again from 6 over the same list in the same order, which is what pairs each value
    // with the placeholder made for its column.
    index = 6;
    for (const auto& [column, cell] : row.more) {
        ++index;
        // The visit picks the bind for the type the cell holds, so a null, a number and a text
        // each keep their own type.
        TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, cell));
    }
    TRY(stmt.execute());
    return ok();
}

void seed_row(const Database& db, const SeedRow& row) {
    auto done = db.with_conn([&](const Connection& conn) { return insert_row(conn, row); });
    // ASSERT_TRUE leaves only this function, so seed_rows still goes on to the next row after a
    // failure.
    ASSERT_TRUE(done) << row.id << ": " << done.error().message();
}

void seed_rows(const Database& db, const std::vector<SeedRow>& rows) {
    for (const auto& row : rows) seed_row(db, row);
}

// The modifier is SQLite's own syntax, for example "-2 days". On failure the test is marked failed
// and the result is an empty string.
std::string database_time(const Database& db, const std::string& modifier) {
    auto t = db.with_conn([&](const Connection& conn) {
        return conn.query_value<std::string>("SELECT datetime('now', ?1)", modifier);
    });
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::string();
}

}  // namespace tavvel_test::rows
