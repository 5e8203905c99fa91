#pragma once
// The idle prepared statements of one connection, kept by their SQL text so the hot
// statements of a long run are parsed once, not once per row. A statement is taken out while
// in use, so two live statements never share one; it comes back reset with its bindings
// cleared. The cache holds at most kMaxIdleStatements; past that a returned statement is
// finalized. SQLite prepares a kept statement again by itself after a schema change.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread_annotations.hpp"

struct sqlite3_stmt;

namespace tavvel_lib::database {

class StatementCache {
  public:
    static constexpr std::size_t kMaxIdleStatements = 64;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();

    // An idle statement prepared from exactly `sql`, or nullptr when there is none.
    sqlite3_stmt* take(std::string_view sql);
    // Resets `stmt`, clears its bindings and keeps it for the next `take(sql)`; finalizes it
    // when the cache is full or closed.
    void give_back(std::string sql, sqlite3_stmt* stmt);
    // Finalizes every idle statement and keeps none from now on (the connection closes).
    void close();

    std::size_t idle_count() const;

  private:
    mutable util::Mutex mutex_;
    std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle_ GUARDED_BY(mutex_);
    std::size_t count_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavvel_lib::database
