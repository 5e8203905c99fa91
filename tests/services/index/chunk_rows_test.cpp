// The stored chunks of one document as the front end reads them: in chunk order whatever the
// order they were written in, only that document's, and none for an id no row has, also an id
// shaped like SQL.

#include "services/index/chunk_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_fixture.hpp"

namespace tavvel_test::index {
namespace {

namespace rows = tavvel_lib::services::chunk_rows;

TEST(ChunkRows, OneDocumentsRowsInChunkOrderAndTheirCount) {
    IndexFixture f;
    f.add_document("doc_a", "/w/a.md");
    f.add_document("doc_b", "/w/b.md");
    const int64_t third = f.add_chunk("doc_a", 2, "third", "A > C");
    const int64_t first = f.add_chunk("doc_a", 0, "first", "A");
    f.add_chunk("doc_b", 1, "other document");
    const int64_t second = f.add_chunk("doc_a", 1, "second");

    auto listed = rows::of_document(f.db(), "doc_a");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    const std::vector<int64_t> ids = {(*listed)[0].id, (*listed)[1].id, (*listed)[2].id};
    EXPECT_EQ(ids, (std::vector<int64_t>{first, second, third}));
    EXPECT_EQ((*listed)[0].content, "first");
    EXPECT_EQ((*listed)[2].section_path, "A > C");
    EXPECT_EQ((*listed)[1].section_path, std::nullopt);
    for (const auto& chunk : *listed) EXPECT_EQ(chunk.document_id, "doc_a");

    const struct {
        std::string id;
        int64_t count;
    } cases[] = {
        {"doc_a", 3},
        {"doc_b", 1},
        {"doc_c", 0},
        {"doc_a' OR '1'='1", 0},
        {"x'); DELETE FROM chunks; --", 0},
        {"%", 0},
    };
    for (const auto& c : cases) {
        auto n = rows::count_of_document(f.db(), c.id);
        ASSERT_TRUE(n) << c.id << ": " << n.error().message();
        EXPECT_EQ(*n, c.count) << c.id;
        auto listed_again = rows::of_document(f.db(), c.id);
        ASSERT_TRUE(listed_again) << c.id << ": " << listed_again.error().message();
        EXPECT_EQ(static_cast<int64_t>(listed_again->size()), c.count) << c.id;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 4);
}

}  // namespace
}  // namespace tavvel_test::index
