#pragma once
// The one owner of the rows of document_index: finding a row by id or by path, writing a
// document's row from its file record or from an editor buffer, moving and removing it. Every
// writer of the table, in the services and the commands alike, comes through here, so the
// rows are written one way. Every value is bound.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "database/sqlite.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database::document_rows {

// The index_status of a row whose text was read, and of one that waits for its first chunks.
inline constexpr std::string_view kIndexed = "indexed";
inline constexpr std::string_view kPending = "pending";

// How many fresh ids unused_id draws before it gives up.
inline constexpr int kUnusedIdAttempts = 8;

// What a document's row holds from its file (path to title) and from its text (category to
// word count).
struct FileRecord {
    std::string path;
    std::string name;
    std::string hash;
    int64_t size = 0;
    std::string modified_at;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::string> tags;  // compact JSON list
    std::optional<std::string> summary;
    int64_t word_count = 0;
    std::string index_status = std::string(kIndexed);
};

// What the row of an unsaved document ("virtual://" path) holds from its editor buffer.
struct BufferRecord {
    std::string path;
    std::string title;  // also stored as the file name
    std::string hash;   // of the whole buffer
    int64_t size = 0;
    int64_t word_count = 0;
};

// The id, path and title of a row.
struct Entry {
    std::string id;
    std::string path;
    std::string title;
};

// What the document chat reads of a row: its id, title, summary ("" when none) and path (none
// when the column is NULL).
struct ChatEntry {
    std::string id;
    std::string title;
    std::string summary;
    std::optional<std::string> path;
};

// The id of the row at `path`; nothing when no row is there.
Result<std::optional<std::string>> id_at_path(const Connection& conn, std::string_view path);
Result<std::optional<std::string>> id_at_path(const Database& db, std::string_view path);

// The path of the row `id`; nothing when no row has the id.
Result<std::optional<std::string>> path_of(const Connection& conn, std::string_view id);
Result<std::optional<std::string>> path_of(const Database& db, std::string_view id);

// The id, path and title of the row `id`, or of the row at `path`.
Result<std::optional<Entry>> entry_of(const Database& db, std::string_view id);
Result<std::optional<Entry>> entry_at_path(const Database& db, std::string_view path);

// The chat's view of the row `id`; nothing when no row has the id. A row without a title
// fails the read.
Result<std::optional<ChatEntry>> chat_entry_of(const Database& db, std::string_view id);

// The stored hash of the file at `path`; nothing when no row is there.
Result<std::optional<std::string>> hash_at_path(const Connection& conn, std::string_view path);

// The path of every row, in the order SQLite gives them.
Result<std::vector<std::string>> all_paths(const Connection& conn);

// The whole row at `path`; nothing when no row is there.
Result<std::optional<models::DocumentIndex>> row_at_path(const Connection& conn,
                                                         std::string_view path);

// Every row as a list entry, the newest file first; a row that does not read is left out.
Result<std::vector<models::DocumentInfo>> list_entries(const Connection& conn);

// Inserts the row of document `id` from its file record. When a row is at the record's path
// already, that row takes every column of the record and keeps its id, file name and
// created_at. A row elsewhere holding `id` fails with the database's constraint error. Gives
// the id the row at the path holds afterwards.
Result<std::string> upsert_from_file(const Connection& conn, std::string_view id,
                                     const FileRecord& record);

// The row `id`, whose file is gone, takes the file at the record's new path: its path, name,
// hash, size, time and title. False when no row has the id.
Result<bool> rebind_to_file(const Connection& conn, std::string_view id, const FileRecord& record);

// Inserts the row of an unsaved document from its buffer, or updates it while it is itself
// unsaved (its path and file name stay). False when `id` is a row indexed from a file, which
// is left as it was.
Result<bool> upsert_from_buffer(const Connection& conn, std::string_view id,
                                const BufferRecord& record);

// Where a row goes when its file is renamed or moved: the new path and file name, and the
// title and category when the move decides them (nothing keeps the row's own).
struct PathMove {
    std::string to;
    std::string name;
    std::optional<std::string> title;
    bool sets_category = false;
    std::optional<std::string> category;  // NULL when sets_category and nothing is given
};

// Moves the row at `from` to the new path. Gives whether a row was there.
Result<bool> move_path(const Connection& conn, std::string_view from, const PathMove& move);
// The same, only while the row at `from` is still the row `id`.
Result<bool> move_if_still_at(const Connection& conn, std::string_view id, std::string_view from,
                              const PathMove& move);

// Gives the row `from` the id `to`; the child tables are the caller's, in the same
// transaction with foreign keys deferred. Gives how many rows changed.
Result<int64_t> rekey(const Connection& conn, std::string_view from, std::string_view to);

// Deletes the row `id` only while it is still at `path`: a row re-keyed or moved meanwhile is
// kept. True when it was deleted. Its chunks go with it; their vectors are the caller's.
Result<bool> remove_if_still_at(const Connection& conn, std::string_view id, std::string_view path);

// Deletes the row `id`, wherever it is.
Status remove(const Connection& conn, std::string_view id);
// Deletes the row at `path`, whatever its id. Gives whether a row was there.
Result<bool> remove_at_path(const Connection& conn, std::string_view path);

// Forgets that the document `id` was embedded (its embed_status becomes NULL).
Status forget_embedding(const Connection& conn, std::string_view id);

// Forgets every embedding of every row.
Status forget_all_embeddings(const Connection& conn);

// Records that the document `id` is embedded; `stamped` also sets last_embedded_at, and
// `only_if_not_yet` leaves a row already marked (or never marked) as it is. Gives whether
// the row changed.
struct EmbeddedMark {
    bool stamped = false;
    bool only_if_not_yet = false;
};
Result<bool> mark_embedded(const Connection& conn, std::string_view id, EmbeddedMark mark = {});

// Records that the AI used the document `id` now (last_accessed).
Status touch_last_accessed(const Connection& conn, std::string_view id);

// The columns a person edits by hand; nothing keeps the row's own. A rename gives path and
// name together.
struct DetailsEdit {
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::string> path;
    std::optional<std::string> name;
};
// Writes the edit and stamps updated_at. Gives whether the row `id` was there.
Result<bool> edit_details(const Connection& conn, std::string_view id, const DetailsEdit& edit);

// A fresh id that no row holds, drawn from `draw` at most kUnusedIdAttempts times.
using DrawId = std::function<std::string()>;
Result<std::string> unused_id(const Connection& conn, const DrawId& draw);
// The same with the front matter's own id generator.
Result<std::string> unused_id(const Connection& conn);
Result<std::string> unused_id(const Database& db);

}  // namespace tavvel_lib::database::document_rows
