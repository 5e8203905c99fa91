// The price table and the request cost log: the embedded rows, the order rule and the
// fallback, the long-context prices, the cost of a call, and the row written for it.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "database/database.hpp"
#include "providers/cost_log.hpp"
#include "providers/price_table.hpp"
#include "support/database_support.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using providers::ProviderType;
using providers::Usage;
using tavvel_test::db::TempDir;
namespace cost = providers::cost_log;
namespace price_table = providers::price_table;

// The expected list pins the order as well as the contents, because lookup takes the first row
// whose match text occurs in the model id. Moving "opus" above "opus-4-1", for instance, would
// give version 4.1 the general opus prices.
TEST(PriceTable, TheEmbeddedTableParsesWithItsRowsInOrder) {
    const price_table::PriceTable* table = price_table::price_table();
    ASSERT_NE(table, nullptr);
    // Cache write prices are not stored in the rows: they come out as the input price times this
    // multiplier, so an input price of 3 gives 3.75.
    EXPECT_EQ(table->cache_write_multiplier, 1.25);
    std::vector<std::string> matches;
    for (const auto& row : table->models) matches.push_back(row.match);
    EXPECT_EQ(matches,
              (std::vector<std::string>{"fable-5-1", "fable-5", "opus-5-5", "opus-5", "opus-4-1",
                                        "opus-4-0", "opus", "sonnet-5-5", "sonnet-5", "sonnet-4",
                                        "haiku-5-5", "haiku-4-5", "haiku"}));
    // A row for a specific version stands before every shorter row it contains.
    for (std::size_t i = 0; i < matches.size(); ++i) {
        // Row i is compared with the rows before it. If an earlier match text occurs inside a
        // later one, the later row can't be reached, since an id that contains the longer text
        // also contains the shorter. The check also catches a duplicate row, and an empty match
        // text anywhere but in the last row.
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_EQ(matches[i].find(matches[j]), std::string::npos)
                << matches[i] << " is shadowed by " << matches[j];
        }
    }
}

TEST(PriceTable, PricesFollowTheOrderRuleTheFallbackAndLongContext) {
    struct Case {
        ProviderType provider;
        std::string model;
        uint64_t prompt_tokens;
        price_table::Prices expected;
    };
    // "sonnet-5-1" has no row of its own and lands on "sonnet-5", while the dated id lands on
    // "sonnet-5-5"; the two differ in the cache read price, 0.2 against 0.1. "cloud" contains no
    // match text and takes the fallback of 3 and 15. So does the upper-case id, because matching
    // is case-sensitive. The haiku-5-5 pair pins the long-context boundary: 100000 prompt tokens
    // still have the lower prices and 100001 have the higher ones. A local model is free even when
    // its name matches a row.
    const Case cases[] = {
        {ProviderType::Cloud, "sonnet-5-5-20261001", 10, {2, 10, 0.1, 2.5}},
        {ProviderType::Cloud, "sonnet-5-1", 10, {2, 10, 0.2, 2.5}},
        {ProviderType::Cloud, "cloud", 10, {3, 15, 0.3, 3.75}},
        {ProviderType::Cloud, "SONNET-5-5", 10, {3, 15, 0.3, 3.75}},
        {ProviderType::Cloud, "haiku-5-5", 100000, {0.1, 0.5, 0.1 * 0.1, 0.1 * 1.25}},
        {ProviderType::Cloud, "haiku-5-5", 100001, {0.5, 2.5, 0.05, 0.625}},
        {ProviderType::Cloud, "claude-opus-4-1-x", 10, {15, 75, 1.5, 18.75}},
        {ProviderType::Cloud, "opus-9", 10, {5, 25, 0.5, 6.25}},
        {ProviderType::Cloud, "fable-5-1", 10, {10, 50, 0.25, 12.5}},
        {ProviderType::Local, "sonnet-5-5", 10, {0, 0, 0, 0}},
        {ProviderType::Local, "anything", 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // This overload takes no table and prices from the embedded one; the test below passes a
        // table of its own, or null, as the first argument.
        const price_table::Prices p =
            price_table::pricing_for_model(c.provider, c.model, c.prompt_tokens);
        EXPECT_DOUBLE_EQ(p.input, c.expected.input) << c.model << " " << c.prompt_tokens;
        EXPECT_DOUBLE_EQ(p.output, c.expected.output) << c.model << " " << c.prompt_tokens;
        EXPECT_DOUBLE_EQ(p.cache_read, c.expected.cache_read) << c.model << " " << c.prompt_tokens;
        EXPECT_DOUBLE_EQ(p.cache_write, c.expected.cache_write)
            << c.model << " " << c.prompt_tokens;
    }
}

// Parsing is all or nothing: a missing or mistyped required key fails the whole table instead of
// falling back to a default.
TEST(PriceTable, ABrokenTableDoesNotParseAndPricesNothing) {
    // In order: no multiplier, no fallback, no models, a multiplier given as a string, a fallback
    // without an output price, a row whose longContext lacks cacheRead, and text that is not JSON.
    const char* broken[] = {
        R"({"fallback":{"input":1,"output":1,"cacheRead":1},"models":[]})",
        R"({"cacheWriteMultiplier":1,"models":[]})",
        R"({"cacheWriteMultiplier":1,"fallback":{"input":1,"output":1,"cacheRead":1}})",
        R"({"cacheWriteMultiplier":"1","fallback":{"input":1,"output":1,"cacheRead":1},"models":[]})",
        R"({"cacheWriteMultiplier":1,"fallback":{"input":1,"cacheRead":1},"models":[]})",
        R"({"cacheWriteMultiplier":1,"fallback":{"input":1,"output":1,"cacheRead":1},)"
        R"("models":[{"match":"a","input":1,"output":1,"cacheRead":1,"longContext":{"input":1,"output":1}}]})",
        "not json",
    };
    for (const char* text : broken) EXPECT_FALSE(price_table::parse_price_table(text)) << text;
    // A null table is a valid argument and yields default prices, so a caller needs no check of
    // its own before asking for a price.
    EXPECT_EQ(price_table::pricing_for_model(nullptr, ProviderType::Cloud, "sonnet-5", 1),
              price_table::Prices{});

    // Extra keys are ignored, and an empty match takes every id.
    auto table = price_table::parse_price_table(
        R"({"extra":1,"cacheWriteMultiplier":2,"fallback":{"input":9,"output":9,"cacheRead":1},)"
        R"("models":[{"input":1,"output":4,"cacheRead":0.5}]})");
    ASSERT_TRUE(table) << table.error().message();
    // The row's own prices must win over the fallback's 9 and 9. The last figure is the derived
    // cache write price: input 1 times the multiplier 2.
    EXPECT_EQ(price_table::pricing_for_model(&*table, ProviderType::Cloud, "x", 1),
              (price_table::Prices{1, 4, 0.5, 2}));
}

TEST(CostFigures, TheWorkedExamples) {
    // Usage lists input, output, cache write and cache read tokens in that order. At the fallback
    // prices a million tokens each way cost 3 + 15 = 18 dollars. The absent cache counts are taken
    // as 0, and zones with no compression figures give a ratio of 1 rather than a division by
    // zero.
    providers::Usage million{1'000'000, 1'000'000, std::nullopt, std::nullopt};
    providers::PromptZoneStats zones;
    auto f = cost::cost_figures(ProviderType::Cloud, "cloud", million, zones);
    EXPECT_DOUBLE_EQ(f.cost_usd, 18.0);
    EXPECT_EQ(f.compression_ratio, 1.0f);
    EXPECT_EQ(f.cache_hit_ratio, 0.0);

    // The prompt is input plus cache write plus cache read: 800 + 0 + 200 = 1000, so the hit ratio
    // is 200 / 1000 = 0.2. Compression is the tokens before over the tokens after, 300 / 200 =
    // 1.5. The cost is (2400 + 60) / 1e6 = 0.00246 dollars.
    Usage cached{800, 0, 0, 200};
    zones.conversation_tokens_before_compression = 300;
    zones.conversation_tokens_after_compression = 200;
    f = cost::cost_figures(ProviderType::Cloud, "sonnet-4", cached, zones);
    EXPECT_EQ(f.prompt_tokens, 1000u);
    EXPECT_DOUBLE_EQ(f.cache_hit_ratio, 0.2);
    EXPECT_FLOAT_EQ(f.compression_ratio, 1.5f);
    EXPECT_DOUBLE_EQ(f.cost_usd, (3.0 * 800 + 0.3 * 200) / 1e6);

    // The cache write counts towards the prompt, and so moves haiku-5-5 to its higher prices.
    Usage writes{100'000, 10, 1, std::nullopt};
    // 100000 input tokens plus 1 written to the cache make 100001, one past the boundary. The 10
    // output tokens are not part of the prompt.
    f = cost::cost_figures(ProviderType::Cloud, "haiku-5-5", writes, zones);
    EXPECT_EQ(f.prompt_tokens, 100'001u);
    EXPECT_DOUBLE_EQ(f.cost_usd, (0.5 * 100'000 + 2.5 * 10 + 0.625 * 1) / 1e6);

    f = cost::cost_figures(ProviderType::Local, "sonnet-4", million, zones);
    EXPECT_EQ(f.cost_usd, 0.0);
}

// Gives each test its own database file in its own folder, so no test sees rows left by another.
// Tests write through db_ and check the outcome with rows().
class CostLog : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
    }
    // Reads the database file by its path instead of through db_, so a test sees what really
    // reached the file. Ordering by id returns the rows as they were inserted. The clock is
    // compared inside SQL, which turns created_at into a 0 or 1 that a test can check without
    // knowing the time.
    Json rows() {
        return tavvel_test::db::sqlite_cli_json(
            dir_ / "tavvel.db",
            "SELECT document_id, provider, model, input_tokens, output_tokens, cached_tokens, "
            "estimated_cost_usd, compression_ratio, cache_hit_ratio, zone_a_tokens, "
            "zone_b_tokens, zone_c_tokens, zone_d_tokens, messages_total, routed_tier, "
            "routing_reason, user_model_override, created_at <= datetime('now') AND "
            "created_at > datetime('now', '-1 day') AS fresh FROM request_cost_log ORDER BY id");
    }
    // Declared before db_ and therefore destroyed after it, so the fixture lets go of the database
    // before its folder goes.
    TempDir dir_;
    std::shared_ptr<database::Database> db_;
};

TEST_F(CostLog, WritesOneRowWithEverySeventeenColumns) {
    cost::CostLogEntry e;
    e.document_id = "doc_1";
    e.provider = ProviderType::Cloud;
    e.model = "sonnet-4";
    e.usage = Usage{800, 50, 7, 200};
    // The first two figures are stored as one column, zone_a_tokens = 100 + 20 = 120; the next
    // three map to zones b, c and d one to one. The last two are the conversation before and after
    // compression and reach the row only as their ratio, 300 / 200 = 1.5.
    e.zones = {100, 20, 30, 40, 50, 300, 200};
    e.messages_total = 6;
    e.routed_tier = "haiku";
    e.routing_reason = "short message";
    e.user_model_override = false;
    // The capture has to exist before the call, or the log line would be missed.
    log::Capture capture;
    cost::log_request_cost(db_.get(), e);

    const Json r = rows();
    ASSERT_EQ(r.size(), 1u);
    const Json& row = r[0];
    EXPECT_EQ(row["document_id"], "doc_1");
    EXPECT_EQ(row["provider"], "cloud");
    EXPECT_EQ(row["model"], "sonnet-4");
    EXPECT_EQ(row["input_tokens"], 800);
    EXPECT_EQ(row["output_tokens"], 50);
    EXPECT_EQ(row["cached_tokens"], 200);
    // At the sonnet-4 prices this is (2400 + 750 + 60 + 26.25) / 1e6 = 0.00323625 dollars. The 7
    // cache write tokens have no column of their own and show up only in the cost and in the
    // prompt total below.
    const double expected_cost = (3.0 * 800 + 15.0 * 50 + 0.3 * 200 + 3.75 * 7) / 1e6;
    EXPECT_NEAR(row["estimated_cost_usd"].get<double>(), expected_cost, 1e-15);
    EXPECT_DOUBLE_EQ(row["compression_ratio"].get<double>(), 1.5);
    // The denominator is the whole prompt, 800 + 7 + 200 = 1007, and not the input tokens alone.
    EXPECT_NEAR(row["cache_hit_ratio"].get<double>(), 200.0 / 1007.0, 1e-15);
    EXPECT_EQ(row["zone_a_tokens"], 120);
    EXPECT_EQ(row["zone_b_tokens"], 30);
    EXPECT_EQ(row["zone_c_tokens"], 40);
    EXPECT_EQ(row["zone_d_tokens"], 50);
    EXPECT_EQ(row["messages_total"], 6);
    EXPECT_EQ(row["routed_tier"], "haiku");
    EXPECT_EQ(row["routing_reason"], "short message");
    EXPECT_EQ(row["user_model_override"], 0);
    EXPECT_EQ(row["fresh"], 1);
    EXPECT_TRUE(capture.contains(
        "INFO [CostLog] provider=cloud model=sonnet-4 in=800tok out=50tok cached=200tok cost=$"));
    EXPECT_TRUE(capture.contains("tier=haiku reason='short message'"));
}

TEST_F(CostLog, TheEdgeCasesOfARow) {
    struct Case {
        const char* name;
        ProviderType provider;
        std::string model;
        Usage usage;
        std::optional<std::string> tier;
        bool override_given;
        Json expected;  // a subset of the row
        std::string log_part;
    };
    // The entries leave the zones at their defaults, hence the compression of 1.00x. A missing
    // tier is stored as NULL but logged as "-". Cache counts that the reply did not give are
    // stored as 0, not as NULL.
    const Case cases[] = {
        {"a local call costs nothing",
         ProviderType::Local,
         "sonnet-5-5",
         {500, 500, 100, 100},
         std::nullopt,
         false,
         Json{{"provider", "local"}, {"estimated_cost_usd", 0.0}},
         "provider=local model=sonnet-5-5 in=500tok out=500tok cached=100tok cost=$0.000000 "
         "compression=1.00x"},
        {"a named model has no tier",
         ProviderType::Cloud,
         "cloud",
         {800, 0, 0, 200},
         std::nullopt,
         true,
         Json{{"routed_tier", nullptr}, {"user_model_override", 1}, {"cache_hit_ratio", 0.2}},
         "cache_hit=20.0% tier=- reason='user model override'"},
        {"the fallback prices a million each way at 18 dollars",
         ProviderType::Cloud,
         "cloud",
         {1'000'000, 1'000'000, std::nullopt, std::nullopt},
         std::string("sonnet"),
         false,
         Json{{"estimated_cost_usd", 18.0},
              {"cached_tokens", 0},
              {"cache_hit_ratio", 0.0},
              {"compression_ratio", 1.0}},
         "cost=$18.000000"},
    };
    for (const auto& c : cases) {
        // Clearing the table first makes r[0] the row of this case; without it the size check
        // would fail from the second case on.
        ASSERT_TRUE(db_->with_conn([](const database::Connection& conn) {
            return conn.execute_batch("DELETE FROM request_cost_log");
        }));
        cost::CostLogEntry e;
        e.document_id = "doc_x";
        e.provider = c.provider;
        e.model = c.model;
        e.usage = c.usage;
        e.routed_tier = c.tier;
        e.routing_reason = c.override_given ? "user model override" : "short message";
        e.user_model_override = c.override_given;
        log::Capture capture;
        cost::log_request_cost(db_.get(), e);
        const Json r = rows();
        ASSERT_EQ(r.size(), 1u) << c.name;
        // Just the columns a case names are compared, so a case states what is special about it
        // and leaves the rest to the test above.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            EXPECT_EQ(r[0][it.key()], it.value()) << c.name << ": " << it.key();
        }
        EXPECT_TRUE(capture.contains(c.log_part)) << c.name;
    }
}

// Cost logging must not disturb the request it describes: a missing input means no row, and a
// database error ends as a warning in the log.
TEST_F(CostLog, WritesNothingWithoutUsageOrDatabaseAndSwallowsAFailedInsert) {
    cost::CostLogEntry e;
    e.document_id = "doc_1";
    e.provider = ProviderType::Cloud;
    e.model = "cloud";
    {
        log::Capture capture;
        cost::log_request_cost(db_.get(), e);
        EXPECT_TRUE(
            capture.contains("DEBUG [CostLog] No usage data in response, skipping cost log"));
    }
    e.usage = Usage{1, 1, std::nullopt, std::nullopt};
    cost::log_request_cost(nullptr, e);
    // Covers both calls so far, the one without usage and the one without a database.
    EXPECT_TRUE(rows().empty());

    // Renaming the table is a simple way to make the insert fail while the connection itself stays
    // usable.
    ASSERT_TRUE(db_->with_conn([](const database::Connection& conn) {
        return conn.execute_batch("ALTER TABLE request_cost_log RENAME TO gone");
    }));
    log::Capture capture;
    cost::log_request_cost(db_.get(), e);
    EXPECT_TRUE(capture.contains(
        "WARN [CostLog] Failed to insert cost log: no such table: request_cost_log"));
}

// A turn's rows written together: in call order, the one without usage left out; when one row
// is refused the others are still written, one at a time.
TEST_F(CostLog, RowsWrittenTogetherKeepTheirOrderAndSurviveARefusedOne) {
    const auto entry = [](std::string id, std::optional<Usage> usage) {
        cost::CostLogEntry e;
        e.document_id = std::move(id);
        e.provider = ProviderType::Local;
        e.model = "tiny";
        e.usage = usage;
        return e;
    };
    const Usage usage{10, 2, std::nullopt, std::nullopt};
    const std::vector<cost::CostLogEntry> entries{entry("doc_1", usage),
                                                  entry("doc_none", std::nullopt),
                                                  entry("doc_bad", usage), entry("doc_3", usage)};
    // Reads the table anew at each call, so the same lambda serves before and after the trigger is
    // set up.
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& row : rows()) out.push_back(row["document_id"]);
        return out;
    };

    // Without the trigger "doc_bad" is an ordinary entry, which shows that the later refusal comes
    // from the database and not from the entry.
    cost::log_request_costs(db_.get(), entries);
    EXPECT_EQ(ids(), (std::vector<std::string>{"doc_1", "doc_bad", "doc_3"}));

    // The old rows are deleted so that the second check sees just the second write. The trigger
    // aborts the insert of one id, and its text "refused" is the error message that the warnings
    // below must carry.
    ASSERT_TRUE(db_->with_conn([](const database::Connection& conn) {
        return conn.execute_batch(
            "DELETE FROM request_cost_log;"
            "CREATE TRIGGER refuse BEFORE INSERT ON request_cost_log "
            "WHEN NEW.document_id = 'doc_bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }));
    log::Capture capture;
    cost::log_request_costs(db_.get(), entries);
    // "doc_1" appears once, so the failed joint write left nothing behind before the rows were
    // written again singly.
    EXPECT_EQ(ids(), (std::vector<std::string>{"doc_1", "doc_3"}));
    // Three and not four: the entry without usage is dropped before the joint insert. The second
    // warning comes from the single insert of "doc_bad".
    EXPECT_TRUE(capture.contains("WARN [CostLog] Failed to insert 3 cost rows together (refused)"));
    EXPECT_TRUE(capture.contains("WARN [CostLog] Failed to insert cost log: refused"));
    cost::log_request_costs(nullptr, entries);
}

TEST(ModelLabel, TakesTheReplyThenTheRequestThenTheDefault) {
    struct Case {
        std::string reply;
        std::optional<std::string> request;
        std::string expected;
    };
    // The reply's name is trimmed, and the no-break space counts as blank, so the second case
    // moves on to the requested name. The default applies only when no name was requested: a
    // requested name that is empty is returned as it is.
    const Case cases[] = {
        {"  sonnet-5-5 \n", std::string("asked"), "sonnet-5-5"},
        {"\u00a0 \t", std::string("asked"), "asked"},
        {"", std::nullopt, "cloud"},
        {"", std::string(""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cost::model_label_for_log(c.reply, c.request, "cloud"), c.expected) << c.reply;
    }
}

}  // namespace
