#pragma once
// The schema of tavvel.db: an ordered list of SQL scripts compiled into the program. A
// file's `user_version` is the number of scripts applied to it. Scripts are only ever
// appended; one already released is never edited, since files record only a count.

#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database::migrations {

inline constexpr int kSchemaVersion = 29;

struct Migration {
    int number = 0;         // 1-based position in the list
    std::string_view name;  // file name under resources/migrations/
    std::string_view sql;
};

// The embedded scripts in order. Fails when they are not numbered 1..kSchemaVersion
// without gaps (a build fault).
Result<std::vector<Migration>> all();

// The file's `user_version`.
Result<int> schema_version(const Connection& conn);

// Whether the connection has the sqlite-vec module. A vector table cannot be dropped
// without it, so a script's drop of one is deferred: recorded under
// kDeferredVecDropsKey in the settings table, and done by drop_deferred_vec_tables once
// the module is there. Every other statement of the script runs as usual.
enum class VecModule { Present, Missing };
inline constexpr std::string_view kDeferredVecDropsKey = "deferred_vec_table_drops";

// Applies every script above the file's version, then sets the version to the end of the
// list, all in one transaction: on any failure nothing of the pending scripts remains and
// the version is unchanged. A file whose version is above the list, or below zero, is
// refused.
Status migrate(Connection& conn, VecModule vec);

// The same, but only up to script `target` (tests build files at older versions with it).
Status migrate_to(Connection& conn, int target, VecModule vec = VecModule::Present);

// Drops the vector tables whose drop a migration deferred, and forgets the record. Needs
// the sqlite-vec module on the connection.
Status drop_deferred_vec_tables(Connection& conn);

// Creates the vector table of the default embedding model's dimension when it is missing
// and records it as `active_vec_table`. Needs the sqlite-vec module on the connection.
Status create_vec_tables(Connection& conn);

}  // namespace tavvel_lib::database::migrations
