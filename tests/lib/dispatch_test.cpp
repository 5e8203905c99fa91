// The command dispatch through the headless application: lookup, argument reading and
// answers, on a table of test commands shaped like the program's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/args.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"
#include "lib/pending_opens.hpp"
#include "lib/services.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;
using shell::Invocation;
using shell::Response;

namespace {

// Blocks the first async body until the test releases it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Opening is final, since nothing sets the flag back: a wait that starts after the release
    // returns at once. Notifying under the lock means the condition variable is no longer touched
    // here once a waiter can return.
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
    // Has no time limit, so a test that lets a body wait here must release the gate on each way
    // out. The predicate covers spurious wake-ups and a release that came first.
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
    // For the test's own thread, which must not hang: false means the gate was still closed when
    // the limit ran out.
    bool wait_within(std::chrono::seconds limit) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return open; });
    }
};

// The first argument that cannot be read ends the body with its error, so an empty payload reports
// documentId and a bad limit shows only once documentId is valid. A limit that is absent or null
// comes back as null.
Result<Json> echo_body(Invocation& inv) {
    auto id = TRY(commands::arg<std::string>(inv, "documentId"));
    auto limit = TRY(commands::opt_arg<int64_t>(inv, "limit"));
    Json out = Json::object();
    out["documentId"] = id;
    out["limit"] = limit ? Json(*limit) : Json(nullptr);
    return out;
}

// Reads its argument, then the service the record hands it.
Result<Json> record_body(const Services& svc, Invocation& inv) {
    auto text = TRY(commands::arg<std::string>(inv, "text"));
    return Json(text + std::to_string(svc.pending_opens->drain().size()));
}

Result<Json> failing_body(Invocation&) { return fail("The playbook file could not be read."); }
Result<Json> unit_body(Invocation&) { return Json(nullptr); }
// Each thread has its own marker, so its address tells which thread ran the body: two calls on one
// thread give the same number.
Result<Json> thread_body(Invocation&) {
    static thread_local int marker = 0;
    return Json(reinterpret_cast<std::uintptr_t>(&marker));
}

// The bodies are registered as plain function pointers and can capture nothing, so the gate
// reaches them through this pointer. A test sets it to its own gate before it invokes a body that
// waits.
Gate* g_gate = nullptr;
Result<Json> slow_body(Invocation&) {
    g_gate->wait();
    return Json("slow");
}
Result<Json> fast_body(Invocation&) { return Json("fast"); }
// The value 255 cannot occur in UTF-8 text, so the answer has to travel as raw bytes to arrive
// unchanged.
Result<shell::Bytes> slow_bytes_body(Invocation&) {
    g_gate->wait();
    return shell::Bytes{1, 2, 255};
}
Gate* g_started = nullptr;
// Reports that it runs before it blocks, so a test can act at a moment when the body is known to
// be under way. Both gate pointers must be set first.
Result<Json> started_then_slow_body(Invocation& inv) {
    g_started->release();
    return slow_body(inv);
}
Result<Json> throwing_body(Invocation&) { throw std::runtime_error("index out of range"); }
// Throws something that is not a std::exception and so has no message to quote; the expected
// answer then ends after "failed" with no reason.
Result<Json> throwing_other_body(Invocation&) { throw 42; }

// The names are the program's, the bodies are not. The bodies that echo, use the record or throw
// are each registered once as Sync and once as Async, so that both paths are held to the same
// answers.
CommandTable test_table() {
    CommandTable t;
    t.add("chat", Subsystem(9), CommandMode::Async, &unit_body);
    t.add("clear_document_index", Subsystem(3), CommandMode::Sync, &echo_body);
    t.add("search_chunks", Subsystem(3), CommandMode::Async, &echo_body);
    t.add("set_secret", Subsystem(2), CommandMode::Sync, &record_body);
    t.add("get_setting", Subsystem(2), CommandMode::Async, &record_body);
    t.add("playbook_inspect", Subsystem(11), CommandMode::Async, &failing_body);
    t.add("get_queue_stats", Subsystem(3), CommandMode::Sync, &thread_body);
    t.add("embed", Subsystem(9), CommandMode::Async, &slow_body);
    t.add("get_document", Subsystem(5), CommandMode::Async, &fast_body);
    t.add("clipboard_has_text", Subsystem(1), CommandMode::Sync, &throwing_body);
    t.add("support_diagnostics", Subsystem(1), CommandMode::Async, &throwing_body);
    t.add("session_restore_end", Subsystem(1), CommandMode::Sync, &throwing_other_body);
    t.add("menu_set_tavvels", Subsystem(1), CommandMode::Async, &throwing_other_body);
    t.add_off_thread("export_to_pdf", Subsystem(13), &slow_bytes_body);
    return t;
}

// Members are destroyed in reverse order, so the application goes before the table its dispatch
// looks commands up in. Keep the table declared ahead of it.
class DispatchTest : public ::testing::Test {
  protected:
    tavvel_test::TempDir dir;
    CommandTable table = test_table();
    shell::HeadlessApp h{shell::Folders::under(dir.path())};
    void SetUp() override { h.set_dispatch(tavvel_test::dispatch_over(table)); }
    // Serves the table with exactly `services`, as a test that builds its record does.
    void serve_with(Services services) {
        auto record = std::make_shared<const Services>(std::move(services));
        // Replaces the dispatch that SetUp installed. The lambda shares ownership of the record,
        // so the record lives as long as the dispatch does, and it reaches the table through the
        // fixture.
        h.set_dispatch([this, record](std::shared_ptr<Invocation> inv) {
            handle_invocation(table, record, std::move(inv));
        });
    }
};

TEST_F(DispatchTest, NamesMatchExactlyAndUnknownNamesAreReportedAsSent) {
    struct Case {
        std::string name;
        bool found;
    };
    // One registered name is varied by letter case, by a space at either end, by a missing and by
    // an added letter, and down to the empty name; none of these may find it.
    const Case cases[] = {
        {"chat", true}, {"Chat", false},  {"chat ", false}, {" chat", false},
        {"cha", false}, {"chatx", false}, {"", false},      {"CHAT", false},
    };
    for (const auto& c : cases) {
        Response r = h.invoke(c.name, Json::object());
        if (c.found) {
            EXPECT_TRUE(r.ok) << c.name;
        } else {
            ASSERT_FALSE(r.ok) << c.name;
            // The name is quoted untrimmed: "chat " gives two spaces before "not found". The
            // brackets in the failure text make such spaces visible.
            EXPECT_EQ(r.value, Json("Command " + c.name + " not found")) << "[" << c.name << "]";
        }
    }
}

TEST_F(DispatchTest, ArgumentErrorsUseTheExactTexts) {
    struct Case {
        std::string command;
        shell::Payload payload;
        std::string error;
    };
    // An array has no keys, so it answers the same text as an empty object. In the row with "ten"
    // the documentId is valid, which lets the reading get as far as limit. A bytes payload has a
    // text of its own.
    const Case cases[] = {
        {"clear_document_index", Json::object(),
         "invalid args `documentId` for command `clear_document_index`: command "
         "clear_document_index missing required key documentId"},
        {"clear_document_index", Json::array({1, 2}),
         "invalid args `documentId` for command `clear_document_index`: command "
         "clear_document_index missing required key documentId"},
        {"search_chunks", Json{{"documentId", 5}},
         "invalid args `documentId` for command `search_chunks`: invalid type: integer `5`, "
         "expected a string"},
        {"search_chunks", Json{{"documentId", "d"}, {"limit", "ten"}},
         "invalid args `limit` for command `search_chunks`: invalid type: string \"ten\", "
         "expected i64"},
        {"clear_document_index", shell::Bytes{1, 2, 3},
         "invalid args `documentId` for command `clear_document_index`: command "
         "clear_document_index expected a value for key documentId but the IPC call used a "
         "bytes payload"},
    };
    for (const auto& c : cases) {
        Response r = h.invoke(c.command, c.payload);
        ASSERT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.value, Json(c.error));
    }
}

TEST_F(DispatchTest, OptionalNullBehavesAsAbsentAndExtraMembersAreIgnored) {
    Json expected = {{"documentId", "doc_1"}, {"limit", nullptr}};
    for (const Json& payload :
         {Json{{"documentId", "doc_1"}}, Json{{"documentId", "doc_1"}, {"limit", nullptr}},
          Json{{"documentId", "doc_1"}, {"extra", {1, 2}}, {"x", true}}}) {
        Response r = h.invoke("search_chunks", payload);
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value, expected);
    }
    // Shows that the null in the answers above comes from the payload, and that a limit that is
    // given does get through.
    Response r = h.invoke("search_chunks", Json{{"documentId", "doc_1"}, {"limit", 7}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["limit"], 7);
}

TEST_F(DispatchTest, ABodyWorksWithTheRecordItIsHanded) {
    // The other services stay unset, which is enough because the body uses only pending_opens.
    // Nothing was queued there, so the drained list has size 0 and "n=" becomes "n=0".
    serve_with(Services{.pending_opens = std::make_shared<PendingOpens>()});
    for (const std::string name : {"set_secret", "get_setting"}) {
        Response r = h.invoke(name, Json{{"text", "n="}});
        ASSERT_TRUE(r.ok) << name << ": " << r.value.dump();
        EXPECT_EQ(r.value, Json("n=0"));
        // The arguments are read first, whatever the record holds.
        r = h.invoke(name, shell::Bytes{9});
        ASSERT_FALSE(r.ok) << name;
        EXPECT_NE(r.value.get<std::string>().find("bytes payload"), std::string::npos);
    }
}

using DispatchDeathTest = DispatchTest;

TEST_F(DispatchDeathTest, ABodyReachingAServiceItsRecordLacksIsAFaultNotAnAnswer) {
    // The threadsafe style runs the test binary anew for each death check instead of only forking,
    // which matters because the application has threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    serve_with(Services{});
    // The arguments fail first and answer as before.
    EXPECT_FALSE(h.invoke("set_secret", shell::Bytes{9}).ok);
    // This command is synchronous and the one after it asynchronous, so the fault must end the
    // program on either path and not turn into an error answer.
    EXPECT_DEATH((void)h.invoke("set_secret", Json{{"text", "n="}}),
                 "a command reaches only services its record holds");
    EXPECT_DEATH((void)h.invoke("get_setting", Json{{"text", "n="}}),
                 "a command reaches only services its record holds");
}

TEST(ServicesRecord, StartUpNamesEveryServiceItDidNotBringUp) {
    auto empty = complete_services(Services{});
    ASSERT_FALSE(empty);
    const std::string all = empty.error().message();
    // These are all 18 services of the record; a service added to it belongs in this list and in
    // the count further down.
    for (const char* name :
         {"db", "config", "write_guard", "tavvels", "prompts", "trust", "secrets", "chat_engine",
          "embedding_engine", "indexing_worker", "cancel_registry", "security", "pending_opens",
          "menu_bar", "cloud_settings", "watcher", "root_indexing", "root_index_work"}) {
        // The leading space makes a name match only at the start of a word, not in the middle of a
        // longer one.
        EXPECT_NE(all.find(std::string(" ") + name), std::string::npos) << name << ": " << all;
    }
    // Searching backwards from position 0 can match only at position 0, so this checks how the
    // message begins.
    EXPECT_EQ(all.rfind("Start-up did not bring up every service the commands use: ", 0), 0u);

    Services one{.pending_opens = std::make_shared<PendingOpens>()};
    const auto missing = missing_services(one);
    // One of the 18 services is set, which leaves 17, and the next check makes sure that the set
    // one is not among them.
    EXPECT_EQ(missing.size(), 17u);
    EXPECT_EQ(std::count(missing.begin(), missing.end(), "pending_opens"), 0);
}

// A body's own error must come back without the "Command ... failed" wording that a thrown
// exception gets, and a body with nothing to say succeeds with null.
TEST_F(DispatchTest, BodyErrorsArriveUnchangedAndNothingAnswersNull) {
    Response r = h.invoke("playbook_inspect");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("The playbook file could not be read."));
    r = h.invoke("chat");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
}

TEST_F(DispatchTest, BodiesThatThrowAnswerAnErrorAndTheProgramGoesOn) {
    struct Case {
        std::string command;
        std::string error;
    };
    // The exception's message is quoted when there is one; a thrown int gives the shorter text.
    // Each kind of throw is tried on a synchronous and on an asynchronous command.
    const Case cases[] = {
        {"clipboard_has_text", "Command clipboard_has_text failed: index out of range"},
        {"support_diagnostics", "Command support_diagnostics failed: index out of range"},
        {"session_restore_end", "Command session_restore_end failed."},
        {"menu_set_tavvels", "Command menu_set_tavvels failed."},
    };
    for (const auto& c : cases) {
        Response r = h.invoke(c.command);
        ASSERT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.value, Json(c.error));
        // The same thread and the worker pool still serve the next command.
        EXPECT_EQ(h.invoke("get_document").value, Json("fast")) << c.command;
        EXPECT_TRUE(h.invoke("get_queue_stats").ok) << c.command;
    }
}

TEST_F(DispatchTest, SynchronousBodiesAnswerBeforeTheHandlerReturns) {
    std::atomic<bool> answered{false};
    std::uintptr_t marker = 0;
    // The callback writes to locals and nothing waits for it, which works because a synchronous
    // command answers before this call returns.
    h.invoke_async("get_queue_stats", Json::object(), [&](Response r) {
        answered = true;
        marker = r.value.get<std::uintptr_t>();
    });
    EXPECT_TRUE(answered.load());
    // It ran on this thread: the thread-local marker has this thread's address.
    Response again = h.invoke("get_queue_stats");
    EXPECT_EQ(again.value.get<std::uintptr_t>(), marker);

    std::atomic<bool> async_answered{false};
    std::promise<void> answered_async;
    // The gate stays closed until after the check below, so the body cannot have answered by then,
    // however fast the pool is.
    Gate gate;
    g_gate = &gate;
    h.invoke_async("embed", Json::object(), [&](Response) {
        async_answered = true;
        answered_async.set_value();
    });
    EXPECT_FALSE(async_answered.load());  // handed to a task, not run here
    gate.release();
    // Waiting for the promise also keeps the locals alive until the callback, which refers to
    // them, has used them.
    EXPECT_EQ(answered_async.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
}

TEST_F(DispatchTest, AnOffThreadBodyLeavesTheDispatchingThreadFree) {
    const CommandEntry* entry = table.find("export_to_pdf");
    ASSERT_NE(entry, nullptr);
    // The mode still says Sync; the separate off_thread flag is what moves the body away from the
    // dispatching thread.
    EXPECT_EQ(entry->mode, CommandMode::Sync);
    EXPECT_TRUE(entry->off_thread);
    Gate gate;
    g_gate = &gate;
    std::promise<Response> answer;
    h.invoke_async("export_to_pdf", Json::object(),
                   [&](Response r) { answer.set_value(std::move(r)); });
    // The handler returned while the body still waits: another command is served meanwhile,
    // on this thread.
    EXPECT_TRUE(h.invoke("get_queue_stats").ok);
    auto future = answer.get_future();
    // A wait of zero seconds only looks at the state: the gate is closed, so no answer may be
    // there yet.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate.release();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Response r = future.get();
    EXPECT_TRUE(r.ok);
    ASSERT_TRUE(r.raw.has_value());
    EXPECT_EQ(*r.raw, (shell::Bytes{1, 2, 255}));
}

TEST_F(DispatchTest, TwoAsyncInvocationsAnswerInTheOrderTheyFinish) {
    Gate gate;
    g_gate = &gate;
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> both;
    std::atomic<int> count{0};
    // May be called from two threads at once, so the list is locked. The entry is added before the
    // count goes up, which means that both entries are in place when the second call fulfils the
    // promise.
    auto record = [&](Response r) {
        {
            std::lock_guard l(m);
            order.push_back(r.value.get<std::string>());
        }
        if (++count == 2) both.set_value();
    };
    // The slow command is sent first, so the expected order differs from the order of sending and
    // can come only from the order of finishing.
    h.invoke_async("embed", Json::object(), record);
    h.invoke_async("get_document", Json::object(), [&](Response r) {
        record(r);
        gate.release();  // the slow one finishes only after the fast one answered
    });
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// A Blocking command's bound and answers, shaped like the program's font listing.
constexpr BlockingBound kBound{.within = std::chrono::seconds(60),
                               .timed_out = "The font listing did not finish in time.",
                               .stopping = "The font listing stopped: the program is closing.",
                               .failed = "The font listing failed: "};

// Only "embed" gets the bound passed in; the other commands keep the 60 seconds, so a slow machine
// does not turn their answers into time-outs.
CommandTable blocking_table(std::chrono::milliseconds overrun_bound) {
    CommandTable t;
    t.add_blocking("list_system_fonts", Subsystem(2), kBound, &echo_body);
    t.add_blocking("doc_templates_get", Subsystem(13), kBound, &failing_body);
    t.add_blocking("doc_templates_list", Subsystem(13), kBound, &throwing_body);
    BlockingBound alone = kBound;
    alone.failed = "The template library could not be opened.";
    // With this flag the text in failed is the whole answer and the exception's message is left
    // out. Without it the two are joined, as in "The font listing failed: index out of range".
    alone.failed_alone = true;
    t.add_blocking("doc_templates_save", Subsystem(13), alone, &throwing_body);
    t.add_blocking("doc_templates_create", Subsystem(13), kBound, &throwing_other_body);
    t.add_blocking("get_queue_stats", Subsystem(3), kBound, &thread_body);
    BlockingBound short_bound = kBound;
    short_bound.within = overrun_bound;
    t.add_blocking("embed", Subsystem(9), short_bound, &slow_body);
    t.add_blocking("get_document", Subsystem(5), kBound, &started_then_slow_body);
    return t;
}

class BlockingDispatchTest : public ::testing::Test {
  protected:
    tavvel_test::TempDir dir;
    // The 200 milliseconds apply to the command that is meant to overrun, and they are what the
    // overrun test has to sit through.
    CommandTable table = blocking_table(std::chrono::milliseconds(200));
    shell::HeadlessApp h{shell::Folders::under(dir.path())};
    void SetUp() override { h.set_dispatch(tavvel_test::dispatch_over(table)); }
};

TEST_F(BlockingDispatchTest, TheBodysAnswerOrTheBoundsAnswersComeBack) {
    struct Case {
        std::string command;
        Json payload;
        bool ok;
        Json value;
    };
    // An error the body returns, or one from reading its arguments, comes back as it is. The
    // bound's failure text is used only for bodies that throw, and a thrown int is reported as
    // "the task failed."
    const Case cases[] = {
        {"list_system_fonts",
         {{"documentId", "d"}},
         true,
         {{"documentId", "d"}, {"limit", nullptr}}},
        {"list_system_fonts", Json::object(), false,
         "invalid args `documentId` for command `list_system_fonts`: command list_system_fonts "
         "missing required key documentId"},
        {"doc_templates_get", Json::object(), false, "The playbook file could not be read."},
        {"doc_templates_list", Json::object(), false,
         "The font listing failed: index out of range"},
        {"doc_templates_save", Json::object(), false, "The template library could not be opened."},
        {"doc_templates_create", Json::object(), false,
         "The font listing failed: the task failed."},
    };
    for (const auto& c : cases) {
        Response r = h.invoke(c.command, c.payload);
        EXPECT_EQ(r.ok, c.ok) << c.command << ": " << r.value.dump();
        EXPECT_EQ(r.value, c.value) << c.command;
    }
    // The callers' wait covers the bound.
    EXPECT_GE(table.find("list_system_fonts")->answer_within, kBound.within);
}

TEST_F(BlockingDispatchTest, TheBodyRunsOnThePoolNotOnTheDispatchingThread) {
    static thread_local int here = 0;
    const auto mine = reinterpret_cast<std::uintptr_t>(&here);
    std::promise<Response> answer;
    h.invoke_async("get_queue_stats", Json::object(),
                   [&](Response r) { answer.set_value(std::move(r)); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Response r = future.get();
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.value.get<std::uintptr_t>(), mine);
}

TEST_F(BlockingDispatchTest, ABodyThatOverrunsItsBoundIsAnsweredOnceWithTheTimeOut) {
    Gate gate;
    g_gate = &gate;
    std::atomic<int> answers{0};
    std::promise<Response> first;
    h.invoke_async("embed", Json::object(), [&](Response r) {
        // A promise can be fulfilled only once, so later answers are just counted, and the final
        // check reports them. The gate is still closed when the first answer comes, so that answer
        // can only be the time-out.
        if (answers++ == 0) first.set_value(std::move(r));
    });
    auto future = first.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Response r = future.get();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("The font listing did not finish in time."));
    // The body finishes late; what it gives back is dropped, and the pool serves on.
    gate.release();
    EXPECT_EQ(h.invoke("list_system_fonts", Json{{"documentId", "x"}}).value["documentId"], "x");
    EXPECT_EQ(answers.load(), 1);
}

TEST_F(BlockingDispatchTest, AProgramThatStopsFirstAnswersTheStoppingText) {
    Gate gate, started;
    g_gate = &gate;
    g_started = &started;
    std::promise<Response> answer;
    h.invoke_async("get_document", Json::object(),
                   [&](Response r) { answer.set_value(std::move(r)); });
    // The program may be stopped only once the body is running; stopping earlier would test a
    // command that had not started.
    const bool began = started.wait_within(std::chrono::seconds(30));
    // The gate has to open before the assertion below, because a failed assertion leaves the test
    // at once and a body that starts late would wait on a closed gate.
    if (!began) gate.release();
    ASSERT_TRUE(began);
    // The shutdown waits for the pool's body, which waits for the gate: it runs aside.
    std::thread stopper([&] { h.app().shutdown(); });
    auto future = answer.get_future();
    // The result is kept and asserted only after the join: leaving the test here would destroy a
    // thread that can still be joined, which ends the process. The wait of 30 seconds is shorter
    // than the command's bound of 60, so the time-out text cannot arrive first.
    const bool answered = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // This must come before the join, because the shutdown ends only when the body does, and the
    // body is waiting for this gate.
    gate.release();
    stopper.join();
    ASSERT_TRUE(answered);
    const Response r = future.get();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("The font listing stopped: the program is closing."));
}

TEST(InvocationTest, AnswersExactlyOnce) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h{shell::Folders::under(dir.path())};
    int calls = 0;
    // Built directly, without a dispatch, so the callback counts just the answers this one object
    // lets through.
    Invocation inv(h.app(), "x", Json::object(), {}, [&](Response) { ++calls; });
    inv.resolve(Json(1));
    // The first answer wins: this rejection and the second resolve are dropped without an error,
    // so the count stays at 1.
    inv.reject("late");
    inv.resolve(Json(2));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(inv.answered());
}

}  // namespace
