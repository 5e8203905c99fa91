#pragma once
// Keeping the `chunks` rows of a document in step with its text: the full re-chunk, the
// incremental synchronisation that keeps unchanged chunks (and so their vectors) by content
// hash, and the freshness check of an editor buffer against the stored chunks.
//
// Every writer runs in one transaction: a failure leaves the stored chunks exactly as they
// were. Chunk rows are deleted only after their vectors (chunk_embeddings.hpp explains why).
// Texts handed in are whole documents; the front matter is removed as the editor does, and
// the body is chunked with the fixed limits and the title as default path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chunking {

struct ChunkSyncResult {
    std::vector<int64_t> unchanged_ids;  // kept rows, in the order of the new chunks
    std::vector<int64_t> new_ids;        // inserted rows, in the order of the new chunks
    std::vector<int64_t> deleted_ids;    // removed rows
    uint64_t chunk_count = 0;            // chunks the chunker produced
};

// Lower-case hex SHA-256 of the content exactly as chunked.
std::string compute_content_hash(std::string_view content);

// True when the document is a playbook; its chunks and vectors are then removed.
Result<bool> exclude_if_playbook(database::Database& db, std::string_view document_id);

// Replaces every chunk row of the document with a fresh chunking of `text`; gives the rows
// written (createdAt null).
Result<std::vector<database::models::Chunk>> chunk_document_full(database::Database& db,
                                                                 std::string_view document_id,
                                                                 std::string_view text,
                                                                 std::string_view title);

// Re-chunks `text` and changes only what changed: a row whose hash a new chunk has is kept
// (position, path, offsets and tokens updated), other new chunks are inserted, rows left
// over are deleted with their vectors.
Result<ChunkSyncResult> sync_document_chunks(database::Database& db, std::string_view document_id,
                                             std::string_view text, std::string_view title);

// True when the stored chunks are exactly those `buffer` would give (the same multiset of
// content hashes). The buffer side is cached per document until the buffer or title change.
Result<bool> document_index_matches_buffer(const database::Database& db,
                                           std::string_view document_id, std::string_view buffer,
                                           std::string_view title);

// Forgets the cached buffer side of a document.
void evict_freshness_entry(std::string_view document_id);

// How many times the freshness check has chunked a buffer (tests watch the cache with it).
uint64_t freshness_chunk_runs();

}  // namespace tavvel_lib::services::chunking
