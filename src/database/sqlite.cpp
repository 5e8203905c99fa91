/*
 * Wraps SQLite's C calls so that destructors release the handles and failures come back as
 * results. A Connection turns SQL into a Statement, taking a kept one from its cache when it can;
 * the caller binds values, steps, and reads the row before stepping again. A Statement that ends
 * goes back to the cache, or is finalized if the connection has closed or prepare never tied it to
 * the cache. Transaction sends BEGIN, COMMIT and ROLLBACK through the same connection and asks
 * SQLite whether a transaction is still open.
 */
#include "database/sqlite.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <sqlite3.h>

#include "database/statement_cache.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"

namespace tavvel_lib::database {

namespace {

// SQLite's words; a broken reference is of kind ForeignKey, which callers tell apart.
Error sqlite_error(sqlite3* db) {
    // The extended code is needed because the plain one says only that some constraint failed.
    // Both it and the message describe the latest failed call, so this must run before another
    // call on the handle replaces them.
    const bool foreign_key = sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_FOREIGNKEY;
    return Error(foreign_key ? ErrorKind::ForeignKey : ErrorKind::Other, sqlite3_errmsg(db));
}

ColumnType to_column_type(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Real;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

// True when only white space and statement separators are left.
bool only_separators(const char* tail, const char* end) {
    // After "SELECT 1; " only a space is left, which passes; after "SELECT 1; SELECT 2" the second
    // S gives false. The cast is needed because isspace is undefined for negative char values.
    for (const char* p = tail; p < end; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
    }
    return true;
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Null:
            return "Null";
        case ColumnType::Integer:
            return "Integer";
        case ColumnType::Real:
            return "Real";
        case ColumnType::Text:
            return "Text";
        case ColumnType::Blob:
            return "Blob";
    }
    return "Null";
}

// ---- Row ----------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Row::type(int index) const { return to_column_type(sqlite3_column_type(stmt_, index)); }

std::string Row::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? name : "";
}

Error Row::type_error(int index) const {
    if (index < 0 || index >= column_count()) {
        return Error(fmt::format("Invalid column index: {}", index));
    }
    return Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                             column_type_name(type(index)), index, column_name(index)));
}

Result<int64_t> Row::get_i64(int index) const {
    // The type is tested before the read because sqlite3_column_int64 converts silently: the text
    // "abc" would come back as 0.
    if (index < 0 || index >= column_count() || type(index) != ColumnType::Integer) {
        return fail(type_error(index));
    }
    return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

// Row::get passes the limits of the narrower types here, so its cast cannot truncate: for int32_t,
// a stored 3000000000 exceeds 2147483647 and gives an error instead of a wrapped number.
Result<int64_t> Row::get_i64_in(int index, int64_t min, int64_t max) const {
    int64_t v = TRY(get_i64(index));
    if (v < min || v > max) {
        return fail(fmt::format("Integer {} out of range at index {}", v, index));
    }
    return v;
}

Result<double> Row::get_f64(int index) const {
    if (index < 0 || index >= column_count()) return fail(type_error(index));
    ColumnType t = type(index);
    if (t != ColumnType::Real && t != ColumnType::Integer) return fail(type_error(index));
    return sqlite3_column_double(stmt_, index);
}

Result<std::string> Row::get_text(int index) const {
    if (index < 0 || index >= column_count() || type(index) != ColumnType::Text) {
        return fail(type_error(index));
    }
    // The text pointer is fetched before the byte count, as that call may convert the value and
    // change its length. Using the count keeps any zero bytes inside the text.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int n = sqlite3_column_bytes(stmt_, index);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<Blob> Row::get_blob(int index) const {
    if (index < 0 || index >= column_count() || type(index) != ColumnType::Blob) {
        return fail(type_error(index));
    }
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
    int n = sqlite3_column_bytes(stmt_, index);
    return Blob(p, p + n);
}

// ---- Statement ----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::move(other.cache_);
        cache_key_ = std::move(other.cache_key_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    // Clearing stmt_ first makes a second call, or one on a moved-from object, do nothing.
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    if (!stmt) return;
    // The lock fails once the connection has dropped its cache. It also fails for a statement that
    // prepare rejected or execute_batch made, since cache_ was never set there, so those are
    // finalized.
    if (auto cache = cache_.lock()) {
        cache->give_back(std::move(cache_key_), stmt);
    } else {
        sqlite3_finalize(stmt);
    }
    cache_.reset();
}

Status Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) return fail(sqlite_error(db_));
    return ok();
}

Status Statement::bind(int index, std::nullptr_t) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind(int index, int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view text) {
    // An empty view may have a null data pointer, which SQLite would bind as NULL.
    const char* data = text.data() ? text.data() : "";
    return check_bind(
        sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, BlobView blob) {
    // Binding a null data pointer would store NULL; a zero-length zeroblob keeps an empty blob
    // distinct from it.
    if (blob.size == 0) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data, blob.size, SQLITE_TRANSIENT));
}

Status Statement::check_parameter_count(int given) const {
    // SQLite reports the highest parameter number, so a statement using ?1 once and ?2 twice needs
    // 2 values. Without this test a parameter left out would silently run as NULL.
    int needed = sqlite3_bind_parameter_count(stmt_);
    if (given != needed) {
        return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                given, needed));
    }
    return ok();
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite_error(db_));
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Result<int64_t> Statement::execute() {
    while (TRY(step())) {
    }
    return static_cast<int64_t>(sqlite3_changes64(db_));
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::string Statement::sql() const {
    const char* s = sqlite3_sql(stmt_);
    return s ? s : "";
}

// ---- Connection ---------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& file, OpenOptions options) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // SQLite accepts the create flag only together with read-write, so read_only wins over create.
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still gives a handle, which holds the message and must be closed.
        // The message is copied before the close; without a handle the text comes from the result
        // code alone.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(message);
    }
    return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

// The kept statements go first; a statement still in use keeps SQLite's handle open (close_v2)
// until it is finalized.
void Connection::close() noexcept {
    if (cache_) cache_->close();
    cache_.reset();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) const {
    if (cache_) {
        // A kept statement has already passed the checks below, so it skips them. It gets the
        // cache and key again so that release can return it.
        if (sqlite3_stmt* kept = cache_->take(sql)) {
            Statement out(db_, kept);
            out.cache_ = cache_;
            out.cache_key_ = std::string(sql);
            return out;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(sqlite_error(db_));
    }
    // Wrapped before the checks so that each early return finalizes it; cache_ is still unset
    // here, which keeps a rejected statement out of the cache.
    Statement out(db_, stmt);
    if (!stmt) return fail("The SQL text holds no statement.");
    if (tail && !only_separators(tail, sql.data() + sql.size())) {
        return fail("Multiple statements provided");
    }
    out.cache_ = cache_;
    out.cache_key_ = std::string(sql);
    return out;
}

Status Connection::execute_batch(std::string_view sql) const { return execute_batch(sql, {}); }

Status Connection::execute_batch(
    std::string_view sql, const std::function<Result<std::size_t>(std::string_view)>& skip) const {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
        if (skip) {
            const std::size_t left_out =
                TRY(skip(std::string_view(p, static_cast<std::size_t>(end - p))));
            // The loop asks again after each part left out, so several in a row can be skipped;
            // the min keeps p from passing end.
            if (left_out > 0) {
                p += std::min(left_out, static_cast<std::size_t>(end - p));
                continue;
            }
        }
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Each statement is prepared only after the earlier ones have run, because it may use a
        // table that one of them creates.
        int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return fail(sqlite_error(db_));
        }
        if (!raw) break;  // only white space or comments were left
        Statement stmt(db_, raw);
        TRY(stmt.execute());
        p = tail;
    }
    return ok();
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

std::filesystem::path Connection::file_path() const {
    const char* f = sqlite3_db_filename(db_, "main");
    return f ? std::filesystem::path(f) : std::filesystem::path();
}

// ---- Transaction --------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Behavior behavior) {
    // Deferred takes no lock until the first read or write, while immediate claims the write lock
    // at BEGIN. The Transaction keeps a pointer to conn, which must therefore neither move nor be
    // destroyed before it.
    const char* sql = behavior == Behavior::Immediate   ? "BEGIN IMMEDIATE"
                      : behavior == Behavior::Exclusive ? "BEGIN EXCLUSIVE"
                                                        : "BEGIN DEFERRED";
    TRY(conn.execute_batch(sql));
    return Transaction(conn);
}

Transaction::~Transaction() {
    // conn_ is null after commit, rollback or a move. SQLite may also have ended the transaction
    // itself after certain errors, and a ROLLBACK would then fail.
    if (!conn_ || !conn_->in_transaction()) return;
    if (auto r = conn_->execute_batch("ROLLBACK"); !r) {
        log::warn("Rolling back an unfinished transaction failed: {}", r.error().message());
    }
}

Status Transaction::commit() {
    if (!conn_) return fail("The transaction has already ended.");
    // Taking conn_ out first means the object counts as ended whatever COMMIT answers, and the
    // destructor does nothing more.
    Connection* conn = std::exchange(conn_, nullptr);
    auto r = conn->execute_batch("COMMIT");
    // A COMMIT refused as busy leaves the transaction open, which would make the next BEGIN on
    // this connection fail. The caller still gets the error of the commit, not of the rollback.
    if (!r && conn->in_transaction()) {
        log_if_failed(conn->execute_batch("ROLLBACK"), "Rolling back after a failed commit");
    }
    return r;
}

Status Transaction::rollback() {
    if (!conn_) return fail("The transaction has already ended.");
    Connection* conn = std::exchange(conn_, nullptr);
    if (!conn->in_transaction()) return ok();  // SQLite already rolled it back
    return conn->execute_batch("ROLLBACK");
}

}  // namespace tavvel_lib::database
