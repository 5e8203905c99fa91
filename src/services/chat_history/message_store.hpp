#pragma once
// Every statement on `chat_messages` and its full-text index `chat_messages_fts`. A save never
// replaces a row: it updates the row in place on a conflicting id, so the rowid stays and the
// table's update trigger moves the full-text entry (the implicit delete of a replace fires no
// trigger and would leave the old words indexed under a dead rowid).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "providers/records.hpp"
#include "services/chat_history/message_record.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_history {

// What a listing or a clear selects: the document id when given, else the file path.
struct MessageFilter {
    std::optional<std::string> document_id;
    std::optional<std::string> file_path;
};

// The search's hit count without a limit.
inline constexpr int64_t kDefaultSearchLimit = 20;

// The advisory `file_path`: the record's own when present (empty text included), else the
// path of its document's index row; no row, a NULL path or a failing lookup gives none.
std::optional<std::string> resolve_file_path_hint(const database::Connection& conn,
                                                  const ChatMessageRecord& record);
// Inserts the record, or updates every column of the row with its id; refuses an empty
// document id ("Cannot save chat message {id}: document_id is empty") before writing.
Status upsert_message(const database::Connection& conn, const ChatMessageRecord& record,
                      const std::optional<std::string>& file_path_hint);
// One row of the listing's 15 columns, by position.
Result<ChatMessageRecord> row_to_record(const database::Row& row);

Status save_message(const database::Database& db, const ChatMessageRecord& record);
// All records in one transaction: the first failure rolls every one of them back.
Status save_messages_batch(database::Database& db, const std::vector<ChatMessageRecord>& records);
// Oldest first; a negative limit is none, 0 lists nothing. Unreadable rows are left out.
Result<std::vector<ChatMessageRecord>> list_messages(const database::Database& db,
                                                     const MessageFilter& filter,
                                                     std::optional<int64_t> limit);
Status delete_message(const database::Database& db, std::string_view message_id);
Status clear_messages(const database::Database& db, const MessageFilter& filter);
Status clear_all_messages(const database::Database& db);
// `query` is an FTS5 expression used as given; hits best first.
Result<std::vector<ChatSearchResult>> search_messages(const database::Database& db,
                                                      std::string_view query,
                                                      const std::optional<std::string>& document_id,
                                                      int64_t limit);
// Moves a conversation to another document id; the number of messages moved.
Result<uint64_t> rekey_messages(const database::Database& db, std::string_view from_id,
                                std::string_view to_id);

// The conversation before a new turn: user and assistant messages oldest first, runs of one
// role collapsed to their last turn, leading assistant turns dropped.
Result<std::vector<providers::ChatMessage>> load_chat_history(const database::Database& db,
                                                              std::string_view document_id);

}  // namespace tavvel_lib::services::chat_history
