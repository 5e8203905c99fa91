// Chunk rows kept in step with a document's text: rows kept by content hash, stale rows
// removed together with their vectors, every writer atomic, playbooks purged, and the
// freshness check with its cache.

#include <gtest/gtest.h>

#include <algorithm>

#include "index_fixture.hpp"
#include "services/index/chunk_sync.hpp"

namespace {

using namespace tavvel_lib::services::chunking;
using tavvel_test::index::ChunkRow;
using tavvel_test::index::IndexFixture;
using tavvel_test::index::prose;

// Sections of 80 tokens each, so every section is a chunk of its own.
std::string sections(const std::vector<std::string>& names) {
    // The front matter comes first in each text built here. It is not chunked: a text with three
    // sections gives exactly three rows.
    std::string s = "---\nid: doc_1\n---\n";
    for (const auto& n : names) s += "# " + n + "\n\n" + prose(80, n) + "\n\n";
    return s;
}

// Keeps the order of the rows, so comparing the result with unchanged_ids checks the order of the
// ids and not just which ones are there.
std::vector<int64_t> ids(const std::vector<ChunkRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

class ChunkSync : public ::testing::Test {
  protected:
    // The index row has to exist before any chunk is written, because chunks refer to it by
    // foreign key.
    void SetUp() override { f.add_document("doc_1", "/w/notes.md"); }
    ChunkSyncResult sync(const std::string& text) {
        auto r = sync_document_chunks(f.db(), "doc_1", text, "Notes");
        EXPECT_TRUE(r) << r.error().message();
        // On failure the test is already marked as failed, and an empty result is returned so that
        // the value of a failed call is never read.
        return r ? *r : ChunkSyncResult{};
    }
    IndexFixture f;
};

TEST_F(ChunkSync, TheSameTextTwiceKeepsEveryRow) {
    const std::string text = sections({"alpha", "beta", "gamma"});
    const auto first = sync(text);
    EXPECT_EQ(first.chunk_count, 3u);
    EXPECT_EQ(first.new_ids.size(), 3u);
    const auto before = f.chunks("doc_1");
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].section_path, "alpha");

    const auto second = sync(text);
    EXPECT_EQ(second.unchanged_ids, ids(before));
    EXPECT_TRUE(second.new_ids.empty());
    EXPECT_TRUE(second.deleted_ids.empty());
    // Whole rows are compared, not only ids: a sync that deleted the rows and wrote equal ones
    // back under other ids would fail here.
    EXPECT_EQ(f.chunks("doc_1"), before);
}

TEST_F(ChunkSync, AnInsertedSectionMovesTheOthersAndKeepsTheirIds) {
    sync(sections({"alpha", "beta"}));
    const auto before = f.chunks("doc_1");
    const auto r = sync(sections({"intro", "alpha", "beta"}));
    ASSERT_EQ(r.new_ids.size(), 1u);
    // "Unchanged" speaks of the content, not the place. alpha moves from index 0 to 1 and beta
    // from 1 to 2, yet both keep their ids, and with them any vectors stored under those ids.
    EXPECT_EQ(r.unchanged_ids, ids(before));
    const auto after = f.chunks("doc_1");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].id, r.new_ids[0]);
    EXPECT_EQ(after[1].id, before[0].id);
    EXPECT_EQ(after[1].chunk_index, 1);
    EXPECT_EQ(after[2].chunk_index, 2);
}

TEST_F(ChunkSync, AnEditedChunkLosesItsRowAndItsVectorsFirst) {
    sync(sections({"alpha", "beta"}));
    const auto before = f.chunks("doc_1");
    for (const auto& row : before) f.add_vector(row.id);

    std::string edited = sections({"alpha", "beta"});
    // Only the case of one word changes. The content hash tells the two apart, so the edit counts
    // as one row deleted and one new row, not as an update in place.
    edited.replace(edited.rfind("beta"), 4, "BETA");
    const auto r = sync(edited);
    ASSERT_EQ(r.deleted_ids, std::vector<int64_t>{before[1].id});
    ASSERT_EQ(r.new_ids.size(), 1u);
    EXPECT_EQ(f.vectors_for(before[1].id), 0);
    EXPECT_EQ(f.vectors_for(before[0].id), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunk_embeddings"), 1);
    // The freed id may be handed out again; no vector may wait under it.
    EXPECT_EQ(f.vectors_for(r.new_ids[0]), 0);
}

TEST_F(ChunkSync, DuplicateContentKeepsTheFirstStoredRow) {
    sync(sections({"alpha"}));
    const auto stored = f.chunks("doc_1");
    ASSERT_EQ(stored.size(), 1u);
    // Puts a second row with the same hash at index 1. The text holds that content once, so one
    // stored row can be matched; the first in chunk order is kept and the other is surplus.
    f.exec(
        "INSERT INTO chunks (document_id, chunk_index, content, content_hash, section_path) "
        "SELECT document_id, 1, content, content_hash, section_path FROM chunks");
    const auto two = f.chunks("doc_1");
    ASSERT_EQ(two.size(), 2u);
    const auto r = sync(sections({"alpha"}));
    EXPECT_EQ(r.unchanged_ids, std::vector<int64_t>{two[0].id});
    EXPECT_EQ(r.deleted_ids, std::vector<int64_t>{two[1].id});
}

TEST_F(ChunkSync, AnEmptyBodyDeletesEverything) {
    sync(sections({"alpha", "beta"}));
    // Front matter followed by whitespace has no text to chunk. That is a successful sync to zero
    // chunks, which removes both stored rows, and not an error that would leave old text
    // searchable.
    const auto r = sync("---\nid: doc_1\n---\n\n   \n");
    EXPECT_EQ(r.chunk_count, 0u);
    EXPECT_EQ(r.deleted_ids.size(), 2u);
    EXPECT_TRUE(f.chunks("doc_1").empty());
}

// A failure part way leaves the rows, their ids and their vectors exactly as they were.
TEST_F(ChunkSync, AFailureChangesNothing) {
    sync(sections({"alpha", "beta", "gamma"}));
    const auto before = f.chunks("doc_1");
    for (const auto& row : before) f.add_vector(row.id);
    // RAISE(ABORT) takes back only the failing statement and leaves the transaction open. The
    // deletes and updates made before the poisoned insert come back only if the writer rolls its
    // own transaction back, which is what the loop below checks.
    f.exec(
        "CREATE TEMP TRIGGER poison BEFORE INSERT ON chunks WHEN NEW.content LIKE '%poison%' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned insert'); END;");

    struct Writer {
        const char* name;
        std::function<tavvel_lib::Status(tavvel_lib::database::Database&, const std::string&)> run;
    } writers[] = {
        {"sync",
         [](auto& db, const std::string& t) -> tavvel_lib::Status {
             auto r = sync_document_chunks(db, "doc_1", t, "Notes");
             if (!r) return tl::unexpected(r.error());
             return tavvel_lib::ok();
         }},
        {"full",
         [](auto& db, const std::string& t) -> tavvel_lib::Status {
             auto r = chunk_document_full(db, "doc_1", t, "Notes");
             if (!r) return tl::unexpected(r.error());
             return tavvel_lib::ok();
         }},
    };
    // Both writers start from the same rows. The second can be compared with the same "before"
    // only because the first has left everything as it was.
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        // The first section changes (an update of beta's index, a delete of alpha), the
        // poisoned one fails.
        const auto status = w.run(f.db(), sections({"fresh", "beta", "poison", "gamma"}));
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().message().find("poisoned insert"), std::string::npos);
        EXPECT_EQ(f.chunks("doc_1"), before);
        for (const auto& row : before) EXPECT_EQ(f.vectors_for(row.id), 1);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunk_embeddings"), 3);
    }
}

TEST_F(ChunkSync, AFullRechunkClearsTheVectorsOfTheIdsItReuses) {
    auto first = chunk_document_full(f.db(), "doc_1", sections({"alpha", "beta"}), "Notes");
    ASSERT_TRUE(first);
    for (const auto& c : *first) f.add_vector(c.id);
    auto second = chunk_document_full(f.db(), "doc_1", sections({"other", "texts"}), "Notes");
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->size(), 2u);
    for (const auto& c : *second) {
        EXPECT_EQ(f.vectors_for(c.id), 0) << c.id;
        // The returned chunks carry no creation time; it is left unset and not filled with a
        // made-up value.
        EXPECT_FALSE(c.created_at.has_value());
        EXPECT_EQ(c.content_hash, compute_content_hash(c.content));
    }
    // SQLite handed the same ids out again: exactly the case a stale vector would poison.
    EXPECT_EQ((*second)[0].id, (*first)[0].id);
}

TEST_F(ChunkSync, PlaybooksArePurgedNotChunked) {
    sync(sections({"alpha"}));
    const auto rows = f.chunks("doc_1");
    f.add_vector(rows[0].id);
    // The path comes from the index row, not from the caller, and its ending is matched without
    // regard to case. Once a document has become a playbook, the next sync removes its old chunks
    // and vectors, whatever text is passed in.
    f.exec("UPDATE document_index SET file_path = '/w/Terms.Playbook.MD' WHERE id = 'doc_1'");
    const auto r = sync(sections({"alpha", "beta"}));
    EXPECT_EQ(r.chunk_count, 0u);
    EXPECT_TRUE(r.new_ids.empty());
    EXPECT_TRUE(f.chunks("doc_1").empty());
    EXPECT_EQ(f.vectors_for(rows[0].id), 0);
    auto full = chunk_document_full(f.db(), "doc_1", sections({"alpha"}), "Notes");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->empty());
}

// The error of the database is passed on, and no chunk is left behind without a document.
TEST_F(ChunkSync, ADocumentWithoutAnIndexRowFailsOnItsForeignKey) {
    auto r = sync_document_chunks(f.db(), "doc_missing", sections({"alpha"}), "T");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("FOREIGN KEY"), std::string::npos) << r.error().message();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(ChunkSync, FreshnessComparesTheBufferWithTheStoredChunks) {
    const std::string text = sections({"alpha", "beta"});
    sync(text);
    auto matches = [&](const std::string& buffer, const char* doc = "doc_1") {
        auto r = document_index_matches_buffer(f.db(), doc, buffer, "Notes");
        EXPECT_TRUE(r) << r.error().message();
        return r && *r;
    };
    std::string other_front = text;
    // The search starts at 3 to step over the opening dashes and finds the closing ones, so the
    // whole front matter is swapped for one with a title. The body is untouched, and a change in
    // front matter alone does not make the index stale.
    other_front.replace(0, text.find("---", 3) + 3, "---\nid: doc_1\ntitle: changed\n---");
    EXPECT_TRUE(matches(other_front));
    std::string edited = text;
    edited.replace(edited.rfind("beta"), 4, "BETA");
    EXPECT_FALSE(matches(edited));
    f.add_document("doc_2", "/w/empty.md");
    // A document without stored chunks matches a blank buffer: zero chunks on both sides.
    EXPECT_TRUE(matches("   \n", "doc_2"));

    // The counter is read here because the calls above have already raised it. The next two calls
    // pass the same buffer, so it is chunked once and then found in the cache: runs + 1. Evicting
    // the entry forces one more: runs + 2.
    const uint64_t runs = freshness_chunk_runs();
    EXPECT_TRUE(matches(text));
    EXPECT_TRUE(matches(text));
    EXPECT_EQ(freshness_chunk_runs(), runs + 1);
    evict_freshness_entry("doc_1");
    EXPECT_TRUE(matches(text));
    EXPECT_EQ(freshness_chunk_runs(), runs + 2);
    // The stored side is read afresh each time.
    f.exec("DELETE FROM chunks WHERE chunk_index = 1");
    // The buffer side may come from the cache, but the deleted row is still noticed. Caching the
    // verdict itself would wrongly answer true here.
    EXPECT_FALSE(matches(text));
}

}  // namespace
