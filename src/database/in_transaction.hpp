#pragma once
// One transaction around one operation: begin, run the operation, commit when it succeeds,
// roll back when it fails. The operation's error is what the caller gets; a rollback that
// fails too is logged beside it. A second transaction on a connection that is already
// inside one is refused before anything runs: SQLite has no nested BEGIN, and a savepoint
// would let an inner commit look final while the outer one can still undo it.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {

namespace detail {
// Begins the transaction, or refuses when the connection is already inside one.
Result<Transaction> begin_outermost(Connection& conn, Transaction::Behavior behavior);
// Rolls back after the operation failed with `why`; a rollback failure is only logged.
void roll_back_after(Transaction& tx, const Error& why);
}  // namespace detail

// Runs `op(conn)` in a transaction of `behavior`; `op` gives back a Result. IMMEDIATE takes
// the write lock at BEGIN, so a writer that reads first cannot be refused at its first write.
template <class F>
auto in_transaction(Connection& conn, Transaction::Behavior behavior, F&& op)
    -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "the operation must give back a Result");
    auto tx = detail::begin_outermost(conn, behavior);
    if (!tx) return tl::unexpected<Error>(std::move(tx).error());
    R out = [&]() -> R {
        try {
            return op(conn);
        } catch (const std::exception& e) {
            return fail(std::string("The database operation failed unexpectedly: ") + e.what());
        } catch (...) {
            return fail("The database operation failed unexpectedly.");
        }
    }();
    if (!out) {
        detail::roll_back_after(*tx, out.error());
        return out;
    }
    if (auto committed = tx->commit(); !committed)
        return tl::unexpected<Error>(std::move(committed).error());
    return out;
}

template <class F>
auto in_transaction(Connection& conn, F&& op) -> std::invoke_result_t<F&, Connection&> {
    return in_transaction(conn, Transaction::Behavior::Deferred, std::forward<F>(op));
}

// The same under the database's lock.
template <class F>
auto in_transaction(Database& db, Transaction::Behavior behavior, F&& op)
    -> std::invoke_result_t<F&, Connection&> {
    return db.with_conn_mut(
        [&](Connection& conn) { return in_transaction(conn, behavior, std::forward<F>(op)); });
}

template <class F>
auto in_transaction(Database& db, F&& op) -> std::invoke_result_t<F&, Connection&> {
    return in_transaction(db, Transaction::Behavior::Deferred, std::forward<F>(op));
}

}  // namespace tavvel_lib::database
