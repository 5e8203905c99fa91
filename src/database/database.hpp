#pragma once
// The application database handle: the one SQLite connection to tavvel.db, behind a mutex.
// Every subsystem reaches the file only through with_conn / with_conn_mut, which run the
// caller's operation under the lock. The mutex is not re-entrant: an operation must not
// call back into the handle.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/sqlite.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::database {

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Statements and rows belong to the connection and live only while the lock is held.
template <class R>
struct hands_out_connection_handle : std::false_type {};
template <>
struct hands_out_connection_handle<Result<Statement>> : std::true_type {};
template <>
struct hands_out_connection_handle<Result<Row>> : std::true_type {};
template <>
struct hands_out_connection_handle<Result<std::optional<Row>>> : std::true_type {};
template <>
struct hands_out_connection_handle<Result<std::vector<Row>>> : std::true_type {};
}  // namespace detail

class Database {
    struct Token {};

  public:
    // Opens tavvel.db (creating it when missing; its folder must exist): connection
    // settings, schema migrations, the vector table when sqlite-vec is registered, and the
    // integrity check. The error says what failed; a damaged or newer file is not changed.
    static Result<std::shared_ptr<Database>> open(const std::filesystem::path& db_file);

    Database(Token, Connection conn) : conn_(std::move(conn)) {}
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `op(const Connection&) -> Result<T>` under the lock and gives back its result.
    // A transaction the operation left open is rolled back before the lock is released,
    // and an exception becomes an error value.
    template <class F>
    auto with_conn(F&& op) const -> std::invoke_result_t<F&, const Connection&> {
        using R = std::invoke_result_t<F&, const Connection&>;
        static_assert(detail::is_result<R>::value, "the operation must give back a Result");
        static_assert(!detail::hands_out_connection_handle<R>::value,
                      "a statement or row must not leave the lock");
        util::MutexLock lock(mutex_);
        return guarded<R>([&]() REQUIRES(mutex_) -> R { return op(conn_); });
    }

    // The same with mutable access, which opening a Transaction needs. The operation
    // commits or rolls back before it ends; the guard rolls back whatever it left.
    template <class F>
    auto with_conn_mut(F&& op) -> std::invoke_result_t<F&, Connection&> {
        using R = std::invoke_result_t<F&, Connection&>;
        static_assert(detail::is_result<R>::value, "the operation must give back a Result");
        static_assert(!detail::hands_out_connection_handle<R>::value,
                      "a statement or row must not leave the lock");
        util::MutexLock lock(mutex_);
        return guarded<R>([&]() REQUIRES(mutex_) -> R { return op(conn_); });
    }

    // "SELECT value FROM settings WHERE key = ?1": the value, nullopt when no row has the
    // key, an error for any other failure.
    Result<std::optional<std::string>> get_setting_opt(std::string_view key) const;

  private:
    template <class R, class G>
    R guarded(G&& body) const REQUIRES(mutex_) {
        R out = [&]() REQUIRES(mutex_) -> R {
            try {
                return body();
            } catch (const std::exception& e) {
                return fail(std::string("The database operation failed unexpectedly: ") + e.what());
            } catch (...) {
                return fail("The database operation failed unexpectedly.");
            }
        }();
        end_leftover_transaction();
        return out;
    }
    void end_leftover_transaction() const REQUIRES(mutex_);

    mutable util::Mutex mutex_;
    Connection conn_ GUARDED_BY(mutex_);
};

}  // namespace tavvel_lib::database
