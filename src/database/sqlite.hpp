#pragma once
// Our thin RAII layer over the SQLite C API: a connection, prepared statements with every
// value bound, rows read by column position with strict types, and transactions that roll
// back unless they were committed. Errors carry SQLite's own message.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavvel_lib::database {

class StatementCache;

// The storage class of one column value, named as the column-type errors name it.
enum class ColumnType { Null, Integer, Real, Text, Blob };
std::string_view column_type_name(ColumnType type);

// Bytes to bind as a BLOB; the caller keeps them alive until the statement has run.
struct BlobView {
    const void* data = nullptr;
    std::size_t size = 0;

    BlobView() = default;
    BlobView(const void* d, std::size_t n) : data(d), size(n) {}
    template <class T>
    explicit BlobView(const std::vector<T>& v) : data(v.data()), size(v.size() * sizeof(T)) {}
};

using Blob = std::vector<uint8_t>;

// The current row of a statement. Valid until the statement steps again.
class Row {
  public:
    int column_count() const;
    ColumnType type(int index) const;
    bool is_null(int index) const { return type(index) == ColumnType::Null; }
    std::string column_name(int index) const;

    // Strict reads: an integer column reads as an integer, text as text, a blob as a blob,
    // a real (or an integer) as a floating-point value; anything else, NULL included, is
    // "Invalid column type Null at index: 3, name: word_count". std::optional<T> reads NULL
    // as nullopt. Supported T: int64_t, int32_t/int, uint32_t, double, float, bool,
    // std::string, Blob and std::optional of those.
    template <class T>
    Result<T> get(int index) const;

  private:
    friend class Statement;
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    Error type_error(int index) const;
    Result<int64_t> get_i64(int index) const;
    Result<int64_t> get_i64_in(int index, int64_t min, int64_t max) const;
    Result<double> get_f64(int index) const;
    Result<std::string> get_text(int index) const;
    Result<Blob> get_blob(int index) const;

    sqlite3_stmt* stmt_;
};

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1 ?2 ... in the SQL text.
    Status bind(int index, std::nullptr_t);
    Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    Status bind(int index, int64_t value);
    Status bind(int index, double value);
    Status bind(int index, std::string_view text);
    Status bind(int index, BlobView blob);
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }
    Status bind(int index, float value) { return bind(index, static_cast<double>(value)); }
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, int64_t>) Status bind(int index, T value) {
        return bind(index, static_cast<int64_t>(value));
    }
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds the values to ?1, ?2, ... in order; their count must match the statement's.
    template <class... P>
    Status bind_all(const P&... params) {
        TRY(check_parameter_count(sizeof...(P)));
        int index = 0;
        Status status;
        ((status ? (status = bind(++index, params), 0) : 0), ...);
        return status;
    }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    Row row() const { return Row(stmt_); }
    // Back to the start with the bindings cleared, ready for new values.
    void reset();

    // Runs to completion; gives back the number of rows changed.
    Result<int64_t> execute();

    // Calls `f(row)` for every row; the first error ends the walk and is given back.
    template <class F>
    Status for_each(F&& f) {
        while (TRY(step())) TRY(f(row()));
        return ok();
    }

    int parameter_count() const;
    std::string sql() const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_parameter_count(int given) const;
    Status check_bind(int rc);
    // Back to the connection's cache while it is open, finalized otherwise.
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    // Set once the statement passed prepare's checks: only such statements are kept.
    std::weak_ptr<StatementCache> cache_;
    std::string cache_key_;
};

struct OpenOptions {
    bool read_only = false;
    bool create = true;
    bool uri = true;
    // SQLite's own per-connection mutex stays on unless the caller serialises every use
    // itself (the database handle opts out under its mutex).
    bool no_mutex = false;
};

class Connection {
  public:
    static Result<Connection> open(const std::filesystem::path& file, OpenOptions options = {});

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql) const;
    // Runs every statement of `sql` in order; the first failure ends the batch.
    Status execute_batch(std::string_view sql) const;
    // The same, but before each statement asks `skip` with the text that is left; an answer
    // above zero is the length of a leading statement to leave out unprepared, and an error
    // ends the batch.
    Status execute_batch(std::string_view sql,
                         const std::function<Result<std::size_t>(std::string_view)>& skip) const;

    // One statement with its parameters bound; gives back the number of rows changed.
    template <class... P>
    Result<int64_t> execute(std::string_view sql, const P&... params) const {
        auto stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(params...));
        return stmt.execute();
    }

    // The first column of the first row; no row is the error "Query returned no rows".
    template <class T, class... P>
    Result<T> query_value(std::string_view sql, const P&... params) const {
        auto v = TRY(query_optional<T>(sql, params...));
        if (!v) return fail(std::string(kNoRows));
        return std::move(*v);
    }

    // The first column of the first row, or nullopt when there is no row.
    template <class T, class... P>
    Result<std::optional<T>> query_optional(std::string_view sql, const P&... params) const {
        auto stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(params...));
        if (!TRY(stmt.step())) return std::optional<T>{};
        return std::optional<T>{TRY(stmt.row().template get<T>(0))};
    }

    // Every row mapped by `f(row) -> Result<R>`, in the order SQLite gives them.
    template <class F, class... P>
    auto query_map(std::string_view sql, F&& f, const P&... params) const
        -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
        using R = typename std::invoke_result_t<F, const Row&>::value_type;
        auto stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(params...));
        std::vector<R> out;
        while (TRY(stmt.step())) out.push_back(TRY(f(stmt.row())));
        return out;
    }

    int64_t last_insert_rowid() const;
    int64_t changes() const;
    // True while a transaction is open on this connection.
    bool in_transaction() const;
    std::string error_message() const;
    std::filesystem::path file_path() const;
    sqlite3* handle() const { return db_; }

    static constexpr std::string_view kNoRows = "Query returned no rows";

  private:
    explicit Connection(sqlite3* db);
    void close() noexcept;
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
};

// A transaction on a connection. Destroying it without commit() rolls it back, so no early
// return, failed TRY or exception leaves the connection inside an open transaction.
class Transaction {
  public:
    enum class Behavior { Deferred, Immediate, Exclusive };

    static Result<Transaction> begin(Connection& conn, Behavior behavior = Behavior::Deferred);

    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // A commit that fails rolls the transaction back before the error is given back.
    Status commit();
    Status rollback();

    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }
    bool active() const { return conn_ != nullptr; }

  private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// ---- Row::get ---------------------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Result<T> Row::get(int index) const {
    if constexpr (detail::is_optional<T>::value) {
        if (is_null(index)) return T{};
        return T{TRY(get<typename T::value_type>(index))};
    } else if constexpr (std::is_same_v<T, bool>) {
        return TRY(get_i64(index)) != 0;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return get_i64(index);
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {  // uint64_t
        return static_cast<T>(TRY(get_i64_in(index, 0, std::numeric_limits<int64_t>::max())));
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(TRY(get_i64_in(index, int64_t{std::numeric_limits<T>::min()},
                                             int64_t{std::numeric_limits<T>::max()})));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(TRY(get_f64(index)));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return get_text(index);
    } else if constexpr (std::is_same_v<T, Blob>) {
        return get_blob(index);
    } else {
        static_assert(sizeof(T) == 0, "unsupported column type");
    }
}

}  // namespace tavvel_lib::database
