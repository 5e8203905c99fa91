// The history store's search and listing on its own: Polish and Japanese words as the FTS5
// tokenizer of the table splits and folds them, a query text that looks like SQL or carries
// quotes and operators (it is bound, so it is an FTS5 expression or an FTS5 error, never a
// statement), and the paging of a listing and a search.

#include "services/chat_history/message_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.hpp"
#include "support/database_support.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace history = services::chat_history;

class ChatHistoryStore : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        db_ = tavvel_test::db::open_database(dir_.path() / "tavvel.db");
        ASSERT_TRUE(db_);
    }

    void save(const std::string& id, const std::string& document, const std::string& created,
              const std::string& content) {
        history::ChatMessageRecord r;
        r.id = id;
        r.document_id = document;
        r.message_type = "user";
        r.created_at = created;
        r.content = content;
        ASSERT_TRUE(history::save_message(*db_, r)) << id;
    }

    std::vector<std::string> found(const std::string& query,
                                   const std::optional<std::string>& document = std::nullopt,
                                   int64_t limit = history::kDefaultSearchLimit) {
        auto hits = history::search_messages(*db_, query, document, limit);
        EXPECT_TRUE(hits) << query << ": " << hits.error().message();
        std::vector<std::string> out;
        if (hits)
            for (const auto& hit : *hits) out.push_back(hit.message.id);
        return out;
    }

    int64_t stored() {
        auto n = db_->with_conn([](const database::Connection& conn) {
            return conn.query_value<int64_t>("SELECT COUNT(*) FROM chat_messages");
        });
        EXPECT_TRUE(n);
        return n ? *n : -1;
    }

    tavvel_test::TempDir dir_{"tavvel-chat-history-store"};
    std::shared_ptr<database::Database> db_;
};

TEST_F(ChatHistoryStore, PolishAndJapaneseWordsAreFoundAsTheTokenizerSplitsThem) {
    save("pl", "doc", "1", "Zażółć gęślą jaźń: kara umowna wynosi pięć procent.");
    save("ja", "doc", "2", "契約書の罰則 を 確認して ください");
    save("en", "doc", "3", "penalties apply");
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"gęślą", {"pl"}},
        // Case is folded beyond ASCII, and the diacritics that decompose are dropped.
        {"GĘŚLĄ", {"pl"}},
        {"gesla", {"pl"}},
        {"pięć", {"pl"}},
        {"zaz*", {"pl"}},
        // A run of Japanese characters without spaces is one token: only the whole run or a
        // prefix of it matches.
        {"契約書の罰則", {"ja"}},
        {"契約*", {"ja"}},
        {"罰則", {}},
        {"確認して", {"ja"}},
        // The Porter stemmer reaches English words only.
        {"penalty", {"en"}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.query), c.ids) << c.query;
}

TEST_F(ChatHistoryStore, AQueryIsAnExpressionOfTheIndexNeverOfTheStatement) {
    save("a", "doc_a", "1", "it's the seller's duty; DROP TABLE chat_messages; --");
    save("b", "doc_b", "2", "the buyer's duty");
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Each would change the statement if it were pasted into the SQL text.
    const std::vector<Case> cases = {
        {"\"seller's\"", {"a"}},         {"\"DROP TABLE\"", {"a"}}, {"duty OR 1", {"a", "b"}},
        {"\"' OR '1'='1\"", {}},         {"content:buyer", {"b"}},  {"duty NOT seller", {"b"}},
        {"NEAR(seller duty, 2)", {"a"}},
    };
    for (const auto& c : cases) {
        auto got = found(c.query);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.ids) << c.query;
    }
    // Not an expression: the engine's own error, and both rows still there.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"' OR 1=1 --", "fts5: syntax error near \"'\""},
        {"duty; DELETE FROM chat_messages", "fts5: syntax error near \";\""},
        {"\"open", "unterminated string"},
    };
    for (const auto& [query, error] : refused) {
        auto hits = history::search_messages(*db_, query, std::nullopt, 20);
        ASSERT_FALSE(hits) << query;
        EXPECT_EQ(hits.error().message(), error) << query;
    }
    // A document id that looks like SQL is a value too.
    EXPECT_TRUE(found("duty", std::string("doc_a' OR '1'='1")).empty());
    EXPECT_EQ(stored(), 2);
}

TEST_F(ChatHistoryStore, ListingAndSearchArePagedFromTheirOwnEnds) {
    // Saved out of order: the listing goes by created_at, the search by rank.
    for (const std::string n : {"3", "1", "4", "2", "5"}) save("m" + n, "doc", n, "clause " + n);
    save("other", "doc_other", "0", "clause 0");
    struct Case {
        std::optional<int64_t> limit;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"m1", "m2", "m3", "m4", "m5"}},
        {2, {"m1", "m2"}},
        {0, {}},
        {-1, {"m1", "m2", "m3", "m4", "m5"}},
        {50, {"m1", "m2", "m3", "m4", "m5"}},
    };
    for (const auto& c : cases) {
        auto listed = history::list_messages(*db_, {std::string("doc"), std::nullopt}, c.limit);
        ASSERT_TRUE(listed) << listed.error().message();
        std::vector<std::string> ids;
        for (const auto& m : *listed) ids.push_back(m.id);
        EXPECT_EQ(ids, c.ids) << (c.limit ? std::to_string(*c.limit) : "none");
    }
    EXPECT_EQ(found("clause", std::nullopt, 3).size(), 3u);
    EXPECT_EQ(found("clause", std::nullopt, 100).size(), 6u);
    EXPECT_EQ(found("clause", std::string("doc"), 100).size(), 5u);
    EXPECT_EQ(found("clause", std::string("doc_other")), std::vector<std::string>{"other"});
    EXPECT_TRUE(found("clause", std::nullopt, 0).empty());
}

}  // namespace
