/*
 * Statements pass between callers and the per-SQL stacks under one mutex, while resetting and
 * finalizing run outside it so that no other caller waits for them. The counter follows each push
 * and pop, so the limit spans the stacks of different SQL texts together.
 */
#include "database/statement_cache.hpp"

#include <sqlite3.h>

#include <utility>

namespace tavvel_lib::database {

StatementCache::~StatementCache() { close(); }

sqlite3_stmt* StatementCache::take(std::string_view sql) {
    util::MutexLock held(mutex_);
    auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    // Without this the map would keep a key for each SQL text whose statements are out.
    if (it->second.empty()) idle_.erase(it);
    --count_;
    return stmt;
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) {
    if (!stmt) return;
    // The reset ends any read the statement still holds open, as finalizing would.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
        util::MutexLock held(mutex_);
        if (!closed_ && count_ < kMaxIdleStatements) {
            idle_[std::move(sql)].push_back(stmt);
            ++count_;
            return;
        }
    }
    sqlite3_finalize(stmt);
}

void StatementCache::close() {
    std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle;
    {
        util::MutexLock held(mutex_);
        closed_ = true;
        // Once `closed_` is set, a statement still out is finalized by `give_back`.
        idle.swap(idle_);
        count_ = 0;
    }
    for (auto& [sql, stmts] : idle) {
        for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    }
}

std::size_t StatementCache::idle_count() const {
    util::MutexLock held(mutex_);
    return count_;
}

}  // namespace tavvel_lib::database
