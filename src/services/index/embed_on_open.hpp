#pragma once
// Indexing an editor buffer that has no file (a "virtual://" document) so the chat's semantic
// search finds its passages: the buffer is chunked and its new chunks embedded with the
// default model, all within a time limit. Whatever goes wrong, the partial index is rolled
// back (rollback_ephemeral_index), so such a document is either fully indexed or absent.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "runtime/runtime.hpp"
#include "services/index/ephemeral_index.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::services::embed_on_open {

inline constexpr std::string_view kVirtualPrefix = "virtual://";

struct EmbedOnOpenOptions {
    // The whole indexing and embedding of one call.
    runtime::Duration limit = std::chrono::seconds(30);
};

// Writes the document's index row from the buffer (hash, size, words; the title as file
// name) and synchronises its chunks; gives the ids of the chunks it inserted. The path must
// be a "virtual://" one, the buffer no larger than a document file may be, and an id
// already indexed from a file is refused untouched.
Result<std::vector<int64_t>> index_ephemeral_from_buffer(database::Database& db,
                                                         std::string_view document_id,
                                                         std::string_view path,
                                                         std::string_view buffer,
                                                         std::string_view title);

// Indexes and embeds the buffer, then marks the document embedded, recounts the statistics
// and sends `indexing:document-embedded`. Never fails: a failure, the time limit or a
// discard of the document meanwhile is logged and rolled back.
void index_and_embed(const shell::App& app, database::Database& db, std::string_view document_id,
                     std::string_view path, std::string_view buffer, std::string_view title,
                     const EmbedOnOpenOptions& options = {});

}  // namespace tavvel_lib::services::embed_on_open
