// The indexing queue: merging into the pending job, the claim order, the finishing
// transitions with their attempt counts, stuck jobs, and the bulk scheduling by root.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "index_fixture.hpp"
#include "services/index/indexing_queue.hpp"

namespace {

using namespace tavvel_lib::services::indexing_queue;
using tavvel_lib::database::Connection;
using tavvel_test::index::IndexFixture;

// A queue row as the tests read it back with their own SELECT, so what the queue functions wrote
// is checked against the table and not against their return values. jobs() fills the members by
// position, so their order has to follow the column list there.
struct JobRow {
    int64_t id = 0;
    std::string document_id;
    std::string operation;
    int64_t priority = 0;
    std::string status;
    // Empty stands for a NULL column, which keeps "no model given" apart from a real id.
    std::optional<int64_t> model_id;
    int64_t attempts = 0;
    std::string created_at;
    bool operator==(const JobRow&) const = default;
};

class Queue : public ::testing::Test {
  protected:
    // enqueue_document refuses an id that has no document, so the three ids used below are added
    // before each test. doc_missing is left out on purpose.
    void SetUp() override {
        for (const char* id : {"doc_a", "doc_b", "doc_c"})
            f.add_document(id, std::string("/w/") + id + ".md");
    }

    // Returns the id of the job that now holds the request, new or merged. On an error it records
    // a test failure and returns -1, so the test goes on and its later comparisons fail as well.
    int64_t enqueue(const std::string& doc, const std::string& op, int32_t priority,
                    std::optional<int64_t> model = std::nullopt) {
        auto r = enqueue_document(f.db(), doc, op, priority, model);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : -1;
    }

    // Rows come back by id, which is insert order: rows[0] is the oldest job, and a merged request
    // keeps the index of the row it joined. After a failed read the vector is empty.
    std::vector<JobRow> jobs() {
        auto r = f.db().with_conn([](const Connection& c) {
            return c.query_map(
                "SELECT id, document_id, operation, priority, status, model_id, attempts, "
                "created_at FROM indexing_queue ORDER BY id",
                [](const tavvel_lib::database::Row& row) -> tavvel_lib::Result<JobRow> {
                    // Column n of the SELECT goes to member n, so the query and JobRow have to
                    // change together. Column 5 is read as an optional because model_id may be
                    // NULL.
                    return JobRow{
                        TRY(row.get<int64_t>(0)),     TRY(row.get<std::string>(1)),
                        TRY(row.get<std::string>(2)), TRY(row.get<int64_t>(3)),
                        TRY(row.get<std::string>(4)), TRY(row.get<std::optional<int64_t>>(5)),
                        TRY(row.get<int64_t>(6)),     TRY(row.get<std::string>(7))};
                });
        });
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<JobRow>{};
    }

    // An empty result means that nothing was pending, or that the claim failed, and a failure is
    // also recorded against the test. A loop on this value therefore ends in both cases.
    std::optional<IndexingJob> claim() {
        auto r = dequeue_next(f.db());
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::nullopt;
    }

    IndexFixture f;
};

// ---- merge on enqueue -----------------------------------------------------------------------

struct MergeCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and made of
    // letters, digits or underscores.
    const char* name;
    // The first pair is written straight into the stored row; the second pair is what the later
    // request passes to enqueue().
    int32_t first_priority;
    std::optional<int64_t> first_model;
    int32_t second_priority;
    std::optional<int64_t> second_model;
    // Expected after the merge: the larger of the two priorities, whichever came first.
    int64_t priority;
    // Expected after the merge: the second request's model if it names one, else the stored one.
    std::optional<int64_t> model;
};

// Queue already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class QueueMerge : public Queue, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(QueueMerge, ASecondRequestMergesIntoThePendingJob) {
    const auto& c = GetParam();
    // The first row's place in the line must survive the merge.
    f.exec(
        "INSERT INTO indexing_queue (document_id, operation, priority, status, created_at) "
        "VALUES ('doc_a', 'chunk', 0, 'pending', '2020-01-01 00:00:00')");
    // The table holds one row, so the UPDATE needs no WHERE. An empty model has to be spelled as
    // the word NULL because the statement is built as text.
    f.exec("UPDATE indexing_queue SET priority = " + std::to_string(c.first_priority) +
           ", model_id = " + (c.first_model ? std::to_string(*c.first_model) : "NULL"));
    const int64_t first_id = jobs().at(0).id;

    // The caller gets the id of the job already waiting. A merge done by deleting and inserting
    // again would show up here or in the created_at check below.
    EXPECT_EQ(enqueue("doc_a", "chunk", c.second_priority, c.second_model), first_id);
    const auto rows = jobs();
    // Fatal, because the next lines index rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].priority, c.priority);
    EXPECT_EQ(rows[0].model_id, c.model);
    EXPECT_EQ(rows[0].created_at, "2020-01-01 00:00:00");
    EXPECT_EQ(rows[0].status, "pending");
}

// The {} in a model position is an empty optional. In the last case a row with priority 10 and
// model 1 meets a request with priority 20 and no model, and ends as priority 20, model 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueMerge,
    ::testing::Values(MergeCase{"LowThenHigh", 5, {}, 15, {}, 15, {}},
                      MergeCase{"HighThenLow", 15, {}, 5, {}, 15, {}},
                      MergeCase{"AModelIdIsSet", 5, {}, 5, 1, 5, 1},
                      MergeCase{"AnAbsentModelIdKeepsTheStoredOne", 10, 1, 20, {}, 20, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Two requests share a row when document and operation are equal and the stored job is still
// pending. Each step here breaks one of these conditions and expects another row.
TEST_F(Queue, PairsThatDifferOrAreNotPendingGetRowsOfTheirOwn) {
    const int64_t chunk_a = enqueue("doc_a", "chunk", 5);
    EXPECT_NE(enqueue("doc_a", "embed", 5), chunk_a);
    EXPECT_NE(enqueue("doc_b", "chunk", 5), chunk_a);
    ASSERT_EQ(jobs().size(), 3u);

    // Lifted, so the claim takes it; a new request then starts a pending row of its own.
    EXPECT_EQ(enqueue("doc_a", "chunk", 20), chunk_a);
    // All three rows started at priority 5. The merge raised the first to 20, which makes it the
    // certain choice whatever the order among equals.
    auto job = claim();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, chunk_a);
    // The claimed job is processing, so this request can't merge into it. Otherwise a change made
    // while the job runs could be lost with it.
    const int64_t again = enqueue("doc_a", "chunk", 5);
    EXPECT_NE(again, chunk_a);
    const auto rows = jobs();
    ASSERT_EQ(rows.size(), 4u);
    // The claimed job keeps the lowest id and the new request has the highest, so they stand at
    // the two ends of the four rows.
    EXPECT_EQ(rows[0].status, "processing");
    EXPECT_EQ(rows[3].status, "pending");
    EXPECT_EQ(rows[3].id, again);
}

TEST_F(Queue, AJobForADocumentThatIsNotIndexedIsRefused) {
    // Calls the queue function directly, because the fixture's enqueue() would count the expected
    // error as a test failure.
    auto r = enqueue_document(f.db(), "doc_missing", "chunk", 5);
    EXPECT_FALSE(r);
    EXPECT_TRUE(jobs().empty());
}

// The batch passes no model id and names doc_a twice. Neither mention may add a row, lower the
// stored 15 to 10 or clear the stored model 1; doc_b simply gets a new row at 10.
TEST_F(Queue, TheBatchMergesLikeOneByOneAndKeepsStoredModelIds) {
    enqueue("doc_a", "embed", 15, 1);
    ASSERT_TRUE(enqueue_documents_batch(f.db(), {"doc_a", "doc_b", "doc_a"}, "embed", 10));
    const auto rows = jobs();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].document_id, "doc_a");
    EXPECT_EQ(rows[0].priority, 15);
    EXPECT_EQ(rows[0].model_id, std::optional<int64_t>(1));
    EXPECT_EQ(rows[1].document_id, "doc_b");
    EXPECT_EQ(rows[1].priority, 10);
    EXPECT_EQ(rows[1].model_id, std::nullopt);
}

// The unknown document stands third, so two good rows come before the failure and one good id
// after it. The empty queue shows that the batch is applied whole or not at all.
TEST_F(Queue, AFailingBatchLeavesNothingBehind) {
    auto r =
        enqueue_documents_batch(f.db(), {"doc_a", "doc_b", "doc_missing", "doc_c"}, "chunk", 5);
    EXPECT_FALSE(r);
    EXPECT_TRUE(jobs().empty());
    // An empty batch is a success, so callers don't have to test for it first.
    EXPECT_TRUE(enqueue_documents_batch(f.db(), {}, "chunk", 5));
}

// ---- claim order ------------------------------------------------------------------------------

struct OrderCase {
    const char* name;
    // document, priority, created_at, in insert order
    std::vector<std::tuple<std::string, int, std::string>> jobs;
    // The document ids in the order the claims must hand them out, down to an empty queue.
    std::vector<std::string> claimed;
};

class QueueOrder : public Queue, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(QueueOrder, ClaimsGoByPriorityThenAge) {
    // The rows go in by SQL so that a case can fix created_at itself. These timestamps are text
    // from the year down to the second, so comparing them as text is comparing them as times.
    for (const auto& [doc, priority, created] : GetParam().jobs) {
        auto r = f.db().with_conn([&](const Connection& c) {
            return c.execute(
                "INSERT INTO indexing_queue (document_id, operation, priority, status, "
                "created_at) VALUES (?1, 'chunk', ?2, 'pending', ?3)",
                doc, priority, created);
        });
        ASSERT_TRUE(r) << r.error().message();
    }
    std::vector<std::string> claimed;
    // Each claim takes its row out of pending, so the loop runs once per row and then ends. With
    // no rows the body is skipped and two empty lists are compared.
    while (auto job = claim()) {
        // The returned job already shows the state after the claim: status changed, the attempt
        // counted (0 becomes 1) and the start time set.
        EXPECT_EQ(job->status, "processing");
        EXPECT_EQ(job->attempts, 1);
        EXPECT_TRUE(job->started_at);
        claimed.push_back(job->document_id);
    }
    EXPECT_EQ(claimed, GetParam().claimed);
}

// In the second case doc_c goes first on priority 20 although it is the youngest; doc_a and doc_b
// tie at 5, so doc_b from 2020 beats doc_a from 2024. In the third, 0 beats -3 although the -3 row
// is both older and inserted first.
INSTANTIATE_TEST_SUITE_P(Cases, QueueOrder,
                         ::testing::Values(OrderCase{"HigherPriorityWinsWhateverItsAge",
                                                     {{"doc_a", 10, "2020-01-01 00:00:00"},
                                                      {"doc_b", 15, "2024-01-01 00:00:00"}},
                                                     {"doc_b", "doc_a"}},
                                           OrderCase{"OlderFirstAmongEquals",
                                                     {{"doc_a", 5, "2024-01-01 00:00:00"},
                                                      {"doc_b", 5, "2020-01-01 00:00:00"},
                                                      {"doc_c", 20, "2025-01-01 00:00:00"}},
                                                     {"doc_c", "doc_b", "doc_a"}},
                                           OrderCase{"NegativePrioritiesComeLast",
                                                     {{"doc_a", -3, "2020-01-01 00:00:00"},
                                                      {"doc_b", 0, "2024-01-01 00:00:00"}},
                                                     {"doc_b", "doc_a"}},
                                           OrderCase{"NothingPending", {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// All three jobs have the same priority and a and b were queued before c, so c comes out first
// only if the completed and the failed job are both passed over.
TEST_F(Queue, FinishedAndClaimedJobsAreNotClaimedAgain) {
    const int64_t a = enqueue("doc_a", "chunk", 5);
    const int64_t b = enqueue("doc_b", "chunk", 5);
    const int64_t c = enqueue("doc_c", "chunk", 5);
    ASSERT_TRUE(complete_job(f.db(), a));
    ASSERT_TRUE(fail_job(f.db(), b, "no engine"));
    auto job = claim();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, c);
    // c is processing by now, which leaves nothing pending.
    EXPECT_FALSE(claim());
}

// ---- finishing and retries ----------------------------------------------------------------

TEST_F(Queue, AttemptsCountClaimsAcrossRetriesAndARequeueUndoesOne) {
    // Only the claim adds to attempts; failing and retrying leave the count alone. Each round
    // claims, fails and retries the same row, so the count seen in round i is i.
    const int64_t id = enqueue("doc_a", "embed", 10);
    for (int i = 1; i <= 3; ++i) {
        auto job = claim();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->id, id);
        EXPECT_EQ(job->attempts, i);
        ASSERT_TRUE(fail_job(f.db(), id, "failed " + std::to_string(i)));
        auto row = f.db().with_conn([&](const Connection& conn) {
            // Puts three columns into one string to compare, such as "failed|failed 2|1" in round
            // 2; the last part is 1 when completed_at is set. In SQLite, joining with NULL gives
            // NULL, so a missing message can't pass unnoticed.
            return conn.query_value<std::string>(
                "SELECT status || '|' || error_message || '|' || (completed_at IS NOT NULL) "
                "FROM indexing_queue WHERE id = ?1",
                id);
        });
        ASSERT_TRUE(row);
        EXPECT_EQ(*row, "failed|failed " + std::to_string(i) + "|1");
        // A retry makes the row look like one that was never started, with no error and no times,
        // but keeps its attempts. A limit on attempts depends on that.
        ASSERT_TRUE(retry_job(f.db(), id));
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending' AND "
                          "error_message IS NULL AND started_at IS NULL AND completed_at IS NULL"),
                  1);
    }

    // Priority 0 is below the first job's 10, so the next two claims come in a known order: the
    // retried job, then this one.
    const int64_t other = enqueue("doc_b", "embed", 0);
    auto job = claim();
    ASSERT_TRUE(job);
    ASSERT_EQ(job->id, id);
    // Three rounds in the loop and this claim.
    EXPECT_EQ(job->attempts, 4);
    auto fresh = claim();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->id, other);
    // A requeue gives a claimed job back as if the claim had not happened: pending again, with
    // attempts going from 1 to 0.
    ASSERT_TRUE(requeue_job(f.db(), other));
    EXPECT_EQ(jobs().at(1).attempts, 0);
    EXPECT_EQ(jobs().at(1).status, "pending");
    // The first job is still processing, so this claim can only find the requeued one, and its
    // count starts from 1 again.
    auto again = claim();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, other);
    EXPECT_EQ(again->attempts, 1);
}

struct GuardCase {
    const char* name;
    // The status forced on the row before the call.
    const char* status;
    bool retry;  // else requeue
    // The status expected after the call; equal to the starting status where the call must leave
    // the row alone.
    const char* after;
};

class QueueGuards : public Queue, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(QueueGuards, RetryAndRequeueOnlyMoveTheirOwnStatus) {
    const auto& c = GetParam();
    const int64_t id = enqueue("doc_a", "chunk", 5);
    // Starting from 2 attempts makes the three outcomes differ: kept is 2, one taken back is 1,
    // reset would be 0.
    f.exec(std::string("UPDATE indexing_queue SET status = '") + c.status +
           "', attempts = 2, started_at = '2020-01-01 00:00:00'");
    // Both calls succeed even when the status does not fit. The caller can't tell from the result
    // whether the job moved.
    ASSERT_TRUE(c.retry ? retry_job(f.db(), id) : requeue_job(f.db(), id));
    const auto row = jobs().at(0);
    EXPECT_EQ(row.status, c.after);
    // Building a std::string makes this compare the text; two const char pointers would be
    // compared by address.
    const bool moved = std::string(c.status) != c.after;
    // Reads as (moved and not a retry) ? 1 : 2. Requeuing a processing job gives 1; a retry that
    // moves the job and a call that does nothing both leave 2.
    EXPECT_EQ(row.attempts, moved && !c.retry ? 1 : 2);
}

// Of the six pairs two move the job: a retry of a failed one and a requeue of a processing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueGuards,
    ::testing::Values(GuardCase{"RetryFailed", "failed", true, "pending"},
                      GuardCase{"RetryProcessing", "processing", true, "processing"},
                      GuardCase{"RetryCompleted", "completed", true, "completed"},
                      GuardCase{"RequeueProcessing", "processing", false, "pending"},
                      GuardCase{"RequeueFailed", "failed", false, "failed"},
                      GuardCase{"RequeueCompleted", "completed", false, "completed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike retry and requeue, these two don't look at the old status: a job never claimed can be
// completed, and a completed one can still turn failed.
TEST_F(Queue, CompleteAndFailApplyWhateverTheStatus) {
    const int64_t id = enqueue("doc_a", "chunk", 5);
    ASSERT_TRUE(complete_job(f.db(), id));
    EXPECT_EQ(jobs().at(0).status, "completed");
    ASSERT_TRUE(fail_job(f.db(), id, "late"));
    EXPECT_EQ(jobs().at(0).status, "failed");
    // An id without a row changes nothing and is still a success.
    ASSERT_TRUE(complete_job(f.db(), 9999));
}

// ---- stuck jobs ---------------------------------------------------------------------------

TEST_F(Queue, StuckJobsOlderThanTheWindowGoBackToPending) {
    // The three jobs get start times 120 minutes ago, 10 minutes ago and one minute ahead, and are
    // then tested against windows of 30 and 0 minutes.
    const int64_t old_job = enqueue("doc_a", "chunk", 5);
    const int64_t recent = enqueue("doc_b", "chunk", 5);
    const int64_t now_job = enqueue("doc_c", "chunk", 5);
    // All three become claimed jobs by SQL, so the start times can be chosen freely afterwards.
    f.exec("UPDATE indexing_queue SET status = 'processing', attempts = 1");
    f.exec("UPDATE indexing_queue SET started_at = datetime('now', '-2 hours') WHERE id = " +
           std::to_string(old_job));
    f.exec("UPDATE indexing_queue SET started_at = datetime('now', '-10 minutes') WHERE id = " +
           std::to_string(recent));
    // A start one minute ahead stands for "this very second": never reset.
    f.exec("UPDATE indexing_queue SET started_at = datetime('now', '+1 minutes') WHERE id = " +
           std::to_string(now_job));

    // 120 minutes is more than 30, so the old job goes back; 10 is not. The result is the number
    // of jobs reset.
    auto r = reset_stuck_jobs(f.db(), 30);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 1);
    auto rows = jobs();
    EXPECT_EQ(rows[0].status, "pending");
    // The attempt stays counted, unlike with requeue_job, so a job that gets stuck again and again
    // still uses up its attempts.
    EXPECT_EQ(rows[0].attempts, 1);
    EXPECT_EQ(rows[1].status, "processing");

    // With a window of 0 any start in the past is too old. The first job is pending already and
    // isn't counted again, so the result is 1 and not 2.
    r = reset_stuck_jobs(f.db(), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
    rows = jobs();
    EXPECT_EQ(rows[1].status, "pending");
    EXPECT_EQ(rows[2].status, "processing");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'pending' AND "
                      "started_at IS NULL"),
              2);
}

// The updates leave one row in each status: doc_a processing, doc_b failed, doc_c's embed job
// completed and its chunk job still pending. The last update goes by operation because doc_c has
// two rows.
TEST_F(Queue, StatsCountEveryStatus) {
    enqueue("doc_a", "chunk", 5);
    enqueue("doc_b", "chunk", 5);
    enqueue("doc_c", "chunk", 5);
    enqueue("doc_c", "embed", 5);
    f.exec("UPDATE indexing_queue SET status = 'processing' WHERE document_id = 'doc_a'");
    f.exec("UPDATE indexing_queue SET status = 'failed' WHERE document_id = 'doc_b'");
    f.exec("UPDATE indexing_queue SET status = 'completed' WHERE operation = 'embed'");
    auto s = get_queue_stats(f.db());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pending, 1);
    EXPECT_EQ(s->processing, 1);
    EXPECT_EQ(s->completed, 1);
    EXPECT_EQ(s->failed, 1);
}

// The four counts come from one statement over the queue, so they are of one moment and the
// queue is read once.
TEST_F(Queue, StatsAreOneStatement) {
    // Of doc_0 to doc_6 two become processing, one failed and three completed, which leaves doc_6
    // pending.
    for (int i = 0; i < 7; ++i) {
        const std::string id = "doc_" + std::to_string(i);
        f.add_document(id, "/w/" + id + ".md");
        enqueue(id, "chunk", 5);
    }
    f.exec(
        "UPDATE indexing_queue SET status = 'processing' WHERE document_id IN ('doc_0', 'doc_1')");
    f.exec("UPDATE indexing_queue SET status = 'failed' WHERE document_id = 'doc_2'");
    f.exec(
        "UPDATE indexing_queue SET status = 'completed' WHERE document_id IN ('doc_3', "
        "'doc_4', 'doc_5')");
    // The trace below holds a pointer to this local, so it has to be removed before the variable
    // goes away.
    int statements = 0;
    auto s = f.db().with_conn([&](const Connection& c) {
        ::sqlite3_trace_v2(
            c.handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* counter, void*, void*) {
                // SQLite calls this when a statement starts to run on the traced connection. A
                // lambda without captures is needed for the C callback, so the counter arrives
                // through the context pointer.
                ++*static_cast<int*>(counter);
                return 0;
            },
            &statements);
        // Takes the connection itself, so the query runs on the one being traced. The result is
        // held in a variable so that the trace can be switched off before returning.
        auto stats = get_queue_stats(c);
        ::sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
        return stats;
    });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(statements, 1);
    EXPECT_EQ(s->pending, 1);
    EXPECT_EQ(s->processing, 2);
    EXPECT_EQ(s->completed, 3);
    EXPECT_EQ(s->failed, 1);
    // An empty queue counts nothing.
    f.exec("DELETE FROM indexing_queue");
    auto none = get_queue_stats(f.db());
    ASSERT_TRUE(none);
    // SQL gives NULL for a sum over no rows, so the empty table is checked apart from the filled
    // one.
    EXPECT_EQ(none->pending + none->processing + none->completed + none->failed, 0);
}

// A value goes down to the nearest level at or below it. Both sides of each step are tested: 4 and
// 5, 9 and 10, 14 and 15, 19 and 20. Values below 0 end at Bulk and values above 20 at Immediate.
TEST(QueuePriority, SnapsOntoTheFiveLevels) {
    const std::vector<std::pair<int64_t, JobPriority>> cases = {
        {-7, JobPriority::Bulk},      {0, JobPriority::Bulk},         {4, JobPriority::Bulk},
        {5, JobPriority::Background}, {9, JobPriority::Background},   {10, JobPriority::Modified},
        {14, JobPriority::Modified},  {15, JobPriority::Opened},      {19, JobPriority::Opened},
        {20, JobPriority::Immediate}, {1000, JobPriority::Immediate},
    };
    for (const auto& [value, level] : cases) EXPECT_EQ(snap_priority(value), level) << value;
}

// ---- bulk scheduling ----------------------------------------------------------------------

class QueueSchedule : public ::testing::Test {
  protected:
    // The documents with a pending job of this operation, sorted by id, so the expected lists
    // don't depend on the order in which the jobs were added.
    std::vector<std::string> queued(const std::string& op) {
        auto r = f.db().with_conn([&](const Connection& c) {
            return c.query_map(
                "SELECT document_id FROM indexing_queue WHERE operation = ?1 AND status = "
                "'pending' ORDER BY document_id",
                [](const tavvel_lib::database::Row& row) { return row.get<std::string>(0); }, op);
        });
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<std::string>{};
    }
    // Adds a chunk row without a vector, which is what makes a document a candidate for an embed
    // job.
    void add_chunk(const std::string& doc, int index) {
        f.exec("INSERT INTO chunks (document_id, chunk_index, content, content_hash) VALUES ('" +
               doc + "', " + std::to_string(index) + ", 'text', 'h" + std::to_string(index) + "')");
    }
    // count() returns the single integer of the query, here the chunk's id and not a number of
    // rows.
    int64_t chunk_id(const std::string& doc, int index) {
        return f.count("SELECT id FROM chunks WHERE document_id = '" + doc +
                       "' AND chunk_index = " + std::to_string(index));
    }
    IndexFixture f;
};

TEST_F(QueueSchedule, ChunkJobsForUnchunkedDocumentsBelowTheRoots) {
    // With the roots /w/ and /w2, four of these need a new job: a.md, b.md, .playbook.md and
    // sub/deep.md. The others are outside a root (/w.md, /W/, /w%x/), left out by their path
    // (.config, contract.playbook.md), already chunked, or already have a job pending or
    // processing.
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"doc_w_a", "/w/a.md"},
        {"doc_w2_b", "/w2/b.md"},
        {"doc_w_md", "/w.md"},
        {"doc_config", "/w/.config/x.md"},
        {"doc_playbook", "/w/contract.playbook.md"},
        {"doc_dot_playbook", "/w/.playbook.md"},
        {"doc_chunked", "/w/chunked.md"},
        {"doc_pending", "/w/pending.md"},
        {"doc_processing", "/w/processing.md"},
        {"doc_case", "/W/upper.md"},
        {"doc_percent", "/w%x/p.md"},
        {"doc_deep", "/w/sub/deep.md"},
    };
    for (const auto& [id, path] : docs) f.add_document(id, path);
    add_chunk("doc_chunked", 0);
    ASSERT_TRUE(enqueue_document(f.db(), "doc_pending", "chunk", 15));
    ASSERT_TRUE(enqueue_document(f.db(), "doc_processing", "chunk", 15));
    f.exec("UPDATE indexing_queue SET status = 'processing' WHERE document_id = 'doc_processing'");

    // One root ends in a slash and the other doesn't; both must mean the folder and what lies
    // below it.
    auto r = schedule_all_documents(f.db(), 0, {"/w/", "/w2"});
    ASSERT_TRUE(r) << r.error().message();
    // Counts the jobs added. The list after it has five names because doc_pending was waiting
    // before the call.
    EXPECT_EQ(*r, 4);
    EXPECT_EQ(queued("chunk"), (std::vector<std::string>{"doc_deep", "doc_dot_playbook",
                                                         "doc_pending", "doc_w2_b", "doc_w_a"}));
    EXPECT_EQ(f.count("SELECT priority FROM indexing_queue WHERE document_id = 'doc_w_a'"), 0);

    // All candidates have a pending job now, so a repeated call adds nothing.
    r = schedule_all_documents(f.db(), 0, {"/w/", "/w2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
}

// In SQL LIKE, % and _ are wildcards and SQLite ignores the case of ASCII letters there. A plain
// LIKE would let /a%b take in /aZZb, /a_c take in /abc, and /Notes take in /notes.
TEST_F(QueueSchedule, RootsMatchTheirTextExactly) {
    f.add_document("doc_pct", "/a%b/x.md");
    f.add_document("doc_pct_other", "/aZZb/x.md");
    f.add_document("doc_us", "/a_c/x.md");
    f.add_document("doc_us_other", "/abc/x.md");
    f.add_document("doc_lower", "/notes/x.md");
    f.add_document("doc_upper", "/Notes/y.md");
    auto r = schedule_all_documents(f.db(), 5, {"/a%b", "/a_c", "/Notes"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(queued("chunk"), (std::vector<std::string>{"doc_pct", "doc_upper", "doc_us"}));
}

TEST_F(QueueSchedule, EmbedJobsOncePerDocumentWithAChunkWithoutVector) {
    // Two documents need a job: doc_two with two bare chunks and doc_half with one of two. The
    // others have all their vectors, a job waiting already, a path outside the root, or no chunk
    // at all.
    f.add_document("doc_two", "/w/two.md");
    f.add_document("doc_done", "/w/done.md");
    f.add_document("doc_half", "/w/half.md");
    f.add_document("doc_queued", "/w/queued.md");
    f.add_document("doc_outside", "/v/out.md");
    f.add_document("doc_nochunks", "/w/none.md");
    add_chunk("doc_two", 0);
    add_chunk("doc_two", 1);
    add_chunk("doc_done", 0);
    add_chunk("doc_half", 0);
    add_chunk("doc_half", 1);
    add_chunk("doc_queued", 0);
    add_chunk("doc_outside", 0);
    f.add_vector(chunk_id("doc_done", 0));
    f.add_vector(chunk_id("doc_half", 0));
    ASSERT_TRUE(enqueue_document(f.db(), "doc_queued", "embed", 10));

    // The 1 is the model id, which has to arrive in the job's row as checked below; the 0 before
    // it is the priority.
    auto r = schedule_all_embed_jobs(f.db(), 0, 1, {"/w"});
    ASSERT_TRUE(r) << r.error().message();
    // doc_two counts once although both its chunks lack a vector.
    EXPECT_EQ(*r, 2);
    EXPECT_EQ(queued("embed"), (std::vector<std::string>{"doc_half", "doc_queued", "doc_two"}));
    EXPECT_EQ(f.count("SELECT model_id FROM indexing_queue WHERE document_id = 'doc_two'"), 1);
    r = schedule_all_embed_jobs(f.db(), 0, 1, {"/w"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
}

// An empty root list means no documents, not all of them, and is no error.
TEST_F(QueueSchedule, NoRootsNoWork) {
    f.add_document("doc_a", "/w/a.md");
    auto r = schedule_all_documents(f.db(), 0, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    r = schedule_all_embed_jobs(f.db(), 0, 1, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue"), 0);
}

}  // namespace
