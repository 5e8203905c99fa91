/*
 * Turns a document's text into rows of the chunks table and tells whether those rows still match
 * an editor buffer. Both write paths first drop the chunks of a playbook, then chunk the body
 * outside any transaction, and only then write in a transaction of their own. The full path
 * replaces every row, while the sync path pairs old rows with new chunks by content hash. The
 * freshness check writes no rows: it compares hash counts, taking the buffer's side from a
 * process-wide cache behind a mutex and reading the stored side anew on each call.
 */
#include "services/index/chunk_sync.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/paths.hpp"
#include "services/index/chunker.hpp"
#include "services/index/vector_rows.hpp"
#include "util/hash.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::chunking {

using database::Connection;
using database::Database;
using database::Transaction;
using database::models::Chunk;

namespace {

// Only the body reaches the chunker, so chunk offsets count from the start of the body, not from
// the start of the file with its front matter.
Result<std::vector<ChunkResult>> chunk_body(std::string_view text, std::string_view title) {
    const auto body = filesystem::frontmatter::strip_frontmatter_matching_editor(text);
    return MarkdownChunker().chunk(body.body, title);
}

constexpr const char* kInsertChunk =
    "INSERT INTO chunks (document_id, chunk_index, content, content_hash, token_count, "
    "start_offset, end_offset, section_path, chunk_type) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Positions, token counts and offsets are stored as 32-bit integers; a document too large
// for them is refused rather than stored wrong.
Result<int32_t> as_i32(uint64_t v, const char* what) {
    // 2147483647 still passes; 2147483648 is the first value refused.
    if (v > uint64_t(INT32_MAX)) {
        return fail(std::string("The document is too large to index: a chunk ") + what +
                    " does not fit the index.");
    }
    return static_cast<int32_t>(v);
}

// Every conversion comes before the INSERT, so a value that does not fit fails before this row is
// written. Rows inserted earlier for the same document are undone by the caller's transaction.
Result<Chunk> insert_chunk(const Connection& conn, std::string_view document_id, uint64_t index,
                           const ChunkResult& c) {
    Chunk row;
    row.document_id = std::string(document_id);
    row.chunk_index = TRY(as_i32(index, "position"));
    row.content = c.content;
    row.content_hash = compute_content_hash(c.content);
    row.token_count = TRY(as_i32(c.token_count, "token count"));
    row.start_offset = TRY(as_i32(c.start_offset, "offset"));
    row.end_offset = TRY(as_i32(c.end_offset, "offset"));
    row.section_path = c.section_path;
    row.chunk_type = std::string(chunk_type_name(c.chunk_type));
    TRY(conn.execute(kInsertChunk, row.document_id, row.chunk_index, row.content, row.content_hash,
                     *row.token_count, *row.start_offset, *row.end_offset, *row.section_path,
                     row.chunk_type));
    // Must directly follow the INSERT on the same connection, since another insert in between
    // would change the id reported here.
    row.id = conn.last_insert_rowid();
    return row;
}

// Needs a transaction opened by the caller. A document without a stored path counts as no
// playbook, and true comes back for a playbook even when it had no chunks to remove.
Result<bool> purge_if_playbook(const Connection& conn, std::string_view document_id) {
    auto path = TRY(database::document_rows::path_of(conn, document_id));
    if (!path || !filesystem::paths::is_playbook_path(*path)) return false;
    TRY(chunk_embeddings::delete_document_chunks(conn, document_id));
    return true;
}

// ---- freshness cache ------------------------------------------------------------------------

struct FreshnessEntry {
    uint64_t fingerprint = 0;
    std::map<std::string, uint64_t> hash_counts;
};

// One entry per document id, holding only the latest buffer seen. It says nothing about stored
// rows, so writing chunks does not make an entry out of date.
struct FreshnessCache {
    util::Mutex mutex;
    std::unordered_map<std::string, FreshnessEntry> entries GUARDED_BY(mutex);
};

FreshnessCache& freshness_cache() {
    static FreshnessCache cache;
    return cache;
}

std::atomic<uint64_t> g_freshness_chunk_runs{0};

// FNV-1a over the buffer, a 0xFF byte, the title and a 0xFF byte: stable within the process,
// which is all the cache needs (0xFF never occurs in UTF-8, so the fields cannot run together).
uint64_t fingerprint(std::string_view buffer, std::string_view title) {
    uint64_t h = 14695981039346656037ull;
    auto feed = [&](std::string_view s) {
        // The unsigned type matters: a signed byte above 0x7F would be sign-extended and flip the
        // upper bits of h as well.
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xFF;
        h *= 1099511628211ull;
    };
    feed(buffer);
    feed(title);
    return h;
}

}  // namespace

std::string compute_content_hash(std::string_view content) { return util::sha256_hex(content); }

Result<bool> exclude_if_playbook(Database& db, std::string_view document_id) {
    return in_transaction(db, [&](Connection& conn) -> Result<bool> {
        const bool purged = TRY(purge_if_playbook(conn, document_id));
        return purged;
    });
}

Result<std::vector<Chunk>> chunk_document_full(Database& db, std::string_view document_id,
                                               std::string_view text, std::string_view title) {
    if (TRY(exclude_if_playbook(db, document_id))) return std::vector<Chunk>{};
    // A text that fails to chunk returns here, before the old rows are touched.
    const auto chunks = TRY(chunk_body(text, title));
    return in_transaction(db, [&](Connection& conn) -> Result<std::vector<Chunk>> {
        // Unchanged chunks are removed and inserted again too, so row ids do not survive this
        // path.
        TRY(chunk_embeddings::delete_document_chunks(conn, document_id));
        std::vector<Chunk> rows;
        rows.reserve(chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i)
            rows.push_back(TRY(insert_chunk(conn, document_id, i, chunks[i])));
        return rows;
    });
}

Result<ChunkSyncResult> sync_document_chunks(Database& db, std::string_view document_id,
                                             std::string_view text, std::string_view title) {
    // The result stays empty for a playbook: the rows just purged are not listed in deleted_ids.
    if (TRY(exclude_if_playbook(db, document_id))) return ChunkSyncResult{};
    const auto chunks = TRY(chunk_body(text, title));
    return in_transaction(db, [&](Connection& conn) -> Result<ChunkSyncResult> {
        // Stored rows by hash, each list in reading order.
        std::unordered_map<std::string, std::vector<int64_t>> by_hash;
        std::vector<int64_t> loaded;
        {
            // The inner scope ends the read statement before the loop below starts writing to the
            // same table.
            auto stmt = TRY(conn.prepare(
                "SELECT id, chunk_index, content_hash FROM chunks WHERE document_id = ?1"));
            TRY(stmt.bind_all(document_id));
            TRY(stmt.for_each([&](const database::Row& row) -> Status {
                const auto id = TRY(row.get<int64_t>(0));
                by_hash[TRY(row.get<std::string>(2))].push_back(id);
                loaded.push_back(id);
                return ok();
            }));
        }
        std::unordered_map<std::string, std::size_t> taken;  // how many of each list are kept
        std::unordered_set<int64_t> kept;
        ChunkSyncResult result;
        result.chunk_count = chunks.size();
        // Each stored row is used at most once, so repeated content is matched by count. With rows
        // 1 and 2 of hash A and row 3 of hash B, new chunks A, C, A, A keep 1, insert C, keep 2
        // and insert the last A; row 3 is left over and deleted.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const ChunkResult& c = chunks[i];
            const std::string hash = compute_content_hash(c.content);
            auto it = by_hash.find(hash);
            // Starts at 0 for a hash not met before; the reference lets used++ below advance the
            // stored count.
            std::size_t& used = taken[hash];
            if (it != by_hash.end() && used < it->second.size()) {
                const int64_t id = it->second[used++];
                kept.insert(id);
                // Equal hashes mean equal content, so the text is not rewritten, and the row keeps
                // the id its vectors hang on.
                TRY(conn.execute(
                    "UPDATE chunks SET chunk_index = ?1, section_path = ?2, start_offset = ?3, "
                    "end_offset = ?4, token_count = ?5 WHERE id = ?6",
                    TRY(as_i32(i, "position")), c.section_path,
                    TRY(as_i32(c.start_offset, "offset")), TRY(as_i32(c.end_offset, "offset")),
                    TRY(as_i32(c.token_count, "token count")), id));
                result.unchanged_ids.push_back(id);
            } else {
                result.new_ids.push_back(TRY(insert_chunk(conn, document_id, i, c)).id);
            }
        }
        std::vector<int64_t> stale;
        // Walks the ids as loaded rather than the hash map, whose order is unspecified, so
        // deleted_ids follows the order the rows were read in.
        for (int64_t id : loaded)
            if (!kept.count(id)) stale.push_back(id);
        TRY(chunk_embeddings::remove_chunk_vectors(conn, stale));
        for (int64_t id : stale) TRY(conn.execute("DELETE FROM chunks WHERE id = ?1", id));
        result.deleted_ids = std::move(stale);
        return result;
    });
}

Result<bool> document_index_matches_buffer(const Database& db, std::string_view document_id,
                                           std::string_view buffer, std::string_view title) {
    const uint64_t print = fingerprint(buffer, title);
    std::map<std::string, uint64_t> wanted;
    bool cached = false;
    {
        auto& cache = freshness_cache();
        util::MutexLock lock(cache.mutex);
        auto it = cache.entries.find(std::string(document_id));
        if (it != cache.entries.end() && it->second.fingerprint == print) {
            // Copied so the lock can be released before the database is read.
            wanted = it->second.hash_counts;
            cached = true;
        }
    }
    if (!cached) {
        // Relaxed is enough because the counter orders no other memory.
        g_freshness_chunk_runs.fetch_add(1, std::memory_order_relaxed);
        // Runs without the lock, so a long chunking does not hold up checks of other documents;
        // two threads may chunk the same buffer, and the later one overwrites the entry. A failure
        // returns before anything is cached.
        for (const auto& c : TRY(chunk_body(buffer, title)))
            ++wanted[compute_content_hash(c.content)];
        auto& cache = freshness_cache();
        util::MutexLock lock(cache.mutex);
        cache.entries[std::string(document_id)] = FreshnessEntry{print, wanted};
    }
    std::map<std::string, uint64_t> stored;
    TRY(db.with_conn([&](const Connection& conn) -> Status {
        auto stmt = TRY(conn.prepare("SELECT content_hash FROM chunks WHERE document_id = ?1"));
        TRY(stmt.bind_all(document_id));
        return stmt.for_each([&](const database::Row& row) -> Status {
            ++stored[TRY(row.get<std::string>(0))];
            return ok();
        });
    }));
    // Counts matter but order does not: two stored copies of a hash against one in the buffer give
    // false, while the same chunks in another order give true.
    return stored == wanted;
}

// An id without an entry is left alone; after a removal the next check chunks the buffer again.
void evict_freshness_entry(std::string_view document_id) {
    auto& cache = freshness_cache();
    util::MutexLock lock(cache.mutex);
    cache.entries.erase(std::string(document_id));
}

// Runs whose chunking failed are counted too, as the counter rises before the chunker is called.
uint64_t freshness_chunk_runs() { return g_freshness_chunk_runs.load(); }

}  // namespace tavvel_lib::services::chunking
