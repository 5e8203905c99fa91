// The journal of batch runs on a real database: two runs making the same call each keep a row
// of their own, so the first to answer leaves the other's journal whole; a run answered from
// another run's row (one that crashed under another execution id) keeps the answer as its own.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/database.hpp"
#include "services/execution/batch_journal.hpp"
#include "support/database_support.hpp"
#include "support/recording_provider.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace ex = tavvel_lib::services::execution;
using providers::CompletionRequest;
using providers::ProviderType;
using tavvel_test::RecordingProvider;

CompletionRequest section_call(const std::string& text) {
    CompletionRequest request;
    request.messages.push_back({"user", text, {}});
    return request;
}

class BatchJournalRuns : public ::testing::Test {
  protected:
    void SetUp() override { log::set_quiet(true); }

    // A run's provider over a script of `answers`, and what the run's calls reached.
    struct Run {
        std::shared_ptr<RecordingProvider> model;
        std::shared_ptr<ex::JournaledProvider> journaled;
    };
    Run run(const std::string& execution_id,
            std::deque<Result<providers::CompletionResponse>> answers = {}) {
        auto model = std::make_shared<RecordingProvider>(std::move(answers));
        return {model, std::make_shared<ex::JournaledProvider>(
                           model, ProviderType::Local, ex::BatchJournal(db_, execution_id))};
    }
    int64_t rows(const std::string& execution_id) {
        auto n = db_->with_conn([&](const database::Connection& c) {
            return c.query_value<int64_t>(
                "SELECT COUNT(*) FROM tavvel_batch_journal WHERE execution_id = ?1", execution_id);
        });
        EXPECT_TRUE(n) << n.error().message();
        return n ? *n : -1;
    }

    tavvel_test::db::TempDir dir_;
    std::shared_ptr<database::Database> db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
};

TEST_F(BatchJournalRuns, OverlappingRunsWithTheSameCallsEachKeepTheirRows) {
    Run first = run("run-a", {RecordingProvider::answer("[\"a\"]")});
    Run second = run("run-b", {RecordingProvider::answer("[\"b\"]")});
    ASSERT_TRUE(first.journaled->complete(section_call("Part 1")));
    // The second run's identical call is answered from the first run's row, and kept as its own.
    auto answered = second.journaled->complete(section_call("Part 1"));
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->content, "[\"a\"]");
    EXPECT_TRUE(second.model->requests().empty());
    EXPECT_EQ(rows("run-b"), 1);

    // The first run answers and drops its rows; the second one's crash journal is whole.
    first.journaled->forget_touched();
    EXPECT_EQ(rows("run-a"), 0);
    EXPECT_EQ(rows("run-b"), 1);
    Run rerun = run("run-b");  // the second run, started again after a crash: no model answers
    auto again = rerun.journaled->complete(section_call("Part 1"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->content, "[\"a\"]");
    EXPECT_TRUE(rerun.model->requests().empty());

    // A call no run made goes to the model and stays only in its run's rows.
    Run other = run("run-c", {RecordingProvider::answer("[\"c\"]")});
    ASSERT_TRUE(other.journaled->complete(section_call("Part 2")));
    EXPECT_EQ(other.model->requests().size(), 1u);
    rerun.journaled->forget_touched();
    second.journaled->forget_touched();
    EXPECT_EQ(rows("run-b"), 0);
    EXPECT_EQ(rows("run-c"), 1);
}

TEST_F(BatchJournalRuns, ARowOfAnotherRunIsFoundButNeverDroppedByThisOne) {
    // What a run that crashed under another execution id, or an older version, left.
    const std::string key = ex::BatchJournal::call_key(ProviderType::Local, section_call("Part 1"));
    ASSERT_TRUE(db_->with_conn([&](const database::Connection& c) -> Status {
        TRY(c.execute(
            "INSERT INTO tavvel_batch_journal (execution_id, call_key, answer) VALUES ('', ?1, "
            "'{\"content\":\"[\\\"old\\\"]\",\"model\":\"m\",\"stop_reason\":null}')",
            key));
        return ok();
    }));
    Run later = run("run-d");
    auto answered = later.journaled->complete(section_call("Part 1"));
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->content, "[\"old\"]");
    EXPECT_TRUE(later.model->requests().empty());
    later.journaled->forget_touched();
    EXPECT_EQ(rows("run-d"), 0);
    EXPECT_EQ(rows(""), 1);  // it goes with the week's pruning
}

}  // namespace
