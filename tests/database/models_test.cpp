// Row records: reading rows by position and their JSON form (key names and order, nulls,
// 32-bit floats in shortest form).

#include <gtest/gtest.h>

#include "database/models.hpp"
#include "database/vec_tables.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using namespace tavvel_lib::database::models;
using tavvel_test::db::TempDir;

// Pins how database rows turn into records and how records turn into JSON. The row tests seed a
// fresh database, select with a record's columns() list, let its from_row read the cells by
// position, and compare the result as dumped text, so a moved column, a renamed key or a changed
// key order fails. The later tests need no database: they build records in code, read request
// records from JSON objects or arrays, and compare debug strings. The last test covers the rule
// for names of vector tables.
class RowReading : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // directory and database file. A failed assertion here keeps the test body from running with a
    // null db_.
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
    }
    // Takes a batch, so one string may hold several statements separated by semicolons. Values are
    // written into the SQL text, not bound.
    Status exec(const std::string& sql) {
        return db_->with_conn([&](const Connection& c) { return c.execute_batch(sql); });
    }
    // Selects exactly the list that from_row expects, since the reader goes by position and not by
    // name. An error from reading a cell comes back through TRY as this method's own error, which
    // lets the tests compare its message.
    Result<DocumentIndex> document(const std::string& id) {
        return db_->with_conn([&](const Connection& c) -> Result<DocumentIndex> {
            auto rows = TRY(c.query_map(
                "SELECT " + DocumentIndex::columns() + " FROM document_index WHERE id = ?1",
                DocumentIndex::from_row, id));
            // An unknown id gives an empty result, and front() on an empty vector is undefined, so
            // that case becomes an error first.
            if (rows.empty()) return fail("no row");
            return rows.front();
        });
    }
    // Declared before db_ because members are destroyed in reverse order: the database handle is
    // released first and the directory goes afterwards.
    TempDir dir_;
    std::shared_ptr<Database> db_;
};

// The tags cell holds JSON text. Anything other than an array of strings reads as null and leaves
// the rest of the row readable, while an empty array stays an empty array and is not turned into
// null.
TEST_F(RowReading, DocumentTagsAreLenient) {
    using tavvel_test::rows::Cell;
    // The left value is the stored cell and the right one the expected JSON. The array of numbers
    // shows that wrong elements make the whole value null; they are not dropped or converted one
    // by one.
    const std::pair<Cell, Json> cases[] = {
        {nullptr, nullptr},    {"not json", nullptr}, {R"(["a","b"])", Json::array({"a", "b"})},
        {"[]", Json::array()}, {"[1,2]", nullptr},    {R"({"a":1})", nullptr},
        {R"("a")", nullptr},
    };
    int n = 0;
    for (const auto& [tags, expected] : cases) {
        // Gives doc_0, doc_1 and so on. The path is built from the id as well, because file_path
        // has a UNIQUE constraint and all cases share one database.
        std::string id = "doc_" + std::to_string(n++);
        SCOPED_TRACE(id);
        tavvel_test::rows::seed_row(
            *db_, {id, "/w/" + id + ".md", "f.md", "h", "m", "t", {{"tags", tags}}});
        auto d = document(id);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(Json(*d)["tags"], expected);
    }
}

// Unlike tags, a bad word_count fails the whole row. The schema itself lets both bad values in:
// the column may be NULL, and SQLite's INTEGER affinity keeps text that is no number as text, so
// "many" arrives at the reader as Text.
TEST_F(RowReading, RequiredColumnsMustHaveTheirType) {
    tavvel_test::rows::seed_rows(*db_, {{"a", "/a", "a", "h", "m", "t", {{"word_count", nullptr}}},
                                        {"b", "/b", "b", "h", "m", "t", {{"word_count", "many"}}},
                                        {"c", "/c", "c", "h", "m", "t", {{"word_count", 3}}}});
    auto null_count = document("a");
    ASSERT_FALSE(null_count);
    // The index counts from zero in columns(): id is 0, file_path 1, and so on through summary at
    // 9, which puts word_count at 10. Adding a column before it changes this message.
    EXPECT_EQ(null_count.error().message(),
              "Invalid column type Null at index: 10, name: word_count");
    auto text_count = document("b");
    ASSERT_FALSE(text_count);
    EXPECT_EQ(text_count.error().message(),
              "Invalid column type Text at index: 10, name: word_count");
    auto fine = document("c");
    ASSERT_TRUE(fine) << fine.error().message();
    EXPECT_EQ(fine->word_count, 3);
    // The seed sets neither status, and the expected values match the column defaults.
    // embed_status is optional in the record, index_status is a plain string.
    EXPECT_EQ(fine->index_status, "pending");
    EXPECT_EQ(fine->embed_status, std::optional<std::string>("pending"));
}

// Sets nearly every column so that each key has a recognisable value. last_accessed is seeded too
// but must not show up in the JSON, while the two columns left out, last_embedded_at and
// index_error, must appear as null.
TEST_F(RowReading, DocumentIndexJson) {
    tavvel_test::rows::seed_row(*db_, {"doc_1",
                                       "/w/a.md",
                                       "a.md",
                                       "h1",
                                       "2026-01-01T00:00:00Z",
                                       "A",
                                       {{"file_size", 1234},
                                        {"category", nullptr},
                                        {"tags", R"(["x"])"},
                                        {"summary", "S"},
                                        {"word_count", 12},
                                        {"index_status", "indexed"},
                                        {"embed_status", nullptr},
                                        {"last_indexed_at", "2026-01-02 00:00:00"},
                                        {"created_at", "2026-01-01 00:00:00"},
                                        {"updated_at", "2026-01-03 00:00:00"},
                                        {"last_accessed", "2026-01-04 00:00:00"}}});
    auto d = document("doc_1");
    ASSERT_TRUE(d) << d.error().message();
    // Comparing text and not Json values also fixes the order of the keys. The stored tags text
    // comes out as a real array, not as a quoted string.
    EXPECT_EQ(
        Json(*d).dump(),
        R"({"id":"doc_1","filePath":"/w/a.md","fileName":"a.md","fileHash":"h1","fileSize":1234,)"
        R"("fileModifiedAt":"2026-01-01T00:00:00Z","title":"A","category":null,"tags":["x"],)"
        R"("summary":"S","wordCount":12,"indexStatus":"indexed","embedStatus":null,)"
        R"("lastIndexedAt":"2026-01-02 00:00:00","lastEmbeddedAt":null,"indexError":null,)"
        R"("createdAt":"2026-01-01 00:00:00","updatedAt":"2026-01-03 00:00:00"})");
}

TEST_F(RowReading, OtherRowsByPosition) {
    // The chunk inserted next refers to document 'd' by foreign key, so the document has to exist
    // first.
    tavvel_test::rows::seed_row(*db_, {"d", "/d.md", "d.md", "h", "m", "D"});
    // Leaves out the chunk's offsets and type and the draft's document_id and closed_at. The
    // expected JSON then shows null for the nullable ones and the column default "text" for
    // chunkType.
    ASSERT_TRUE(exec(
        "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, token_count, "
        "section_path, created_at) VALUES (5, 'd', 2, 'body', 'ch', 40, 'D > S', '2026-01-01 "
        "00:00:00');"
        "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, target_folder, "
        "content, updated_at, import_id) VALUES ('virtual://1', 'T', 'fm', 'md', '/w', 'text', "
        "'2026-01-01 00:00:00', 'imp');"));
    auto chunk = db_->with_conn([](const Connection& c) {
        return c.query_map("SELECT " + Chunk::columns() + " FROM chunks", Chunk::from_row);
    });
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(Json(chunk->at(0)).dump(),
              R"({"id":5,"documentId":"d","chunkIndex":2,"content":"body","contentHash":"ch",)"
              R"("tokenCount":40,"startOffset":null,"endOffset":null,"sectionPath":"D > S",)"
              R"("chunkType":"text","createdAt":"2026-01-01 00:00:00"})");

    // Nothing in this test inserts models: these rows are already there once the database has been
    // opened. ORDER BY makes the dumped array stable, and the integer flags 0 and 1 come out as
    // false and true.
    auto models = db_->with_conn([](const Connection& c) {
        return c.query_map(
            "SELECT " + EmbeddingModel::columns() + " FROM embedding_models ORDER BY id",
            EmbeddingModel::from_row);
    });
    ASSERT_TRUE(models) << models.error().message();
    EXPECT_EQ(
        Json(*models).dump(),
        R"([{"id":1,"name":"bge-m3","provider":"llamacpp","dimensions":1024,"isDefault":true,"isAvailable":true},)"
        R"({"id":2,"name":"nomic-embed-text-v1.5","provider":"llamacpp","dimensions":768,"isDefault":false,"isAvailable":true}])");

    auto draft = db_->with_conn([](const Connection& c) {
        return c.query_map("SELECT " + DraftSnapshot::columns() + " FROM draft_snapshots",
                           DraftSnapshot::from_row);
    });
    ASSERT_TRUE(draft) << draft.error().message();
    EXPECT_EQ(Json(draft->at(0)).dump(),
              R"({"virtualPath":"virtual://1","title":"T","frontmatter":"fm","extension":"md",)"
              R"("targetFolder":"/w","documentId":null,"importId":"imp","content":"text",)"
              R"("updatedAt":"2026-01-01 00:00:00","closedAt":null})");

    auto info = db_->with_conn([](const Connection& c) {
        return c.query_map("SELECT " + DocumentInfo::columns() + " FROM document_index",
                           DocumentInfo::from_row);
    });
    ASSERT_TRUE(info) << info.error().message();
    // Replaces the default status with a real NULL, so the next read shows what DocumentInfo makes
    // of a missing value.
    ASSERT_TRUE(db_->with_conn([](const Connection& c) {
        return c.execute_batch("UPDATE document_index SET embed_status = NULL");
    }));
    auto info_null = db_->with_conn([](const Connection& c) {
        return c.query_map("SELECT " + DocumentInfo::columns() + " FROM document_index",
                           DocumentInfo::from_row);
    });
    ASSERT_TRUE(info_null);
    // DocumentInfo reports "pending" for the NULL status, whereas DocumentIndex passes it on as
    // null. The word count of 0 is the column default, as the seed gave none.
    EXPECT_EQ(
        Json(info_null->at(0)).dump(),
        R"({"id":"d","filePath":"/d.md","fileName":"d.md","title":"D","category":null,"tags":null,)"
        R"("wordCount":0,"fileModifiedAt":"m","indexStatus":"pending","embedStatus":"pending"})");
}

// Optional fields that stay unset must still appear in the JSON with the value null, so a reader
// of the JSON can count on every key.
TEST(RecordJson, ValuesBuiltInCode) {
    SearchResult hit;
    hit.chunk_id = 9;
    hit.document_id = "doc_1";
    hit.document_title = "A";
    hit.content = "text";
    // Zero is a real offset and must be written as 0, in contrast to end_offset, which is unset
    // and becomes null.
    hit.start_offset = 0;
    // The nearest 32-bit float to 0.1, widened to a double, would print as 0.10000000149011612.
    // The expected text is the shortest one that still names the same float, 0.1.
    hit.score = 0.1f;
    hit.match_type = "semantic";
    // The size is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed type would
    // turn it into -1, and a double could not hold all its digits.
    FileInfo file{"/w/a.md", "a.md", 18446744073709551615ull, "2026-01-01T00:00:00Z", true};
    FrontmatterDto fm;
    fm.id = "doc_abc";
    fm.status = "active";
    ParsedBlockDto block{"list_item", "- a", 1};
    // Each counter gets a different number, so two swapped fields show up in the output. The list
    // fills the members in the order they are declared.
    GCStats gc{1, 2, 3, 4, 5, 6, 7, true};
    const std::pair<Json, std::string> cases[] = {
        {Json(hit),
         R"({"chunkId":9,"documentId":"doc_1","documentTitle":"A","filePath":null,"content":"text",)"
         R"("sectionPath":null,"startOffset":0,"endOffset":null,"score":0.1,"matchType":"semantic"})"},
        {Json(file),
         R"({"path":"/w/a.md","name":"a.md","size":18446744073709551615,"modifiedAt":"2026-01-01T00:00:00Z","isIndexed":true})"},
        {Json(fm),
         R"({"id":"doc_abc","title":null,"created":null,"modified":null,"category":null,"tags":null,)"
         R"("status":"active","source":null,"summary":null,"sourceFile":null,"converted":null})"},
        {Json(block), R"({"blockType":"list_item","content":"- a","depth":1})"},
        {Json(gc),
         R"({"orphanedChunksRemoved":1,"orphanedEmbeddingsRemoved":2,"staleIndexEntriesRemoved":3,)"
         R"("orphanedVectorsRemoved":4,"inactiveVecTablesDropped":5,"orphanedQueueJobsRemoved":6,)"
         R"("ephemeralDocsEvicted":7,"vacuumRun":true})"},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(json.dump(), expected);
}

// from_index takes the metadata from the row and the text from its second argument. The short
// values show where each field comes from: lastSyncedAt is "u", a copy of updated_at, while
// contentType, status and the null deletedAt do not come from anything set here.
TEST(RecordJson, DocumentFromIndex) {
    DocumentIndex row;
    row.id = "doc_1";
    row.file_path = "/w/a.md";
    row.file_hash = "h";
    row.title = "A";
    row.summary = "S";
    row.category = "legal";
    row.created_at = "c";
    row.updated_at = "u";
    auto doc = Document::from_index(row, "# A\n");
    EXPECT_EQ(
        Json(doc).dump(),
        R"({"id":"doc_1","title":"A","content":"# A\n","contentType":"text/markdown","summary":"S",)"
        R"("createdAt":"c","updatedAt":"u","deletedAt":null,"filePath":"/w/a.md","fileHash":"h",)"
        R"("lastSyncedAt":"u","category":"legal","status":"active","source":null})");
}

// A request may be an object read by key or an array read by position. In an object, missing keys
// become null and unknown keys are ignored; an array must have all three elements, with null
// standing for an absent one.
TEST(RequestReading, UpdateDocument) {
    struct Case {
        Json input;
        std::string expected;  // JSON form, or "error: ..."
    };
    const Case cases[] = {
        {Json{{"title", "T"}, {"content", "body"}},
         R"({"title":"T","content":"body","summary":null})"},
        {Json::array({"T", nullptr, "S"}), R"({"title":"T","content":null,"summary":"S"})"},
        {Json::array({"T", nullptr}),
         "error: invalid length 2, expected struct UpdateDocument with 3 elements"},
        {Json{{"title", 5}}, "error: invalid type: integer `5`, expected a string"},
        {Json("x"), "error: invalid type: string \"x\", expected struct UpdateDocument"},
        {Json{{"other", 1}}, R"({"title":null,"content":null,"summary":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto r = util::json::read<UpdateDocument>(c.input);
        // Success and failure are folded into one string, so a single table can hold both kinds of
        // case.
        EXPECT_EQ(r ? Json(*r).dump() : "error: " + r.error().message(), c.expected);
    }
    // The debug form shows the title in full but only the length of the content: "secret body
    // text" has 16 characters, hence 16chars. This keeps document text out of anything that prints
    // the record.
    UpdateDocument u{"Title", "secret body text", std::nullopt};
    EXPECT_EQ(debug_string(u),
              "UpdateDocument { title: Some(\"Title\"), content: Some(16chars), summary: None }");
}

// Here title and rootPath must be present, while contentType may be missing or null with the same
// result. By position the order is title, content, contentType, rootPath, so the three-element
// array is refused and not read as if contentType had been skipped.
TEST(RequestReading, CreateDocument) {
    struct Case {
        Json input;
        std::string expected;
    };
    const Case cases[] = {
        {Json{{"title", "T"}, {"content", "c"}, {"rootPath", "/w"}, {"extra", true}},
         R"({"title":"T","content":"c","contentType":null,"rootPath":"/w"})"},
        {Json{{"title", "T"}, {"content", "c"}, {"contentType", nullptr}, {"rootPath", "/w"}},
         R"({"title":"T","content":"c","contentType":null,"rootPath":"/w"})"},
        {Json::array({"T", "c", "text/markdown", "/w"}),
         R"({"title":"T","content":"c","contentType":"text/markdown","rootPath":"/w"})"},
        {Json{{"title", "T"}, {"content", "c"}}, "error: missing field `rootPath`"},
        {Json{{"content", "c"}, {"rootPath", "/w"}}, "error: missing field `title`"},
        {Json{{"title", "T"}, {"content", 1}, {"rootPath", "/w"}},
         "error: invalid type: integer `1`, expected a string"},
        {Json::array({"T", "c", "/w"}),
         "error: invalid length 3, expected struct CreateDocument with 4 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto r = util::json::read<CreateDocument>(c.input);
        EXPECT_EQ(r ? Json(*r).dump() : "error: " + r.error().message(), c.expected);
    }
}

// The debug form uses the member names with underscores, unlike the camel-case keys of the JSON
// form. Distinct numbers again expose any swap.
TEST(RecordDebug, GCStatsInFieldOrder) {
    GCStats gc{1, 2, 3, 4, 5, 6, 7, false};
    EXPECT_EQ(debug_string(gc),
              "GCStats { orphaned_chunks_removed: 1, orphaned_embeddings_removed: 2, "
              "stale_index_entries_removed: 3, orphaned_vectors_removed: 4, "
              "inactive_vec_tables_dropped: 5, orphaned_queue_jobs_removed: 6, "
              "ephemeral_docs_evicted: 7, vacuum_run: false }");
}

// A table name cannot be bound as an SQL parameter and has to be written into the statement, so
// its form is kept narrow: the lower-case prefix, then at least one ASCII digit, then nothing
// more. The last case uses digits of another script, which a Unicode-aware digit test would
// accept.
TEST(VecTableNames, OnlyPrefixAndDigits) {
    const std::pair<const char*, bool> cases[] = {
        {"vec_chunks_1024", true}, {"vec_chunks_7", true},     {"vec_chunks_", false},
        {"vec_chunks_abc", false}, {"vec_chunks_12a", false},  {"vec_chunks_1 ", false},
        {"VEC_CHUNKS_1", false},   {"x; DROP TABLE t", false}, {"vec_chunks_١٢", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_vec_table_name(name), valid) << name;
    EXPECT_EQ(vec_table_name(1024).value(), "vec_chunks_1024");
    // A dimension count must be positive, so zero and negative values give an error and no name.
    EXPECT_FALSE(vec_table_name(0));
    EXPECT_FALSE(vec_table_name(-3));
}

}  // namespace
