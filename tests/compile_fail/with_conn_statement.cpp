// Must not compile: a prepared statement would outlive the database lock.
#include "database/database.hpp"

using namespace tavvel_lib::database;

auto leak(const Database& db) {
    return db.with_conn([](const Connection& conn) { return conn.prepare("SELECT 1"); });
}
