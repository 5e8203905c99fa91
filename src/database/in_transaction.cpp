/*
 * Begins a transaction only on a connection that has none open, and rolls one back after a failed
 * operation.
 */
#include "database/in_transaction.hpp"

#include "util/log.hpp"

namespace tavvel_lib::database::detail {

Result<Transaction> begin_outermost(Connection& conn, Transaction::Behavior behavior) {
    if (conn.in_transaction())
        return fail(
            "A transaction is already open on this connection; a second one is not started "
            "inside it.");
    return Transaction::begin(conn, behavior);
}

// A failed rollback is logged, not returned, so `why` can remain the error the caller reports.
void roll_back_after(Transaction& tx, const Error& why) {
    if (auto rolled = tx.rollback(); !rolled)
        log::error("Rolling back after a failed operation ({}) failed too: {}", why.message(),
                   rolled.error().full_message());
}

}  // namespace tavvel_lib::database::detail
