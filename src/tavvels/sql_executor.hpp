#pragma once
// The runner of SQL tavvels: a read-only query over the three tables of the semantic index
// (tags, chunks, document_index), with the editor context entering only as bound named
// parameters. The statement is checked by text first (`validate`), then run on a connection
// of its own, opened read-only for this one run, where query-only mode, an authorizer and the
// limits below stop whatever the text check missed. The shared connection of the database
// handle is never touched, so no other user waits for a query or sees its settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tavvels/render_context.hpp"
#include "util/json.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::tavvels::sql_executor {

// A run stops when its statement takes longer than this, ...
inline constexpr std::chrono::seconds kMaxRunTime{5};
// ... when it gives more rows than this, ...
inline constexpr std::size_t kMaxRows = 10000;
// ... or when its values add up to more bytes than this (text and blob bytes, eight a
// number). It is also the longest string or blob the statement may build.
inline constexpr std::size_t kMaxResultBytes = 16u * 1024u * 1024u;

// The only tables a query may read.
inline constexpr std::string_view kAllowedTables[] = {"tags", "chunks", "document_index"};

// One bound value. A boolean binds as 1 or 0; nothing produces a blob yet.
struct SqlParam {
    using Blob = std::vector<uint8_t>;
    std::variant<std::monostate, bool, int64_t, double, std::string, Blob> value;
    friend bool operator==(const SqlParam&, const SqlParam&) = default;
};

// Rows keep their values by column position, so a repeated column name loses nothing.
struct SqlResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Json>> rows;

    // "1. a | b" lines: a string as its content, any other value as compact JSON.
    std::string to_text() const;
    // The first column of every row: a string as its content, any other value as compact
    // JSON without surrounding double quotes.
    std::vector<std::string> first_column_as_list() const;
    // One object a row, members in ascending key order; a repeated column name takes the
    // first free suffix "_2", "_3", ... so `SELECT d.id, c.id` keeps both values.
    Json rows_as_objects() const;
};

class SqlError {
  public:
    enum class Kind {
        NotAQuery,
        ForbiddenKeyword,
        ForbiddenTable,
        MissingParameter,
        UnknownParameter,
        ParameterErrors,
        Database,
        TooSlow,
        TooManyRows,
        TooMuchData,
    };

    static SqlError not_a_query() { return SqlError(Kind::NotAQuery, {}); }
    static SqlError forbidden_keyword(std::string keyword) {
        return SqlError(Kind::ForbiddenKeyword, std::move(keyword));
    }
    static SqlError forbidden_table(std::string table) {
        return SqlError(Kind::ForbiddenTable, std::move(table));
    }
    static SqlError missing_parameter(std::string what) {
        return SqlError(Kind::MissingParameter, std::move(what));
    }
    static SqlError unknown_parameter(std::string name) {
        return SqlError(Kind::UnknownParameter, std::move(name));
    }
    static SqlError parameter_errors(std::vector<std::string> entries);
    static SqlError database(std::string text) { return SqlError(Kind::Database, std::move(text)); }
    static SqlError too_slow() { return SqlError(Kind::TooSlow, {}); }
    static SqlError too_many_rows() { return SqlError(Kind::TooManyRows, {}); }
    static SqlError too_much_data() { return SqlError(Kind::TooMuchData, {}); }

    Kind kind() const { return kind_; }
    // The table, keyword, parameter or database text the error names (empty for the rest).
    const std::string& payload() const { return payload_; }
    const std::vector<std::string>& entries() const { return entries_; }
    // The text the command gives back.
    std::string message() const;

  private:
    SqlError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
    std::vector<std::string> entries_;
};

template <class T>
using SqlOutcome = tl::expected<T, SqlError>;

// The statement with its named parameters replaced by ?1, ?2, ... and the values to bind.
struct RewrittenStatement {
    std::string sql;
    std::vector<SqlParam> params;
};

// The list in its quoted debug form: ["a", "b \"c\""].
std::string debug_list(const std::vector<std::string>& entries);

// Replaces every `:name` outside string literals, quoted identifiers and comments by the
// next ?N and takes its value from the context (a variable first, then content,
// selection_text and document_id). Every name that cannot be bound is one entry of the
// parameter-errors case.
SqlOutcome<RewrittenStatement> rewrite_parameters(std::string_view sql,
                                                  const types::ExecutionContext& context);

// The first table an authorizer refused during one run; the run reads it after the fact.
class DeniedSlot {
  public:
    void offer(std::string_view table);
    std::optional<std::string> table() const;

  private:
    mutable util::Mutex mutex_;
    std::optional<std::string> table_ GUARDED_BY(mutex_);
};

// The names a read may reach besides the statement's own: every object of the connection's
// schemas, the schema tables and everything else the engine keeps under "sqlite_", and every
// table-valued module (pragma_… among them). A read of any other name is of a common table
// expression the statement defines, whose own reads are judged where they happen.
class SchemaNames {
  public:
    // Nothing known: every name is taken for a table.
    SchemaNames() = default;
    explicit SchemaNames(const std::vector<std::string>& names);

    // Compared without regard to ASCII case, as the engine compares names.
    bool names_a_table(std::string_view name) const;

  private:
    bool known_ = false;
    std::vector<std::string> names_;  // lower-cased, sorted
};

enum class Verdict { Allow, Deny };

// What the authorizer answers for one action code of the database engine with its first two
// arguments (a table and column for a read, the function name second for a call). A read is
// allowed of the index tables and of names that are no table of `schema`.
Verdict authorize(int action, const char* arg1, const char* arg2, const SchemaNames& schema,
                  DeniedSlot& denied);

class SqlExecutor {
  public:
    // Text checks, on the statement lower-cased: a query, no forbidden keyword or schema
    // table anywhere (quoted text and comments included), and every table it names is an
    // allowed one or a common table expression it defines.
    static SqlOutcome<std::monostate> validate(std::string_view sql);

    // Validates, rewrites and runs the statement on a read-only connection of its own to
    // `db_file`, within the limits above.
    static SqlOutcome<SqlResult> execute(const std::filesystem::path& db_file, std::string_view sql,
                                         const types::ExecutionContext& context);
};

}  // namespace tavvel_lib::tavvels::sql_executor
