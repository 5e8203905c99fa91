// `remediate_fragment` through the headless bridge and the real local provider, with the
// scripted fake inference server in place of llama-server: every shape of reply the model
// gives, the request as the server received it, and the refusals that reach no server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/remediation.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/fake_engine.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Runs a clause-rewriting command against scripted model replies and checks both the answer that
// comes back and the prompt that went out. A test writes reply-N into the script folder before the
// call that uses it, and the body the server received is read back from request-N.json. N counts
// from zero within a fixture, so a test's counter has to keep pace with the requests its server
// has had. The fixture wires database, chat engine and prompt registry into one headless app, and
// the tests go through its remediate helper except the last, which calls the reply parser
// directly.
std::string local_reply(const std::string& content, const std::string& finish = "stop") {
    return Json{
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", finish}}})},
        {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
        .dump();
}

// Complete input that the tests copy and then alter by a field or two. The angle brackets and the
// ampersand in the comment are there so that the prompt test can tell a raw value from an escaped
// one.
const Json kInput = {{"anchored_text", "The Supplier may terminate at will."},
                     {"comment", "One-sided <termination> & no notice"},
                     {"status", "deviation"},
                     {"category", "termination"},
                     {"severity", "high"}};

// Fixture with its own temporary folder, database, installed model and engine for each test, so
// reply and request numbers start again at zero.
class Remediation : public ::testing::Test {
  protected:
    // Setup problems are reported with EXPECT because the ASSERT macros return from the function,
    // which a constructor does not allow.
    Remediation() {
        log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        fs::create_directories(data);
        fs::create_directories(script_);
        auto opened = database::Database::open(data / "tavvel.db");
        EXPECT_TRUE(opened) << opened.error().message();
        auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
        record.context_length = 4096;
        // The content is plain text rather than a model; that is enough because the scripted
        // server does the answering.
        tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);
        chat_ = std::make_shared<ls::ChatEngineHandle>(
            app_.app(), tavvel_test::fake_chat_engine_options(script_));
        // The registry is shared between the app and the test, so the test can render the expected
        // prompt from the same templates the command uses.
        auto prompts = prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        EXPECT_TRUE(prompts) << prompts.error().message();
        prompts_ = *prompts;
        // The command finds its services in the app's record, so these three must be registered
        // before the first invoke.
        app_.app().manage<ls::ChatEngineHandle>(chat_);
        app_.app().manage<database::Database>(*opened);
        app_.app().manage<prompts::PromptRegistry>(prompts_);
    }
    // The destructor body runs before the members are destroyed, so the engine is shut down while
    // the script folder still exists.
    ~Remediation() override { chat_->shutdown(); }

    shell::Response remediate(const Json& input, const std::string& provider = "Local") {
        return app_.invoke("remediate_fragment", Json{{"provider", provider}, {"input", input}});
    }
    // Gives the body of the n-th request, counted from zero. If it does not parse, the test is
    // marked as failed and a null value is returned instead of dereferencing the error.
    Json request(int n) {
        auto body = util::json::parse_strict(
            read_file(script_ / ("request-" + std::to_string(n) + ".json")));
        EXPECT_TRUE(body) << n;
        return body ? *body : Json();
    }

    // The order of these members matters: script_ and app_ build their paths from tmp_, so it must
    // be constructed first, and it is then destroyed last.
    tavvel_test::TempDir tmp_{"tavvel-remediation"};
    fs::path script_ = tmp_.path() / "script";
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    std::shared_ptr<ls::ChatEngineHandle> chat_;
    std::shared_ptr<prompts::PromptRegistry> prompts_;
};

// Builds a model reply with n suggestions, where blank_at is the number, as text, of the one whose
// text is only spaces. variants(3, "2") gives "Fix 1", three spaces, "Fix 3". The default matches
// no number. The extra key is one the command must drop, since expected() does not have it.
std::string variants(int n, const std::string& blank_at = "") {
    Json out = Json::array();
    for (int i = 1; i <= n; ++i)
        out.push_back({{"text", std::to_string(i) == blank_at ? "   " : "Fix " + std::to_string(i)},
                       {"rationale", "Why " + std::to_string(i)},
                       {"extra", i}});
    return out.dump();
}

// The answer for the suggestions that should survive, by their numbers in variants().
Json expected(const std::vector<int>& numbers) {
    Json out = Json::array();
    for (int i : numbers)
        out.push_back(
            {{"text", "Fix " + std::to_string(i)}, {"rationale", "Why " + std::to_string(i)}});
    return out;
}

TEST_F(Remediation, EveryReplyShapeIsReadOrRefusedWithItsMessage) {
    const std::string invalid(commands::remediation::kInvalidReply);
    // The rows fix these rules: the first three suggestions are kept and a fourth is dropped
    // without a warning; a blank text is dropped, and fewer than three left is still a success but
    // logs a warning; a "length" finish is refused even when the JSON is whole; a bracket in the
    // prose before the array spoils the reply. The warning comes last in the struct so that rows
    // expecting none can leave it out.
    const struct {
        const char* label;
        std::string content, finish;
        bool ok;
        Json value;
        const char* warning = "";
    } cases[] = {
        {"a fence with a language tag", "```json\n" + variants(3) + "\n```", "stop", true,
         expected({1, 2, 3})},
        {"prose around the array", "Here are fixes:\n" + variants(3) + "\nHope this helps.", "stop",
         true, expected({1, 2, 3})},
        {"four suggestions", variants(4), "stop", true, expected({1, 2, 3})},
        {"a blank text", variants(3, "2"), "stop", true, expected({1, 3}),
         "[remediate_fragment] expected 3 variants, got 2"},
        {"an array of two strings", R"([["Fix 1", "Why 1"]])", "stop", true, expected({1}),
         "[remediate_fragment] expected 3 variants, got 1"},
        {"a single object", R"({"text": "Fix 1", "rationale": "Why 1"})", "stop", false, invalid},
        {"a bracketed word before the array", "See [note] below: " + variants(3), "stop", false,
         invalid},
        {"cut off with valid JSON", variants(3), "length", false,
         std::string(commands::remediation::kCutOff)},
        {"only blank texts", R"([{"text": " ", "rationale": "r"}])", "stop", false,
         std::string(commands::remediation::kNoUsableReply)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A refused reply has still used up a request, so the number moves on for each row
        // whatever its outcome.
        write_file(script_ / ("reply-" + std::to_string(n++)), local_reply(c.content, c.finish));
        // A new capture for each row, so that a warning from an earlier row is not counted here.
        log::Capture logs;
        const auto r = remediate(kInput);
        EXPECT_EQ(r.ok, c.ok) << r.value;
        EXPECT_EQ(r.value, c.value);
        const bool warned = logs.contains("[remediate_fragment] expected");
        // Checked in both directions: a row without an expected warning fails if one is logged.
        EXPECT_EQ(warned, *c.warning != '\0');
        if (*c.warning) EXPECT_TRUE(logs.contains(c.warning)) << c.warning;
    }
    // Refused replies must release their place in the engine just as accepted ones do.
    EXPECT_EQ(chat_->in_flight(), 0u);
}

TEST_F(Remediation, TheRequestCarriesTheRenderedPromptWithAndWithoutThePlaybookPosition) {
    Json with = kInput;
    with["preferred"] = "Either party on 90 days' <notice>.";
    with["model_wording"] = "Either party may terminate on ninety (90) days' notice.";
    // A field the command does not know is accepted and must leave no trace in the prompt.
    with["unknown"] = true;
    for (const Json& input : {kInput, with}) {
        // The plain input goes first and so is request 0; the one with the preferred wording is
        // request 1.
        const int n = input.contains("preferred") ? 1 : 0;
        write_file(script_ / ("reply-" + std::to_string(n)), local_reply(variants(3)));
        const auto r = remediate(input);
        ASSERT_TRUE(r.ok) << r.value;
        Json data = input;
        // The expected prompt is rendered without the unknown field, so the comparison below fails
        // if that field changes the text sent.
        data.erase("unknown");
        const auto system = prompts_->render(prompts::PromptId::Remediation, data);
        const auto user = prompts_->render_user(prompts::PromptId::Remediation, data);
        // The user prompt is an optional inside a result, hence the two checks here and the double
        // dereference further down.
        ASSERT_TRUE(system && user && *user);
        const Json body = request(n);
        ASSERT_EQ(body["messages"].size(), 2u);
        EXPECT_EQ(body["messages"][0]["role"], "system");
        EXPECT_EQ(body["messages"][0]["content"], *system);
        EXPECT_EQ(body["messages"][1]["role"], "user");
        EXPECT_EQ(body["messages"][1]["content"], **user);
        EXPECT_EQ(body["max_tokens"], 2048);
        // 0.3 has no exact binary form. The tolerance admits a value that passed through single
        // precision, where it is about 0.30000001.
        EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
        const std::string sent = **user;
        // Raw values, escaped labels; the playbook passage only with a preferred wording.
        EXPECT_NE(sent.find("One-sided <termination> & no notice"), std::string::npos) << sent;
        EXPECT_NE(sent.find("The Supplier may terminate at will."), std::string::npos);
        const bool passage =
            sent.find("Playbook position the rewrites must meet:") != std::string::npos;
        EXPECT_EQ(passage, n == 1) << sent;
        if (n == 1) {
            EXPECT_NE(sent.find("Either party on 90 days' <notice>."), std::string::npos) << sent;
            EXPECT_NE(sent.find("ninety (90) days"), std::string::npos) << sent;
        }
    }
}

// Given the sentence, the model may rewrite it whole and say so; without one, or with a scope
// it does not know, every rewrite replaces the fragment.
TEST_F(Remediation, ASentenceRewriteIsMarkedOnlyWhenTheSentenceWasSent) {
    // Three scopes in one reply: the known one, an unknown one and none at all. What happens to
    // the first depends on the input, while the other two must come back without a scope in each
    // case.
    const std::string reply =
        R"([{"text": "Either party may end it.", "rationale": "R1", "scope": "sentence"},)"
        R"( {"text": "may end it on notice", "rationale": "R2", "scope": "clause"},)"
        R"( {"text": "may end it", "rationale": "R3"}])";
    Json with = kInput;
    with["sentence"] = "Under this Agreement, the Supplier may terminate at will.";
    Json blank = kInput;
    // A sentence of nothing but whitespace has to count as no sentence.
    blank["sentence"] = " \n";
    const struct {
        const char* label;
        Json input;
        bool sentence_kept;
    } cases[] = {{"with the sentence", with, true},
                 {"without it", kInput, false},
                 {"with a blank one", blank, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(script_ / ("reply-" + std::to_string(n)), local_reply(reply));
        const auto r = remediate(c.input);
        ASSERT_TRUE(r.ok) << r.value;
        ASSERT_EQ(r.value.size(), 3u) << r.value;
        // value() gives the empty string when the key is absent, so one comparison serves both
        // outcomes.
        EXPECT_EQ(r.value[0].value("scope", ""), c.sentence_kept ? "sentence" : "") << r.value;
        EXPECT_FALSE(r.value[1].contains("scope")) << r.value;
        EXPECT_FALSE(r.value[2].contains("scope")) << r.value;
        const std::string sent = request(n)["messages"][1]["content"];
        // The labelled sentence must be in the prompt exactly when the scope is kept, which ties
        // the mark on the answer to what the model was shown.
        EXPECT_EQ(sent.find("The sentence it stands in:\nUnder this Agreement, the Supplier may "
                            "terminate at will.") != std::string::npos,
                  c.sentence_kept)
            << sent;
        ++n;
    }
}

TEST_F(Remediation, RefusalsReachNoServer) {
    Json blank = kInput;
    // U+3000 is the ideographic space, so the blank check has to know more than ASCII whitespace.
    blank["anchored_text"] = " \n\u3000";
    Json number = kInput;
    number["severity"] = 3;
    Json missing = kInput;
    missing.erase("comment");
    const struct {
        Json input;
        std::string provider, message;
    } cases[] = {
        {blank, "Local", "Cannot remediate an empty fragment"},
        {kInput, "Cloud", "Cloud mode requires authentication token"},
        {missing, "Local",
         "invalid args `input` for command `remediate_fragment`: missing field `comment`"},
        {number, "Local", ""},
    };
    for (const auto& c : cases) {
        const auto r = remediate(c.input, c.provider);
        EXPECT_FALSE(r.ok) << c.input.dump();
        // An empty message means that only the start of the error is fixed, here for a severity
        // that is a number; the rest of the wording is left open.
        if (c.message.empty())
            EXPECT_EQ(r.value.get<std::string>().rfind(
                          "invalid args `input` for command `remediate_fragment`: ", 0),
                      0u)
                << r.value;
        else
            EXPECT_EQ(r.value, c.message);
    }
    // No reply was scripted for this test. The absent request file shows that nothing was sent,
    // and the absent endpoint that no refusal started the engine.
    EXPECT_FALSE(fs::exists(script_ / "request-0.json"));
    EXPECT_FALSE(chat_->endpoint());
}

// Whitespace around the array is ignored, but whitespace inside a text or rationale is kept. An
// object and a two-string array may stand side by side in one reply.
TEST(RemediationReply, KeepsTextsAsReceived) {
    auto r = commands::remediation::parse_remediation_response(
        R"(  [{"text": "  padded  ", "rationale": " r "}, ["a", "b"]]  )");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<commands::remediation::RemediationVariant>{{"  padded  ", " r "},
                                                                          {"a", "b"}}));
    // One flawed element is enough to refuse the reply: a number in place of an object, a pair
    // with one string, a missing rationale, a text that is not a string, or a repeated key.
    for (const char* bad :
         {"", "[", "[1]", R"([["a"]])", R"([{"text": "a"}])", R"([{"text": 1, "rationale": "r"}])",
          R"([] trailing)", R"([{"text":"a","rationale":"r","text":"b"}])"})
        EXPECT_FALSE(commands::remediation::parse_remediation_response(bad)) << bad;
}

}  // namespace
