/*
 * Gives index tests a real database in a temporary folder, with helpers that write rows directly
 * in SQL and read them back. Each helper borrows the connection through with_conn and reports a
 * database error as a test failure at once. Helpers that return a value then hand back -1 or
 * something empty, so the test goes on with a result it can recognise.
 */
#include "index_fixture.hpp"
#include "support/document_rows.hpp"

#include <gtest/gtest.h>

namespace tavvel_test::index {

using tavvel_lib::Status;
using tavvel_lib::database::Connection;

// dir_ is declared before db_, so the folder exists when the database opens and is removed only
// after the fixture lets go of it.
IndexFixture::IndexFixture() : db_(tavvel_test::db::open_database(dir_ / "tavvel.db")) {}

void IndexFixture::add_document(const std::string& id, const std::string& path,
                                const std::string& title) {
    tavvel_test::rows::seed_row(*db_, {id, path, "", "h", "2024-01-01T00:00:00Z", title});
}

std::vector<ChunkRow> IndexFixture::chunks(const std::string& document_id) {
    auto r = db_->with_conn([&](const Connection& c) {
        return c.query_map(
            "SELECT id, chunk_index, content, section_path FROM chunks WHERE document_id = ?1 "
            "ORDER BY chunk_index, id",
            [](const tavvel_lib::database::Row& row) -> tavvel_lib::Result<ChunkRow> {
                return ChunkRow{TRY(row.get<int64_t>(0)), TRY(row.get<int64_t>(1)),
                                TRY(row.get<std::string>(2)), TRY(row.get<std::string>(3))};
            },
            document_id);
    });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<ChunkRow>{};
}

void IndexFixture::add_vector(int64_t chunk_id) {
    // 1024 floats, to fit vec_chunks_1024; the value is the same for every chunk, so these vectors
    // cannot rank results.
    std::vector<float> v(1024, 0.5f);
    auto r = db_->with_conn([&](const Connection& c) -> Status {
        TRY(c.execute("INSERT INTO vec_chunks_1024 (chunk_id, embedding) VALUES (?1, ?2)", chunk_id,
                      tavvel_lib::database::BlobView(v)));
        TRY(
            c.execute("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) "
                      "VALUES (?1, 1, 'vec_chunks_1024')",
                      chunk_id));
        return tavvel_lib::ok();
    });
    // In a helper, ASSERT ends only the helper; the calling test runs on.
    ASSERT_TRUE(r) << r.error().message();
}

int64_t IndexFixture::vectors_for(int64_t chunk_id) {
    auto r = db_->with_conn([&](const Connection& c) {
        return c.query_value<int64_t>("SELECT COUNT(*) FROM vec_chunks_1024 WHERE chunk_id = ?1",
                                      chunk_id);
    });
    EXPECT_TRUE(r) << r.error().message();
    // -1 cannot be mistaken for a real count, which is 0 or more.
    return r ? *r : -1;
}

int64_t IndexFixture::count(const std::string& sql) {
    auto r = db_->with_conn([&](const Connection& c) { return c.query_value<int64_t>(sql); });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
}

void IndexFixture::exec(const std::string& sql) {
    auto r = db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << r.error().message();
}

int64_t IndexFixture::add_chunk(const std::string& document_id, int64_t chunk_index,
                                const std::string& content,
                                const std::optional<std::string>& section_path) {
    auto r = db_->with_conn([&](const Connection& c) -> tavvel_lib::Result<int64_t> {
        TRY(c.execute(
            "INSERT INTO chunks (document_id, chunk_index, content, content_hash, section_path) "
            "VALUES (?1, ?2, ?3, 'hash', ?4)",
            document_id, chunk_index, content, section_path));
        // Read inside the same with_conn call, as SQLite keeps the last row id per connection and
        // a later insert would replace it.
        return c.last_insert_rowid();
    });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
}

void IndexFixture::use_vec_table(int dims) {
    const std::string name = "vec_chunks_" + std::to_string(dims);
    // With dims of 8 the table is vec_chunks_8. IF NOT EXISTS keeps a table that is already there,
    // along with its rows.
    exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + name +
         " USING vec0(chunk_id INTEGER PRIMARY KEY, embedding FLOAT[" + std::to_string(dims) +
         "] distance_metric=cosine);"
         "INSERT OR REPLACE INTO settings (key, value) VALUES ('active_vec_table', '" +
         name + "')");
}

std::vector<uint8_t> IndexFixture::stored_blob(const std::string& table, int64_t chunk_id) {
    auto r = db_->with_conn([&](const Connection& c) {
        // A table name cannot be bound as a parameter, so it is joined into the SQL; the chunk id
        // is bound.
        return c.query_optional<tavvel_lib::database::Blob>(
            "SELECT embedding FROM " + table + " WHERE chunk_id = ?1", chunk_id);
    });
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? **r : std::vector<uint8_t>{};
}

// Counts a token as four bytes. prose(5) aims at 20: three times "word " makes 15, a fourth might
// not fit, so four "x" and the full stop fill the rest.
std::string prose(std::size_t tokens, const std::string& word) {
    std::string s;
    int n = 0;
    // The 2 leaves room for the longer separator, a full stop and a space, which follows every
    // eighth word.
    while (s.size() + word.size() + 2 <= tokens * 4) {
        s += word;
        s += (++n % 8 == 0) ? ". " : " ";
    }
    while (s.size() < tokens * 4 - 1) s += "x";
    s += ".";
    return s;
}

}  // namespace tavvel_test::index
