/*
 * Finds, writes, moves and deletes the rows of document_index, with SQL text fixed in the code and
 * values passed as bound parameters. The functions that take a Connection run under the lock and
 * transaction their caller already holds. Those that take a Database enter with_conn themselves,
 * so code already inside with_conn must call the Connection forms, as the mutex is not re-entrant.
 * Writers that give a bool derive it from the number of changed rows: false means that no row met
 * the condition, while a database failure comes back as an error.
 */
#include "database/document_rows.hpp"

#include "filesystem/clock_text.hpp"
#include "filesystem/frontmatter.hpp"

namespace tavvel_lib::database::document_rows {

using models::DocumentIndex;
using models::DocumentInfo;

namespace {

// `sql` must select id, file_path and title in that order and take one parameter, because the
// columns are read by position. The Entry holds its own strings, so it may leave the lock while
// the statement and row may not.
Result<std::optional<Entry>> first_entry(const Connection& conn, std::string_view sql,
                                         std::string_view key) {
    auto stmt = TRY(conn.prepare(sql));
    TRY(stmt.bind_all(key));
    if (!TRY(stmt.step())) return std::optional<Entry>{};
    const Row row = stmt.row();
    return std::optional<Entry>{Entry{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                      TRY(row.get<std::string>(2))}};
}

}  // namespace

// At most one row can match: the ON CONFLICT(file_path) clause in upsert_from_file requires a
// unique index on that column.
Result<std::optional<std::string>> id_at_path(const Connection& conn, std::string_view path) {
    return conn.query_optional<std::string>("SELECT id FROM document_index WHERE file_path = ?1",
                                            path);
}

// The Connection argument selects the overload above, which runs while with_conn holds the lock.
Result<std::optional<std::string>> id_at_path(const Database& db, std::string_view path) {
    return db.with_conn([&](const Connection& conn) { return id_at_path(conn, path); });
}

Result<std::optional<std::string>> path_of(const Connection& conn, std::string_view id) {
    return conn.query_optional<std::string>("SELECT file_path FROM document_index WHERE id = ?1",
                                            id);
}

Result<std::optional<std::string>> path_of(const Database& db, std::string_view id) {
    return db.with_conn([&](const Connection& conn) { return path_of(conn, id); });
}

Result<std::optional<Entry>> entry_of(const Database& db, std::string_view id) {
    return db.with_conn([&](const Connection& conn) {
        return first_entry(conn, "SELECT id, file_path, title FROM document_index WHERE id = ?1",
                           id);
    });
}

Result<std::optional<Entry>> entry_at_path(const Database& db, std::string_view path) {
    return db.with_conn([&](const Connection& conn) {
        return first_entry(
            conn, "SELECT id, file_path, title FROM document_index WHERE file_path = ?1", path);
    });
}

// A NULL summary is turned into "" by the query, while a NULL path stays distinguishable because
// it is read as an optional.
Result<std::optional<ChatEntry>> chat_entry_of(const Database& db, std::string_view id) {
    auto rows = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_map(
            "SELECT id, title, COALESCE(summary, ''), file_path FROM document_index WHERE id = ?1 "
            "LIMIT 1",
            [](const Row& row) -> Result<ChatEntry> {
                ChatEntry e;
                e.id = TRY(row.get<std::string>(0));
                e.title = TRY(row.get<std::string>(1));
                e.summary = TRY(row.get<std::string>(2));
                e.path = TRY(row.get<std::optional<std::string>>(3));
                return e;
            },
            id);
    }));
    // LIMIT 1 leaves zero or one element in the vector, so the front is the whole answer.
    if (rows.empty()) return std::optional<ChatEntry>{};
    return std::optional<ChatEntry>{std::move(rows.front())};
}

Result<std::optional<std::string>> hash_at_path(const Connection& conn, std::string_view path) {
    return conn.query_optional<std::string>(
        "SELECT file_hash FROM document_index WHERE file_path = ?1", path);
}

Result<std::vector<std::string>> all_paths(const Connection& conn) {
    return conn.query_map("SELECT file_path FROM document_index",
                          [](const Row& row) { return row.get<std::string>(0); });
}

// The select list and from_row both come from DocumentIndex and must agree on the column order. A
// row that fails to convert fails this call, unlike in list_entries.
Result<std::optional<DocumentIndex>> row_at_path(const Connection& conn, std::string_view path) {
    auto stmt = TRY(conn.prepare("SELECT " + DocumentIndex::columns() +
                                 " FROM document_index WHERE file_path = ?1"));
    TRY(stmt.bind_all(path));
    if (!TRY(stmt.step())) return std::optional<DocumentIndex>{};
    return std::optional<DocumentIndex>{TRY(DocumentIndex::from_row(stmt.row()))};
}

Result<std::vector<DocumentInfo>> list_entries(const Connection& conn) {
    auto stmt = TRY(conn.prepare("SELECT " + DocumentInfo::columns() +
                                 " FROM document_index ORDER BY file_modified_at DESC"));
    std::vector<DocumentInfo> out;
    while (TRY(stmt.step())) {
        // Only a conversion failure skips the row; a failing step still ends the whole listing
        // with an error.
        if (auto info = DocumentInfo::from_row(stmt.row())) out.push_back(std::move(*info));
    }
    return out;
}

// ?13 is used three times, so a new row gets one identical time for last_indexed_at, created_at
// and updated_at. RETURNING gives the id actually stored: if row "a" is already at the path and
// the call passes "b", the row is updated and "a" comes back. Callers must go on with the returned
// id, not the one they passed.
Result<std::string> upsert_from_file(const Connection& conn, std::string_view id,
                                     const FileRecord& r) {
    // On a clash of path every column the file and its text give is taken, so no column of
    // a former document at the path outlives it.
    auto stmt = TRY(conn.prepare(
        "INSERT INTO document_index (id, file_path, file_name, file_hash, file_size, "
        "file_modified_at, title, category, tags, summary, word_count, index_status, "
        "last_indexed_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?13, ?13) "
        "ON CONFLICT(file_path) DO UPDATE SET file_hash = excluded.file_hash, "
        "file_size = excluded.file_size, file_modified_at = excluded.file_modified_at, "
        "title = excluded.title, category = excluded.category, tags = excluded.tags, "
        "summary = excluded.summary, word_count = excluded.word_count, "
        "index_status = excluded.index_status, last_indexed_at = excluded.last_indexed_at, "
        "updated_at = excluded.updated_at "
        "RETURNING id"));
    // The order here must match ?1 to ?13 in the statement.
    TRY(stmt.bind_all(id, r.path, r.name, r.hash, r.size, r.modified_at, r.title, r.category,
                      r.tags, r.summary, r.word_count, r.index_status,
                      filesystem::utc_now_with_offset()));
    if (!TRY(stmt.step())) return fail(std::string(Connection::kNoRows));
    std::string stored = TRY(stmt.row().get<std::string>(0));
    // Stepping to the end completes the statement, so an error raised while it finishes is
    // returned instead of the id. The id is taken out first because the row is gone after the next
    // step.
    while (TRY(stmt.step())) {
    }
    return stored;
}

// Category, tags, summary, word count and index_status are not touched, so they keep describing
// the earlier text until another write. If another row already holds the new path, the unique
// index makes this an error, not false.
Result<bool> rebind_to_file(const Connection& conn, std::string_view id, const FileRecord& r) {
    const int64_t changed = TRY(conn.execute(
        "UPDATE document_index SET file_path = ?1, file_name = ?2, file_hash = ?3, "
        "file_size = ?4, file_modified_at = ?5, title = ?6, updated_at = ?7 WHERE id = ?8",
        r.path, r.name, r.hash, r.size, r.modified_at, r.title, filesystem::utc_now_with_offset(),
        id));
    return changed > 0;
}

Result<bool> upsert_from_buffer(const Connection& conn, std::string_view id,
                                const BufferRecord& r) {
    // The prefix is compared as bytes: LIKE would fold case and read "%" and "_".
    const int64_t changed = TRY(conn.execute(
        "INSERT INTO document_index (id, file_path, file_name, file_hash, file_size, "
        "file_modified_at, title, word_count, index_status, last_indexed_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), ?3, ?6, 'indexed', "
        "datetime('now'), datetime('now'), datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET file_hash = excluded.file_hash, "
        "file_size = excluded.file_size, file_modified_at = excluded.file_modified_at, "
        "title = excluded.title, word_count = excluded.word_count, "
        "index_status = 'indexed', last_indexed_at = excluded.last_indexed_at, "
        "updated_at = excluded.updated_at "
        "WHERE substr(CAST(document_index.file_path AS BLOB), 1, 10) = "
        "CAST('virtual://' AS BLOB)",
        id, r.path, r.title, r.hash, r.size, r.word_count));
    return changed > 0;
}

namespace {

// One statement for every move; ?7 NULL matches the row at ?6 whatever its id.
Result<bool> move_row(const Connection& conn, const std::optional<std::string_view>& id,
                      std::string_view from, const PathMove& m) {
    // With sets_category false, ?5 is ignored and the category stays; with it true, ?5 is written
    // even when NULL, which clears the category. A title of NULL keeps the old one. A different
    // row already at m.to makes the update fail with a constraint error.
    const int64_t changed = TRY(conn.execute(
        "UPDATE document_index SET file_path = ?1, file_name = ?2, title = COALESCE(?3, title), "
        "category = CASE WHEN ?4 THEN ?5 ELSE category END, updated_at = datetime('now') "
        "WHERE file_path = ?6 AND (?7 IS NULL OR id = ?7)",
        m.to, m.name, m.title, m.sets_category, m.category, from, id));
    return changed > 0;
}

}  // namespace

Result<bool> move_path(const Connection& conn, std::string_view from, const PathMove& move) {
    return move_row(conn, std::nullopt, from, move);
}

// The id and path are tested in the same statement that moves the row, so no other writer can get
// between the test and the change.
Result<bool> move_if_still_at(const Connection& conn, std::string_view id, std::string_view from,
                              const PathMove& move) {
    return move_row(conn, id, from, move);
}

// Mind the order: `to` is bound first. Zero means no row had `from`; an id `to` held by another
// row is an error.
Result<int64_t> rekey(const Connection& conn, std::string_view from, std::string_view to) {
    return conn.execute("UPDATE document_index SET id = ?1 WHERE id = ?2", to, from);
}

Result<bool> remove_if_still_at(const Connection& conn, std::string_view id,
                                std::string_view path) {
    const int64_t changed =
        TRY(conn.execute("DELETE FROM document_index WHERE id = ?1 AND file_path = ?2", id, path));
    return changed > 0;
}

// Succeeds also when no row has the id; remove_if_still_at and remove_at_path tell the two cases
// apart.
Status remove(const Connection& conn, std::string_view id) {
    TRY(conn.execute("DELETE FROM document_index WHERE id = ?1", id));
    return ok();
}

Result<bool> remove_at_path(const Connection& conn, std::string_view path) {
    const int64_t changed =
        TRY(conn.execute("DELETE FROM document_index WHERE file_path = ?1", path));
    return changed > 0;
}

// last_embedded_at keeps its old value. After this, mark_embedded with only_if_not_yet set passes
// the row over, so marking it again needs that flag off.
Status forget_embedding(const Connection& conn, std::string_view id) {
    TRY(conn.execute("UPDATE document_index SET embed_status = NULL WHERE id = ?1", id));
    return ok();
}

// The WHERE keeps rows that are already NULL from being rewritten.
Status forget_all_embeddings(const Connection& conn) {
    TRY(conn.execute(
        "UPDATE document_index SET embed_status = NULL WHERE embed_status IS NOT NULL"));
    return ok();
}

// With only_if_not_yet false, NOT ?3 is true and the row is written even if it was already marked,
// so true then means just that the id exists.
Result<bool> mark_embedded(const Connection& conn, std::string_view id, EmbeddedMark mark) {
    // A NULL status is not "not yet": `!=` with NULL is never true, as before.
    const int64_t changed = TRY(conn.execute(
        "UPDATE document_index SET embed_status = 'embedded', last_embedded_at = CASE WHEN ?2 "
        "THEN datetime('now') ELSE last_embedded_at END WHERE id = ?1 AND (NOT ?3 OR "
        "embed_status != 'embedded')",
        id, mark.stamped, mark.only_if_not_yet));
    return changed > 0;
}

Status touch_last_accessed(const Connection& conn, std::string_view id) {
    TRY(conn.execute("UPDATE document_index SET last_accessed = datetime('now') WHERE id = ?1",
                     id));
    return ok();
}

// NULL means "keep", so this cannot set a column to NULL, but an empty string is a value and is
// stored. updated_at changes even when no field is given.
Result<bool> edit_details(const Connection& conn, std::string_view id, const DetailsEdit& e) {
    const int64_t changed = TRY(conn.execute(
        "UPDATE document_index SET title = COALESCE(?2, title), summary = COALESCE(?3, summary), "
        "file_path = COALESCE(?4, file_path), file_name = COALESCE(?5, file_name), "
        "updated_at = datetime('now') WHERE id = ?1",
        id, e.title, e.summary, e.path, e.name));
    return changed > 0;
}

// The id is checked but not reserved. To rely on it being free, insert the row within the same
// locked operation or transaction.
Result<std::string> unused_id(const Connection& conn, const DrawId& draw) {
    for (int attempt = 0; attempt < kUnusedIdAttempts; ++attempt) {
        std::string candidate = draw();
        // A failed query ends the search at once; only an id that is taken leads to another draw.
        const auto taken = TRY(
            conn.query_optional<int64_t>("SELECT 1 FROM document_index WHERE id = ?1", candidate));
        if (!taken) return candidate;
    }
    return fail("No unused document id was found in " + std::to_string(kUnusedIdAttempts) +
                " draws.");
}

Result<std::string> unused_id(const Connection& conn) {
    return unused_id(conn, [] { return filesystem::frontmatter::generate_document_id(); });
}

// The lock is held across all draws but released on return, before the caller can insert a row.
Result<std::string> unused_id(const Database& db) {
    return db.with_conn([](const Connection& conn) { return unused_id(conn); });
}

}  // namespace tavvel_lib::database::document_rows
