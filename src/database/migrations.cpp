#include "database/migrations.hpp"

#include <fmt/format.h>

#include "database/vec_tables.hpp"
#include "resources/resources.hpp"
#include "util/log.hpp"

namespace tavvel_lib::database::migrations {

namespace {

constexpr std::string_view kFolder = "migrations/";

Result<std::vector<Migration>> load_list() {
    std::vector<Migration> out;
    for (std::string_view path : resources::list(kFolder)) {
        std::string_view name = path.substr(kFolder.size());
        if (name.size() < 4 || name.substr(name.size() - 4) != ".sql") continue;
        int number = 0;
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            number = number * 10 + (name[digits] - '0');
            ++digits;
        }
        int expected = static_cast<int>(out.size()) + 1;
        if (digits == 0 || number != expected) {
            return fail(fmt::format(
                "The built-in database migrations are out of order: expected script {} but "
                "found \"{}\".",
                expected, name));
        }
        out.push_back(Migration{number, name, *resources::find(path)});
    }
    if (static_cast<int>(out.size()) != kSchemaVersion) {
        return fail(fmt::format("The program carries {} database migrations but expects {}.",
                                out.size(), kSchemaVersion));
    }
    return out;
}

Error newer_schema(int version) {
    return Error(fmt::format(
        "The database comes from a newer version of Tavvel (schema version {}; this version "
        "knows up to {}) and was not opened.",
        version, kSchemaVersion));
}

}  // namespace

Result<std::vector<Migration>> all() {
    static const Result<std::vector<Migration>> list = load_list();
    return list;
}

Result<int> schema_version(const Connection& conn) {
    return conn.query_value<int>("PRAGMA user_version");
}

Status migrate(Connection& conn) { return migrate_to(conn, kSchemaVersion); }

Status migrate_to(Connection& conn, int target) {
    if (target < 0 || target > kSchemaVersion) {
        return fail(fmt::format("There is no database migration {}.", target));
    }
    auto scripts = TRY(all());

    // The cheap check first: a current file costs one read and no transaction.
    int version = TRY(schema_version(conn));
    if (version > kSchemaVersion) return fail(newer_schema(version));
    if (version >= target) return ok();

    // The write lock is taken up front, and the version read again under it, so two
    // processes opening the same old file cannot both apply the same scripts.
    auto tx = TRY(Transaction::begin(conn, Transaction::Behavior::Immediate));
    version = TRY(schema_version(conn));
    if (version > kSchemaVersion) return fail(newer_schema(version));
    if (version >= target) return tx.commit();

    for (int i = version; i < target; ++i) {
        const Migration& m = scripts[static_cast<std::size_t>(i)];
        if (auto r = conn.execute_batch(m.sql); !r) {
            return fail(fmt::format("Database migration {} ({}) failed: {}", m.number, m.name,
                                    r.error().message()));
        }
    }
    // The version is a constant of this program, never outside input.
    TRY(conn.execute_batch(fmt::format("PRAGMA user_version = {}", target)));
    if (auto r = tx.commit(); !r) {
        return fail("Saving the database migrations failed: " + r.error().message());
    }
    log::info("Database migrated from schema version {} to {}", version, target);
    return ok();
}

Status create_vec_tables(Connection& conn) {
    log::info("Creating sqlite-vec virtual table...");

    int64_t dimensions = 768;
    auto found = conn.query_optional<int64_t>(
        "SELECT dimensions FROM embedding_models WHERE is_default = 1");
    if (found && *found) dimensions = **found;

    std::string name = TRY(vec_table_name(dimensions));
    if (!is_vec_table_name(name)) {
        return fail("Refusing to create a vector table named \"" + name + "\".");
    }

    auto exists = conn.query_value<bool>(
        "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?1", name);
    if (exists && *exists) {
        log::info("Vec table '{}' already exists, skipping creation", name);
    } else {
        TRY(conn.execute_batch(fmt::format(
            "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING vec0(chunk_id INTEGER PRIMARY KEY, "
            "embedding FLOAT[{}] distance_metric=cosine)",
            name, dimensions)));
        log::info("Vec table '{}' created", name);
    }

    TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('active_vec_table', ?1)",
                     name));
    log::info("Active vec table: '{}'", name);
    return ok();
}

}  // namespace tavvel_lib::database::migrations
