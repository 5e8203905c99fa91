#pragma once
// Timestamps: RFC 3339 in files, SQLite's datetime('now') text in the database.

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::util {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T04:07:21Z", or with fractional seconds when `millis` is set
// ("2026-12-15T04:07:21.123Z"). Always UTC.
std::string format_rfc3339(SystemTime t, bool millis = false);
std::string now_rfc3339(bool millis = false);
// Like format_rfc3339, with as many fraction digits as the instant needs: none, 3, 6 or 9.
std::string format_rfc3339_precise(SystemTime t);
// Accepts any RFC 3339 date-time ("T" or "t" or " ", "Z" or an offset, optional fraction)
// and gives the instant in UTC.
Result<SystemTime> parse_rfc3339(std::string_view text);

// "2026-12-15 04:07:21" in UTC, as SQLite's datetime('now') writes it.
std::string format_sqlite_datetime(SystemTime t);
std::string sqlite_datetime_now();
Result<SystemTime> parse_sqlite_datetime(std::string_view text);

// Milliseconds since the Unix epoch.
int64_t unix_millis(SystemTime t);

}  // namespace tavvel_lib::util
