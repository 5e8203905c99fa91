#include "tavvels/sql_executor.hpp"

// Must stand before the include: pcre2.h uses it to map plain names such as pcre2_compile to the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "database/sqlite.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::tavvels::sql_executor {
namespace {

// ---- patterns ---------------------------------------------------------------------------

// One fixed pattern, compiled once with Unicode classes (\b and \w over all letters). An
// invalid byte in the subject cannot be part of a match; it never fails the scan.
class Pattern {
  public:
    explicit Pattern(const char* source) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr);
        // JIT is only a speed-up, so its result is not checked; pcre2_match falls back to the
        // interpreter when there is no JIT code.
        if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    // The class owns the raw code pointer and frees it in the destructor, so a copy would free it
    // twice.
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() { pcre2_code_free(code_); }

    // Offsets are bytes into the subject, with end exclusive. groups[0] is the first capture
    // group, not the whole match. The views point into the subject and must not outlive it.
    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
        // Groups 1..n; an unset group is nullopt.
        std::vector<std::optional<std::string_view>> groups;
    };

    // Calls `f(match)` for every match from left to right until it answers false.
    template <class F>
    void for_each(std::string_view subject, F&& f) const {
        if (!code_) return;
        // Created per call, so the shared static patterns hold no changing state and several
        // threads can scan with the same one.
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!data) return;
        PCRE2_SIZE start = 0;
        while (start <= subject.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                       subject.size(), start, 0, data, nullptr);
            // A negative code covers both "no more matches" and a matching error; either ends the
            // scan.
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
            Match m;
            m.begin = ov[0];
            m.end = ov[1];
            const uint32_t pairs = pcre2_get_ovector_count(data);
            for (uint32_t g = 1; g < pairs; ++g) {
                // rc is one more than the highest group that was set, so groups from rc upwards
                // are unset. A lower group can be unset too, such as the schema prefix in "from
                // x", and is then marked PCRE2_UNSET.
                if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET) {
                    m.groups.emplace_back(std::nullopt);
                } else {
                    m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
                }
            }
            if (!f(m)) break;
            // An empty match would be found again at the same offset for ever, so the scan steps
            // one byte past it.
            start = m.end > m.begin ? m.end : m.end + 1;
        }
        pcre2_match_data_free(data);
    }

  private:
    pcre2_code* code_ = nullptr;
};

// The word boundaries let a column such as created_at pass although it begins with "create". The
// scan covers the whole text, so one of these words inside a string literal is refused as well.
const Pattern& keyword_pattern() {
    static const Pattern p(
        R"(\b(insert|update|delete|drop|alter|create|truncate|replace|grant|revoke|attach|detach)\b)");
    return p;
}
const Pattern& schema_table_pattern() {
    static const Pattern p(R"(\b(sqlite_master|sqlite_schema)\b)");
    return p;
}
// Captures the name of the first common table expression. In "with recursive t(n) as (" the
// optional column list "(n)" is skipped and groups[0] is "t".
const Pattern& first_cte_pattern() {
    static const Pattern p(
        R"(\bwith\s+(?:recursive\s+)?(\w+)\s*(?:\([^)]*\))?\s+as(?:\s+(?:not\s+)?materialized)?\s*\()");
    return p;
}
// Finds the later expressions of a WITH list by the closing parenthesis and comma before them: in
// "), b as (" it captures "b".
const Pattern& further_cte_pattern() {
    static const Pattern p(
        R"(\)\s*,\s*(\w+)\s*(?:\([^)]*\))?\s+as(?:\s+(?:not\s+)?materialized)?\s*\()");
    return p;
}
// Three groups: the keyword, an optional schema and the table. "from main.x" gives "from", "main"
// and "x", so callers read the table from groups[2]. A subquery after FROM does not match here,
// but its own FROM does.
const Pattern& table_pattern() {
    static const Pattern p(R"(\b(from|join)\s+(?:(\w+)\s*\.\s*)?["`\[]?(\w+)["`\]]?)");
    return p;
}
// Knows nothing of quotes, so it would also match inside a literal such as '10:30'.
// rewrite_parameters therefore gives it just the code between quoted parts.
const Pattern& param_pattern() {
    static const Pattern p(R"(:(\w+))");
    return p;
}

// ---- the comma-list walk after FROM -----------------------------------------------------

constexpr std::string_view kListStopWords[] = {
    "on",    "join",  "left",  "where",  "inner",  "right",  "cross",   "group",
    "order", "limit", "union", "except", "having", "window", "natural", "intersect"};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void skip_space(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_space(s[i])) ++i;
}
// Moves i past what it reads and returns it. The result is empty when the next character does not
// fit, which callers use as "no word here".
std::string_view read_while(std::string_view s, std::size_t& i, bool dots) {
    const std::size_t from = i;
    while (i < s.size() && (is_word(s[i]) || (dots && s[i] == '.'))) ++i;
    return s.substr(from, i - from);
}

// Collects the tables after the first one in "from a x, main.b as y, c". The offset starts right
// behind "a"; each round skips an alias, needs a comma and reads one name, which here adds "b" and
// "c". The text must already be lowercase, because "as" and the stop words are compared exactly.
void walk_comma_list(std::string_view s, std::size_t i, std::vector<std::string>& tables) {
    for (;;) {
        skip_space(s, i);
        const std::string_view word = read_while(s, i, false);
        if (word == "as") {
            skip_space(s, i);
            read_while(s, i, false);
            skip_space(s, i);
        } else if (std::find(std::begin(kListStopWords), std::end(kListStopWords), word) !=
                   std::end(kListStopWords)) {
            // The word begins the next clause and is no alias, so the list is over. A table after
            // a join is found by table_pattern itself.
            return;
        } else {
            skip_space(s, i);
        }
        if (i >= s.size() || s[i] != ',') return;
        ++i;
        skip_space(s, i);
        while (i < s.size() && (s[i] == '"' || s[i] == '[' || s[i] == '`')) ++i;
        const std::string_view name = read_while(s, i, true);
        // No name follows the comma, for instance when a subquery opens there, so the walk ends.
        if (name.empty()) return;
        const std::size_t dot = name.rfind('.');
        // Keeps the part after the last dot, so "main.b" is judged as "b".
        tables.emplace_back(dot == std::string_view::npos ? name : name.substr(dot + 1));
    }
}

bool is_allowed_table(std::string_view name, bool ascii_case_insensitive) {
    // validate passes text that is already lowercase and needs no folding; authorize passes names
    // as the engine reports them and asks for it.
    const std::string folded = ascii_case_insensitive ? util::ascii_lower(name) : std::string(name);
    return std::find(std::begin(kAllowedTables), std::end(kAllowedTables), folded) !=
           std::end(kAllowedTables);
}

// ---- binding ----------------------------------------------------------------------------

SqlParam param_from_json(const Json& v) {
    if (v.is_null()) return {std::monostate{}};
    if (v.is_boolean()) return {v.get<bool>()};
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        // SQLite integers are signed 64-bit. 9223372036854775807 still fits and is bound as an
        // integer, while 9223372036854775808 becomes a double and may lose its last digits.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return {static_cast<double>(u)};
        return {static_cast<int64_t>(u)};
    }
    if (v.is_number_integer()) return {v.get<int64_t>()};
    if (v.is_number_float()) return {v.get<double>()};
    if (v.is_string()) return {v.get<std::string>()};
    // Arrays and objects have no SQL counterpart, so they are bound as their JSON text.
    return {v.dump()};
}

SqlOutcome<SqlParam> resolve_parameter(const std::string& name,
                                       const types::ExecutionContext& context) {
    // Variables come first, so one named "content" or "document_id" takes the place of the
    // built-in value, and one named "chunk_id" avoids the error below.
    if (auto it = context.variables.find(name); it != context.variables.end())
        return param_from_json(it->second);
    if (name == "content" || name == "selection_text") {
        // Empty content counts as missing: the query fails with a message and does not run with an
        // empty string.
        if (context.content.empty()) return tl::unexpected(SqlError::missing_parameter(name));
        return SqlParam{context.content};
    }
    if (name == "document_id") {
        if (!context.document) return tl::unexpected(SqlError::missing_parameter(name));
        return SqlParam{context.document->id};
    }
    if (name == "chunk_id" || name == "block_id") {
        return tl::unexpected(SqlError::missing_parameter(
            name + " is no longer supported in text-first mode. Use document_id instead."));
    }
    if (name == "embedding") return tl::unexpected(SqlError::missing_parameter(name));
    return tl::unexpected(SqlError::unknown_parameter(name));
}

// Where a piece of text that is not SQL code ends: a string literal, a quoted identifier or
// a comment starting at `i`, or npos when none starts there.
std::size_t end_of_quoted(std::string_view s, std::size_t i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '-' && next == '-') {
        const std::size_t nl = s.find('\n', i + 2);
        // The newline belongs to the comment. A comment or quote that is never closed runs to the
        // end of the text, so nothing after its start is treated as code.
        return nl == std::string_view::npos ? s.size() : nl + 1;
    }
    if (c == '/' && next == '*') {
        const std::size_t close = s.find("*/", i + 2);
        return close == std::string_view::npos ? s.size() : close + 2;
    }
    if (c == '[') {
        const std::size_t close = s.find(']', i + 1);
        return close == std::string_view::npos ? s.size() : close + 1;
    }
    if (c == '\'' || c == '"' || c == '`') {
        std::size_t j = i + 1;
        for (;;) {
            const std::size_t close = s.find(c, j);
            if (close == std::string_view::npos) return s.size();
            // In 'it''s' the quote at offset 3 is followed by another, so the search goes on from
            // 5, finds the closing quote at 6 and returns 7.
            if (close + 1 < s.size() && s[close + 1] == c) {
                j = close + 2;  // a doubled quote stands for itself
                continue;
            }
            return close + 1;
        }
    }
    return std::string_view::npos;
}

// True when the text after a statement holds only white space, semicolons and comments.
bool only_blank_tail(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_space(s[i]) || s[i] == ';') {
            ++i;
            continue;
        }
        // Just the two comment openers are tried, since end_of_quoted would also step over string
        // literals, which are not blank. "; -- end" is blank, but "; select 1" stops at the "s"
        // and is not.
        if (s[i] == '-' || s[i] == '/') {
            const std::size_t end = end_of_quoted(s, i);
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        return false;
    }
    return true;
}

// ---- running ----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// How many virtual-machine steps run between two looks at the clock.
constexpr int kProgressSteps = 1000;
// A read-only reader in WAL mode waits only while a writer recovers the log.
constexpr int kBusyTimeoutMs = 2000;
// Pages (1 KiB each, negative) the connection keeps in memory before sorters and DISTINCT
// sets go to temporary files.
constexpr int kCacheKiB = 2048;

// Shared by the callbacks and the code that reads their findings. SQLite keeps a raw pointer to
// it, so it must stay in place until both callbacks are removed.
struct RunState {
    SchemaNames schema;
    DeniedSlot denied;
    Clock::time_point deadline;
    bool timed_out = false;
};

// The bridge from SQLite's C callback to authorize. SQLITE_DENY makes the whole statement fail to
// compile, whereas SQLITE_IGNORE would have turned a column into NULL without an error.
int authorizer(void* user, int action, const char* arg1, const char* arg2, const char*,
               const char*) {
    auto* run = static_cast<RunState*>(user);
    return authorize(action, arg1, arg2, run->schema, run->denied) == Verdict::Allow ? SQLITE_OK
                                                                                     : SQLITE_DENY;
}

int progress(void* user) {
    auto* run = static_cast<RunState*>(user);
    if (Clock::now() < run->deadline) return 0;
    // A non-zero return interrupts the statement, which sqlite3_step reports like other failures.
    // The flag lets run_statement tell a timeout from them.
    run->timed_out = true;
    return 1;
}

// Copies the text at once, because SQLite may overwrite its message at the next call on the
// connection.
std::string engine_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Settings that hold for the whole life of this private connection.
SqlOutcome<std::monostate> configure(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_enable_load_extension(db, 0);
    // With no attached databases allowed, an ATTACH fails in the engine even if it got past the
    // text check.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    // Caps a single string or blob inside the engine, before it reaches the byte count in
    // run_statement, which can look at a value only once it has been produced.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxResultBytes));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const std::string pragmas = "PRAGMA temp_store = FILE; PRAGMA cache_size = -" +
                                std::to_string(kCacheKiB) + "; PRAGMA query_only = ON;";
    if (sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return tl::unexpected(SqlError::database(engine_error(db)));
    return std::monostate{};
}

// Finalizes the statement on every way out of the scope, early error returns included. Finalizing
// a null statement does nothing.
struct StatementHandle {
    sqlite3_stmt* stmt = nullptr;
    ~StatementHandle() { sqlite3_finalize(stmt); }
};

// The names of the connection's schemas and modules, read before the authorizer is set. When
// any of them cannot be read, nothing is known and every name counts as a table's.
SchemaNames read_schema_names(sqlite3* db) {
    static constexpr const char* kNames =
        "SELECT name FROM main.sqlite_schema UNION ALL SELECT name FROM temp.sqlite_schema "
        "UNION ALL SELECT name FROM pragma_module_list";
    StatementHandle h;
    if (sqlite3_prepare_v2(db, kNames, -1, &h.stmt, nullptr) != SQLITE_OK) {
        log::warn("SQL tavvel: the schema's names are not readable: {}", engine_error(db));
        return SchemaNames();
    }
    std::vector<std::string> names;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(h.stmt)) == SQLITE_ROW) {
        // The text is fetched before its size, because sqlite3_column_text may convert the value
        // and the byte count must describe the converted form.
        const auto* text = sqlite3_column_text(h.stmt, 0);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(h.stmt, 0));
        names.emplace_back(text ? reinterpret_cast<const char*>(text) : "", size);
    }
    // A list cut short is thrown away: a table missing from it would be taken for a common table
    // expression and allowed.
    if (rc != SQLITE_DONE) {
        log::warn("SQL tavvel: the schema's names are not readable: {}", engine_error(db));
        return SchemaNames();
    }
    return SchemaNames(names);
}

int bind(sqlite3_stmt* stmt, int index, const SqlParam& p) {
    return std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqlite3_bind_null(stmt, index);
            } else if constexpr (std::is_same_v<T, bool>) {
                // SQLite has no boolean type, so true and false are bound as 1 and 0.
                return sqlite3_bind_int64(stmt, index, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return sqlite3_bind_int64(stmt, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(stmt, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on
                // how long the parameter lives.
                return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            } else {
                return sqlite3_bind_blob64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
            }
        },
        p.value);
}

// One value as JSON, with the number of bytes it holds.
Json read_value(sqlite3_stmt* stmt, int col, std::size_t& bytes) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER:
            bytes += sizeof(int64_t);
            return sqlite3_column_int64(stmt, col);
        case SQLITE_FLOAT: {
            bytes += sizeof(double);
            const double d = sqlite3_column_double(stmt, col);
            // JSON has no infinity or NaN, so such a number is given as null.
            return std::isfinite(d) ? Json(d) : Json(nullptr);
        }
        case SQLITE_TEXT: {
            const auto* text = sqlite3_column_text(stmt, col);
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
            bytes += size;
            return util::lossy_utf8(std::string_view(reinterpret_cast<const char*>(text), size));
        }
        case SQLITE_BLOB:
            // A blob appears as null in the result, yet its size counts towards the limit because
            // the engine still had to load it.
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
            return nullptr;
        default:
            return nullptr;
    }
}

SqlOutcome<SqlResult> run_statement(sqlite3* db, const RewrittenStatement& rewritten,
                                    RunState& run) {
    StatementHandle h;
    const char* tail = nullptr;
    const auto& sql = rewritten.sql;
    // Compiling is where the authorizer is consulted, so a forbidden table already fails here,
    // before any row is read. SQLite compiles just the first statement and sets tail to what
    // follows it.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &h.stmt, &tail) !=
        SQLITE_OK)
        return tl::unexpected(SqlError::database(engine_error(db)));
    if (!h.stmt) return tl::unexpected(SqlError::database("The SQL text holds no statement."));
    // "select 1; -- end" passes, while "select 1; select 2" is refused, so the second statement is
    // not silently dropped.
    if (tail && !only_blank_tail(std::string_view(tail, sql.data() + sql.size() - tail)))
        return tl::unexpected(SqlError::database("Multiple statements provided"));

    SqlResult out;
    const int columns = sqlite3_column_count(h.stmt);
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(h.stmt, c);
        out.columns.emplace_back(name ? util::lossy_utf8(name) : std::string());
    }
    for (std::size_t i = 0; i < rewritten.params.size(); ++i) {
        // SQLite counts parameters from 1, so params[0] fills "?1", matching the numbers
        // rewrite_parameters wrote.
        if (bind(h.stmt, static_cast<int>(i + 1), rewritten.params[i]) != SQLITE_OK)
            return tl::unexpected(SqlError::database(engine_error(db)));
    }
    std::size_t bytes = 0;
    for (;;) {
        const int rc = sqlite3_step(h.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (run.timed_out) return tl::unexpected(SqlError::too_slow());
            return tl::unexpected(SqlError::database(engine_error(db)));
        }
        // Tested when a further row has arrived, so a result of exactly kMaxRows rows is still
        // valid. Going over gives an error and not a shortened result.
        if (out.rows.size() == kMaxRows) return tl::unexpected(SqlError::too_many_rows());
        std::vector<Json> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) row.push_back(read_value(h.stmt, c, bytes));
        // The count runs over all rows so far and is checked after each one, so at most one row
        // beyond the limit is held in memory.
        if (bytes > kMaxResultBytes) return tl::unexpected(SqlError::too_much_data());
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// ---- errors and results -----------------------------------------------------------------

SqlError SqlError::parameter_errors(std::vector<std::string> entries) {
    SqlError e(Kind::ParameterErrors, {});
    e.entries_ = std::move(entries);
    return e;
}

std::string SqlError::message() const {
    switch (kind_) {
        case Kind::NotAQuery:
            return "Only SELECT queries are allowed";
        case Kind::ForbiddenKeyword:
            return "Forbidden SQL keyword: " + payload_;
        case Kind::ForbiddenTable:
            return "Access to table '" + payload_ + "' is not allowed";
        case Kind::MissingParameter:
            return "Missing required parameter: " + payload_;
        case Kind::UnknownParameter:
            return "Unknown parameter: " + payload_;
        case Kind::ParameterErrors:
            return "Parameter errors: " + debug_list(entries_);
        case Kind::Database:
            return "Database error: " + payload_;
        case Kind::TooSlow:
            return "The query ran longer than " + std::to_string(kMaxRunTime.count()) +
                   " seconds and was stopped.";
        case Kind::TooManyRows:
            return "The query returned more than " + std::to_string(kMaxRows) +
                   " rows. Add a LIMIT or narrow the query.";
        case Kind::TooMuchData:
            return "The query returned more than " +
                   std::to_string(kMaxResultBytes / (1024 * 1024)) +
                   " MB of data. Select fewer or shorter columns.";
    }
    // Reached only if kind_ holds a value outside the enumerators handled above.
    return "Database error: " + payload_;
}

std::string debug_list(const std::vector<std::string>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += util::debug_quoted(entries[i]);
    }
    out += ']';
    return out;
}

// Numbers the rows from 1 and leaves out the column names. Rows ("a", 1) and ("b", null) give "1.
// a | 1" and "2. b | null" on two lines; no rows give an empty string.
std::string SqlResult::to_text() const {
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) out += '\n';
        out += std::to_string(r + 1) + ". ";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (c > 0) out += " | ";
            out += value_text(rows[r][c]);
        }
    }
    return out;
}

// Strings are taken unchanged and other values as their JSON text, so 5 gives "5" and a NULL gives
// "null". Each row that has a value adds one entry, so duplicates stay.
std::vector<std::string> SqlResult::first_column_as_list() const {
    std::vector<std::string> out;
    if (columns.empty()) return out;
    for (const auto& row : rows) {
        if (row.empty()) continue;
        const Json& v = row.front();
        if (v.is_string()) {
            out.push_back(v.get<std::string>());
            continue;
        }
        std::string text = v.dump();
        const std::size_t from = text.find_first_not_of('"');
        if (from == std::string::npos) {
            out.emplace_back();
            continue;
        }
        const std::size_t to = text.find_last_not_of('"');
        out.push_back(text.substr(from, to - from + 1));
    }
    return out;
}

Json SqlResult::rows_as_objects() const {
    // Keys by position: a repeated name takes the first suffix no column uses.
    std::vector<std::string> keys;
    // Holds all the column names from the start, so a made-up key cannot take the name of a column
    // further right. Columns id, id, id_2 become id, id_3, id_2.
    std::set<std::string> taken(columns.begin(), columns.end());
    std::set<std::string> used;
    for (const auto& name : columns) {
        if (used.insert(name).second) {
            keys.push_back(name);
            continue;
        }
        for (int n = 2;; ++n) {
            std::string candidate = name + "_" + std::to_string(n);
            if (taken.count(candidate) || used.count(candidate)) continue;
            used.insert(candidate);
            keys.push_back(std::move(candidate));
            break;
        }
    }
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Members are inserted in byte order of their keys, not in column order. For keys id, id_3,
    // id_2 the positions are visited as 0, 2, 1.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    Json out = Json::array();
    for (const auto& row : rows) {
        Json object = Json::object();
        for (const std::size_t i : order) object[keys[i]] = i < row.size() ? row[i] : Json();
        out.push_back(std::move(object));
    }
    return out;
}

// ---- the authorizer ---------------------------------------------------------------------

void DeniedSlot::offer(std::string_view table) {
    util::MutexLock lock(mutex_);
    // The first denied table stays, so the error names the one that was refused first.
    if (!table_) table_ = std::string(table);
}

std::optional<std::string> DeniedSlot::table() const {
    util::MutexLock lock(mutex_);
    return table_;
}

// Names are folded before sorting, because names_a_table runs a binary search with a folded name.
// A default-constructed object stays unknown, while an empty list passed here counts as known.
SchemaNames::SchemaNames(const std::vector<std::string>& names) : known_(true) {
    for (const std::string& name : names) names_.push_back(util::ascii_lower(name));
    std::sort(names_.begin(), names_.end());
}

bool SchemaNames::names_a_table(std::string_view name) const {
    // Every doubt is settled as "a table", which makes authorize refuse the read unless the name
    // is on the allowed list.
    if (!known_ || name.empty()) return true;
    const std::string folded = util::ascii_lower(name);
    if (folded.starts_with("sqlite_") || folded.starts_with("pragma_")) return true;
    return std::binary_search(names_.begin(), names_.end(), folded);
}

// For SQLITE_READ arg1 is the table and arg2 the column; for SQLITE_FUNCTION the function's name
// is in arg2. Both may be null and are then treated as empty.
Verdict authorize(int action, const char* arg1, const char* arg2, const SchemaNames& schema,
                  DeniedSlot& denied) {
    switch (action) {
        case SQLITE_READ: {
            const std::string_view table = arg1 ? arg1 : "";
            if (is_allowed_table(table, true)) return Verdict::Allow;
            // A common table expression: what it reads was judged on its own.
            if (!schema.names_a_table(table)) return Verdict::Allow;
            denied.offer(table);
            return Verdict::Deny;
        }
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return Verdict::Allow;
        case SQLITE_FUNCTION:
            return util::ascii_lower(arg2 ? arg2 : "") == "load_extension" ? Verdict::Deny
                                                                           : Verdict::Allow;
        default:
            return Verdict::Deny;
    }
}

// ---- validation and rewrite -------------------------------------------------------------

SqlOutcome<std::monostate> SqlExecutor::validate(std::string_view sql) {
    // All checks below work on this lowercase copy, and the matches are views into it, so it must
    // live until the end. The SQL that runs keeps its own spelling.
    const std::string lowered = text::lower_full(sql);
    const std::string_view text = lowered;
    const std::string_view trimmed = text::trim_space(text);
    if (!trimmed.starts_with("select") && !trimmed.starts_with("with"))
        return tl::unexpected(SqlError::not_a_query());

    // Set by the lambdas, which return false to stop at the first hit. The checks run in a fixed
    // order, so a text with several faults reports the keyword before the table.
    std::optional<SqlError> failure;
    keyword_pattern().for_each(text, [&](const Pattern::Match& m) {
        failure = SqlError::forbidden_keyword(std::string(m.groups[0].value_or("")));
        return false;
    });
    if (failure) return tl::unexpected(*failure);
    schema_table_pattern().for_each(text, [&](const Pattern::Match& m) {
        failure = SqlError::forbidden_table(std::string(m.groups[0].value_or("")));
        return false;
    });
    if (failure) return tl::unexpected(*failure);

    std::set<std::string, std::less<>> cte_names;
    // All expression names are gathered before any table is judged, so it does not matter where in
    // the text a name is used.
    for (const Pattern* p : {&first_cte_pattern(), &further_cte_pattern()}) {
        p->for_each(text, [&](const Pattern::Match& m) {
            if (m.groups[0]) cte_names.emplace(*m.groups[0]);
            return true;
        });
    }
    std::vector<std::string> tables;
    table_pattern().for_each(text, [&](const Pattern::Match& m) {
        tables.emplace_back(m.groups[2].value_or(""));
        // The pattern sees just the first table after FROM, so the walk picks up those behind
        // commas. It moves its own copy of the offset, and the pattern scan still goes on from
        // this match to later joins and subqueries.
        if (m.groups[0] == "from") walk_comma_list(text, m.end, tables);
        return true;
    });
    for (const auto& table : tables) {
        // This text check accepts the name on the strength of the WITH clause; authorize later
        // decides by the names in the schema.
        if (cte_names.count(table)) continue;
        if (!is_allowed_table(table, false))
            return tl::unexpected(SqlError::forbidden_table(table));
    }
    return std::monostate{};
}

// Turns "a = :x and b = ':y'" into "a = ?1 and b = ':y'" with one bound value. Values never become
// part of the SQL text, so quotes in them cannot change the statement.
SqlOutcome<RewrittenStatement> rewrite_parameters(std::string_view sql,
                                                  const types::ExecutionContext& context) {
    RewrittenStatement out;
    out.sql.reserve(sql.size());
    std::vector<std::string> errors;
    const auto rewrite_code = [&](std::string_view code) {
        std::size_t copied = 0;
        param_pattern().for_each(code, [&](const Pattern::Match& m) {
            out.sql.append(code.substr(copied, m.begin - copied));
            copied = m.end;
            const std::string name(m.groups[0].value_or(""));
            auto value = resolve_parameter(name, context);
            if (!value) {
                // A failed parameter keeps its text and the scan goes on, so a single error lists
                // all the parameters that could not be resolved.
                errors.push_back(name + ": " + value.error().message());
                out.sql.append(code.substr(m.begin, m.end - m.begin));
                return true;
            }
            out.params.push_back(std::move(*value));
            // The value was just added, so the size is its number counted from 1. Each occurrence
            // gets its own slot: ":a or :a" becomes "?1 or ?2" with the value bound twice.
            out.sql += "?" + std::to_string(out.params.size());
            return true;
        });
        out.sql.append(code.substr(copied));
    };
    std::size_t code_from = 0;
    std::size_t i = 0;
    while (i < sql.size()) {
        const std::size_t end = end_of_quoted(sql, i);
        if (end == std::string_view::npos) {
            ++i;
            continue;
        }
        // Code before the quoted part is rewritten first and the quoted part then copied
        // unchanged, which keeps the output in the order of the input.
        rewrite_code(sql.substr(code_from, i - code_from));
        out.sql.append(sql.substr(i, end - i));
        i = end;
        code_from = end;
    }
    // Handles the code after the last quoted part, or the whole text when there was none.
    rewrite_code(sql.substr(code_from));
    if (!errors.empty()) return tl::unexpected(SqlError::parameter_errors(std::move(errors)));
    return out;
}

SqlOutcome<SqlResult> SqlExecutor::execute(const std::filesystem::path& db_file,
                                           std::string_view sql,
                                           const types::ExecutionContext& context) {
    // Validation and parameter resolution come before the file is opened, so a refused query or a
    // missing parameter costs no database access.
    if (auto valid = validate(sql); !valid) return tl::unexpected(valid.error());
    auto rewritten = rewrite_parameters(sql, context);
    if (!rewritten) return tl::unexpected(rewritten.error());

    database::OpenOptions options;
    options.read_only = true;
    options.create = false;
    auto conn = database::Connection::open(db_file, options);
    if (!conn) return tl::unexpected(SqlError::database(conn.error().message()));
    sqlite3* db = conn->handle();
    if (auto configured = configure(db); !configured) return tl::unexpected(configured.error());

    RunState run;
    run.schema = read_schema_names(db);
    // The clock starts after the connection is set up, so opening and configuring it do not use up
    // the query's time.
    run.deadline = Clock::now() + kMaxRunTime;
    sqlite3_set_authorizer(db, authorizer, &run);
    sqlite3_progress_handler(db, kProgressSteps, progress, &run);
    auto result = run_statement(db, *rewritten, run);
    // Both callbacks point at run, a local that is destroyed before conn, so they are removed
    // while it still exists.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (sqlite3_set_authorizer(db, nullptr, nullptr) != SQLITE_OK)
        log::warn("SQL authorizer not cleared: {}", engine_error(db));

    // A denied read comes back from SQLite as a general database error, so it is replaced by one
    // that names the table. Timeouts and size limits have kinds of their own and pass unchanged.
    if (!result && result.error().kind() == SqlError::Kind::Database) {
        if (auto table = run.denied.table())
            return tl::unexpected(SqlError::forbidden_table(*table));
    }
    return result;
}

}  // namespace tavvel_lib::tavvels::sql_executor
