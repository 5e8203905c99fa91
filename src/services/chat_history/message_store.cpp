/*
 * Runs the SQL that saves, lists, searches, moves and clears chat messages, and maps records to
 * rows and back. Both save functions resolve a file path hint and then call upsert_message on the
 * same connection. Listing and searching share row_to_record, which reads by position, so the
 * column lists and its indexes must change together. A row that fails to decode is skipped, while
 * a failing prepare, bind or step fails the whole call. load_chat_history reads its own three
 * columns and shapes the turns in memory afterwards.
 */
#include "services/chat_history/message_store.hpp"

#include <utility>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::chat_history {

using database::Connection;
using database::Database;
using database::Row;

namespace {

// The listing's columns, in the order row_to_record reads them.
constexpr std::string_view kColumns =
    "id, document_id, message_type, source, created_at, content, result_data, tool_calls, "
    "input_context, status, is_active, annotation_count, file_path, thinking, attachments";
// Must name the same columns in the same order as kColumns, since row_to_record decodes both. The
// prefix ties each name to the message table in the search's join.
constexpr std::string_view kAliasedColumns =
    "m.id, m.document_id, m.message_type, m.source, m.created_at, m.content, m.result_data, "
    "m.tool_calls, m.input_context, m.status, m.is_active, m.annotation_count, m.file_path, "
    "m.thinking, m.attachments";
// The message takes columns 0 to 14, so the rank that the search appends is at 15. A column added
// to the lists moves it.
constexpr int kRankColumn = 15;

// Every column is bound, so no table default applies; on a conflicting id every other column
// is set, `created_at` included, and the row keeps its rowid.
constexpr std::string_view kUpsert =
    "INSERT INTO chat_messages (id, file_path, document_id, role, content, message_type, source, "
    "status, is_active, tool_calls, input_context, result_data, annotation_count, created_at, "
    "thinking, attachments) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
    "ON CONFLICT(id) DO UPDATE SET file_path = excluded.file_path, "
    "document_id = excluded.document_id, role = excluded.role, content = excluded.content, "
    "message_type = excluded.message_type, source = excluded.source, status = excluded.status, "
    "is_active = excluded.is_active, tool_calls = excluded.tool_calls, "
    "input_context = excluded.input_context, result_data = excluded.result_data, "
    "annotation_count = excluded.annotation_count, created_at = excluded.created_at, "
    "thinking = excluded.thinking, attachments = excluded.attachments";

constexpr std::string_view kNoFilter = "Either document_id or file_path must be provided";

// sql views a literal with one ?1 placeholder, and value owns a copy of the text to bind there.
struct FilterClause {
    std::string_view sql;
    std::string value;
};

// With both fields set the document id wins and the path is ignored. With neither it fails before
// any SQL is built, so an empty filter cannot turn a clear into a wipe of the table.
Result<FilterClause> filter_clause(const MessageFilter& filter) {
    if (filter.document_id) return FilterClause{"document_id = ?1", *filter.document_id};
    if (filter.file_path) return FilterClause{"file_path = ?1", *filter.file_path};
    return fail(std::string(kNoFilter));
}

// An absent field stays absent here instead of becoming the JSON text "null".
std::optional<std::string> compact_or_null(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    return compact_json(*value);
}

// A JSON-valued column: NULL or text that is not JSON gives none; another storage type fails.
Result<std::optional<Json>> json_column(const Row& row, int index) {
    auto text = TRY(row.get<std::optional<std::string>>(index));
    if (!text) return std::optional<Json>{};
    // Text that does not parse costs only this field. A failure of the read above passes through
    // row_to_record and costs the whole row.
    auto parsed = util::json::parse_strict(*text);
    if (!parsed) return std::optional<Json>{};
    return std::optional<Json>{std::move(*parsed)};
}

// Each hit or row decoded; one that fails to decode is left out.
template <class T, class Decode>
Status collect_rows(database::Statement& stmt, std::vector<T>& out, Decode decode) {
    // An error from step leaves through TRY, so a database failure is not taken for the end of the
    // rows. Only decoding errors are passed over.
    while (TRY(stmt.step())) {
        if (auto item = decode(stmt.row())) out.push_back(std::move(*item));
    }
    return ok();
}

struct HistoryRow {
    std::string role;
    std::string content;
    std::optional<std::string> attachments;
};

// The positions follow the SELECT in load_chat_history. NULL content becomes empty text, while
// NULL attachments stay absent so that no parse is tried.
Result<HistoryRow> history_row(const Row& row) {
    HistoryRow h;
    h.role = TRY(row.get<std::string>(0));
    h.content = TRY(row.get<std::optional<std::string>>(1)).value_or("");
    h.attachments = TRY(row.get<std::optional<std::string>>(2));
    return h;
}

}  // namespace

std::optional<std::string> resolve_file_path_hint(const Connection& conn,
                                                  const ChatMessageRecord& record) {
    if (record.file_path) return record.file_path;
    // A lookup that fails leaves the hint empty: the message is saved all the same.
    auto path = database::document_rows::path_of(conn, record.document_id);
    if (!path) return std::nullopt;
    return std::move(*path);
}

Status upsert_message(const Connection& conn, const ChatMessageRecord& r,
                      const std::optional<std::string>& file_path_hint) {
    if (r.document_id.empty())
        return fail("Cannot save chat message " + r.id + ": document_id is empty");
    // The arguments follow ?1 to ?16 in kUpsert, an order that differs from kColumns. The role is
    // derived from the message type, and the path stored is the hint, not the record's own field.
    // Absent content is stored as empty text and an absent is_active as 0, so both read back as
    // present values.
    TRY(conn.execute(kUpsert, r.id, file_path_hint, r.document_id, role_for(r.message_type),
                     r.content.value_or(""), r.message_type, compact_or_null(r.source), r.status,
                     int64_t{r.is_active.value_or(false) ? 1 : 0}, compact_or_null(r.tool_calls),
                     compact_or_null(r.input_context), compact_or_null(r.result_data),
                     r.annotation_count, r.created_at, r.thinking, compact_or_null(r.attachments)));
    return ok();
}

Result<ChatMessageRecord> row_to_record(const Row& row) {
    ChatMessageRecord m;
    m.id = TRY(row.get<std::string>(0));
    // A NULL document id reads back as empty text, and upsert_message would refuse such a record
    // if it were saved again unchanged.
    m.document_id = TRY(row.get<std::optional<std::string>>(1)).value_or("");
    m.message_type = TRY(row.get<std::string>(2));
    m.source = TRY(json_column(row, 3));
    m.created_at = TRY(row.get<std::string>(4));
    m.content = TRY(row.get<std::optional<std::string>>(5));
    m.result_data = TRY(json_column(row, 6));
    m.tool_calls = TRY(json_column(row, 7));
    m.input_context = TRY(json_column(row, 8));
    m.status = TRY(row.get<std::optional<std::string>>(9));
    m.is_active = TRY(row.get<std::optional<bool>>(10));
    m.annotation_count = TRY(row.get<std::optional<int32_t>>(11)).value_or(0);
    m.file_path = TRY(row.get<std::optional<std::string>>(12));
    m.thinking = TRY(row.get<std::optional<std::string>>(13));
    m.attachments = TRY(json_column(row, 14));
    return m;
}

Status save_message(const Database& db, const ChatMessageRecord& record) {
    return db.with_conn([&](const Connection& conn) -> Status {
        return upsert_message(conn, record, resolve_file_path_hint(conn, record));
    });
}

Status save_messages_batch(Database& db, const std::vector<ChatMessageRecord>& records) {
    // TRY inside the lambda hands the failure to in_transaction, which ends the batch. Records are
    // written in order, so when two share an id the later one updates the row the earlier one
    // wrote.
    return database::in_transaction(db, [&](Connection& conn) -> Status {
        for (const auto& record : records)
            TRY(upsert_message(conn, record, resolve_file_path_hint(conn, record)));
        return ok();
    });
}

Result<std::vector<ChatMessageRecord>> list_messages(const Database& db,
                                                     const MessageFilter& filter,
                                                     std::optional<int64_t> limit) {
    const auto clause = TRY(filter_clause(filter));
    // Only the fixed clause text is spliced into the statement; the id or path is bound as ?1.
    // Timestamps are saved as text, so oldest first holds when they share a format that sorts by
    // time, such as ISO 8601 in one zone. Rows with equal timestamps have no set order.
    std::string sql = "SELECT " + std::string(kColumns) + " FROM chat_messages WHERE " +
                      std::string(clause.sql) + " ORDER BY created_at ASC";
    // Written out rather than bound: a negative LIMIT is SQLite's "no limit".
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    return db.with_conn([&](const Connection& conn) -> Result<std::vector<ChatMessageRecord>> {
        auto stmt = TRY(conn.prepare(sql));
        TRY(stmt.bind_all(clause.value));
        std::vector<ChatMessageRecord> out;
        TRY(collect_rows(stmt, out, [](const Row& row) { return row_to_record(row); }));
        return out;
    });
}

Status delete_message(const Database& db, std::string_view message_id) {
    return db.with_conn([&](const Connection& conn) -> Status {
        // The count of deleted rows is dropped, so an id that matches nothing still succeeds.
        TRY(conn.execute("DELETE FROM chat_messages WHERE id = ?1", message_id));
        return ok();
    });
}

Status clear_messages(const Database& db, const MessageFilter& filter) {
    const auto clause = TRY(filter_clause(filter));
    const std::string sql = "DELETE FROM chat_messages WHERE " + std::string(clause.sql);
    return db.with_conn([&](const Connection& conn) -> Status {
        TRY(conn.execute(sql, clause.value));
        return ok();
    });
}

// Emptying the table takes this separate call, because clear_messages fails when its filter names
// nothing.
Status clear_all_messages(const Database& db) {
    return db.with_conn([](const Connection& conn) -> Status {
        TRY(conn.execute("DELETE FROM chat_messages"));
        return ok();
    });
}

Result<std::vector<ChatSearchResult>> search_messages(const Database& db, std::string_view query,
                                                      const std::optional<std::string>& document_id,
                                                      int64_t limit) {
    std::string sql = "SELECT " + std::string(kAliasedColumns) +
                      ", fts.rank FROM chat_messages_fts fts "
                      "JOIN chat_messages m ON m.rowid = fts.rowid "
                      "WHERE chat_messages_fts MATCH ?1";
    // The limit's placeholder moves with the document filter: it is ?3 when an id takes ?2, and ?2
    // otherwise. The two bind_all calls below must keep to the same numbering. Ascending order
    // puts the best hit first, as a lower rank is better.
    sql += document_id ? " AND m.document_id = ?2 ORDER BY fts.rank LIMIT ?3"
                       : " ORDER BY fts.rank LIMIT ?2";
    return db.with_conn([&](const Connection& conn) -> Result<std::vector<ChatSearchResult>> {
        auto stmt = TRY(conn.prepare(sql));
        if (document_id) {
            TRY(stmt.bind_all(query, *document_id, limit));
        } else {
            TRY(stmt.bind_all(query, limit));
        }
        std::vector<ChatSearchResult> out;
        // FTS5 parses the expression when the statement runs, so a malformed query comes out here
        // as a failure and not as an empty list of hits.
        TRY(collect_rows(stmt, out, [](const Row& row) -> Result<ChatSearchResult> {
            ChatSearchResult hit;
            hit.message = TRY(row_to_record(row));
            hit.rank = TRY(row.get<double>(kRankColumn));
            return hit;
        }));
        return out;
    });
}

Result<uint64_t> rekey_messages(const Database& db, std::string_view from_id,
                                std::string_view to_id) {
    // Without this return, the update would rewrite each matching row with the id it already has
    // and report those rows as moved.
    if (from_id == to_id) return uint64_t{0};
    const int64_t moved = TRY(db.with_conn([&](const Connection& conn) -> Result<int64_t> {
        // The new id is ?1 and the old one ?2, the reverse of the parameter order. Messages
        // already under the new id stay there, so the two conversations merge. The file_path
        // column is left as it was.
        return conn.execute("UPDATE chat_messages SET document_id = ?1 WHERE document_id = ?2",
                            to_id, from_id);
    }));
    if (moved != 0)
        log::info("[rekey_chat_messages] migrated {} message(s): {} \u2192 {}", moved, from_id,
                  to_id);
    return static_cast<uint64_t>(moved);
}

Result<std::vector<providers::ChatMessage>> load_chat_history(const Database& db,
                                                              std::string_view document_id) {
    auto rows = TRY(db.with_conn([&](const Connection& conn) -> Result<std::vector<HistoryRow>> {
        // The type filter matters because role_for stores each type other than "user" under the
        // role "assistant". Without it, such a row could displace a real assistant turn when runs
        // are collapsed below.
        auto stmt = TRY(conn.prepare(
            "SELECT role, content, attachments FROM chat_messages WHERE document_id = ?1 "
            "AND message_type IN ('user', 'assistant') ORDER BY created_at ASC"));
        TRY(stmt.bind_all(document_id));
        std::vector<HistoryRow> out;
        TRY(collect_rows(stmt, out, history_row));
        return out;
    }));
    std::vector<providers::ChatMessage> turns;
    for (auto& row : rows) {
        providers::ChatMessage turn;
        turn.role = std::move(row.role);
        turn.content = std::move(row.content);
        if (row.attachments) turn.attachments = parse_stored_attachments(*row.attachments);
        // Of consecutive turns with one role only the last is kept.
        if (!turns.empty() && turns.back().role == turn.role) {
            // The whole turn is replaced, so the earlier one's content and attachments go with it;
            // nothing is merged. The rows user A, user B, assistant C, assistant D leave B and D.
            turns.back() = std::move(turn);
        } else {
            turns.push_back(std::move(turn));
        }
    }
    // The conversation starts with a user turn or not at all.
    std::size_t head = 0;
    while (head < turns.size() && turns[head].role == "assistant") ++head;
    // Runs are already collapsed, so at most one assistant turn leads. If it is the only turn,
    // head equals the size and the result is empty; with no turns at all the erased range is empty
    // too.
    turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(head));
    return turns;
}

}  // namespace tavvel_lib::services::chat_history
