#pragma once
// A database with indexed documents, chunk rows and vectors, for the index service tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "support/database_support.hpp"

namespace tavvel_test::index {

struct ChunkRow {
    int64_t id = 0;
    int64_t chunk_index = 0;
    std::string content;
    std::string section_path;
    bool operator==(const ChunkRow&) const = default;
};

class IndexFixture {
  public:
    IndexFixture();
    tavvel_lib::database::Database& db() { return *db_; }
    std::shared_ptr<tavvel_lib::database::Database> shared() { return db_; }
    const tavvel_test::TempDir& dir() const { return dir_; }

    // A document_index row for `id` at `path`.
    void add_document(const std::string& id, const std::string& path,
                      const std::string& title = "Doc");
    // The document's chunk rows by chunk index, then id.
    std::vector<ChunkRow> chunks(const std::string& document_id);
    // A vector in vec_chunks_1024 and its chunk_embeddings row (default model).
    void add_vector(int64_t chunk_id);
    int64_t vectors_for(int64_t chunk_id);
    int64_t count(const std::string& sql);
    void exec(const std::string& sql);
    // A chunk row; its id.
    int64_t add_chunk(const std::string& document_id, int64_t chunk_index,
                      const std::string& content,
                      const std::optional<std::string>& section_path = std::nullopt);
    // Creates vec_chunks_<dims> (cosine) and makes it the active table.
    void use_vec_table(int dims);
    // The raw bytes stored for a chunk in `table`; empty when there are none.
    std::vector<uint8_t> stored_blob(const std::string& table, int64_t chunk_id);

  private:
    tavvel_test::TempDir dir_;
    std::shared_ptr<tavvel_lib::database::Database> db_;
};

// Prose of about `tokens` tokens in sentences on one line.
std::string prose(std::size_t tokens, const std::string& word = "word");

}  // namespace tavvel_test::index
