// The direct model commands through the headless bridge: `chat` against the fake inference
// server (the response format the local engine is held to, a call stopped by `cancel_chat`)
// and against a mock of the cloud proxy over HTTPS, `embed`'s two refusals, the provider
// factory's choices, and `generate_inline_insert` with its prompt, its cuts of the context
// and its cleaning of the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cancellation/cancel_registry.hpp"
#include "commands/inline_insert.hpp"
#include "commands/llm.hpp"
#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "filesystem/config.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/cloud_settings.hpp"
#include "providers/llama_server_engine.hpp"
#include "providers/records.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/fake_engine.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/output_schema.hpp"
#include "tavvels/registry.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
namespace lse = providers::llama_server_engine;
using cancellation::CancelRegistry;
using providers::ProviderType;
using std::chrono::milliseconds;
using tavvel_test::read_file;
using tavvel_test::write_file;
using tavvels::types::OutputType;

constexpr const char* kToken = "cloud-token-1";

// An OpenAI-shaped reply of the local server.
std::string local_reply(const std::string& content, const std::string& finish = "stop") {
    // `finish` is the reason given for the end of the answer: the default is a complete one, and
    // `length` plays an answer cut off at the limit.
    return Json{{"choices",
                 Json::array({Json{{"index", 0},
                                   {"message", Json{{"role", "assistant"}, {"content", content}}},
                                   {"finish_reason", finish}}})},
                {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
        .dump();
}

// The local engine is driven by files in `script_`: a test writes `reply-N`, and where needed
// `status-N` or `delay-N`, before the call, and reads what was sent from `request-N.json`. N
// counts the local requests of one test from 0. The cloud side is a mock HTTPS server whose route
// keeps each body it gets. Each test builds all of this anew, so numbers and bodies do not carry
// over.
class LlmCommands : public ::testing::Test {
  protected:
    LlmCommands() {
        log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        fs::create_directories(data);
        fs::create_directories(script_);
        // The ASSERT macros return from the function and cannot be used in a constructor, so
        // set-up failures are recorded with EXPECT.
        EXPECT_TRUE(config_->ensure_app_data());
        auto opened = database::Database::open(data / "tavvel.db");
        EXPECT_TRUE(opened) << opened.error().message();
        db_ = *opened;
        auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
        record.context_length = 4096;
        tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);

        chat_ = std::make_shared<ls::ChatEngineHandle>(
            app_.app(), tavvel_test::fake_chat_engine_options(script_));

        auto tavvels =
            tavvels::registry::TavvelRegistry::with_playbook_availability(*config_, true);
        EXPECT_TRUE(tavvels) << tavvels.error().message();
        tavvels_ = *tavvels;
        auto prompts = prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        EXPECT_TRUE(prompts) << prompts.error().message();
        prompts_ = *prompts;

        // The commands work on these managed objects, and the tests keep pointers to the same
        // ones. That is how a test can read `in_flight` or `registered` and see what a command
        // left behind.
        auto& app = app_.app();
        app.manage<ls::ChatEngineHandle>(chat_);
        app.manage<database::Database>(db_);
        app.manage<tavvels::registry::TavvelRegistry>(tavvels_);
        app.manage<prompts::PromptRegistry>(prompts_);
        app.manage<CancelRegistry>(cancels_);
        // The mock's CA file goes with its address so that the client can verify the certificate
        // of the HTTPS connection.
        app.manage<providers::CloudSettings>(std::make_shared<providers::CloudSettings>(
            providers::CloudSettings{cloud_.base_url(), cloud_.ca_file().string()}));
        // The handler runs on a thread of the mock server while the tests read from their own,
        // hence the lock around the list. The answer is fixed, and the cloud test expects its
        // text, model and token counts to come back.
        cloud_.route(std::string(providers::cloud_proxy::kCompletionPath), [this](const httplib::
                                                                                      Request& req,
                                                                                  httplib::Response&
                                                                                      res) {
            {
                std::lock_guard lock(mutex_);
                cloud_bodies_.push_back(req.body);
            }
            res.set_content(
                R"({"content":[{"type":"text","text":"from the cloud"}],"model":"cloud-m","stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":2}})",
                "application/json");
        });
    }
    // The engine is shut down here, while the folder and the app it works with still exist.
    ~LlmCommands() override { chat_->shutdown(); }

    shell::Response call(const std::string& name, const Json& args) {
        return app_.invoke(name, args);
    }
    // The body of local request `n`, as the fake server received it.
    Json local_request(int n) {
        auto body = util::json::parse_strict(
            read_file(script_ / ("request-" + std::to_string(n) + ".json")));
        EXPECT_TRUE(body) << n;
        return body ? *body : Json();
    }
    std::vector<std::string> cloud_bodies() {
        std::lock_guard lock(mutex_);
        return cloud_bodies_;
    }

    // This comes first because the paths of members below are built from it, and because members
    // are destroyed in reverse order: the folder goes last, after those that use files in it.
    tavvel_test::TempDir tmp_{"tavvel-llm-commands"};
    fs::path script_ = tmp_.path() / "script";
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    std::shared_ptr<filesystem::TavvelConfig> config_ =
        std::make_shared<filesystem::TavvelConfig>(tmp_.path() / "data");
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
    std::shared_ptr<tavvels::registry::TavvelRegistry> tavvels_;
    std::shared_ptr<prompts::PromptRegistry> prompts_;
    std::shared_ptr<CancelRegistry> cancels_ = std::make_shared<CancelRegistry>();
    // Before the server, so that they outlive its handler.
    std::mutex mutex_;
    std::vector<std::string> cloud_bodies_;
    tavvel_test::MockHub cloud_;
};

TEST_F(LlmCommands, AreAsynchronousChatCommandsExceptTheCancel) {
    const struct {
        const char* name;
        CommandMode mode;
    } cases[] = {{"chat", CommandMode::Async},
                 {"embed", CommandMode::Async},
                 {"generate_inline_insert", CommandMode::Async},
                 {"cancel_chat", CommandMode::Sync}};
    for (const auto& c : cases) {
        const auto* entry = tavvel_test::program_table().find(c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->subsystem, Subsystem::Chat) << c.name;
        EXPECT_EQ(entry->mode, c.mode) << c.name;
    }
}

// The output constraint a body carries for `format`, as the local provider writes it.
Json constraint_of(const std::optional<Json>& format) {
    // The expected constraint comes from running the provider's own writer on an empty body and
    // keeping the two keys that can hold one. An empty object therefore means no constraint. The
    // tests can then check which format was chosen without repeating how it is spelled out.
    providers::BaseLLMRequest base;
    base.response_format = format;
    base.workload_kind = providers::WorkloadKind::ShortTurn;
    Json body = Json::object();
    lse::apply_request_options(body, base);
    Json out = Json::object();
    for (const char* key : {"grammar", "json_schema"})
        if (body.contains(key)) out[key] = body[key];
    return out;
}

TEST_F(LlmCommands, TheLocalEngineIsHeldToTheOutputTypesFormat) {
    namespace os = tavvels::output_schema;
    // The cases rest on the types of these two tavvels: one shares the traffic light type with the
    // requested output, the other has annotations. Should either be redefined, the test stops here
    // and not with a puzzling mismatch later.
    const auto risk = tavvels_->get("risk-assessment");
    ASSERT_TRUE(risk);
    ASSERT_EQ(risk->output.type, OutputType::TrafficLight);
    ASSERT_EQ(tavvels_->get("plain-language-notes")->output.type, OutputType::Annotations);
    const Json sent = Json{{"type", "json_object"}};
    const auto plain = os::response_format_for_output_type(OutputType::TrafficLight, std::nullopt);
    const auto whole = os::response_format_for_whole_document(risk->output);
    // Each case would be told from the others.
    ASSERT_NE(constraint_of(plain), constraint_of(whole));
    ASSERT_NE(constraint_of(plain), constraint_of(sent));
    ASSERT_NE(constraint_of(sent), constraint_of(std::nullopt));

    // A known output type puts its own format in place of the one in the request. The tavvel's id
    // refines it when its type is the one asked for: `risk-assessment` matches and gives the
    // whole-document format, `plain-language-notes` does not and leaves the plain one. `text`
    // drops the format altogether, so the request's `json_object` is not sent either.
    const struct {
        const char* label;
        Json extra;  // beside provider and request
        std::optional<Json> expected;
    } cases[] = {
        {"no output type: as sent", Json::object(), sent},
        {"traffic light", {{"outputType", "traffic_light"}}, plain},
        {"the whole-document tavvel of the same type",
         {{"outputType", "traffic_light"}, {"wholeDocumentTavvelId", "risk-assessment"}},
         whole},
        {"a whole-document tavvel of another type",
         {{"outputType", "traffic_light"}, {"wholeDocumentTavvelId", "plain-language-notes"}},
         plain},
        {"an unknown tavvel",
         {{"outputType", "traffic_light"}, {"wholeDocumentTavvelId", "no-such-tavvel"}},
         plain},
        {"text has none", {{"outputType", "text"}}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json args = c.extra;
        args["provider"] = "Local";
        // The reply must be in place before the call, and `n` moves on once the body is read, so
        // the first case uses `reply-0` and `request-0.json`, the second `reply-1` and
        // `request-1.json`.
        write_file(script_ / ("reply-" + std::to_string(n)), local_reply("fake"));
        args["request"] = {{"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})},
                           {"response_format", sent},
                           {"workload_kind", "ShortTurn"}};
        const auto r = call("chat", args);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["content"], "fake");
        const Json body = local_request(n++);
        Json got = Json::object();
        for (const char* key : {"grammar", "json_schema"})
            if (body.contains(key)) got[key] = body[key];
        EXPECT_EQ(got, constraint_of(c.expected));
    }
    EXPECT_EQ(chat_->in_flight(), 0u);
}

TEST_F(LlmCommands, TheResponseFormatIsReplacedOnlyForTheLocalEngine) {
    // The extra `x` marks this object as the caller's own, so a format rebuilt from its `type`
    // alone would not compare equal.
    const Json sent = Json{{"type", "json_object"}, {"x", 1}};
    const auto plain = tavvels::output_schema::response_format_for_output_type(
        OutputType::TrafficLight, std::nullopt);
    // The provider decides first: the cloud keeps what was sent, even nothing, whatever the output
    // type says. For the local engine the type decides: traffic light replaces the format, text
    // removes it, and no type at all leaves it as sent.
    const struct {
        ProviderType provider;
        std::optional<Json> sent;
        std::optional<OutputType> type;
        std::optional<Json> expected;
    } cases[] = {
        {ProviderType::Cloud, sent, OutputType::TrafficLight, sent},
        {ProviderType::Cloud, std::nullopt, OutputType::TrafficLight, std::nullopt},
        {ProviderType::Cloud, sent, OutputType::Text, sent},
        {ProviderType::Local, sent, OutputType::TrafficLight, plain},
        {ProviderType::Local, sent, std::nullopt, sent},
        {ProviderType::Local, sent, OutputType::Text, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::llm::chat_response_format(c.provider, c.sent, c.type, std::nullopt,
                                                      *tavvels_),
                  c.expected)
            << providers::wire_name(c.provider);
    }
}

TEST_F(LlmCommands, TheCloudGetsTheRequestAsSentWithTheToken) {
    const Json request = {{"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})},
                          {"response_format", Json{{"type", "json_object"}}},
                          {"system", "Be brief."},
                          {"model_mode", "fast"}};
    // For the local engine this pair of output type and tavvel id would replace the response
    // format. The body compared below is built from the request alone, so a trace of the pair in
    // what the cloud received would show.
    const auto r = call("chat", {{"provider", "Cloud"},
                                 {"request", request},
                                 {"outputType", "traffic_light"},
                                 {"wholeDocumentTavvelId", "risk-assessment"},
                                 {"authToken", kToken}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (Json{{"content", "from the cloud"},
                             {"model", "cloud-m"},
                             {"usage", Json{{"input_tokens", 4}, {"output_tokens", 2}}},
                             {"stop_reason", "end_turn"}}));
    const auto bodies = cloud_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const auto as_sent = providers::CompletionRequest::from_json(request);
    ASSERT_TRUE(as_sent);
    EXPECT_EQ(bodies[0], providers::cloud_proxy::serialize_body(
                             providers::cloud_proxy::build_complete_body(*as_sent)));
    // Nothing went to the local engine.
    EXPECT_FALSE(chat_->endpoint());
}

TEST_F(LlmCommands, TheProviderFactoryFollowsTheChoiceAndNeedsACloudToken) {
    const struct {
        ProviderType provider;
        std::optional<std::string> token;
        const char* name;  // empty: refused with the token message
    } cases[] = {
        {ProviderType::Cloud, std::nullopt, ""},
        {ProviderType::Cloud, std::string(), ""},
        // Not trimmed: the service judges a token of blanks.
        {ProviderType::Cloud, std::string("  "), "cloud"},
        {ProviderType::Cloud, std::string(kToken), "cloud"},
        {ProviderType::Local, std::nullopt, "llamacpp"},
        {ProviderType::Local, std::string(kToken), "llamacpp"},
    };
    for (const auto& c : cases) {
        auto made =
            commands::llm::create_provider(c.provider, c.token, nullptr, services_of(app_.app()));
        // An empty name marks a refusal: its first character is the terminating zero, which counts
        // as false.
        if (*c.name) {
            ASSERT_TRUE(made) << made.error().message();
            EXPECT_EQ((*made)->name(), c.name);
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message(), "Cloud mode requires authentication token");
        }
    }
    EXPECT_TRUE(cloud_bodies().empty());

    // The chat engine's preferences are read from the settings only when a database is given.
    ASSERT_TRUE(db_->with_conn([](const database::Connection& conn) {
        return database::upsert_setting(conn, "local_chat_model", "stored-model");
    }));
    // The two names differ so that the source can be told: without a database the model set on the
    // handle stays, with one the stored setting overwrites it. The call without a database must
    // come first, since the other changes the handle.
    chat_->set_preferred_chat_model("held-model");
    ASSERT_TRUE(commands::llm::create_provider(ProviderType::Local, std::nullopt, nullptr,
                                               services_of(app_.app())));
    EXPECT_EQ(chat_->preferred_chat_model(), std::optional<std::string>("held-model"));
    ASSERT_TRUE(commands::llm::create_provider(ProviderType::Local, std::nullopt, db_.get(),
                                               services_of(app_.app())));
    EXPECT_EQ(chat_->preferred_chat_model(), std::optional<std::string>("stored-model"));
    // Building a provider starts no server.
    EXPECT_FALSE(chat_->endpoint());
}

TEST_F(LlmCommands, EmbedIsRefusedByBothProviders) {
    // Arguments are checked before the provider is asked, so a missing `input` is reported as such
    // although the local provider would refuse the call anyway. Provider names are case-sensitive:
    // `local` is not `Local`. The cloud row has no token and ends at the token check.
    const struct {
        const char* provider;
        Json request;
        std::string message;
    } cases[] = {
        {"Local",
         {{"input", Json::array({"a", "b"})}, {"model", "m"}},
         "LlamaServerEngine does not serve embeddings; use the embedding sidecar"},
        {"Cloud", {{"input", Json::array({"a"})}}, "Cloud mode requires authentication token"},
        {"Local",
         {{"model", "m"}},
         "invalid args `request` for command `embed`: missing field `input`"},
        {"local",
         {{"input", Json::array()}},
         "invalid args `provider` for command `embed`: unknown variant `local`, expected `Local` "
         "or `Cloud`"},
    };
    for (const auto& c : cases) {
        const auto r = call("embed", {{"provider", c.provider}, {"request", c.request}});
        EXPECT_FALSE(r.ok) << c.message;
        EXPECT_EQ(r.value, c.message);
    }
    EXPECT_FALSE(chat_->endpoint());
    EXPECT_TRUE(cloud_bodies().empty());
}

TEST_F(LlmCommands, ACancelEndsAWaitingChatWhichAnswersCancelled) {
    // The first request waits far longer than the test does; the second answers at once.
    write_file(script_ / "delay-0", "120000");
    write_file(script_ / "reply-0", local_reply("too late"));
    write_file(script_ / "reply-1", local_reply("fake"));
    const Json request = {{"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})}};
    // Shared with the reply, which may come after a failed check has ended the test.
    auto answered = std::make_shared<std::promise<shell::Response>>();
    // The chat is sent asynchronously so that this thread is free to cancel while it still waits.
    app_.invoke_async("chat",
                      Json{{"provider", "Local"}, {"request", request}, {"cancelId", "c-1"}},
                      [answered](shell::Response r) { answered->set_value(std::move(r)); });
    // The fake server writes the body before it starts waiting.
    ASSERT_TRUE(tavvel_test::eventually([&] { return fs::exists(script_ / "request-0.json"); },
                                        std::chrono::seconds(30)));
    // These counts show that there is something to end: one request in flight at the engine and
    // one registration under `c-1`, the `cancelId` of the chat. `cancel_chat` takes the same id
    // under the name `documentId`.
    EXPECT_EQ(chat_->in_flight(), 1u);
    EXPECT_EQ(cancels_->registered("c-1"), 1u);
    log::Capture logs;
    const auto cancelled = call("cancel_chat", {{"documentId", "c-1"}});
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    EXPECT_TRUE(logs.contains("[Chat] cancel_chat requested for document c-1"));

    auto future = answered->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto r = future.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "cancelled");
    // Both traces of the call have to be gone by the time its answer arrives, the place at the
    // engine and the registration under the id.
    EXPECT_EQ(chat_->in_flight(), 0u);
    EXPECT_EQ(cancels_->registered("c-1"), 0u);

    // That cancel is not remembered: the next call under the same id answers.
    const auto next =
        call("chat", {{"provider", "Local"}, {"request", request}, {"cancelId", "c-1"}});
    ASSERT_TRUE(next.ok) << next.value;
    // The second local request takes `reply-1`, so this text also shows that the engine is still
    // usable after the cancel.
    EXPECT_EQ(next.value["content"], "fake");
    EXPECT_EQ(cancels_->registered("c-1"), 0u);
}

TEST_F(LlmCommands, ACancelForNoRunningChatAnswersNullAndChangesNothing) {
    const auto r = call("cancel_chat", {{"documentId", "doc-1"}});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(cancels_->registered("doc-1"), 0u);
    // An id cannot forge a log line of its own.
    log::Capture logs;
    // The id holds a line break followed by text in the form of a log entry. The break is logged
    // as a backslash and an `n`, so the whole id stays on one line.
    EXPECT_TRUE(call("cancel_chat", {{"documentId", "doc-2\n[Chat] forged"}}).ok);
    EXPECT_TRUE(logs.contains("[Chat] cancel_chat requested for document doc-2\\n[Chat] forged"));
    // `rfind` with position 0 can match at the very start alone, so this asks of each line whether
    // it begins with the forged text. Further inside a line the text is allowed.
    for (const auto& line : logs.lines()) EXPECT_NE(line.rfind("[Chat] forged", 0), 0u) << line;
    const auto missing = call("cancel_chat", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `documentId` for command `cancel_chat`: command cancel_chat missing "
              "required key documentId");
}

// The user message the prompt's template gives for these three values.
std::string user_text(const std::string& before, const std::string& after,
                      const std::string& instruction) {
    // The text is written out here and not rendered from the template, so a change to the prompt's
    // wording or layout has to be made in both places.
    return "Text immediately BEFORE the insertion point:\n\"\"\"\n" + before +
           "\n\"\"\"\n\nText immediately AFTER the insertion point:\n\"\"\"\n" + after +
           "\n\"\"\"\n\nWhat to write at the insertion point:\n" + instruction +
           "\n\nRespond with ONLY the passage to insert.";
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST_F(LlmCommands, InlineInsertSendsThePromptWithTheContextCutByCharacters) {
    // Two-, three- and one-byte characters: a cut by bytes would split one.
    const std::string before_4000 = repeat("\u017c\u20aca<", 1'000);
    const std::string after_4000 = repeat("&\u00e9\u20ac\"", 1'000);
    // The limit is 4000 characters on each side of the insertion point, and what lies next to that
    // point is kept. With 4001 characters the text before loses its first one and the text after
    // its last. The first row also has spaces and a line break around the instruction, which are
    // trimmed before it is sent.
    const struct {
        const char* label;
        std::string before, after, instruction;
        std::string sent_before, sent_after;
    } cases[] = {
        {"exactly 4000 characters pass whole", before_4000, after_4000, "  Add a clause. \n",
         before_4000, after_4000},
        {"4001 lose the far end", "\u20ac" + before_4000, after_4000 + "\u017c", "Add a clause.",
         before_4000, after_4000},
        {"short context", "Before <b>", "", "Write & sign", "Before <b>", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(script_ / ("reply-" + std::to_string(n)), local_reply("Inserted."));
        const auto r = call("generate_inline_insert", {{"provider", "Local"},
                                                       {"input",
                                                        {{"instruction", c.instruction},
                                                         {"context_before", c.before},
                                                         {"context_after", c.after},
                                                         {"ignored", 1}}}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, "Inserted.");
        const Json body = local_request(n++);
        ASSERT_EQ(body["messages"].size(), 2u);
        EXPECT_EQ(body["messages"][0]["role"], "system");
        // Rendered with values unlike those of the case, the system message must still come out
        // the same, which shows that neither the context nor the instruction gets into it.
        const auto system = prompts_->render(
            prompts::PromptId::InlineInsert,
            Json{{"instruction", "x"}, {"context_before", ""}, {"context_after", ""}});
        ASSERT_TRUE(system);
        EXPECT_EQ(body["messages"][0]["content"], *system);
        EXPECT_EQ(body["messages"][1]["role"], "user");
        const std::string instruction(text::trim_space(c.instruction));
        EXPECT_EQ(body["messages"][1]["content"].get<std::string>(),
                  user_text(c.sent_before, c.sent_after, instruction));
        EXPECT_EQ(body["max_tokens"], 1024);
        // A tolerance is needed because 0.4 has no exact binary form, and a float and a double
        // hold different approximations of it.
        EXPECT_NEAR(body["temperature"].get<double>(), 0.4, 1e-6);
        // A batch transform: no prompt cache, no thinking.
        EXPECT_EQ(body["cache_prompt"], false);
        EXPECT_FALSE(body.contains("grammar"));
    }
    EXPECT_EQ(chat_->in_flight(), 0u);
}

TEST_F(LlmCommands, InlineInsertCleansTheAnswerAndRefusesACutOrEmptyOne) {
    // Cleaning comes before the check for emptiness: blank lines and a fence with nothing in it
    // both end as nothing to insert. An answer that stopped at the length limit is refused even
    // though it has text, so half a passage is not passed on as a whole one.
    const struct {
        const char* label;
        std::string reply;
        bool ok;
        std::string value;
    } cases[] = {
        {"a fenced answer is unfenced", local_reply("```markdown\nThe **Seller** warrants.\n```"),
         true, "The **Seller** warrants."},
        {"line breaks at the ends go", local_reply("\r\n\nOne line.\n\n"), true, "One line."},
        {"blank lines only", local_reply("\n \n\t\n"), false, "Model returned nothing to insert"},
        {"an empty fence", local_reply("```\n```"), false, "Model returned nothing to insert"},
        {"cut at the length limit, with text", local_reply("The Seller warrants that", "length"),
         false, "The text to insert was cut off at the length limit. Try again."},
        {"a server error", "", false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row counts as one local request, refused ones included, so the numbering holds as
        // long as a refused answer is not asked for again.
        const std::string id = std::to_string(n++);
        if (c.reply.empty()) {
            write_file(script_ / ("status-" + id), "500");
            write_file(script_ / ("reply-" + id), R"({"error":"boom"})");
        } else {
            write_file(script_ / ("reply-" + id), c.reply);
        }
        const auto r = call(
            "generate_inline_insert",
            {{"provider", "Local"},
             {"input",
              {{"instruction", "Write it"}, {"context_before", "A"}, {"context_after", "B"}}}});
        EXPECT_EQ(r.ok, c.ok) << r.value;
        // An empty `value` belongs to the server error, where the start of the message up to the
        // status is compared and the rest is left open.
        if (c.value.empty())
            EXPECT_EQ(r.value.get<std::string>().rfind(
                          "The local model failed while it answered (500", 0),
                      0u)
                << r.value;
        else
            EXPECT_EQ(r.value, c.value);
    }
}

TEST_F(LlmCommands, InlineInsertRefusalsReachNoServer) {
    // The instruction is white space alone, with the ideographic space U+3000 among it, so a trim
    // that knew ASCII blanks alone would let it through.
    const Json input = {
        {"instruction", " \t\u3000\n"}, {"context_before", "A"}, {"context_after", "B"}};
    // The rows also show the order of the checks. A blank instruction for the cloud without a
    // token gives the instruction message, so the instruction is judged first; with a real
    // instruction the token message follows. A wrong type, the number 3, is refused with the
    // arguments, and for that row the fixed start of the message is compared.
    const struct {
        Json args;
        std::string message;
    } cases[] = {
        {{{"provider", "Local"}, {"input", input}}, "Describe what should be written first"},
        {{{"provider", "Cloud"}, {"input", input}}, "Describe what should be written first"},
        {{{"provider", "Cloud"},
          {"input", {{"instruction", "Write"}, {"context_before", "A"}, {"context_after", "B"}}}},
         "Cloud mode requires authentication token"},
        {{{"provider", "Local"}, {"input", {{"instruction", "Write"}, {"context_before", "A"}}}},
         "invalid args `input` for command `generate_inline_insert`: missing field "
         "`context_after`"},
        {{{"provider", "Local"},
          {"input", {{"instruction", 3}, {"context_before", "A"}, {"context_after", "B"}}}},
         ""},
    };
    for (const auto& c : cases) {
        const auto r = call("generate_inline_insert", c.args);
        EXPECT_FALSE(r.ok) << c.args.dump();
        if (c.message.empty())
            EXPECT_EQ(r.value.get<std::string>().rfind(
                          "invalid args `input` for command `generate_inline_insert`: ", 0),
                      0u)
                << r.value;
        else
            EXPECT_EQ(r.value, c.message);
    }
    // A refusal has to come before any work: no request file, no started engine and no body at the
    // cloud mock.
    EXPECT_FALSE(fs::exists(script_ / "request-0.json"));
    EXPECT_FALSE(chat_->endpoint());
    EXPECT_TRUE(cloud_bodies().empty());
}

TEST(InlineInsertText, TheBuiltInPromptStatesItsSixRulesInOrder) {
    const auto prompt = prompts::PromptRegistry::bundled_default("inline-insert");
    ASSERT_TRUE(prompt) << prompt.error().message();
    const std::string& system = prompt->system;
    // The parts stand in the order of the prompt, with the phrases of a rule after its number, so
    // a phrase moved ahead of its rule is noticed.
    const char* in_order[] = {
        "writing assistant inside Tavvel editor",
        "(often a lawyer)",
        "Produce exactly that passage \u2014 nothing else.",
        "1. LANGUAGE (the most important rule)",
        "Never translate",
        "legal citations",
        "2. Your output is inserted VERBATIM at the caret.",
        "no Markdown code fence",
        "3. Do not repeat the surrounding text.",
        "4. Match the surrounding conventions",
        "5. Write only what was asked",
        "6. When the instruction cannot be satisfied from the context",
        "meta-commentary",
    };
    std::size_t at = 0;
    for (const char* part : in_order) {
        // Each search starts where the last match began, so a part that stands earlier in the
        // prompt is not found and stops the test with its text.
        const std::size_t found = system.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found;
    }
    // This rules out a seventh rule, and with it the text `7.` anywhere in the prompt.
    EXPECT_EQ(system.find("7."), std::string::npos);
}

TEST(InlineInsertText, ClampsByCharactersAndCleansTheEnds) {
    using commands::inline_insert::clamp_context;
    using commands::inline_insert::clean_generated;
    // `keep_end` keeps the last `max` characters, as for the text before the insertion point;
    // otherwise the first ones stay. The mixed string has four characters of 2, 3, 4 and 1 bytes:
    // a limit of 2 keeps either the emoji and `x` or the first two characters, five bytes in both
    // cases. A text within the limit is returned whole, and a limit of 0 leaves nothing.
    const struct {
        std::string text;
        std::size_t max;
        bool keep_end;
        std::string expected;
    } cases[] = {
        {"abcdef", 3, true, "def"},
        {"abcdef", 3, false, "abc"},
        {"abc", 3, true, "abc"},
        {"", 3, false, ""},
        {"\u017c\u20ac\U0001F600x", 2, true, "\U0001F600x"},
        {"\u017c\u20ac\U0001F600x", 2, false, "\u017c\u20ac"},
        {"\u017c\u20ac", 0, true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clamp_context(c.text, c.max, c.keep_end), c.expected) << c.text << " " << c.max;
    // Line breaks are dropped on both sides of the fence: those around it and those between it and
    // the text, which leaves `Text` alone.
    EXPECT_EQ(clean_generated("\n\n```\n\nText\n\n```\n"), "Text");
    EXPECT_EQ(clean_generated("  Text with spaces kept inside  "), "Text with spaces kept inside");
}

}  // namespace
