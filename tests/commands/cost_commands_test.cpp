// The cost reports end to end through the headless bridge, over rows seeded with their own
// creation times.

#include <gtest/gtest.h>

#include <string>

#include "database/database.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/program.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using tavvel_test::db::TempDir;

// Fills request_cost_log with rows of chosen age, cost, model and tier, then checks the sums that
// get_cost_summary and get_document_cost answer. One Database object is shared: seed writes
// through db_, and the app is given the same pointer for its commands. SetUp therefore opens the
// database first, builds the app next and registers the database before any command runs. Tests
// use ok_value where a call must succeed and invoke where they expect a refusal.
class CostCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
    }
    // One row `age` ago ("-3 days"), with the columns the reports read.
    void seed(const std::string& document, const std::string& model, double cost,
              const std::string& age, std::optional<std::string> tier = std::nullopt,
              double cache_hit = 0.0, double compression = 1.0,
              const std::string& provider = "cloud") {
        auto r = db_->with_conn([&](const Connection& c) -> Status {
            // SQLite reckons created_at from its own clock: datetime('now', '-3 days') gives UTC
            // text that sorts by time. A row seeded without a tier is what the summary later
            // counts as unrouted.
            TRY(
                c.execute("INSERT INTO request_cost_log (document_id, provider, model, "
                          "estimated_cost_usd, cache_hit_ratio, compression_ratio, routed_tier, "
                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now', ?8))",
                          document, provider, model, cost, cache_hit, compression, tier, age));
            return ok();
        });
        // ASSERT in a helper leaves only the helper: the test is marked as failed but goes on with
        // its next line.
        ASSERT_TRUE(r) << r.error().message();
    }
    shell::Response invoke(const std::string& command, const Json& args) {
        return app_->invoke(command, args);
    }
    Json ok_value(const std::string& command, const Json& args) {
        auto r = invoke(command, args);
        // EXPECT rather than ASSERT, because gtest's ASSERT can't be used in a function that
        // returns a value.
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }

    // Members are destroyed in reverse order, so the app and the fixture's hold on the database go
    // before the folder that contains the database file.
    TempDir dir_;
    std::shared_ptr<Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(CostCommands, AreSyncProviderCommands) {
    for (const char* name : {"get_cost_summary", "get_document_cost"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Providers) << name;
        EXPECT_EQ(entry->mode, CommandMode::Sync) << name;
    }
}

// Averages over no rows are answered as 0.0, not null, while a document without rows has an empty
// model name and a null time. With no argument the period is 30 days. The whole text is compared,
// so key order and the ".0" of a double count too.
TEST_F(CostCommands, AnEmptyLogSumsToZeros) {
    const Json summary = ok_value("get_cost_summary", Json::object());
    EXPECT_EQ(summary.dump(),
              R"({"total_cost_usd":0.0,"total_queries":0,"avg_cost_per_query":0.0,)"
              R"("avg_cache_hit_ratio":0.0,"avg_compression_ratio":0.0,"by_model":[],)"
              R"("by_tier":[],"period_days":30})");
    const Json doc = ok_value("get_document_cost", Json{{"documentId", "doc_none"}});
    EXPECT_EQ(doc.dump(), R"({"total_cost_usd":0.0,"total_queries":0,"most_used_model":"",)"
                          R"("last_query_at":null})");
}

TEST_F(CostCommands, TheSummaryTotalsThePeriodByModelAndTier) {
    seed("d1", "sonnet-4", 0.30, "-1 days", std::string("sonnet"), 0.5, 2.0);
    seed("d1", "sonnet-4", 0.10, "-2 days", std::string("sonnet"), 0.1, 1.0);
    seed("d2", "haiku-4-5", 0.05, "-3 days", std::string("haiku"), 0.0, 1.0);
    seed("d2", "cloud", 0.20, "-8 days", std::nullopt, 0.2, 1.0);
    // A local call costs nothing but counts.
    seed("d3", "qwen-local", 0.0, "-1 hours", std::nullopt, 0.0, 1.0, "local");
    // Outside every period asked below.
    seed("d1", "opus-4-1", 9.0, "-40 days", std::string("sonnet"));

    struct Case {
        Json args;
        uint32_t days;
        uint64_t queries;
        double total;
        // Groups in the order they are answered, highest cost first. An empty list means that the
        // case doesn't check its groups, not that none are expected.
        std::vector<std::tuple<std::string, uint64_t, double>> by_model;
        std::vector<std::tuple<std::string, uint64_t, double>> by_tier;
    };
    // Thirty days hold five rows worth 0.30 + 0.10 + 0.05 + 0.20 + 0.0 = 0.65, and unrouted takes
    // two of them, cloud and qwen-local. Seven days lose the row of 8 days ago: four rows, 0.45. A
    // hundred days take in the one of 40 days ago: 0.65 + 9.0 = 9.65. Zero days count no row, and
    // null is read like a missing argument.
    const Case cases[] = {
        {Json::object(),
         30,
         5,
         0.65,
         {{"sonnet-4", 2, 0.40},
          {"cloud", 1, 0.20},
          {"haiku-4-5", 1, 0.05},
          {"qwen-local", 1, 0.0}},
         {{"sonnet", 2, 0.40}, {"unrouted", 2, 0.20}, {"haiku", 1, 0.05}}},
        {Json{{"days", nullptr}}, 30, 5, 0.65, {}, {}},
        {Json{{"days", 7}},
         7,
         4,
         0.45,
         {{"sonnet-4", 2, 0.40}, {"haiku-4-5", 1, 0.05}, {"qwen-local", 1, 0.0}},
         {{"sonnet", 2, 0.40}, {"haiku", 1, 0.05}, {"unrouted", 1, 0.0}}},
        {Json{{"days", 0}}, 0, 0, 0.0, {}, {}},
        {Json{{"days", 100}}, 100, 6, 9.65, {}, {}},
    };
    for (const auto& c : cases) {
        const Json s = ok_value("get_cost_summary", c.args);
        const std::string label = c.args.dump();
        EXPECT_EQ(s["period_days"], c.days) << label;
        EXPECT_EQ(s["total_queries"], c.queries) << label;
        // Sums of doubles such as 0.30 + 0.10 needn't be exact, so costs are compared within 1e-12
        // and counts exactly.
        EXPECT_NEAR(s["total_cost_usd"].get<double>(), c.total, 1e-12) << label;
        // The period of zero days has no queries; the average must then be 0.0, with no division
        // by zero.
        EXPECT_NEAR(s["avg_cost_per_query"].get<double>(), c.queries ? c.total / c.queries : 0.0,
                    1e-12)
            << label;
        if (c.by_model.empty()) continue;
        ASSERT_EQ(s["by_model"].size(), c.by_model.size()) << label;
        for (std::size_t i = 0; i < c.by_model.size(); ++i) {
            const auto& [model, queries, total] = c.by_model[i];
            const Json& m = s["by_model"][i];
            EXPECT_EQ(m["model"], model) << label;
            EXPECT_EQ(m["queries"], queries) << label;
            EXPECT_NEAR(m["total_cost_usd"].get<double>(), total, 1e-12) << label;
            EXPECT_NEAR(m["avg_cost_usd"].get<double>(), total / queries, 1e-12) << label;
            // No fields beyond the four checked above. A tier group below has only three, since it
            // carries no average.
            EXPECT_EQ(m.size(), 4u);
        }
        ASSERT_EQ(s["by_tier"].size(), c.by_tier.size()) << label;
        for (std::size_t i = 0; i < c.by_tier.size(); ++i) {
            const auto& [tier, queries, total] = c.by_tier[i];
            const Json& t = s["by_tier"][i];
            EXPECT_EQ(t["tier"], tier) << label;
            EXPECT_EQ(t["queries"], queries) << label;
            EXPECT_NEAR(t["total_cost_usd"].get<double>(), total, 1e-12) << label;
            EXPECT_EQ(t.size(), 3u);
        }
    }
    const Json month = ok_value("get_cost_summary", Json::object());
    // Each row weighs the same whatever it cost, and the local call counts as well: 0.8 / 5 = 0.16
    // here and 6 / 5 = 1.2 for compression.
    EXPECT_NEAR(month["avg_cache_hit_ratio"].get<double>(), (0.5 + 0.1 + 0.0 + 0.2 + 0.0) / 5,
                1e-12);
    EXPECT_NEAR(month["avg_compression_ratio"].get<double>(), (2.0 + 1 + 1 + 1 + 1) / 5, 1e-12);
}

TEST_F(CostCommands, ABadPeriodIsRefusedByName) {
    // The period has to be a whole number that fits 32 unsigned bits. 4294967296 is one past the
    // largest, the text "7" isn't converted and 1.5 isn't rounded.
    for (const Json& days : {Json(-1), Json("7"), Json(1.5), Json(4294967296)}) {
        auto r = invoke("get_cost_summary", Json{{"days", days}});
        ASSERT_FALSE(r.ok) << days;
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(r.value.get<std::string>().rfind(
                      "invalid args `days` for command `get_cost_summary`", 0),
                  0u)
            << r.value;
    }
}

TEST_F(CostCommands, TheDocumentCostTotalsOneDocument) {
    seed("d1", "sonnet-4", 0.25, "-100 days");
    seed("d1", "haiku-4-5", 0.05, "-2 days");
    seed("d1", "sonnet-4", 0.10, "-1 days");
    // These rows are newer and dearer than those of d1. Counted in by mistake, they would change
    // the total and the last time, and would make haiku-4-5 the most used model with 3 rows of 5.
    seed("d2", "haiku-4-5", 7.0, "-1 hours");
    seed("d2", "haiku-4-5", 7.0, "-2 hours");
    const Json d1 = ok_value("get_document_cost", Json{{"documentId", "d1"}});
    EXPECT_NEAR(d1["total_cost_usd"].get<double>(), 0.40, 1e-12) << "no period applies";
    EXPECT_EQ(d1["total_queries"], 3);
    // Most used goes by number of calls: sonnet-4 has two, haiku-4-5 one.
    EXPECT_EQ(d1["most_used_model"], "sonnet-4");
    // The expected time is read back from the database, because the insert took it from the clock
    // and the test can't know it beforehand.
    const Json latest =
        tavvel_test::db::sqlite_cli_json(dir_ / "tavvel.db",
                                         "SELECT MAX(created_at) AS at FROM request_cost_log WHERE "
                                         "document_id = 'd1'");
    EXPECT_EQ(d1["last_query_at"], latest[0]["at"]);
    EXPECT_EQ(std::vector<std::string>(
                  {"total_cost_usd", "total_queries", "most_used_model", "last_query_at"}),
              [&] {
                  std::vector<std::string> keys;
                  for (auto it = d1.begin(); it != d1.end(); ++it) keys.push_back(it.key());
                  return keys;
              }());

    // A missing documentId is refused, whereas an id without rows is answered with zeros, as the
    // test of the empty log shows.
    auto missing = invoke("get_document_cost", Json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.get<std::string>().rfind(
                  "invalid args `documentId` for command `get_document_cost`", 0),
              0u);
}

TEST_F(CostCommands, AFailingQueryAnswersItsMessage) {
    // With the table renamed the database stays open but both queries fail, so the answer has to
    // be SQLite's own message with nothing added.
    ASSERT_TRUE(db_->with_conn([](const Connection& c) {
        return c.execute_batch("ALTER TABLE request_cost_log RENAME TO gone");
    }));
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"get_cost_summary", Json::object()}, {"get_document_cost", {{"documentId", "d"}}}}) {
        auto r = invoke(command, args);
        ASSERT_FALSE(r.ok) << command;
        EXPECT_EQ(r.value, "no such table: request_cost_log") << command;
    }
}

}  // namespace
