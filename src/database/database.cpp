#include "database/database.hpp"

#include "database/migrations.hpp"
#include "util/log.hpp"

namespace tavvel_lib::database {

namespace {

// Applied in this order, as one batch, right after opening.
constexpr std::string_view kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA cache_size = -64000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA busy_timeout = 5000;";

// Whether the sqlite-vec registration reached this connection.
bool probe_vec(const Connection& conn) {
    auto version = conn.query_value<std::string>("SELECT vec_version()");
    if (version) {
        log::info("sqlite-vec available, version: {}", *version);
        return true;
    }
    log::warn("sqlite-vec not available: {}. Vector search disabled.", version.error().message());
    log::warn("Hint: sqlite-vec may require a release build or specific SQLite compilation flags");
    return false;
}

Status check_integrity(const Connection& conn) {
    auto report = TRY(conn.query_value<std::string>("PRAGMA integrity_check"));
    if (report != "ok") {
        log::error("Database integrity check failed: {}", report);
        return fail("Database corrupted: " + report);
    }
    log::info("Database integrity verified OK");
    return ok();
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& db_file) {
    OpenOptions options;
    options.no_mutex = true;  // every use is serialised by this handle's mutex
    auto conn = TRY(Connection::open(db_file, options));
    TRY(conn.execute_batch(kConnectionSettings));

    auto journal = TRY(conn.query_value<std::string>("PRAGMA journal_mode"));
    if (journal != "wal") log::warn("Expected WAL journal mode, got: {}", journal);

    bool vec_enabled = probe_vec(conn);

    // The integrity check comes before anything is written, so a damaged file is refused
    // as it was found rather than migrated or stamped first.
    TRY(check_integrity(conn));
    TRY(migrations::migrate(conn));
    if (vec_enabled) TRY(migrations::create_vec_tables(conn));

    log::info("Database initialized at \"{}\" (vec_enabled: {})", db_file.string(),
              vec_enabled ? "true" : "false");
    return std::make_shared<Database>(Token{}, std::move(conn));
}

Result<std::optional<std::string>> Database::get_setting_opt(std::string_view key) const {
    return with_conn([&](const Connection& conn) {
        return conn.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", key);
    });
}

void Database::end_leftover_transaction() const {
    if (!conn_.in_transaction()) return;
    log::warn("A database operation ended inside an open transaction; rolling it back");
    if (auto r = conn_.execute_batch("ROLLBACK"); !r) {
        log::error("Rolling back the leftover transaction failed: {}", r.error().message());
    }
}

}  // namespace tavvel_lib::database
