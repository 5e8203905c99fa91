#include "database/database.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "database/migrations.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::database {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Applied in this order right after opening. The busy timeout comes first, so that every
// later step waits on a lock held by another process instead of failing at once.
constexpr std::string_view kBusyTimeoutSetting = "PRAGMA busy_timeout = 5000;";
constexpr std::string_view kOtherSettings =
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA cache_size = -64000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 268435456;";

// Switching a file to WAL takes the exclusive lock while holding a shared one. When another
// connection does the same at that moment, SQLite answers one of them "database is locked"
// at once rather than waiting into a deadlock; that one tries again, within the busy timeout.
Status switch_to_wal(const Connection& conn) {
    const auto until = std::chrono::steady_clock::now() + kBusyTimeout;
    std::chrono::milliseconds pause{1};
    while (true) {
        auto switched = conn.execute_batch("PRAGMA journal_mode = WAL;");
        if (switched || (sqlite3_extended_errcode(conn.handle()) & 0xff) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() + pause > until) {
            return switched;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

Status apply_connection_settings(const Connection& conn) {
    TRY(conn.execute_batch(kBusyTimeoutSetting));
    TRY(switch_to_wal(conn));
    return conn.execute_batch(kOtherSettings);
}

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

// The first problem of an integrity report. SQLite may give every problem it found in one
// row, a line each, under a heading line "*** in database main ***" that names no problem.
std::string first_problem(std::string_view report) {
    std::size_t pos = 0;
    while (pos < report.size()) {
        std::string line = util::first_line(report.substr(pos));
        const bool heading = line.size() > 8 && line.rfind("*** in ", 0) == 0 &&
                             line.compare(line.size() - 4, 4, " ***") == 0;
        if (!heading && !line.empty()) return line;
        const std::size_t eol = report.find('\n', pos);
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    return util::first_line(report);
}

Status check_integrity(const Connection& conn) {
    auto report = TRY(conn.query_value<std::string>("PRAGMA integrity_check"));
    if (report != "ok") {
        // The log keeps the whole report; the message that stops start-up only its first
        // problem.
        log::error("Database integrity check failed: {}", report);
        return fail("Database corrupted: " + first_problem(report));
    }
    log::info("Database integrity verified OK");
    return ok();
}

}  // namespace

namespace {

// SQLite opens whatever stands at the name: a pipe there would stall the start for good, a
// device would be read as a database. Only a regular file (or none yet) is opened.
Status refuse_special_files(const std::filesystem::path& db_file) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
        const std::filesystem::path path = db_file.string() + side;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
        return fail("The database file \"" + path.string() +
                    "\" is not a regular file (a pipe, a device or a folder stands there). Move "
                    "it away and start Tavvel again.");
    }
    return ok();
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& db_file) {
    TRY(refuse_special_files(db_file));
    OpenOptions options;
    options.no_mutex = true;  // every use is serialised by this handle's mutex
    auto conn = TRY(Connection::open(db_file, options));
    TRY(apply_connection_settings(conn));

    auto journal = TRY(conn.query_value<std::string>("PRAGMA journal_mode"));
    if (journal != "wal") log::warn("Expected WAL journal mode, got: {}", journal);

    bool vec_enabled = probe_vec(conn);

    // The integrity check comes before anything is written, so a damaged file is refused
    // as it was found rather than migrated or stamped first.
    TRY(check_integrity(conn));
    TRY(migrations::migrate(
        conn, vec_enabled ? migrations::VecModule::Present : migrations::VecModule::Missing));
    if (vec_enabled) {
        TRY(migrations::drop_deferred_vec_tables(conn));
        TRY(migrations::create_vec_tables(conn));
    }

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
