// The indexing worker over a real database and an in-process provider: the claim order, the
// exact events of each job, retries with their back-offs, pause and stop, one loop per
// worker, and the counters recounted once per ten embed jobs.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_provider.hpp"
#include "index_fixture.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_worker.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/special_files.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavvel_lib::services::indexing_worker;
namespace queue = tavvel_lib::services::indexing_queue;
namespace embedding_providers = tavvel_lib::services::embedding_providers;
using tavvel_lib::Json;
using tavvel_lib::Result;
using tavvel_lib::database::Connection;
using tavvel_lib::runtime::Duration;
using tavvel_test::index::FakeProvider;
using tavvel_test::index::IndexFixture;

constexpr auto kBound = 30s;  // only a hang guard

// Records every event; a test may act on one as it is sent (on the loop's thread).
class Sink : public tavvel_lib::shell::EventSink {
  public:
    // Runs on the thread that sends the event. The event is stored before the hook runs, so a hook
    // that reads events() finds it there.
    void emit(const std::string& event, const Json& payload) override {
        std::function<void(const std::string&, const Json&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, payload);
            hook = on_event;
        }
        // Called with the mutex released: std::mutex can't be locked twice by one thread, and a
        // hook may call events() or make the worker send more.
        if (hook) hook(event, payload);
    }
    // Returns a copy, so a test can walk through the list while the loop is still adding to it.
    std::vector<std::pair<std::string, Json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Set this before the loop starts: emit() reads it under the mutex, but an assignment from a
    // test does not take it.
    std::function<void(const std::string&, const Json&)> on_event;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

// One line per event, compact enough to compare whole sequences.
std::string line(const std::pair<std::string, Json>& e) {
    // Progress and stats events become short fixed phrases; other events keep their name and their
    // JSON payload, so a string payload shows its quotes.
    const Json& p = e.second;
    if (e.first == "indexing:progress")
        return "progress " + p["documentId"].get<std::string>() + " " +
               p["operation"].get<std::string>() + " " + p["status"].get<std::string>() + " " +
               p["progress"].dump() + " " + p["message"].get<std::string>();
    // The word paused appears only when set, giving for example "stats running paused pending=1
    // processing=0 indexed=0".
    if (e.first == "indexing:stats")
        return "stats " + std::string(p["isRunning"].get<bool>() ? "running" : "stopped") +
               (p["isPaused"].get<bool>() ? " paused" : "") +
               " pending=" + p["queuePending"].dump() +
               " processing=" + p["queueProcessing"].dump() +
               " indexed=" + p["totalIndexed"].dump();
    return e.first + " " + p.dump();
}

// Hands each job a provider that forwards to the test's one fake.
class Forward : public embedding_providers::EmbeddingProvider {
  public:
    // The worker owns and destroys the provider it is given, while the test needs one fake that
    // remembers the calls of all jobs. The fake has to outlive these objects.
    explicit Forward(FakeProvider& to) : to_(to) {}
    Result<std::vector<embedding_providers::Vector>> embed_batch(
        std::vector<std::string> texts) override {
        return to_.embed_batch(std::move(texts));
    }
    Result<embedding_providers::Vector> embed(std::string_view text) override {
        return to_.embed(text);
    }

  private:
    FakeProvider& to_;
};

// The fake's usual answer, for scripts that act first.
Result<std::vector<FakeProvider::Vector>> answer(const std::vector<std::string>& texts) {
    // One vector per text, in the order of the texts, 16 numbers wide like the fake and the vector
    // table of the fixture.
    std::vector<FakeProvider::Vector> out;
    for (const auto& t : texts) out.push_back(tavvel_test::text_vector(t, 16));
    return out;
}

// One call of the wait hook: why the loop wanted to wait, and for how long.
struct Wait {
    WaitKind kind;
    Duration length;
};

// Runs the real worker loop on a thread of its own, with the provider and the waiting replaced by
// hooks. Tests steer it through the fake, the hooks and the two notifiers, and look at the
// database and the recorded events afterwards.
class WorkerTest : public ::testing::Test {
  protected:
    WorkerTest()
        : sink(std::make_shared<Sink>()),
          app(tavvel_lib::shell::Folders::under(f.dir().path() / "app"), sink,
              std::make_shared<tavvel_lib::shell::ScriptedDialogs>(),
              tavvel_lib::runtime::RuntimeOptions{2, 2}) {
        // The table's width must equal that of the vectors the fake returns, 16 in both places.
        f.use_vec_table(16);
        // Gives the app the fixture's database, so the loop works on the rows that the tests write
        // and read through f.
        app.manage(f.shared());
        auto model = tavvel_lib::services::chunk_embeddings::get_default_model(f.db());
        EXPECT_TRUE(model) << model.error().message();
        // Taken from the database because the worker puts this name in its progress messages.
        if (model) model_name = model->name;
    }

    // A failed ASSERT can leave a test while its loop still runs. The loop uses the members, so it
    // is stopped and its thread joined here, before they go; destroying a joinable std::thread
    // would end the program.
    ~WorkerTest() override {
        if (worker) worker->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    WorkerHooks hooks() {
        WorkerHooks h;
        h.provider = [this](const tavvel_lib::shell::App&, std::string_view)
            -> Result<std::unique_ptr<embedding_providers::EmbeddingProvider>> {
            // Makes each request for a provider fail with the chosen error. It is read from the
            // loop's thread, so a test sets it before the start.
            if (provider_error) return tavvel_lib::fail(*provider_error);
            return std::unique_ptr<embedding_providers::EmbeddingProvider>(
                std::make_unique<Forward>(fake));
        };
        // Takes the place of the loop's waiting. An empty queue waits for real but can be
        // interrupted, a pause waits in steps of 5 ms, and other kinds, back-offs among them,
        // return at once. A back-off of 30 s is thus recorded but costs no time.
        h.wait = [this](IndexingWorker& w, WaitKind kind, Duration d) {
            {
                // Held just for the record; the waits below would otherwise block waits_of() for
                // their whole length.
                std::lock_guard lock(mutex);
                waits.push_back({kind, d});
            }
            if (kind == WaitKind::EmptyQueue) {
                // Runs before the notification, so what it stores is complete when the test's
                // thread wakes up.
                if (on_empty) on_empty();
                drained.notify();
                w.wait_interruptibly(d);
            } else if (kind == WaitKind::Paused) {
                paused.notify();
                // The loop asks again after each short wait, so it soon sees a resume or a stop.
                w.wait_interruptibly(5ms);
            }
        };
        return h;
    }

    // Replaces the current worker, so call it when the old loop has ended: the destructor stops
    // only the worker held last.
    void make_worker() { worker = std::make_shared<IndexingWorker>(hooks()); }

    // Runs start_worker on a new thread, since it returns only when its loop ends. The future
    // gives its result and lets a test wait with a time limit. asked is the stop count known when
    // the start was requested; leaving it out sets no such condition.
    std::future<tavvel_lib::Status> start(std::optional<uint64_t> asked = std::nullopt) {
        // The task holds its own reference to the worker, so the loop keeps a valid object even if
        // the member is replaced. The shared pointer lets the thread's lambda, which must be
        // copyable here, carry a task that isn't.
        auto task = std::make_shared<std::packaged_task<tavvel_lib::Status()>>(
            [this, w = worker, asked] { return start_worker(app, w, asked); });
        auto future = task->get_future();
        threads.emplace_back([task] { (*task)(); });
        return future;
    }

    // Starts the worker, lets it empty the queue once, stops it and waits for its end.
    void run_until_drained() {
        // Keeps a worker that the test has made itself, for example one with changed hooks.
        if (!worker) make_worker();
        (void)drained.wait_for(0s);  // a wake-up left from an earlier run
        auto done = start();
        // A failed ASSERT leaves just this helper and not the calling test, so the test's own
        // checks still run after it.
        ASSERT_TRUE(drained.wait_for(kBound));
        // The loop is waiting on the empty queue at this point; the stop wakes it and lets it send
        // its final event.
        worker->stop();
        ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
        auto st = done.get();
        ASSERT_TRUE(st) << st.error().message();
    }

    // One chunk without a vector, so an embed job has exactly one text to send.
    void document_with_chunk(const std::string& id) {
        f.add_document(id, "/w/" + id + ".md");
        f.add_chunk(id, 0, "text of " + id);
    }
    int64_t enqueue(const std::string& doc, std::string_view op, int32_t priority) {
        auto r = queue::enqueue_document(f.db(), doc, op, priority);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : -1;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& e : sink->events()) out.push_back(line(e));
        return out;
    }
    // Filtered by kind, because a run that retries also records its waits on the empty queue.
    std::vector<Duration> waits_of(WaitKind kind) {
        std::lock_guard lock(mutex);
        std::vector<Duration> out;
        for (const auto& w : waits)
            if (w.kind == kind) out.push_back(w.length);
        return out;
    }
    // Gives text such as "failed attempts=3 message". Without an error the trailing space stays,
    // hence "completed attempts=1 " in the tests. COALESCE is needed because a NULL message would
    // turn the whole string into NULL.
    std::string job_state(int64_t id) {
        auto r = f.db().with_conn([&](const Connection& c) {
            return c.query_value<std::string>(
                "SELECT status || ' attempts=' || attempts || ' ' || COALESCE(error_message, '') "
                "FROM indexing_queue WHERE id = ?1",
                id);
        });
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : "";
    }

    // Declared first because the app is built from its folder and its database; members are built
    // in the order of declaration and destroyed in reverse.
    IndexFixture f;
    std::shared_ptr<Sink> sink;
    tavvel_lib::shell::App app;
    FakeProvider fake{16};
    std::optional<tavvel_lib::Error> provider_error;
    // Runs on the loop's thread each time the loop finds the queue empty.
    std::function<void()> on_empty;
    std::shared_ptr<IndexingWorker> worker;
    std::vector<std::thread> threads;
    // Guards waits, which the loop's thread fills and the test reads.
    std::mutex mutex;
    std::vector<Wait> waits;
    // Signalled each time the loop finds nothing to claim. A signal nobody waited for can stay
    // behind, which is why run_until_drained() clears it first.
    tavvel_lib::runtime::Notifier drained;
    tavvel_lib::runtime::Notifier paused;
    std::string model_name;
};

// ---- order and events -----------------------------------------------------------------------

TEST_F(WorkerTest, JobsRunInClaimOrderWithTheirEventsInOrder) {
    for (const char* id : {"doc_a", "doc_b", "doc_c"}) document_with_chunk(id);
    // Queued in the order a, b, c with priorities 5, 20 and 10, so the claims go b, c, a.
    enqueue("doc_a", queue::kOpEmbed, 5);
    enqueue("doc_b", queue::kOpEmbed, 20);
    enqueue("doc_c", queue::kOpEmbed, 10);
    run_until_drained();

    // The event lines of one embed job. pending is the number of jobs still waiting when it ends:
    // 2 after doc_b, 1 after doc_c, 0 after doc_a. indexed stays 0 because fewer than ten jobs
    // don't trigger a recount between jobs.
    auto embed = [&](const std::string& doc, int pending) {
        return std::vector<std::string>{
            "progress " + doc + " embed processing 0.0 Processing embed operation",
            "progress " + doc + " embed processing 0.2 Using model: " + model_name,
            "progress " + doc + " embed processing 0.5 Generating embeddings...",
            "progress " + doc + " embed processing 0.9 Embedded 1 chunks",
            "indexing:document-embedded \"" + doc + "\"",
            "progress " + doc + " embed completed 1.0 Complete",
            "stats running pending=" + std::to_string(pending) + " processing=0 indexed=0",
        };
    };
    std::vector<std::string> expected;
    for (auto part : {embed("doc_b", 2), embed("doc_c", 1), embed("doc_a", 0)})
        expected.insert(expected.end(), part.begin(), part.end());
    // The drained queue recounted the three embedded documents before the final event.
    expected.push_back("stats stopped pending=0 processing=0 indexed=3");
    EXPECT_EQ(lines(), expected);

    // The lines above leave out the job id and the key names, so the first and last payload are
    // compared as raw JSON, order of keys included. doc_b was queued second, hence job 2.
    const auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().second.dump(),
              R"({"jobId":2,"documentId":"doc_b","operation":"embed","status":"processing",)"
              R"("progress":0.0,"message":"Processing embed operation"})");
    EXPECT_EQ(events.back().second.dump(),
              R"({"isRunning":false,"isPaused":false,"queuePending":0,"queueProcessing":0,)"
              R"("totalIndexed":3})");
    // The events could be right with nothing stored, so the document states and the vectors are
    // counted too.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM document_index WHERE embed_status = 'embedded'"), 3);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM vec_chunks_16"), 3);
}

// A chunk job reads the file, syncs its chunks and queues the embed job at its snapped level.
struct ChunkCase {
    // The raw priority of the chunk job, which need not be one of the levels.
    int32_t priority;
    // The level its embed job must get.
    int64_t embed_priority;
};
class ChunkPriority : public WorkerTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkPriority, ChunkJobQueuesItsEmbedJobAtTheSnappedLevel) {
    const auto path = f.dir().path() / "note.md";
    // Short enough to make a single chunk, and plain ASCII, so size() is also the number of
    // characters in the progress message.
    const std::string text = "# Title\n\nSome words about a thing.\n";
    std::ofstream(path) << text;
    f.add_document("doc_n", path.string(), "Note");
    const int64_t chunk_job = enqueue("doc_n", queue::kOpChunk, GetParam().priority);
    run_until_drained();

    const auto all = lines();
    ASSERT_GE(all.size(), 5u);
    // The embed job runs in the same drain and adds its own events after these, so just the first
    // five are compared. The last one shows pending=1: the embed job is in the queue before the
    // chunk job reports its end.
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
              (std::vector<std::string>{
                  "progress doc_n chunk processing 0.0 Processing chunk operation",
                  "progress doc_n chunk processing 0.3 Chunking " + std::to_string(text.size()) +
                      " chars...",
                  "progress doc_n chunk processing 0.7 1 chunks (1 new, 0 unchanged)",
                  "progress doc_n chunk completed 1.0 Complete",
                  "stats running pending=1 processing=0 indexed=0",
              }));
    EXPECT_EQ(job_state(chunk_job), "completed attempts=1 ");
    EXPECT_EQ(f.count("SELECT priority FROM indexing_queue WHERE operation = 'embed'"),
              GetParam().embed_priority);
    // The run ended on an empty queue, so the embed job queued along the way was done as well.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'embed' AND "
                      "status = 'completed'"),
              1);
}

// 12 goes down to 10, 25 to 20, -3 up to the lowest level 0, and 15 is a level already.
INSTANTIATE_TEST_SUITE_P(Levels, ChunkPriority,
                         ::testing::Values(ChunkCase{12, 10}, ChunkCase{25, 20}, ChunkCase{-3, 0},
                                           ChunkCase{15, 15}));

TEST_F(WorkerTest, ChunkJobWithEverythingEmbeddedAnnouncesTheDocumentOnce) {
    const auto path = f.dir().path() / "note.md";
    std::ofstream(path) << "# Title\n\nSome words about a thing.\n";
    f.add_document("doc_n", path.string(), "Note");
    enqueue("doc_n", queue::kOpChunk, 10);
    run_until_drained();  // chunks, then embeds
    // Puts the document's state back while its vectors stay, so the next chunk job finds nothing
    // to embed but a state that lags behind.
    f.exec("UPDATE document_index SET embed_status = 'pending'");

    auto announced = [&] {
        int n = 0;
        for (const auto& e : sink->events()) n += e.first == "indexing:document-embedded";
        return n;
    };
    const int before = announced();
    // The first round finds all chunks unchanged with their vectors, marks the document embedded
    // and announces it; the second finds it marked and stays silent. Each round has a new worker,
    // so the silence comes from the database and not from something the worker remembers.
    for (int round = 0; round < 2; ++round) {
        enqueue("doc_n", queue::kOpChunk, 10);
        make_worker();
        run_until_drained();
    }
    EXPECT_EQ(announced(), before + 1);
    // The one embed job is from the first run; unchanged chunks that have their vectors queue no
    // other.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'embed'"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM document_index WHERE embed_status = 'embedded'"), 1);
}

// A file that cannot be read as a document counts as empty: the job completes and the
// stored chunks stay as they were.
TEST_F(WorkerTest, UnreadableFilesCountAsEmptyAndKeepTheChunks) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // Owns the special files until the test ends, since the jobs open them after make() has
    // returned.
    std::vector<std::unique_ptr<tavvel_test::SpecialFile>> specials;
    // The second file ends in two bytes that can't occur in UTF-8. The blank one also holds a
    // no-break space (C2 A0), so trimming ASCII blanks alone would not make it empty.
    std::vector<Case> cases = {
        {"missing", [](const std::filesystem::path&) {}},
        {"not UTF-8", [](const std::filesystem::path& p) { std::ofstream(p) << "ab\xff\xfe"; }},
        {"blank", [](const std::filesystem::path& p) { std::ofstream(p) << " \n\t\xC2\xA0\n"; }},
    };
    // The kind is copied into each function because the loop variable is gone when the function
    // runs; the list of files is taken by reference so that they all end up in one place.
    for (const auto& special : tavvel_test::special_cases())
        cases.push_back({tavvel_test::special_kind_name(special.kind),
                         [&specials, kind = special.kind](const std::filesystem::path& p) {
                             specials.push_back(
                                 std::make_unique<tavvel_test::SpecialFile>(kind, p));
                         }});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids come from a counter because the case names contain spaces and serve as messages
        // only.
        const std::string id = "doc_" + std::to_string(n++);
        const auto path = f.dir().path() / (id + ".md");
        c.make(path);
        f.add_document(id, path.string());
        // The id is kept to tell an untouched chunk from one that was deleted and stored again
        // with the same text.
        const int64_t kept = f.add_chunk(id, 0, "kept text", std::string("S"));
        const int64_t job = enqueue(id, queue::kOpChunk, 10);
        make_worker();
        run_until_drained();
        // Completed at the first attempt: an unreadable file is not an error that a retry would
        // handle.
        EXPECT_EQ(job_state(job), "completed attempts=1 ");
        ASSERT_EQ(f.chunks(id).size(), 1u);
        EXPECT_EQ(f.chunks(id)[0].id, kept);
    }
    // Holds over all cases together: an empty text leads to no embed job.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE operation = 'embed'"), 0);
}

// ---- embedding ahead ------------------------------------------------------------------------

// Chunk jobs for documents of one chunk each, with their files.
class AheadTest : public WorkerTest {
  protected:
    static constexpr int kDocs = 5;
    std::string doc(int i) { return "doc_" + std::to_string(i); }
    // The number makes each text different, and so its vector. A vector stored with the wrong
    // chunk would be noticed.
    std::string text(int i) {
        return "# Doc " + std::to_string(i) + "\n\nWords of document " + std::to_string(i) + ".\n";
    }
    // All chunk jobs have priority 10, and so do the embed jobs they queue. The embed jobs are
    // younger, so they wait behind the remaining chunk jobs and are all queued together when the
    // first one is claimed.
    void queue_documents() {
        for (int i = 0; i < kDocs; ++i) {
            const auto path = f.dir().path() / (doc(i) + ".md");
            std::ofstream(path) << text(i);
            f.add_document(doc(i), path.string(), "Doc");
            enqueue(doc(i), queue::kOpChunk, 10);
        }
    }
    // Every job's events, stats left out: the chunk jobs, then the embed jobs, in claim order.
    void expect_each_jobs_events() {
        // Built in two passes, since all chunk jobs come before the first embed job.
        std::vector<std::string> expected;
        for (int i = 0; i < kDocs; ++i) {
            const std::string d = doc(i);
            for (std::string l :
                 {std::string("processing 0.0 Processing chunk operation"),
                  "processing 0.3 Chunking " + std::to_string(text(i).size()) + " chars...",
                  std::string("processing 0.7 1 chunks (1 new, 0 unchanged)"),
                  std::string("completed 1.0 Complete")})
                expected.push_back("progress " + d + " chunk " + l);
        }
        for (int i = 0; i < kDocs; ++i) {
            const std::string d = doc(i);
            for (std::string l : {std::string("processing 0.0 Processing embed operation"),
                                  "processing 0.2 Using model: " + model_name,
                                  std::string("processing 0.5 Generating embeddings..."),
                                  std::string("processing 0.9 Embedded 1 chunks")})
                expected.push_back("progress " + d + " embed " + l);
            expected.push_back("indexing:document-embedded \"" + d + "\"");
            expected.push_back("progress " + d + " embed completed 1.0 Complete");
        }
        std::vector<std::string> seen;
        for (const auto& l : lines())
            if (!l.starts_with("stats ")) seen.push_back(l);
        EXPECT_EQ(seen, expected);
    }
    // Each chunk holds the vector of its own text.
    void expect_own_vectors() {
        for (int i = 0; i < kDocs; ++i) {
            const auto rows = f.chunks(doc(i));
            ASSERT_EQ(rows.size(), 1u) << doc(i);
            // The provider gets the chunk's text as prepare_for_embedding builds it from content
            // and section path, not the bare content, so the expected vector has to be made from
            // the same string. An empty path is passed as none.
            const std::string embedded =
                tavvel_lib::services::chunk_embeddings::prepare_for_embedding(
                    rows[0].content, rows[0].section_path.empty()
                                         ? std::nullopt
                                         : std::optional(rows[0].section_path));
            // Compares the stored bytes exactly, so a changed encoding fails here as well as a
            // wrong vector.
            EXPECT_EQ(f.stored_blob("vec_chunks_16", rows[0].id),
                      tavvel_lib::services::chunk_embeddings::encode_vector(
                          tavvel_test::text_vector(embedded, 16)))
                << doc(i);
        }
    }
};

// The chunked documents' texts go out together, and every job still sends its own events in
// their order and stores its own vectors.
TEST_F(AheadTest, ChunkedDocumentsShareOneRequestAndEachJobKeepsItsEvents) {
    queue_documents();
    run_until_drained();
    // Five embed jobs, one request holding five texts. The fake keeps the texts of each call in
    // batches.
    ASSERT_EQ(fake.batches.size(), 1u);
    EXPECT_EQ(fake.batches[0].size(), static_cast<std::size_t>(kDocs));
    expect_each_jobs_events();
    expect_own_vectors();
    // Five chunk jobs and five embed jobs, each done at its first attempt.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM indexing_queue WHERE status = 'completed' AND "
                      "attempts = 1"),
              2 * kDocs);
}

// A shared request that fails is no job's failure: each job asks for its own vectors.
TEST_F(AheadTest, AFailedSharedRequestLeavesTheChunksToTheirJobs) {
    queue_documents();
    // Calls are counted from 1, and the first is the shared request. It fails once and later calls
    // get the usual answer.
    fake.on_batch =
        [](std::size_t call,
           const std::vector<std::string>& texts) -> Result<std::vector<FakeProvider::Vector>> {
        if (call == 1) return tavvel_lib::fail("The embedding request failed: connection refused");
        return answer(texts);
    };
    run_until_drained();
    // One shared request that failed and then one per document, 6 in all; those after the first
    // carry a single text.
    ASSERT_EQ(fake.batches.size(), 1u + kDocs);
    for (std::size_t i = 1; i < fake.batches.size(); ++i) EXPECT_EQ(fake.batches[i].size(), 1u);
    // The same events as in a good run: the failed shared request shows up in no job's progress,
    // and no job is retried for it.
    expect_each_jobs_events();
    expect_own_vectors();
}

// ---- failures -------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    const char* operation;
    // Empty when the failure must come from the operation itself, before a provider matters.
    std::optional<tavvel_lib::Error> provider_error;
    std::vector<std::string> statuses;  // of the outcome event of each attempt
    // The waits asked for between attempts, in order; the hook records them without waiting.
    std::vector<Duration> backoffs;
    // The job's final state in the form job_state() gives.
    std::string row;
};

class Failures : public WorkerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, FailedAttemptsAreRetriedWithBackOffAndEndFailed) {
    const auto& c = GetParam();
    document_with_chunk("doc_a");
    provider_error = c.provider_error;
    int64_t id = 0;
    // An operation the queue does not know goes in by SQL, and MAX(id) then finds the row just
    // added. Its status is left to the column's default.
    if (std::string(c.operation) == "embed") {
        id = enqueue("doc_a", queue::kOpEmbed, 10);
    } else {
        f.exec(std::string("INSERT INTO indexing_queue (document_id, operation, priority) "
                           "VALUES ('doc_a', '") +
               c.operation + "', 10)");
        id = f.count("SELECT MAX(id) FROM indexing_queue");
    }
    // All attempts fit in one run: the job goes back to pending after each failure, and the
    // back-offs return at once.
    run_until_drained();

    // The event that starts an attempt also has progress 0, but with the status processing. What
    // is left is one outcome per attempt, "retrying" or "failed" with its message.
    std::vector<std::string> outcomes;
    for (const auto& e : sink->events())
        if (e.first == "indexing:progress" && e.second["progress"] == 0 &&
            e.second["status"] != "processing")
            outcomes.push_back(e.second["status"].get<std::string>() + " " +
                               e.second["message"].get<std::string>());
    std::vector<std::string> expected;
    for (const auto& s : c.statuses) expected.push_back(s);
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(waits_of(WaitKind::Backoff), c.backoffs);
    EXPECT_EQ(job_state(id), c.row);
}

const std::string kRefused = "The embedding request failed: connection refused";
const std::string kMissing = "embedding model 'x' is not downloaded";
const std::string kFk = "Insert failed: FOREIGN KEY constraint failed";
// The worker tells a broken reference by its kind, as the database reports it.
const tavvel_lib::Error kFkError(tavvel_lib::ErrorKind::ForeignKey, kFk);

// A plain error waits 2 s, then 4 s, and the third failure is final without a wait. A missing
// model waits 30 s after each of its three failures, the last included. A broken reference can't
// mend itself, so it fails at the first attempt; the event carries a readable text and the row the
// database's own.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"plain",
                    "embed",
                    tavvel_lib::Error(kRefused),
                    {"retrying " + kRefused, "retrying " + kRefused, "failed " + kRefused},
                    {2s, 4s},
                    "failed attempts=3 " + kRefused},
        FailureCase{"model_missing",
                    "embed",
                    tavvel_lib::Error(tavvel_lib::ErrorKind::ModelUnavailable, kMissing),
                    {"retrying " + kMissing, "retrying " + kMissing, "failed " + kMissing},
                    {30s, 30s, 30s},
                    "failed attempts=3 " + kMissing},
        FailureCase{"unknown_operation",
                    "bogus",
                    std::nullopt,
                    {"retrying Unknown operation: bogus", "retrying Unknown operation: bogus",
                     "failed Unknown operation: bogus"},
                    {2s, 4s},
                    "failed attempts=3 Unknown operation: bogus"},
        FailureCase{"foreign_key",
                    "embed",
                    kFkError,
                    {"failed Skipped \xE2\x80\x94 referenced data no longer exists"},
                    {},
                    "failed attempts=1 FK constraint: " + kFk}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pause, stop, one loop --------------------------------------------------------------------

TEST_F(WorkerTest, PauseBetweenClaimAndWorkGivesTheJobBackUncounted) {
    document_with_chunk("doc_a");
    const int64_t id = enqueue("doc_a", queue::kOpEmbed, 10);
    make_worker();
    // After the resume the job starts again with the same event. Without this flag the hook would
    // pause each time and the queue would never drain.
    std::atomic<bool> once{false};
    // The hook runs on the loop's thread while the start event is being sent, so the pause lands
    // after the claim and before a provider is asked.
    sink->on_event = [&](const std::string& name, const Json& p) {
        if (name == "indexing:progress" && p["progress"] == 0 && p["status"] == "processing" &&
            !once.exchange(true))
            worker->pause();
    };
    auto done = start();
    // The loop reaches its paused wait after it has dealt with the claimed job, so the row can be
    // read now.
    ASSERT_TRUE(paused.wait_for(kBound));
    // Pending with 0 attempts: the claim had made it 1 and the requeue took it back. Pausing many
    // times can't use up a job's attempts.
    EXPECT_EQ(job_state(id), "pending attempts=0 ");
    EXPECT_TRUE(fake.batches.empty());
    worker->resume();
    ASSERT_TRUE(drained.wait_for(kBound));
    worker->stop();
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(job_state(id), "completed attempts=1 ");
    const auto all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], "progress doc_a embed processing 0.0 Processing embed operation");
    // Sent when the job is given back, so listeners see it waiting again and not processing.
    EXPECT_EQ(all[1], "stats running paused pending=1 processing=0 indexed=0");
}

TEST_F(WorkerTest, PauseOrStopDuringAJobLetsItFinishAndClaimsNothingMore) {
    // Both rounds use one database. The pause round leaves its second job pending, so the queue is
    // emptied first, and the document ids differ because the documents stay.
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "pause");
        f.exec("DELETE FROM indexing_queue");
        document_with_chunk(stop ? "doc_s" : "doc_p");
        document_with_chunk(stop ? "doc_s2" : "doc_p2");
        // The higher priority makes sure that this job is the one running when the request comes.
        const int64_t first = enqueue(stop ? "doc_s" : "doc_p", queue::kOpEmbed, 20);
        const int64_t second = enqueue(stop ? "doc_s2" : "doc_p2", queue::kOpEmbed, 10);
        make_worker();
        // Called on the loop's thread in the middle of the first job. It still answers, so the job
        // can finish normally after the pause or stop.
        fake.on_batch = [&](std::size_t, const std::vector<std::string>& texts) {
            if (stop)
                worker->stop();
            else
                worker->pause();
            return answer(texts);
        };
        auto done = start();
        if (!stop) {
            ASSERT_TRUE(paused.wait_for(kBound));
            EXPECT_EQ(job_state(first), "completed attempts=1 ");
            EXPECT_EQ(job_state(second), "pending attempts=0 ");
            // A paused loop stays alive and waits, so it needs a stop before its future becomes
            // ready.
            worker->stop();
        }
        ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(done.get());
        EXPECT_EQ(job_state(first), "completed attempts=1 ");
        EXPECT_EQ(job_state(second), "pending attempts=0 ");
        // The final record is the state the loop leaves: the job it never claimed still
        // waits, and a pause stays until a resume.
        EXPECT_EQ(line(sink->events().back()),
                  std::string("stats stopped") + (stop ? "" : " paused") +
                      " pending=1 processing=0 indexed=" + std::to_string(stop ? 2 : 1));
        // The function holds references to this round's variables, so it is removed before they
        // go. The loop has ended, so nothing is calling it.
        fake.on_batch = nullptr;
    }
}

TEST_F(WorkerTest, AStartWhileALoopRunsDoesNothing) {
    document_with_chunk("doc_a");
    make_worker();
    // The document has no job, so the loop goes straight to waiting on the empty queue and stays
    // there.
    auto first = start();
    ASSERT_TRUE(drained.wait_for(kBound));
    auto second = start();
    // The second start returns with success while the first loop is alive; had it begun a loop of
    // its own, it would not return before the stop.
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(worker->is_running());
    // Not ready means that the first call is still in its loop, untouched by the second start.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    worker->stop();
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(first.get());
}

// Two starts asked close together, then a stop before the second one ran (the user turned
// indexing off): the late start must not bring the loop back.
TEST_F(WorkerTest, AStartAskedBeforeALaterStopStartsNothing) {
    make_worker();
    // Taken before either start, as a caller does when it asks for one. Both starts below pass
    // this same number.
    const uint64_t asked = worker->stop_count();
    auto first = start(asked);
    ASSERT_TRUE(drained.wait_for(kBound));
    // Raises the stop count, so the number taken above is out of date for the start that comes
    // later.
    worker->stop();
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(first.get());

    // Collects the log from here on, so the first loop's own start message is not among the lines.
    tavvel_lib::log::Capture log;
    auto late = start(asked);
    ASSERT_EQ(late.wait_for(kBound), std::future_status::ready);
    // Turning a late start away is a success and not an error. The log is checked as well because
    // a loop that began and ended at once would also leave is_running() false.
    EXPECT_TRUE(late.get());
    EXPECT_FALSE(worker->is_running());
    for (const auto& l : log.lines()) EXPECT_FALSE(l.ends_with("Indexing worker started")) << l;

    // Asked after the stop, a start runs.
    auto again = start(worker->stop_count());
    ASSERT_TRUE(drained.wait_for(kBound));
    EXPECT_TRUE(worker->is_running());
    worker->stop();
    ASSERT_EQ(again.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(again.get());
}

// A start that comes while a stopped loop is still in its job waits for that loop to end and
// then runs its own: the old loop's end never stops the new one, and two never run at once.
TEST_F(WorkerTest, AStartWhileTheOldLoopEndsWaitsForItAndRunsAlone) {
    document_with_chunk("doc_a");
    document_with_chunk("doc_b");
    const int64_t first = enqueue("doc_a", queue::kOpEmbed, 20);
    const int64_t second = enqueue("doc_b", queue::kOpEmbed, 10);
    // in_job tells the test that the first request has begun; second_waiting holds that request
    // until the new start has met the old loop. Together they force the overlap without any
    // sleeping.
    std::latch in_job(1), second_waiting(1);
    // inside counts the provider calls going on at the moment and most keeps the highest count
    // seen, which is above 1 if two loops ever work at once.
    std::atomic<int> inside{0}, most{0};
    auto h = hooks();
    // Called by a start that finds an earlier loop not yet ended. The hook is added before the
    // worker is built from h.
    h.waiting_for_previous_loop = [&] { second_waiting.count_down(); };
    worker = std::make_shared<IndexingWorker>(h);
    fake.on_batch = [&](std::size_t call, const std::vector<std::string>& texts) {
        most = std::max(most.load(), ++inside);
        // Just the first request meets the test. A later one must not count down in_job again,
        // since a latch can't go below zero.
        if (call == 1) {
            in_job.count_down();
            second_waiting.wait();
        }
        --inside;
        return answer(texts);
    };
    tavvel_lib::log::Capture log;
    auto old_loop = start();
    in_job.wait();
    // The stop has to come before the second start; otherwise that start would find a loop that
    // goes on running and simply return.
    worker->stop();
    auto new_loop = start();  // meets the old loop in its job, waits; the job then finishes
    ASSERT_EQ(old_loop.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(old_loop.get());
    // The old loop was stopped with doc_b still pending, so an empty queue can only be reported by
    // the new one.
    ASSERT_TRUE(drained.wait_for(kBound));
    EXPECT_EQ(job_state(first), "completed attempts=1 ");
    EXPECT_EQ(job_state(second), "completed attempts=1 ");
    // The end of the old loop must not clear the running state of the new one.
    EXPECT_TRUE(worker->is_running());
    worker->stop();
    ASSERT_EQ(new_loop.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(new_loop.get());
    EXPECT_EQ(most.load(), 1);

    // The old loop's final event comes before anything of the new loop.
    std::vector<std::string> heads;
    for (const auto& l : lines())
        if (l.starts_with("stats stopped") || l.find("Processing embed") != std::string::npos)
            heads.push_back(l);
    // The first two stopped lines are the old loop's: the stats after doc_a, already stopped and
    // not recounted, and its final event with the recount, so indexed goes from 0 to 1. The stats
    // after doc_b say running and are filtered out, which leaves the new loop's final event with
    // 2.
    EXPECT_EQ(heads, (std::vector<std::string>{
                         "progress doc_a embed processing 0.0 Processing embed operation",
                         "stats stopped pending=1 processing=0 indexed=0",
                         "stats stopped pending=1 processing=0 indexed=1",
                         "progress doc_b embed processing 0.0 Processing embed operation",
                         "stats stopped pending=0 processing=0 indexed=2",
                     }));
    int started = 0;
    for (const auto& l : log.lines()) started += l.ends_with("Indexing worker started");
    EXPECT_EQ(started, 2);
}

TEST_F(WorkerTest, WaitForIdleReportsAJobThatDoesNotFinish) {
    document_with_chunk("doc_a");
    enqueue("doc_a", queue::kOpEmbed, 10);
    // release keeps the job inside its provider call for as long as the test wants.
    std::latch in_job(1), release(1);
    fake.on_batch = [&](std::size_t, const std::vector<std::string>& texts) {
        in_job.count_down();
        release.wait();
        return answer(texts);
    };
    make_worker();
    // No job is in work before the start, so a wait of no length succeeds, although a job is
    // pending in the queue.
    EXPECT_TRUE(worker->wait_for_idle(0s));
    auto done = start();
    in_job.wait();
    // A pause doesn't cut the running job short, so a caller that needs the worker at rest has to
    // pause and then wait for idle.
    worker->pause();
    // The job can't end before release, so the wait runs out and says so instead of claiming that
    // the worker is idle.
    EXPECT_FALSE(worker->wait_for_idle(1ms));
    EXPECT_NE(worker->current_job_id(), 0);
    release.count_down();
    EXPECT_TRUE(worker->wait_for_idle(kBound));
    worker->stop();
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // 0 stands for no job.
    EXPECT_EQ(worker->current_job_id(), 0);
}

// ---- counters -------------------------------------------------------------------------------

struct StatsCase {
    // The number of embed jobs, one for each of as many documents.
    int jobs;
    // The totalIndexed of the stats event after each job, which is the counter as last recounted
    // and not a live number.
    std::vector<int64_t> indexed_after_each;
    // The stored counter when the loop first finds the queue empty.
    int64_t indexed_when_drained;
};
class Recount : public WorkerTest, public ::testing::WithParamInterface<StatsCase> {};

TEST_P(Recount, CountersAreRecountedEveryTenthEmbedJobAndWhenTheQueueDrains) {
    const auto& c = GetParam();
    for (int i = 0; i < c.jobs; ++i) {
        const std::string id = "doc_" + std::to_string(i);
        document_with_chunk(id);
        enqueue(id, queue::kOpEmbed, 10);
    }
    // -1 marks "not read yet", so just the first empty queue counts.
    int64_t at_drain = -1;
    // Runs on the loop's thread before drained is signalled, and the loop has ended when
    // run_until_drained() returns, so at_drain can be read afterwards without a lock.
    on_empty = [&] {
        if (at_drain < 0)
            at_drain = f.count("SELECT value FROM indexing_stats WHERE key = 'embedded_documents'");
    };
    run_until_drained();
    std::vector<int64_t> indexed;
    // The final event says stopped and is left out, which gives one value per job.
    for (const auto& e : sink->events())
        if (e.first == "indexing:stats" && e.second["isRunning"].get<bool>())
            indexed.push_back(e.second["totalIndexed"].get<int64_t>());
    EXPECT_EQ(indexed, c.indexed_after_each);
    EXPECT_EQ(at_drain, c.indexed_when_drained);
}

// With 10 jobs the tenth triggers the recount. With 9 the events show 0 to the end and the empty
// queue brings the 9. With 11 the tenth gives 10, the eleventh still shows 10, and the empty queue
// makes it 11.
INSTANTIATE_TEST_SUITE_P(Cases, Recount,
                         ::testing::Values(StatsCase{10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 10}, 10},
                                           StatsCase{9, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 9},
                                           StatsCase{11, {0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10}, 11}));

}  // namespace
