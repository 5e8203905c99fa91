#pragma once
// Reading and changing the fallback file behind the store's back, as another program would.

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tavvel_test {

// Runs `sql` on its own connection; the first column of the last row as text ("" when none).
inline std::string sql_cell(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* conn = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db;
        sqlite3_close(conn);
        return out;
    }
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
    } else {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* p = sqlite3_column_text(st, 0);
            out = p ? reinterpret_cast<const char*>(p) : "";
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
}

}  // namespace tavvel_test
