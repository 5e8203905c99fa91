// The batch commands through the headless bridge: runs of plain tavvels on the fake inference
// server and on a mock of the cloud proxy over HTTPS, their results and retry states, the
// retries that run only the failed sections, every refusal of a run or a retry, the
// cancellation of a run under way and an execution id given twice, a merge that fails after
// its sections succeeded, and the cost rows and journal a run leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cancellation/cancel_registry.hpp"
#include "commands/tavvel_batches.hpp"
#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "filesystem/markdown.hpp"
#include "playbook/playbook_source.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/cloud_settings.hpp"
#include "services/execution/batch_reduce.hpp"
#include "services/execution/retry_state.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/fake_engine.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
namespace ex = services::execution;
using cancellation::CancelRegistry;
using cancellation::KeySpace;
using tavvel_test::write_file;

constexpr const char* kToken = "cloud-token-1";
// The local window of every local run here, and the section target it leaves a tavvel of 64
// answer tokens and 100 tokens of overhead at the fake server's ratio of 1050 permille:
// floor((16384 - 64) x 1000 / 1050) - 100.
constexpr uint32_t kWindow = 16384;
constexpr uint32_t kLocalTarget = 15442;
constexpr uint32_t kFakeRatio = 1050;

// Builds a finished chat completion in the OpenAI shape with the answer as the sole choice. The
// finish reason is "stop", which fits the tests that expect cut_off to be false.
std::string local_reply(const std::string& content) {
    return Json{{"choices",
                 Json::array({Json{{"index", 0},
                                   {"message", Json{{"role", "assistant"}, {"content", content}}},
                                   {"finish_reason", "stop"}}})},
                {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
        .dump();
}

// A level-2 part of about `bytes` bytes: two of them never fit one section of any target here.
std::string part(int k, std::size_t bytes) {
    // The heading becomes the section's heading path in the results, and the numbered clauses let
    // a test tell from a request which part was sent: "Clause 2.1 holds" occurs in part 2 alone.
    std::string out = "## Part " + std::to_string(k) + "\n\n";
    // The size is checked before each sentence is added, so a part runs past `bytes` by at most
    // one sentence and its closing blank line.
    for (int m = 1; out.size() < bytes; ++m)
        out += "Clause " + std::to_string(k) + "." + std::to_string(m) + " holds item " +
               std::to_string(m) + ". ";
    return out + "\n\n";
}

// Parts are numbered from 1 while sections are indexed from 0. At four bytes a token the default
// part is about 10,000 tokens, so two exceed the targets of 15442 and 12000 but fit the 24000 used
// by the cost row test.
std::string document(int parts, std::size_t bytes = 40'000) {
    std::string out;
    for (int k = 1; k <= parts; ++k) out += part(k, bytes);
    return out;
}

// Pairs of id and YAML; the id also names the file. The mode picks the cloud target: 12000 tokens
// for the quality one, 24000 for the fast ones. batch-defs adds a call before the sections to
// collect definitions, and batch-big asks for 15000 answer tokens, leaving just 1384 of the 16384
// window for its section.
const char* kTavvels[][2] = {
    {"batch-list",
     "id: batch-list\nname: Batch List\ndescription: d\noutput:\n  type: list\nparams:\n  "
     "mode: fast\n  max_tokens: 64\ntemplate: \"{{content}}\"\n"},
    {"batch-list-q",
     "id: batch-list-q\nname: Batch List Q\ndescription: d\noutput:\n  type: list\nparams:\n  "
     "mode: quality\n  max_tokens: 64\ntemplate: \"{{content}}\"\n"},
    {"batch-text",
     "id: batch-text\nname: Batch Text\ndescription: d\noutput:\n  type: text\nparams:\n  "
     "mode: fast\n  max_tokens: 64\ntemplate: \"{{content}}\"\n"},
    {"batch-defs",
     "id: batch-defs\nname: Batch Defs\ndescription: d\noutput:\n  type: text\nbatch:\n  "
     "shared_context: definitions\nparams:\n  mode: fast\n  max_tokens: 64\ntemplate: "
     "\"{{content}}\"\n"},
    {"batch-check",
     "id: batch-check\nname: Batch Check\ndescription: d\noutput:\n  type: "
     "playbook_verdicts\nparams:\n  mode: fast\ntemplate: \"{{content}}\"\n"},
    {"batch-big",
     "id: batch-big\nname: Batch Big\ndescription: d\noutput:\n  type: list\nparams:\n  "
     "mode: fast\n  max_tokens: 15000\ntemplate: \"{{content}}\"\n"},
};

// Holds one app with its services for a single test. The fixture keeps its own shared pointers to
// the services it hands to the app, so a test can change a setting, stop the server or look into
// the cancel registry while the commands use the same objects.
class BatchCommands : public ::testing::Test {
  protected:
    // Expectations are used instead of assertions because a gtest ASSERT returns from its
    // function, which a constructor does not allow.
    BatchCommands() {
        log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        fs::create_directories(data);
        fs::create_directories(script_);
        EXPECT_TRUE(config_->ensure_app_data());
        // The YAML files must be on disk before the registry is built from this config further
        // down, or the commands would not know the test tavvels.
        fs::create_directories(config_->app_data() / "tavvels");
        for (const auto& t : kTavvels)
            write_file(config_->app_data() / "tavvels" / (std::string(t[0]) + ".yaml"), t[1]);
        // The cost row test opens the same tavvel.db by path, so the name and folder must stay as
        // they are.
        auto opened = database::Database::open(data / "tavvel.db");
        EXPECT_TRUE(opened) << opened.error().message();
        db_ = *opened;
        // Needs db_, so it comes after the database is opened.
        set_window(kWindow);
        auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
        // Wider than each window the tests set (16384, 8192 and 4096), so the setting and not the
        // model decides the section target.
        record.context_length = 32768;
        tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);
        chat_ = std::make_shared<ls::ChatEngineHandle>(
            app_.app(), tavvel_test::fake_chat_engine_options(script_));
        auto tavvels =
            tavvels::registry::TavvelRegistry::with_playbook_availability(*config_, true);
        EXPECT_TRUE(tavvels) << tavvels.error().message();
        tavvels_ = *tavvels;
        auto prompts = prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        EXPECT_TRUE(prompts) << prompts.error().message();
        auto& app = app_.app();
        // The commands look these services up in the app, so they are registered before a test
        // makes its first invoke.
        app.manage<ls::ChatEngineHandle>(chat_);
        app.manage<database::Database>(db_);
        app.manage<tavvels::registry::TavvelRegistry>(tavvels_);
        app.manage<prompts::PromptRegistry>(*prompts);
        app.manage<CancelRegistry>(cancels_);
        // Points the cloud proxy at the mock and gives it the mock's own certificate authority, so
        // the calls go over real HTTPS without reaching a public host.
        app.manage<providers::CloudSettings>(std::make_shared<providers::CloudSettings>(
            providers::CloudSettings{cloud_.base_url(), cloud_.ca_file().string()}));
        cloud_.route(std::string(providers::cloud_proxy::kCompletionPath),
                     [this](const httplib::Request& req, httplib::Response& res) {
                         std::size_t n = 0;
                         {
                             // The lock covers just the numbering and storing of the request. A
                             // handler that then blocks in on_cloud_ does not hold it, so
                             // cloud_calls() still answers while a section is being held.
                             std::lock_guard lock(mutex_);
                             // The size before the push is the request's number, from zero,
                             // counted over all runs of the test.
                             n = cloud_bodies_.size();
                             cloud_bodies_.push_back(req.body);
                         }
                         if (on_cloud_) on_cloud_(n);
                         // Without a callback the mock answers a one-item list, which suits the
                         // list tavvels.
                         const std::string text = cloud_text_ ? cloud_text_(n) : "[\"c\"]";
                         // The model name and the counts of 4 and 2 tokens come back in the cost
                         // row test's expected rows.
                         res.set_content(
                             Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})},
                                  {"model", "cloud-m"},
                                  {"stop_reason", "end_turn"},
                                  {"usage", {{"input_tokens", 4}, {"output_tokens", 2}}}}
                                 .dump(),
                             "application/json");
                     });
    }
    // Stops the inference server while the temporary folder with its script files still exists,
    // since the members are destroyed after this body.
    ~BatchCommands() override { chat_->shutdown(); }

    // Both settings are written because the value applies in manual mode. A server that is already
    // running has to be shut down as well, as the refusal test does, so that the next start takes
    // the new window.
    void set_window(uint32_t window) {
        auto st = db_->with_conn([&](const database::Connection& c) -> Status {
            TRY(database::upsert_setting(c, "local_context_window_mode", "manual"));
            TRY(database::upsert_setting(c, "local_context_window_value", std::to_string(window)));
            return ok();
        });
        ASSERT_TRUE(st) << st.error().message();
    }

    // Local chat completion `n` answers `content`, or fails with HTTP 500.
    void script(int n, const std::string& content) {
        // The number is the zero-based position among all chat completions of the test, including
        // those made for definitions and merges, so inserting a call shifts the numbers after it.
        write_file(script_ / ("reply-" + std::to_string(n)), local_reply(content));
    }
    void script_failure(int n) {
        // Two files make a failure: the status file sets the HTTP code and the reply file carries
        // the error body.
        write_file(script_ / ("status-" + std::to_string(n)), "500");
        write_file(script_ / ("reply-" + std::to_string(n)),
                   R"({"error":{"code":500,"message":"slot 0 crashed"}})");
    }
    // How many chat completions the fake server has received.
    int local_calls() const {
        // Counts the request files upwards from 0 and stops at the first number that is absent.
        int n = 0;
        while (fs::exists(script_ / ("request-" + std::to_string(n) + ".json"))) ++n;
        return n;
    }
    // Takes the last message of the request, which carries the section or merge text. A request
    // that does not parse gives an empty string, so a search for text in it fails the test rather
    // than throwing.
    std::string local_user(int n) const {
        auto body = util::json::parse_strict(
            tavvel_test::read_file(script_ / ("request-" + std::to_string(n) + ".json")));
        return body ? (*body)["messages"].back()["content"].get<std::string>() : std::string();
    }
    // Locks because the mock appends to the list from its own server thread.
    std::size_t cloud_calls() {
        std::lock_guard lock(mutex_);
        return cloud_bodies_.size();
    }

    Json context(const std::string& content) const { return Json{{"content", content}}; }
    // Blocks until the run has ended. Leaving the token out omits authToken from the arguments,
    // while passing "" sends an empty one; the refusal test uses the latter.
    shell::Response execute(const std::string& id, const std::string& tavvel, const Json& ctx,
                            const std::string& provider = "local",
                            std::optional<std::string> token = std::nullopt) {
        Json args = {
            {"executionId", id}, {"tavvelId", tavvel}, {"context", ctx}, {"provider", provider}};
        if (token) args["authToken"] = *token;
        return app_.invoke("execute_tavvel_batch", args);
    }
    // No tavvel id is passed, as the retry state carries it. The context must hold the same
    // document as the first run, since its hash is compared with the one stored.
    shell::Response retry(const std::string& id, const Json& ctx, const Json& state,
                          const std::string& provider = "local",
                          std::optional<std::string> token = std::nullopt) {
        Json args = {
            {"executionId", id}, {"context", ctx}, {"provider", provider}, {"retryState", state}};
        if (token) args["authToken"] = *token;
        return app_.invoke("retry_tavvel_batch", args);
    }
    // The batch events of one execution id, as (name, index, "raw" or "error" text).
    std::vector<std::tuple<std::string, uint32_t, std::string>> batch_events(
        const std::string& id) {
        std::vector<std::tuple<std::string, uint32_t, std::string>> out;
        for (const auto& e : app_.events().events()) {
            // The name is tested first, so execution_id is read from batch events alone. A
            // progress event has neither raw nor error and keeps an empty text; an error is
            // reduced to the word "error" so that tests need not know its message.
            if (!e.name.starts_with("tavvels:batch_") || e.payload["execution_id"] != id) continue;
            std::string text;
            if (e.payload.contains("raw")) text = e.payload["raw"].get<std::string>();
            if (e.payload.contains("error")) text = "error";
            out.emplace_back(e.name, e.payload["index"].get<uint32_t>(), text);
        }
        return out;
    }

    // A local list run over five parts in which sections 1 and 3 failed.
    Json failed_run(const std::string& doc, int first_call = 0) {
        // The sections are sent one after another, so section i is call first_call + i. The
        // document must split into exactly five sections, and first_call must equal the number of
        // completions already made.
        for (int i = 0; i < 5; ++i) {
            if (i == 1 || i == 3) {
                script_failure(first_call + i);
            } else {
                script(first_call + i, "[\"a" + std::to_string(i) + "\"]");
            }
        }
        auto r = execute("run-1", "batch-list", context(doc));
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value;
    }

    // Declared first because the script folder, the app and the config are built from its path. It
    // is therefore also destroyed last, after everything that uses the folder.
    tavvel_test::TempDir tmp_{"tavvel-batch-commands"};
    fs::path script_ = tmp_.path() / "script";
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    // Its folder is "data", apart from the app's own folders under "app": the tavvel files live in
    // the first, the database and the models in the second.
    std::shared_ptr<filesystem::TavvelConfig> config_ =
        std::make_shared<filesystem::TavvelConfig>(tmp_.path() / "data");
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
    std::shared_ptr<tavvels::registry::TavvelRegistry> tavvels_;
    std::shared_ptr<CancelRegistry> cancels_ = std::make_shared<CancelRegistry>();
    tavvel_test::MockHub cloud_;
    // Guards cloud_bodies_ and nothing else.
    std::mutex mutex_;
    std::vector<std::string> cloud_bodies_;
    // This callback and the next are read by the mock's thread without the lock, so a test sets
    // them while no request is under way. The first runs before the answer is made and may block
    // to hold a section; the second gives the answer's text.
    std::function<void(std::size_t)> on_cloud_;
    std::function<std::string(std::size_t)> cloud_text_;
};

// One kept section as the retry state stores it, with the model's raw answer and not a parsed
// value. The heading is index + 1, which holds as long as each part has a section to itself.
Json preserved(uint32_t index, const std::string& raw) {
    return {
        {"index", index}, {"heading_path", {"Part " + std::to_string(index + 1)}}, {"raw", raw}};
}

// Follows one retry state all the way: a run with two failures returns it, and a second run under
// another id takes it and fills the two gaps, so the final list is in section order and not in the
// order of the answers.
TEST_F(BatchCommands, FailedSectionsAreKeptForARetryThatRunsOnlyThem) {
    const std::string doc = document(5);
    const Json result = failed_run(doc);
    const Json state = {
        {"tavvel_id", "batch-list"},
        {"content_hash", filesystem::markdown::content_hash(doc)},
        {"chunk_target", kLocalTarget},
        {"failed", {1, 3}},
        {"preserved",
         {preserved(0, "[\"a0\"]"), preserved(2, "[\"a2\"]"), preserved(4, "[\"a4\"]")}},
        {"token_ratio_permille", kFakeRatio}};
    // The first run still merges what it has: the lists of sections 0, 2 and 4 give the content,
    // and the failures are reported beside it instead of turning the command into an error.
    const Json expected = {{"content", "[\"a0\",\"a2\",\"a4\"]"},
                           {"output_type", "list"},
                           {"failed_sections", {1, 3}},
                           {"cancelled", false},
                           {"retry", state},
                           {"cut_off", false}};
    // Comparing the dumped text fixes the order of the keys too, because this JSON type keeps them
    // in the order of insertion.
    EXPECT_EQ(result.dump(), expected.dump());
    EXPECT_EQ(local_calls(), 5);
    // Two events for each of five sections: progress at the start, then a result or an error.
    EXPECT_EQ(batch_events("run-1").size(), 10u);

    // The first run used calls 0 to 4, so the retry's two calls are 5 and 6.
    script(5, "[\"b1\"]");
    script(6, "[\"b3\"]");
    app_.events().clear();
    const auto again = retry("run-2", context(doc), result["retry"]);
    ASSERT_TRUE(again.ok) << again.value.dump();
    // A run with nothing left to do has no retry key at all, not a null one.
    const Json merged = {{"content", "[\"a0\",\"b1\",\"a2\",\"b3\",\"a4\"]"},
                         {"output_type", "list"},
                         {"failed_sections", Json::array()},
                         {"cancelled", false},
                         {"cut_off", false}};
    EXPECT_EQ(again.value.dump(), merged.dump());
    // Only the two failed sections ran again, each with its own text.
    EXPECT_EQ(local_calls(), 7);
    // Section index 1 is Part 2 and index 3 is Part 4, hence the clause numbers 2.1 and 4.1.
    EXPECT_NE(local_user(5).find("Clause 2.1 holds"), std::string::npos);
    EXPECT_NE(local_user(6).find("Clause 4.1 holds"), std::string::npos);
    using E = std::tuple<std::string, uint32_t, std::string>;
    // The retry reports sections under their original indexes 1 and 3, and sends no event for the
    // sections it took over from the state.
    const std::vector<E> events = {{"tavvels:batch_progress", 1, ""},
                                   {"tavvels:batch_chunk_result", 1, "[\"b1\"]"},
                                   {"tavvels:batch_progress", 3, ""},
                                   {"tavvels:batch_chunk_result", 3, "[\"b3\"]"}};
    EXPECT_EQ(batch_events("run-2"), events);
    // Nothing of either run stays in the journal.
    auto rows = db_->with_conn([](const database::Connection& c) {
        // The answers a run journals while it works must be gone once its result has been
        // returned.
        return c.query_value<int64_t>("SELECT COUNT(*) FROM tavvel_batch_journal");
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 0);
}

// Shows the two ways a run is merged: lists are joined in code without another call, and texts
// take one extra model call after the sections.
TEST_F(BatchCommands, EveryOutputTypeGivesItsMergedResult) {
    struct Case {
        const char* tavvel;
        std::vector<std::string> answers;  // per section, then the merge call's when one is made
        Json content;
    };
    // The list case also covers reading: the second answer sits in a code fence, and y and x are
    // repeated across sections. Joining x,y with y,z and x keeps the first of each, giving x,y,z.
    // The text case has a fourth answer for its merge call.
    const std::vector<Case> cases = {
        {"batch-list",
         {"[\"x\",\"y\"]", "```json\n[\"y\",\"z\"]\n```", "[\"x\"]"},
         "[\"x\",\"y\",\"z\"]"},
        {"batch-text", {"one", "two", "three", "All three, merged."}, "All three, merged."},
    };
    // Runs on over both cases, because the fake server does not start its numbering again for a
    // new run.
    int call = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tavvel);
        const int first = call;
        for (const std::string& a : c.answers) script(call++, a);
        const auto r = execute("run-t", c.tavvel, context(document(3)));
        ASSERT_TRUE(r.ok) << r.value.dump();
        const Json expected = {
            {"content", c.content},
            {"output_type", std::string(c.tavvel) == "batch-list" ? "list" : "text"},
            {"failed_sections", Json::array()},
            {"cancelled", false},
            {"cut_off", false}};
        EXPECT_EQ(r.value.dump(), expected.dump());
        // Three calls for the list and four for the text, so an unexpected merge call for the list
        // would show up.
        EXPECT_EQ(local_calls(), first + static_cast<int>(c.answers.size()));
    }
    // The text merge read every section's answer.
    const std::string merge = local_user(call - 1);
    // Relies on the text case being the last in the table, which makes call - 1 its merge. Each
    // answer is introduced by its section number, the total and the heading path.
    EXPECT_NE(merge.find("[Section 2/3: Part 2]\ntwo"), std::string::npos) << merge;
}

// Checks that a refusal comes before any work: the message is exact, neither model is called, and
// the execution id is free again afterwards.
TEST_F(BatchCommands, RefusalsNameTheirCauseAndCallNoModel) {
    const std::string doc = document(5);
    const Json state = failed_run(doc)["retry"];
    ASSERT_TRUE(state.is_object());
    // Changes a copy, so each case departs from the real state in one respect and the cases do not
    // affect one another.
    auto tampered = [&](std::function<void(Json&)> change) {
        Json s = state;
        change(s);
        return s;
    };
    // Taken from the registry itself, so the test demands that the command passes the registry's
    // message on unchanged rather than fixing its wording.
    const std::string unknown = tavvels_->get("no-such-tavvel").error().message();
    struct Case {
        const char* name;
        std::function<shell::Response()> call;
        std::string message;
    };
    const std::string changed_window(ex::kRetryWindowChanged);
    const std::vector<Case> cases = {
        {"an unknown provider, named lower-cased",
         [&] { return execute("r", "batch-list", context(doc), " Remote "); },
         "Unknown provider 'remote' (expected 'local' or 'cloud')"},
        {"an unknown tavvel", [&] { return execute("r", "no-such-tavvel", context(doc)); },
         unknown},
        {"the cloud without a token",
         [&] { return execute("r", "batch-list", context(doc), "cloud", ""); },
         "Cloud mode requires authentication token"},
        {"a window too small for the tavvel's answer",
         [&] { return execute("r", "batch-big", context(doc)); },
         "This document needs a larger local context window than is currently available. "
         "Increase it in Settings → AI → Context Window, or run the Tavvel on a selection."},
        {"one character of the document edited",
         [&] { return retry("r", context(doc + "x"), state); },
         std::string(ex::kRetryDocumentChanged)},
        {"the provider switched to the cloud",
         [&] { return retry("r", context(doc), state, "cloud", kToken); }, changed_window},
        {"a preserved section dropped",
         [&] {
             // Two failed and two preserved sections make four, but the document cuts into five,
             // so the state no longer matches the split.
             return retry("r", context(doc), tampered([](Json& s) { s["preserved"].erase(0); }));
         },
         std::string(ex::kRetrySplitChanged)},
        {"a failed index past the end",
         [&] { return retry("r", context(doc), tampered([](Json& s) {
                                // Valid indexes run from 0 to 4. The list still has two entries,
                                // so the section total of five is right and the index itself is
                                // what gets refused.
                                s["failed"] = {1, 5};
                            })); },
         "Cannot retry section 5: it is out of range for this document."},
        {"a failed index given twice",
         [&] { return retry("r", context(doc), tampered([](Json& s) {
                                // The total is still five here too, so counting sections would not
                                // notice the repeat.
                                s["failed"] = {1, 1};
                            })); },
         std::string(ex::kRetryNotPossible)},
        {"a preserved index repeating a failed one",
         [&] {
             // The preserved entry for section 2 now claims index 1, which is also listed as
             // failed; one section would have both a kept answer and a new one.
             return retry("r", context(doc),
                          tampered([](Json& s) { s["preserved"][1]["index"] = 1; }));
         },
         std::string(ex::kRetryNotPossible)},
        {"a state without its failed list",
         [&] { return retry("r", context(doc), tampered([](Json& s) { s.erase("failed"); })); },
         "invalid args `retryState` for command `retry_tavvel_batch`: missing field `failed`"},
        {"a stored ratio of 900 with the target of 1050",
         [&] {
             // A ratio under 1000 counts as 1000, which gives a target of 16384 - 64 - 100 =
             // 16220. The state says 15442, so it is refused as if the window had changed.
             return retry("r", context(doc),
                          tampered([](Json& s) { s["token_ratio_permille"] = 900; }));
         },
         changed_window},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counters are read before the call, since the run that produced the state has
        // already made local calls.
        const int before = local_calls();
        const std::size_t cloud_before = cloud_calls();
        const auto r = c.call();
        ASSERT_FALSE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value, c.message);
        EXPECT_EQ(local_calls(), before);
        EXPECT_EQ(cloud_calls(), cloud_before);
        // A registration left behind would make a later run with this id be refused as already
        // under way.
        EXPECT_EQ(cancels_->registered(KeySpace::Batch, "r"), 0u);
    }

    // The window setting changed and the server started again with it.
    set_window(8192);
    // Without the shutdown the running server would keep its old window. At 8192 the target is
    // floor(8128 x 1000 / 1050) - 100 = 7640, which no longer equals the stored 15442.
    chat_->shutdown();
    const int before = local_calls();
    const auto r = retry("r", context(doc), state);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, changed_window);
    EXPECT_EQ(local_calls(), before);
}

// Uses a text that is very dense in tokens to get a ratio far from the usual one, then checks that
// a retry works from the ratio in its state, with a lower limit of 1000.
TEST_F(BatchCommands, RatiosAreTakenFromTheStateAsStoredAndNeverBelow1000) {
    // The server counts 78010 tokens in the 65536-byte sample: ceil(78010 x 1050 / 16384) =
    // 5000 permille, which leaves floor(16320 x 1000 / 5000) - 100 = 3164 tokens a section.
    write_file(script_ / "tokenize-reply-0",
               Json{{"tokens", Json(std::vector<int>(78010, 1))}}.dump());
    // One failure is needed for the run to return a retry state. The replies after it are more
    // than the runs of this test use up, so the exact number of small sections does not matter.
    script_failure(0);
    for (int i = 1; i < 80; ++i) script(i, "[\"x\"]");
    const std::string doc = document(5);
    const auto first = execute("run-r", "batch-list", context(doc));
    ASSERT_TRUE(first.ok) << first.value.dump();
    const Json state = first.value["retry"];
    EXPECT_EQ(state["token_ratio_permille"], 5000);
    EXPECT_EQ(state["chunk_target"], 3164);
    EXPECT_EQ(state["failed"], Json::array({0}));
    const int calls = local_calls();
    const auto again = retry("run-r", context(doc), state);
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_FALSE(again.value.contains("retry"));
    // A single extra call shows that the retry cut the document at the stored target again; under
    // another target the index 0 and the kept sections would not fit the split.
    EXPECT_EQ(local_calls(), calls + 1);

    // A stored 900 counts as 1000: the target of 1000 permille, floor(16320) - 100, admits it.
    Json low = state;
    // A hand-made state for the same document. At 16220 tokens it cuts into five sections, so one
    // failed and four preserved entries cover it. With the target of 15442 the same ratio is
    // refused in the refusal test.
    low["token_ratio_permille"] = 900;
    low["chunk_target"] = 16220;
    low["failed"] = {0};
    low["preserved"] = {preserved(1, "[\"p\"]"), preserved(2, "[\"p\"]"), preserved(3, "[\"p\"]"),
                        preserved(4, "[\"p\"]")};
    const auto stored = retry("run-r", context(doc), low);
    ASSERT_TRUE(stored.ok) << stored.value.dump();
    // The fresh answer of section 0 comes first, and the four equal answers kept from the others
    // merge into one item.
    EXPECT_EQ(stored.value["content"], "[\"x\",\"p\"]");
    EXPECT_EQ(local_calls(), calls + 2);
}

// Three runs under one id, one after the other: a complete one, one that is cancelled, and the
// continuation of the latter. The mock holds the second section of the first two, so that the test
// acts while a run is certain to be in the middle of its work.
TEST_F(BatchCommands, ACancelStopsTheRunAtTheNextSectionAndAnIdRunsOnce) {
    std::mutex m;
    // The mock's thread sets `held` and waits for `release`; the test thread does the reverse.
    // Both flags are guarded by `m`.
    std::condition_variable cv;
    bool held = false;
    bool release = false;
    on_cloud_ = [&](std::size_t n) {
        // The complete run makes requests 0 to 4 and the cancelled one 5 and 6, so requests 1 and
        // 6 are held. The continuation makes 7 to 10, none of which leaves remainder 1, so it
        // passes without a hold.
        if (n % 5 != 1) return;  // the second section of each run
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        // The limit of 30 seconds lets the mock answer even if the test never releases it, so that
        // a failure does not hang.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        // Cleared under the lock, otherwise the hold in the next run would pass straight through.
        release = false;
    };
    cloud_text_ = [](std::size_t n) { return "[\"s" + std::to_string(n % 5) + "\"]"; };
    const std::string doc = document(5);
    // Starts the run without waiting, which execute() cannot do. The promise is shared with the
    // callback so that it outlives this lambda until the answer arrives.
    auto start = [&] {
        auto done = std::make_shared<std::promise<shell::Response>>();
        app_.app().runtime();
        app_.invoke_async("execute_tavvel_batch",
                          Json{{"executionId", "run-c"},
                               {"tavvelId", "batch-list-q"},
                               {"context", context(doc)},
                               {"provider", "cloud"},
                               {"authToken", kToken}},
                          [done](shell::Response r) { done->set_value(std::move(r)); });
        return done->get_future();
    };
    auto wait_held = [&] {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
        // Cleared so that the wait for the second run cannot be satisfied by the first one.
        held = false;
    };
    auto let_go = [&] {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    };

    // A chat cancel of the same text and a second start under the id leave the run alone.
    auto first = start();
    // From here on the first run is inside its second section, so its id is registered and the
    // next two commands meet a live run.
    wait_held();
    // Chat cancels use another key space than batch cancels, so the same text must not reach the
    // batch run.
    EXPECT_TRUE(app_.invoke("cancel_chat", Json{{"documentId", "run-c"}}).ok);
    const auto twice = execute("run-c", "batch-list-q", context(doc), "cloud", kToken);
    ASSERT_FALSE(twice.ok);
    EXPECT_EQ(twice.value, "A batch run with this execution id is already under way.");
    // Two calls are the first run's sections 0 and 1; the refused start added none.
    EXPECT_EQ(cloud_calls(), 2u);
    let_go();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto whole = first.get();
    ASSERT_TRUE(whole.ok) << whole.value.dump();
    // All five answers are present, so neither the chat cancel nor the refused start disturbed the
    // run.
    EXPECT_EQ(whole.value["content"], "[\"s0\",\"s1\",\"s2\",\"s3\",\"s4\"]");
    EXPECT_EQ(whole.value["cancelled"], false);

    // The batch cancel stops it after the held section.
    app_.events().clear();
    auto second = start();
    wait_held();
    EXPECT_EQ(cancels_->registered(KeySpace::Batch, "run-c"), 1u);
    // Sent while section 1 is held, so the cancel is in place before its answer can arrive.
    EXPECT_TRUE(app_.invoke("cancel_tavvel_batch", Json{{"executionId", "run-c"}}).ok);
    let_go();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto stopped = second.get();
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    // Nothing is merged and the held section's answer is dropped, but the finished section is
    // kept and the rest waits for a Continue.
    const Json kept = {{"tavvel_id", "batch-list-q"},
                       {"content_hash", filesystem::markdown::content_hash(doc)},
                       {"chunk_target", 12000},
                       {"failed", {1, 2, 3, 4}},
                       {"preserved", Json::array({preserved(0, "[\"s0\"]")})},
                       {"token_ratio_permille", 1000}};
    // A cancel is a successful response with cancelled set. The sections not done appear in the
    // retry state and not in failed_sections, because they did not fail.
    const Json expected = {
        {"content", ""},     {"output_type", "list"}, {"failed_sections", Json::array()},
        {"cancelled", true}, {"retry", kept},         {"cut_off", false}};
    EXPECT_EQ(stopped.value.dump(), expected.dump());
    using E = std::tuple<std::string, uint32_t, std::string>;
    // Section 1 has a progress event and no result event, in line with its answer being dropped.
    const std::vector<E> events = {{"tavvels:batch_progress", 0, ""},
                                   {"tavvels:batch_chunk_result", 0, "[\"s0\"]"},
                                   {"tavvels:batch_progress", 1, ""}};
    EXPECT_EQ(batch_events("run-c"), events);
    // Five calls of the complete run and two of this one: sections 2 to 4 were never sent.
    EXPECT_EQ(cloud_calls(), 7u);
    EXPECT_EQ(cancels_->registered(KeySpace::Batch, "run-c"), 0u);

    // Continue runs only the four sections left and merges them with the one kept.
    cloud_text_ = [](std::size_t n) { return "[\"r" + std::to_string(n) + "\"]"; };
    const auto resumed = retry("run-c", context(doc), stopped.value["retry"], "cloud", kToken);
    ASSERT_TRUE(resumed.ok) << resumed.value.dump();
    EXPECT_EQ(cloud_calls(), 11u);
    // The new answers carry the request numbers 7 to 10, which shows that s0 is the kept answer
    // and that the others were asked for again, in order.
    EXPECT_EQ(resumed.value["content"], "[\"s0\",\"r7\",\"r8\",\"r9\",\"r10\"]");
    EXPECT_EQ(resumed.value["cancelled"], false);
    EXPECT_FALSE(resumed.value.contains("retry"));
    // An id with no run is no fault.
    EXPECT_TRUE(app_.invoke("cancel_tavvel_batch", Json{{"executionId", "nobody"}}).ok);
}

// A failed merge must not cost the sections already paid for. The response is a success with empty
// content, a merge_error and a state whose failed list is empty, and retrying that state makes the
// merge call alone.
TEST_F(BatchCommands, AFailedMergeKeepsEverySectionAndItsRetryOnlyMerges) {
    const std::string doc = document(5);
    for (int i = 0; i < 5; ++i) script(i, "t" + std::to_string(i));
    // Calls 0 to 4 are the sections, so call 5 is the merge.
    script_failure(5);
    const auto r = execute("run-m", "batch-text", context(doc));
    ASSERT_TRUE(r.ok) << r.value.dump();
    Json kept = Json::array();
    for (uint32_t i = 0; i < 5; ++i) kept.push_back(preserved(i, "t" + std::to_string(i)));
    const Json state = {{"tavvel_id", "batch-text"},
                        {"content_hash", filesystem::markdown::content_hash(doc)},
                        {"chunk_target", kLocalTarget},
                        {"failed", Json::array()},
                        {"preserved", kept},
                        {"token_ratio_permille", kFakeRatio}};
    ASSERT_TRUE(r.value.contains("merge_error"));
    // Read from the response and used in the expected value, since only the start of the message
    // is fixed; the rest depends on the cause of the failure.
    const std::string error = r.value["merge_error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(ex::kMergeFailedPrefix)) << error;
    const Json expected = {
        {"content", ""},       {"output_type", "text"}, {"failed_sections", Json::array()},
        {"cancelled", false},  {"retry", state},        {"cut_off", false},
        {"merge_error", error}};
    EXPECT_EQ(r.value.dump(), expected.dump());

    script(6, "Merged at last.");
    const auto again = retry("run-m", context(doc), r.value["retry"]);
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value["content"], "Merged at last.");
    EXPECT_FALSE(again.value.contains("retry"));
    EXPECT_FALSE(again.value.contains("merge_error"));
    // Five sections, the failed merge and the second merge; a retry that ran sections again would
    // go beyond seven.
    EXPECT_EQ(local_calls(), 7);

    // Sections that answered nothing a merge can read leave nothing to keep: the merge's error.
    for (int i = 7; i < 12; ++i) script(i, "no list here");
    // The calls themselves succeed, but none of the five answers contains a list. With nothing to
    // keep, the command fails outright and offers no retry state.
    const auto none = execute("run-n", "batch-list", context(doc));
    ASSERT_FALSE(none.ok) << none.value.dump();
    EXPECT_EQ(none.value, "Every section failed to produce a usable result — nothing to merge.");
}

// Compares the estimate with a real run of the same document, so the number shown beforehand and
// the number of calls made cannot drift apart.
TEST_F(BatchCommands, TheEstimateCountsTheSectionsTheRunCuts) {
    // Five parts of about 7000 tokens: the whole over the target of 12000 rounds to three, but
    // no two parts share a section, so the run cuts five.
    const std::string doc = document(5, 28'000);
    // Passing the content lets the estimate cut the real document. From the size alone it would
    // divide 35,000 tokens by 12000 and round up to 3.
    const Json args = {{"tavvelId", "batch-list-q"},
                       {"contentBytes", doc.size()},
                       {"provider", "cloud"},
                       {"stepsCount", 1},
                       {"content", doc}};
    const auto sized = app_.invoke("estimate_tavvel_execution", args);
    ASSERT_TRUE(sized.ok) << sized.value.dump();
    EXPECT_EQ(sized.value["chunks"], 5);
    EXPECT_EQ(sized.value["actions_min"], 5);
    const auto run = execute("run-e", "batch-list-q", context(doc), "cloud", kToken);
    ASSERT_TRUE(run.ok) << run.value.dump();
    // Exactly one call a section: this tavvel collects no definitions, and its lists are joined
    // without a model.
    EXPECT_EQ(cloud_calls(), 5u);
    for (const auto& e : app_.events().events())
        if (e.name == "tavvels:batch_progress") EXPECT_EQ(e.payload["total"], 5);
}

TEST_F(BatchCommands, TheEstimateWarnsWhenTheMergeMayNotFitOneCall) {
    // A window of 4096 leaves a merge budget of 3584 tokens: about ten sections' answers.
    set_window(4096);
    struct Case {
        const char* name;
        const char* tavvel;
        int parts;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"three text sections fit", "batch-text", 3, false},
        {"twelve text sections may not", "batch-text", 12, true},
        {"twelve lists merge without a model", "batch-list", 12, false},
    };
    // A part of 14,000 bytes is about 3500 tokens. One fits a section in this window and two would
    // exceed the window itself, so the number of sections equals the number of parts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string doc = document(c.parts, 14'000);
        const auto r =
            app_.invoke("estimate_tavvel_execution", Json{{"tavvelId", c.tavvel},
                                                          {"contentBytes", doc.size()},
                                                          {"provider", "local"},
                                                          {"stepsCount", 1},
                                                          {"contentSample", doc.substr(0, 1000)},
                                                          {"content", doc}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value["chunks"], c.parts) << r.value.dump();
        // An absent key counts as no warning, so the estimate may leave the field out when there
        // is nothing to warn about.
        EXPECT_EQ(r.value.value("merge_may_not_fit", false), c.warned) << r.value.dump();
    }
}

// With no model there is no window to measure, and advice to widen it would mislead. The run is
// refused with the real cause, while the estimate still succeeds and reports the same cause in a
// field.
TEST_F(BatchCommands, WithNoChatModelARunSaysSoRatherThanAskForAWiderWindow) {
    // Removes the model that the fixture installed, before anything has started the server.
    fs::remove_all(app_.app().folders().app_data / "models");
    const std::string doc = document(3);
    const auto run = execute("run-none", "batch-list", context(doc));
    ASSERT_FALSE(run.ok);
    EXPECT_EQ(run.value, std::string(commands::tavvel_batches::kNoChatModel));
    const auto sized = app_.invoke("estimate_tavvel_execution", Json{{"tavvelId", "batch-list"},
                                                                     {"contentBytes", doc.size()},
                                                                     {"provider", "local"},
                                                                     {"stepsCount", 1}});
    ASSERT_TRUE(sized.ok) << sized.value.dump();
    EXPECT_EQ(sized.value["no_local_model"], true) << sized.value.dump();
    EXPECT_EQ(local_calls(), 0);
}

// Cost has to be recorded for the definitions and merge calls as well as for the sections, all
// under the document and tavvel of the run.
TEST_F(BatchCommands, EveryCloudCallOfARunLeavesOneCostRow) {
    // Five parts pack into three cloud sections of at most 24000 tokens: Pass 0, three
    // sections and the merge are five calls.
    cloud_text_ = [](std::size_t) { return std::string("Fee: the price."); };
    Json ctx = context(document(5));
    // The id given here is what the rows must show in document_id.
    ctx["document"] = {{"id", "doc-9"}, {"title", "Deed"}};
    const auto r = execute("run-k", "batch-defs", ctx, "cloud", kToken);
    ASSERT_TRUE(r.ok) << r.value.dump();
    // Three sections with two events each. The definitions call and the merge are charged but send
    // no batch events.
    EXPECT_EQ(batch_events("run-k").size(), 6u);
    EXPECT_EQ(cloud_calls(), 5u);
    // Reads the database through the sqlite command line tool instead of the app's own connection,
    // so the rows must really have been written to disk.
    const Json rows = tavvel_test::db::sqlite_cli_json(
        app_.app().folders().app_data / "tavvel.db",
        "SELECT document_id, provider, model, input_tokens, output_tokens, routing_reason FROM "
        "request_cost_log ORDER BY id");
    Json expected = Json::array();
    for (int i = 0; i < 5; ++i)
        expected.push_back({{"document_id", "doc-9"},
                            {"provider", "cloud"},
                            {"model", "cloud-m"},
                            {"input_tokens", 4},
                            {"output_tokens", 2},
                            {"routing_reason", "tavvel batch batch-defs"}});
    EXPECT_EQ(rows, expected);
}

// Playbooks kept in memory, approved by hash; the messages are the playbook reader's own.
class FakeSource final : public playbook::PlaybookSource {
  public:
    // The approval is noted first because the book is moved from in the next step. Putting a
    // changed book with `approved` false leaves the earlier hash in place, so it is then reported
    // as changed since approval rather than as never approved.
    void put(playbook::file::LoadedPlaybook book, bool approved) {
        std::lock_guard lock(mutex_);
        if (approved) approved_[book.path] = book.hash;
        books_[book.path] = std::move(book);
    }
    Result<playbook::file::LoadedPlaybook> read_playbook(std::string_view path) const override {
        std::lock_guard lock(mutex_);
        auto it = books_.find(std::string(path));
        if (it == books_.end()) return fail(std::string(playbook::kNotFound));
        return it->second;
    }
    // Calls read_playbook before taking the lock, because that method takes the same mutex, which
    // is not recursive. The checks go from missing to format errors, to not approved, to a hash
    // that differs from the approved one.
    Result<playbook::ApprovedPlaybook> load_approved(std::string_view path) const override {
        auto book = TRY(read_playbook(path));
        if (!book.playbook.errors.empty()) return fail(std::string(playbook::kFormatErrors));
        std::lock_guard lock(mutex_);
        auto it = approved_.find(book.path);
        if (it == approved_.end()) return fail(std::string(playbook::kNotApproved));
        if (it->second != book.hash) return fail(std::string(playbook::kChangedSinceApproval));
        return playbook::ApprovedPlaybook{std::move(book)};
    }

  private:
    // Mutable so that the const readers can lock it; it guards both maps.
    mutable std::mutex mutex_;
    std::map<std::string, playbook::file::LoadedPlaybook> books_;
    std::map<std::string, std::string> approved_;
};

constexpr const char* kPlaybookPath = "/playbooks/nda.playbook.md";

// 21 positions: two groups of 11 and 10 on the local engine, one on the cloud.
playbook::file::LoadedPlaybook nda(char hash_digit = 'a') {
    playbook::file::LoadedPlaybook book;
    book.path = kPlaybookPath;
    book.file_name = "nda.playbook.md";
    // A different digit gives a different hash for the same positions, which is enough to play an
    // edited playbook.
    book.hash = "sha256:" + std::string(64, hash_digit);
    book.playbook.name = "NDA Playbook";
    book.playbook.header.agreement_type = "NDA";
    book.playbook.header.our_side = "Discloser";
    using playbook::types::Priority;
    const Priority priorities[] = {Priority::High, Priority::Medium, Priority::Low};
    for (int i = 1; i <= 21; ++i) {
        playbook::types::Position p;
        p.id = "pos-" + std::to_string(i);
        p.title = "Title " + std::to_string(i);
        p.preferred = "Pref " + std::to_string(i);
        // The first position alone has an acceptable alternative and an unacceptable text, so both
        // the full and the sparse form appear in the prompts.
        if (i == 1) {
            p.acceptable = {"Alt 1"};
            p.unacceptable = "Never 1";
        }
        // Odd positions are required. That decides how an absent one is reported: position 12
        // becomes "not_present", position 15 "missing".
        p.required = i % 2 == 1;
        p.priority = priorities[(i - 1) % 3];
        book.playbook.positions.push_back(std::move(p));
    }
    return book;
}

// Findings answering every key of a group with not_in_section, plus `extra` in front.
std::string findings(int first, int last, Json extra = Json::array()) {
    // Keys follow the position's place in the playbook, such as p01, and not its id pos-1. A key
    // that is also in `extra` therefore occurs twice, with the extra finding first.
    for (int i = first; i <= last; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "p%02d", i);
        extra.push_back(
            {{"position", key}, {"verdict", "not_in_section"}, {"quote", ""}, {"reason", ""}});
    }
    return Json{{"findings", extra}}.dump();
}

// Adds the playbook source to the app. Without it the check is refused as not available, which a
// test on the plain fixture relies on.
class PlaybookBatch : public BatchCommands {
  protected:
    PlaybookBatch() { app_.app().manage<playbook::PlaybookSource>(source_); }
    Json check_context(const std::string& content) const {
        return Json{{"content", content}, {"playbook_path", kPlaybookPath}};
    }
    std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
};

// Call 0 collects the definitions, then each section is asked once per group, so section s and
// group g (both from 0) are call 1 + 2s + g. The run has a failed call and some unusable findings,
// and its merged result must match a stored envelope exactly.
TEST_F(PlaybookBatch, ThreeSectionsAndTwoGroupsMakeSixCallsMergedIntoTheEnvelope) {
    source_->put(nda(), true);
    const std::string doc = document(3, 30'000);
    script(0, "Fee: the price.");  // Pass 0
    // Beside two good findings there are two to be dropped: p05 has a verdict that does not exist,
    // and p13 belongs to the second group, about which this call did not ask.
    const Json group1_extra = Json::array(
        {{{"position", "p01"},
          {"verdict", "aligned"},
          {"quote", "The Fee is Ten."},
          {"reason", "r1"}},
         {{"position", "p02"}, {"verdict", "meets_acceptable"}, {"quote", "Q2"}, {"reason", "r2"}},
         {{"position", "p05"}, {"verdict", "maybe"}, {"quote", "x"}, {"reason", ""}},
         {{"position", "p13"}, {"verdict", "aligned"}, {"quote", "y"}, {"reason", ""}}});
    script(1, "```json\n" + findings(1, 11, group1_extra) + "\n```");
    script(2, findings(12, 21));
    script(3, findings(1, 11));
    // Section 1, second group. One failed group fails the whole section, even though call 3
    // answered its first group.
    script_failure(4);
    // Section 2 quotes the same words as section 0 with other capitals and spacing, but judges
    // them a deviation. After the retry below, the deviation is the first evidence of position 1.
    script(5, findings(1, 11,
                       Json::array({{{"position", "p01"},
                                     {"verdict", "deviation"},
                                     {"quote", "the  fee IS\nten."},
                                     {"reason", "r1b"}}})));
    script(6, findings(12, 21));
    const auto r = execute("run-p", "playbook-check", check_context(doc));
    ASSERT_TRUE(r.ok) << r.value.dump();

    const std::string envelope = tavvel_test::read_file(
        fs::path(TAVVEL_SOURCE_DIR) / "tests/commands/fixtures/playbook_check_envelope.json");
    EXPECT_EQ(r.value["content"].get<std::string>(), envelope);
    EXPECT_EQ(r.value["output_type"], "playbook_verdicts");
    EXPECT_EQ(r.value["failed_sections"], Json::array({1}));
    EXPECT_EQ(r.value["cut_off"], false);
    const Json& state = r.value["retry"];
    // The failed list names sections, not calls, and the two other sections are kept with both
    // their groups.
    EXPECT_EQ(state["failed"], Json::array({1}));
    // The state also pins the playbook's path and hash and the group size of 11, which a retry
    // compares before it runs.
    EXPECT_EQ(state["preserved"].size(), 2u);
    EXPECT_EQ(state["playbook"],
              (Json{{"path", kPlaybookPath}, {"hash", nda().hash}, {"group_size", 11}}));

    // Calls 0 … 5 of 6, each local one held to its group's keys and answer room.
    std::vector<uint32_t> indexes;
    for (const auto& [name, index, text] : batch_events("run-p"))
        if (name == "tavvels:batch_progress") indexes.push_back(index);
    // Progress counts calls and not sections, six in all, and leaves the definitions call out.
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    for (const auto& e : app_.events().named("tavvels:batch_progress"))
        EXPECT_EQ(e.payload["total"], 6);
    // Starts at 1 because request 0 is the definitions call. Odd calls belong to the first group.
    for (int call = 1; call <= 6; ++call) {
        SCOPED_TRACE(call);
        const std::string body =
            tavvel_test::read_file(script_ / ("request-" + std::to_string(call) + ".json"));
        const bool first_group = call % 2 == 1;
        const auto json = util::json::parse_strict(body);
        ASSERT_TRUE(json);
        // The local engine holds the answer to a grammar of the group's keys.
        ASSERT_TRUE(json->contains("grammar")) << body.substr(0, 400);
        const std::string grammar = (*json)["grammar"].get<std::string>();
        // p11 and p12 are the keys on either side of the split, so a group with one position too
        // many or too few fails here.
        EXPECT_EQ(grammar.find("p11") != std::string::npos, first_group) << grammar;
        EXPECT_EQ(grammar.find("p12") != std::string::npos, !first_group);
        EXPECT_EQ(grammar.find(first_group ? "p01" : "p21") != std::string::npos, true);
        // Room for the answer is 400 tokens plus 180 for each position: 2380 for 11 positions and
        // 2200 for 10.
        EXPECT_EQ((*json)["max_tokens"], first_group ? 2380 : 2200);
        EXPECT_NE(body.find("p01: Title 1") != std::string::npos, !first_group);
        EXPECT_NE(body.find("Fee: the price."), std::string::npos);
    }

    // The retry runs the failed section's two calls and keeps the rest.
    script(7, findings(1, 11));
    script(8, findings(12, 21));
    const auto again = retry("run-p2", check_context(doc), state);
    ASSERT_TRUE(again.ok) << again.value.dump();
    // Calls 0 to 6 of the first run and these two; the definitions are not collected a second
    // time.
    EXPECT_EQ(local_calls(), 9);
    EXPECT_FALSE(again.value.contains("retry"));
    const auto merged = util::json::parse_strict(again.value["content"].get<std::string>());
    ASSERT_TRUE(merged);
    EXPECT_EQ((*merged)["complete"], true);
    EXPECT_EQ((*merged)["positions"][11]["outcome"], "not_present");
    EXPECT_EQ((*merged)["positions"][14]["outcome"], "missing");
    EXPECT_EQ((*merged)["positions"][0]["evidence"][0]["verdict"], "deviation");
    // The kept section's finding of p13, which its call did not ask about, stays dropped, and
    // so does its unknown verdict: the count is the first run's.
    EXPECT_EQ((*merged)["positions"][12]["evidence"], Json::array());
    EXPECT_EQ((*merged)["positions"][12]["outcome"], "missing");
    EXPECT_EQ((*merged)["dropped"], 2);
}

// The cloud takes the 21 positions as one group, so a section costs one call. The part common to
// the sections, with positions and definitions, goes into a system block marked for caching.
TEST_F(PlaybookBatch, CloudCallsCarryTheHeadAsACacheableBlockAndNoFormat) {
    source_->put(nda(), true);
    // Request 0 is the definitions call; the others receive a complete set of findings.
    cloud_text_ = [](std::size_t n) {
        return n == 0 ? std::string("Fee: the price.") : findings(1, 21);
    };
    const auto r =
        execute("run-q", "playbook-check", check_context(document(3, 30'000)), "cloud", kToken);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_FALSE(r.value.contains("retry"));
    ASSERT_EQ(cloud_calls(), 4u);  // Pass 0, then one call a section
    // The request bodies are shared with the mock's thread, so they are read under its lock.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 1; i < 4; ++i) {
        const auto body = util::json::parse_strict(cloud_bodies_[i]);
        ASSERT_TRUE(body);
        ASSERT_TRUE((*body)["system"].is_array()) << cloud_bodies_[i];
        EXPECT_EQ((*body)["system"][0]["cache_control"]["type"], "ephemeral");
        const std::string system = (*body)["system"][0]["text"].get<std::string>();
        EXPECT_NE(system.find("p21: Title 21"), std::string::npos);
        EXPECT_NE(system.find("Fee: the price."), std::string::npos);
        EXPECT_FALSE(body->contains("response_format"));
        EXPECT_FALSE(body->contains("output_format"));
        // The same rule as for local calls, here 4180 for one group of 21 positions.
        EXPECT_EQ((*body)["max_tokens"], 400 + 180 * 21);
    }
}

// The state comes from a run in which call 4, the second group of section 1, failed. The cases
// then alter the state, the document, the engine or the playbook, and none may reach the model.
TEST_F(PlaybookBatch, RefusalsOfACheckAndItsRetry) {
    source_->put(nda(), true);
    const std::string doc = document(3, 30'000);
    script(0, "Fee: the price.");
    for (int call = 1; call <= 6; ++call)
        call == 4 ? script_failure(call)
                  : script(call, call % 2 == 1 ? findings(1, 11) : findings(12, 21));
    const auto first = execute("run-p", "playbook-check", check_context(doc));
    ASSERT_TRUE(first.ok) << first.value.dump();
    const Json state = first.value["retry"];
    ASSERT_TRUE(state.is_object());

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<shell::Response()> call;
        std::string message;
    };
    // The order matters: the last two cases replace the stored playbook, and each case after such
    // a change would see the new one.
    const std::vector<Case> cases = {
        {"no playbook chosen", [] {}, [&] { return execute("r", "playbook-check", context(doc)); },
         "Choose a playbook to run Playbook Check."},
        {"a playbook path of blanks", [] {},
         [&] {
             return execute("r", "playbook-check", Json{{"content", doc}, {"playbook_path", "  "}});
         },
         "Choose a playbook to run Playbook Check."},
        {"a state without its playbook part", [] {},
         [&] {
             Json s = state;
             s.erase("playbook");
             return retry("r", check_context(doc), s);
         },
         "This result cannot be retried. Run Playbook Check again."},
        {"the document edited", [] {}, [&] { return retry("r", check_context(doc + "x"), state); },
         "This document changed since it was analysed. Run the Tavvel again on the full "
         "document."},
        {"the provider switched, so the grouping differs", [] {},
         [&] { return retry("r", check_context(doc), state, "cloud", kToken); },
         "The positions are grouped differently on this engine. Run Playbook Check again."},
        {"a failed index given twice", [] {},
         [&] {
             Json s = state;
             // One preserved entry is removed too, so that two failed and one preserved still add
             // up to three sections and the repeat alone is at fault.
             s["failed"] = {1, 1};
             s["preserved"].erase(1);
             return retry("r", check_context(doc), s);
         },
         "This result cannot be retried. Run Playbook Check again."},
        {"the playbook edited and approved again", [&] { source_->put(nda('b'), true); },
         [&] { return retry("r", check_context(doc), state); },
         "The playbook changed since this check. Run Playbook Check again."},
        {"the edited playbook not approved", [&] { source_->put(nda('c'), false); },
         [&] { return execute("r", "playbook-check", check_context(doc)); },
         "This playbook changed since it was approved. Review and approve it first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before the counter is read and the command is invoked, so the command sees the
        // altered playbook.
        c.change();
        const int before = local_calls();
        const auto r = c.call();
        ASSERT_FALSE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value, c.message);
        EXPECT_EQ(local_calls(), before);
        EXPECT_EQ(cancels_->registered(KeySpace::Batch, "r"), 0u);
    }
}

// Uses the plain fixture, which registers no playbook source. A valid path is given, so the
// refusal cannot come from a missing choice of playbook.
TEST_F(BatchCommands, APlaybookCheckWithoutAPlaybookSourceIsNotAvailable) {
    const auto r = execute("r", "playbook-check",
                           Json{{"content", "Text."}, {"playbook_path", kPlaybookPath}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "This output type is not available in this version.");
}

// Estimates from the size alone, at four bytes a token. 100,000 bytes are 25,000 tokens, or three
// sections of 12000; with the definitions call that makes four actions. Where a playbook can be
// read, the sections are multiplied by its groups.
TEST_F(PlaybookBatch, EstimatesOfACheck) {
    playbook::file::LoadedPlaybook faulty = nda();
    faulty.path = "/playbooks/faulty.playbook.md";
    // A single format error is enough: the source refuses such a book even though it is put in as
    // approved.
    faulty.playbook.errors = {{std::nullopt, playbook::types::IssueKind::MissingTitle, "name", 3}};
    source_->put(nda(), true);
    source_->put(faulty, true);
    struct Case {
        const char* name;
        Json args;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no playbook path, on the cloud: three sections and Pass 0",
         {{"tavvelId", "playbook-check"},
          {"contentBytes", 100000},
          {"provider", "cloud"},
          {"stepsCount", 3}},
         R"({"will_batch":true,"chunks":3,"actions_min":4,"actions_max":4,"later_steps_estimated":false,"execution_available":true,"local_ctx_unavailable":false,"chunk_target_tokens":12000,"est_tokens":25000,"needs_playbook":true})"},
        {"a playbook with format errors counts as none",
         {{"tavvelId", "playbook-check"},
          {"contentBytes", 100000},
          {"provider", "cloud"},
          {"stepsCount", 1},
          {"playbookPath", "/playbooks/faulty.playbook.md"}},
         R"({"will_batch":true,"chunks":3,"actions_min":4,"actions_max":4,"later_steps_estimated":false,"execution_available":true,"local_ctx_unavailable":false,"chunk_target_tokens":12000,"est_tokens":25000,"needs_playbook":true})"},
        // floor(16384 - 2380) - (100 + 123 + 10): the larger group's 11 positions and block.
        {"21 positions locally: two groups",
         {{"tavvelId", "batch-check"},
          {"contentBytes", 200000},
          {"provider", "local"},
          {"stepsCount", 1},
          {"playbookPath", kPlaybookPath}},
         R"({"will_batch":true,"chunks":4,"actions_min":8,"actions_max":8,"later_steps_estimated":false,"execution_available":true,"local_ctx_unavailable":false,"chunk_target_tokens":13771,"est_tokens":50000})"},
        {"21 positions on the cloud: one group",
         {{"tavvelId", "batch-check"},
          {"contentBytes", 200000},
          {"provider", "cloud"},
          {"stepsCount", 1},
          {"playbookPath", kPlaybookPath}},
         R"({"will_batch":true,"chunks":3,"actions_min":3,"actions_max":3,"later_steps_estimated":false,"execution_available":true,"local_ctx_unavailable":false,"chunk_target_tokens":24000,"est_tokens":50000})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = app_.invoke("estimate_tavvel_execution", c.args);
        ASSERT_TRUE(r.ok) << r.value.dump();
        // The text comparison also catches a field that is added, left out or moved, such as
        // needs_playbook, which appears only where no usable playbook was given.
        EXPECT_EQ(r.value.dump(), c.expected);
    }
    // Estimating must not call the chat model, not even for the local cases.
    EXPECT_EQ(local_calls(), 0);
}

}  // namespace
