// Tavvel runs against the real llama-server with the tiny chat model: the token ratio it counts
// on the local server, and one call per output type carrying that type's response format. The
// tiny model's words are random; what is checked is that the server takes every constraint
// and that an answer it finished is one its schema allows, by a validator of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "providers/llama_server_engine.hpp"
#include "services/execution/token_ratio.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/output_schema.hpp"
#include "tavvels/registry.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
namespace lse = tavvel_lib::providers::llama_server_engine;
namespace prov = tavvel_lib::providers;
using tavvel_lib::Json;
using tavvel_lib::tavvels::registry::TavvelRegistry;
using tavvel_lib::tavvels::types::OutputType;

// Debian's interpreter, where setup installs the validator.
constexpr const char* kPython = "/usr/bin/python3";
// Under -c, sys.argv[0] is "-c" itself, so the schema is argument 1 and the answer argument 2.
// validator_for picks the validator class by the schema's "$schema", with a default if there is
// none. An answer that is not JSON or breaks the schema raises, which makes the exit code
// non-zero.
constexpr const char* kValidate =
    "import json, sys, jsonschema\n"
    "schema = json.load(open(sys.argv[1]))\n"
    "answer = json.load(open(sys.argv[2]))\n"
    "jsonschema.validators.validator_for(schema)(schema).validate(answer)\n";

// Builds an app in a temporary folder with the model, database, configuration, registry and chat
// engine that the commands and the provider need. Each object is held twice, by the fixture and as
// the app's managed state, so a test can look directly at what a command used or changed.
class TavvelExecutionPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        tavvel_lib::log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        ASSERT_TRUE(install_tiny_chat_model(data, 8192));
        auto db = tavvel_lib::database::Database::open(data / "tavvel.db");
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        app_.app().manage<tavvel_lib::database::Database>(db_);
        config_ = std::make_shared<tavvel_lib::filesystem::TavvelConfig>(tmp_.path() / "config");
        ASSERT_TRUE(config_->ensure_app_data());
        auto registry = TavvelRegistry::with_playbook_availability(*config_, true);
        ASSERT_TRUE(registry) << registry.error().message();
        registry_ = *registry;
        // The same registry is shared with the app, not a copy: "people", made through the
        // create_tavvel command, is later looked up through registry_.
        app_.app().manage<TavvelRegistry>(registry_);
        app_.app().manage<tavvel_lib::filesystem::TavvelConfig>(config_);
        // Creating the handle starts no server; the first test relies on endpoint() still being
        // empty after this.
        chat_ = std::make_shared<ls::ChatEngineHandle>(app_.app(), two_thread_chat_options());
        app_.app().manage<ls::ChatEngineHandle>(chat_);
    }
    void TearDown() override {
        // googletest runs TearDown even when SetUp stopped early at a failed assertion, so the
        // handle may not exist yet.
        if (chat_) chat_->shutdown();
    }

    // Declared first and so destroyed last: the app and the shared objects that work inside this
    // folder go before it.
    TempDir tmp_{"tavvel-execution-peer"};
    tavvel_lib::shell::HeadlessApp app_{tavvel_lib::shell::Folders::under(tmp_.path() / "app"),
                                        program_dispatch()};
    std::shared_ptr<tavvel_lib::database::Database> db_;
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<TavvelRegistry> registry_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
};

TEST_F(TavvelExecutionPeer, TheTokenRatioIsTheServersOwnCountWeighed) {
    // No server is running yet, so the count below has to bring one up by itself.
    ASSERT_FALSE(chat_->endpoint());
    // Prose in three scripts, so the count differs from the four-bytes estimate.
    std::string sample;
    // One round is 67 bytes in UTF-8, so the sample has 40 * 67 = 2680 bytes.
    for (int i = 0; i < 40; ++i)
        sample +=
            "The parties agree. Strony uzgadniaj\xc4\x85. \xe5\xbd\x93\xe4\xba\x8b\xe8\x80\x85"
            "\xe3\x81\xaf\xe5\x90\x88\xe6\x84\x8f\xe3\x81\x99\xe3\x82\x8b\xe3\x80\x82 ";
    tavvel_lib::log::Capture logs;
    const uint32_t ratio = tavvel_lib::services::execution::local_token_ratio(
        app_.app(), *db_, prov::ProviderType::Local, sample);
    EXPECT_FALSE(logs.contains("[batch] token ratio:")) << ::testing::PrintToString(logs.lines());
    // Counting must give back its use of the engine, or the engine would look busy after the call.
    EXPECT_EQ(chat_->in_flight(), 0u);

    // The model got loaded to count, and counts the same when asked directly.
    const auto endpoint = chat_->endpoint();
    ASSERT_TRUE(endpoint);
    // The second count uses the test's own HTTP helper with the key written into the header, so it
    // does not depend on the code that worked out the ratio.
    auto reply =
        http_request("POST", endpoint->base_url + "/tokenize", Json{{"content", sample}}.dump(),
                     {"Content-Type: application/json", "Authorization: Bearer " + endpoint->key});
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    const auto body = tavvel_lib::util::json::parse_strict(reply->body);
    ASSERT_TRUE(body && body->contains("tokens")) << reply->body;
    const uint64_t n = (*body)["tokens"].size();
    // The four-bytes estimate, rounded up: 2680 bytes give (2680 + 3) / 4 = 670 tokens.
    const uint64_t d = (sample.size() + 3) / 4;
    ASSERT_GT(n, 0u);
    // The ratio is in thousandths of the estimate, with 5 per cent added, rounded up and never
    // below 1000. With d = 670, a count of 1000 tokens gives (1050000 + 669) / 670 = 1568, while
    // 600 tokens would give 941 and is lifted to 1000.
    const uint64_t expected = std::max<uint64_t>(1000, (n * 1050 + d - 1) / d);
    EXPECT_EQ(ratio, expected) << n << " tokens for " << sample.size() << " bytes";
}

TEST_F(TavvelExecutionPeer, EveryOutputTypesFormatIsTakenAndAFinishedAnswerFitsIt) {
    // json has no built-in tavvel: one with an array schema.
    auto made = app_.invoke(
        "create_tavvel",
        Json{{"tavvel",
              Json::parse(
                  R"({"id":"people","name":"People","template":"List the people in: {{content}}",)"
                  R"("output":{"type":"json","schema":{"type":"array","items":{"type":"object",)"
                  R"("properties":{"name":{"type":"string"}},"required":["name"],)"
                  R"("additionalProperties":false}}}})")}});
    ASSERT_TRUE(made.ok) << made.value;

    auto created = lse::LlamaServerEngine::create(chat_);
    ASSERT_TRUE(created) << created.error().full_message();
    auto provider = std::move(*created);
    const std::string text =
        "The Supplier shall deliver the goods within 30 days. Either party may end this "
        "agreement with one month's notice. Anna Nowak signs for the Buyer.";

    struct Call {
        std::string label;
        std::string system;
        std::string prompt;
        std::optional<Json> format;
    };
    // All calls are gathered before the first one is sent, so a template that fails to render
    // stops the test before any time goes into generating.
    std::vector<Call> calls;
    // Pairs each tavvel with the type it is expected to have; the rendered output_type is checked
    // against it, so a built-in that changed its type would fail here and not quietly test another
    // format.
    const struct {
        const char* tavvel;
        OutputType type;
    } tavvels[] = {
        {"summarize", OutputType::Text},
        {"risk-assessment", OutputType::TrafficLight},
        {"plain-language-notes", OutputType::Annotations},
        {"people", OutputType::Json},
        {"generate-tags", OutputType::List},
    };
    for (const auto& t : tavvels) {
        auto rendered = app_.invoke(
            "render_tavvel",
            Json{{"id", t.tavvel}, {"context", {{"content", text}}}, {"provider", "local"}});
        ASSERT_TRUE(rendered.ok) << t.tavvel << ": " << rendered.value;
        ASSERT_EQ(rendered.value["output_type"],
                  tavvel_lib::tavvels::types::serialized_name(t.type));
        const auto tavvel = registry_->get(t.tavvel);
        ASSERT_TRUE(tavvel);
        // A system prompt that is missing or null is stored as an empty string, and the loop below
        // then leaves the request's system field unset.
        calls.push_back({t.tavvel,
                         rendered.value.contains("system") && rendered.value["system"].is_string()
                             ? rendered.value["system"].get<std::string>()
                             : std::string(),
                         rendered.value["prompt"].get<std::string>(),
                         tavvel_lib::tavvels::output_schema::response_format_for_output_type(
                             t.type, tavvel->output.schema)});
    }
    // The playbook format is no output type, so it is added by hand: nothing is rendered, and the
    // schema is built from the two position ids that the system prompt names.
    calls.push_back({"playbook findings", "Check the text against positions p01 and p02.", text,
                     tavvel_lib::tavvels::output_schema::playbook_response_format({"p01", "p02"})});

    // Random weights seldom close a long answer, and unconstrained text may not even parse as
    // the chat format: text gets a few tokens, the formats enough to finish now and then.
    constexpr uint32_t kTextTokens = 16;
    constexpr uint32_t kMaxTokens = 1024;
    std::string finished;
    for (const Call& c : calls) {
        SCOPED_TRACE(c.label);
        prov::CompletionRequest request;
        if (!c.system.empty()) request.base.system = c.system;
        request.base.max_tokens = c.format ? kMaxTokens : kTextTokens;
        request.base.temperature = 0.0f;
        request.base.response_format = c.format;
        request.messages.push_back({"user", c.prompt, {}});
        // A new capture for each call, so a retry line found below belongs to this call and not to
        // an earlier one.
        tavvel_lib::log::Capture logs;
        auto answer = provider->complete(request);
        ASSERT_TRUE(answer) << answer.error().full_message();
        // An answer alone does not prove that the constraint was taken, since a retry without it
        // could succeed as well. The log line is what tells the two apart.
        EXPECT_FALSE(logs.contains("retrying once without grammar"))
            << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(chat_->in_flight(), 0u);
        if (!c.format) continue;  // text: no constraint to check
        // A format that carries no schema is checked against an empty object, which accepts any
        // valid JSON; the opening expected below is then "{".
        const Json schema = c.format->contains("json_schema") ? (*c.format)["json_schema"]["schema"]
                                                              : Json::object();
        // Finished or cut off, the answer opens as its schema's top level does.
        const std::string opening = schema.value("type", "") == "array" ? "[" : "{";
        // On an empty answer substr(0, 1) gives an empty string, so this fails with a message and
        // does not throw.
        EXPECT_EQ(answer->content.substr(0, 1), opening) << answer->content;
        ASSERT_TRUE(answer->usage);
        // At 1024 output tokens the answer is taken as cut off and may be incomplete JSON, so only
        // shorter ones go to the validator. One that ended exactly at the limit cannot be told
        // apart and is skipped too.
        if (answer->usage->output_tokens >= kMaxTokens) continue;  // cut off
        finished += " " + c.label;
        // The label keeps each call's files apart. A space in it, as in "playbook findings", does
        // no harm because the paths are passed as separate arguments.
        const fs::path schema_file = tmp_.path() / (c.label + ".schema.json");
        const fs::path answer_file = tmp_.path() / (c.label + ".answer.json");
        write_file(schema_file, schema.dump());
        write_file(answer_file, answer->content);
        auto checked =
            run_process(kPython, {"-c", kValidate, schema_file.string(), answer_file.string()});
        EXPECT_EQ(checked.exit_code, 0) << answer->content << "\n" << checked.err << checked.out;
    }
    // Printed and not asserted: the test also passes when no answer finished, and this line shows
    // how many really reached the validator.
    std::printf("finished within %u tokens and checked by the validator:%s\n", kMaxTokens,
                finished.empty() ? " none" : finished.c_str());
}

}  // namespace
}  // namespace tavvel_test
