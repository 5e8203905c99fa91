// `generate_tavvel_template` through the headless bridge against the fake inference server
// and the cloud proxy mock: the request it sends, the cleaning of the reply, the refusals that
// reach no server; and the two text functions behind the cleaning.

#include <gtest/gtest.h>

#include <string>

#include "commands/llm.hpp"
#include "commands/tavvel_generation.hpp"
#include "lib/command_table.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/records.hpp"
#include "support/model_commands.hpp"
#include "support/program.hpp"
#include "tavvels/code_fence.hpp"

namespace {

using namespace tavvel_lib;
using tavvel_test::local_reply;

// Expected word for word from both providers: for the local finish reason "length" and for the two
// cloud stop reasons of a cut reply.
constexpr const char* kCutOff = "The generated Tavvel was cut off at the length limit. Try again.";
// The refusal when nothing is left after the fence and the outer white space come off;
// "```markdown" alone is such a reply.
constexpr const char* kEmpty = "The model returned an empty template.";

// The arguments use the bridge's camelCase keys, and two strings carry outer white space that
// expected_request() has without it. Change a value here and the data in expected_request() has to
// change too, or the comparison of the sent request fails.
Json generation_args(const std::string& provider) {
    return {{"provider", provider},
            {"description", "  Flag risky clauses in a contract \n"},
            {"outputType", "traffic_light"},
            {"outputContract", "\nRespond ONLY with JSON:\n{\"items\": []}\n"},
            {"variables", Json::array({Json{{"name", "tone"}, {"var_type", "select"}},
                                       Json{{"name", "depth"}, {"var_type", "slider"}}})},
            {"contextTokens", Json::array({"document.title", "meta.now_date"})}};
}

// GoogleTest builds a new fixture object for each test, so the numbers of the local requests start
// at 0 again and the list of cloud bodies starts empty.
class TavvelGeneration : public ::testing::Test {
  protected:
    // The request the command should send for generation_args().
    providers::CompletionRequest expected_request() {
        // The same input as generation_args() after the command's own work: snake_case keys and
        // trimmed ends. The contract loses its first and last newline but keeps the one between
        // its two lines.
        const Json data = {
            {"description", "Flag risky clauses in a contract"},
            {"output_type", "traffic_light"},
            {"output_contract", "Respond ONLY with JSON:\n{\"items\": []}"},
            {"variables", Json::array({Json{{"name", "tone"}, {"var_type", "select"}},
                                       Json{{"name", "depth"}, {"var_type", "slider"}}})},
            {"context_tokens", Json::array({"document.title", "meta.now_date"})}};
        // Rendering goes through the app's own prompt registry, so the wording of the prompt may
        // change without touching this test. What is pinned is the data that goes in and the
        // settings that go with it.
        auto system = app_.prompts().render(prompts::PromptId::GenerateTavvelTemplate, data);
        auto user = app_.prompts().render_user(prompts::PromptId::GenerateTavvelTemplate, data);
        // The user text comes in two layers, a result and an optional inside it, so both are
        // checked here and `**user` takes the text out below.
        EXPECT_TRUE(system && user && *user);
        providers::CompletionRequest request;
        request.messages.push_back({"user", **user, {}});
        request.base.system = *system;
        request.base.model_mode = "fast";
        request.base.max_tokens = 2048;
        // The value is a float; widened to double it is about 0.300000012, which is why the local
        // check compares with a tolerance and not for equality.
        request.base.temperature = 0.3f;
        return request;
    }

    tavvel_test::ModelCommandApp app_;
};

TEST_F(TavvelGeneration, IsAnAsynchronousTavvelCommand) {
    const auto* entry = tavvel_test::program_table().find("generate_tavvel_template");
    // A fatal check, because the lines after it read through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Tavvels);
    EXPECT_EQ(entry->mode, CommandMode::Async);
}

// One expected request is checked in two ways: field by field in the local body, and as a whole
// serialized body for the cloud.
TEST_F(TavvelGeneration, SendsTheRenderedPromptToEitherProvider) {
    const auto expected = expected_request();
    // The rendered user text carries the trimmed description and both variables.
    const std::string& user = expected.messages[0].content;
    // The newline right after "contract" matters: had the trailing blank of the argument survived,
    // the search would fail. Looking into the expected text itself also keeps two equally empty
    // renderings from passing as a match.
    EXPECT_NE(user.find("Description: Flag risky clauses in a contract\n"), std::string::npos)
        << user;
    // "depth" is the second variable, so finding it shows that the list is rendered beyond its
    // first entry and carries the type in parentheses.
    EXPECT_NE(user.find("- depth (slider)"), std::string::npos) << user;

    // The first argument is the number of the local request that gets this reply; local_request(0)
    // below reads back the request with the same number.
    app_.script_local(0, local_reply("Check {{content}}."));
    auto r = app_.call("generate_tavvel_template", generation_args("Local"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "Check {{content}}.");
    const Json body = app_.local_request(0);
    // Stops the test before the two messages are read by position. The system prompt is a message
    // of its own in the local body, while CompletionRequest keeps it in `base.system`.
    ASSERT_EQ(body["messages"].size(), 2u) << body;
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], *expected.base.system);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(body["messages"][1]["content"], user);
    EXPECT_EQ(body["max_tokens"], 2048);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
    // The output contract in the arguments is material for the prompt. It must not become a
    // constraint on this reply, which is template text and not the JSON that the contract
    // describes.
    for (const char* key : {"grammar", "response_format", "json_schema"})
        EXPECT_FALSE(body.contains(key)) << key;

    app_.queue_cloud("Check {{content}} in the cloud.");
    Json args = generation_args("Cloud");
    // Cloud calls need a token; RefusalsReachNoServer covers the refusal without one.
    args["authToken"] = "cloud-token-1";
    r = app_.call("generate_tavvel_template", args);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "Check {{content}} in the cloud.");
    const auto bodies = app_.cloud_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The expected body goes through the provider's own builder and serializer, so this pins which
    // request the command hands over, not the wire format itself.
    EXPECT_EQ(bodies[0], providers::cloud_proxy::serialize_body(
                             providers::cloud_proxy::build_complete_body(expected)));
    // One local request only: the cloud call went nowhere else.
    EXPECT_FALSE(app_.local_requested(1));
}

// The cases share one app and run in order, each using up the next numbered local reply. A case
// that sent no request, or two, would shift the replies of those after it.
TEST_F(TavvelGeneration, CleansTheReplyAndRefusesACutOrEmptyOne) {
    // `value` is the whole answer or error text, except for a server failure, where the message
    // goes on after the part given here.
    const struct {
        const char* label;
        std::string reply;  // empty: the server fails
        bool ok;
        std::string value;  // for a server failure: the message's start
    } cases[] = {
        {"a fenced reply gives the inner text",
         local_reply("```handlebars\nReview {{ content }} for risks.\n```"), true,
         "Review {{ content }} for risks."},
        {"no content token: the block goes before the contract line",
         local_reply("Review the clauses.\nRespond ONLY with JSON:\n{\"items\": []}"), true,
         "Review the clauses.\n\nDocument:\n{{content}}\n\nRespond ONLY with JSON:\n"
         "{\"items\": []}"},
        {"an opening fence alone", local_reply("```markdown"), false, kEmpty},
        {"an empty fence", local_reply("```\n  \n```"), false, kEmpty},
        {"blank", local_reply(" \n\t"), false, kEmpty},
        {"cut at the length limit, with usable text", local_reply("Review {{content}}", "length"),
         false, kCutOff},
        {"a server error", "", false,
         "Template generation failed: The local model failed while it answered (500"},
    };
    // Number of the next local request. Both branches below advance it once, in step with the one
    // call per case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.reply.empty()) {
            // The status file must exist before the call and bear the number of the request it
            // applies to. The server error is the seventh case, so n is 6 and the file is
            // "status-6"; n moves on only in the next statement, so the reply gets the same
            // number.
            tavvel_test::write_file(app_.base() / "script" / ("status-" + std::to_string(n)),
                                    "500");
            app_.script_local(n++, R"({"error":"boom"})");
        } else {
            app_.script_local(n++, c.reply);
        }
        const auto r = app_.call("generate_tavvel_template", generation_args("Local"));
        EXPECT_EQ(r.ok, c.ok) << r.value;
        // rfind with position 0 tests whether the message starts with the given text, without
        // searching further in.
        if (c.reply.empty())
            EXPECT_EQ(r.value.get<std::string>().rfind(c.value, 0), 0u) << r.value;
        else
            EXPECT_EQ(r.value, c.value);
    }

    // The cloud's two stop reasons of a cut reply.
    for (const char* reason : {"max_tokens", "model_context_window_exceeded"}) {
        SCOPED_TRACE(reason);
        // The text would be a usable template, token included, so the refusal can come from the
        // stop reason alone.
        app_.queue_cloud("Review {{content}}", reason);
        Json args = generation_args("Cloud");
        args["authToken"] = "t";
        const auto r = app_.call("generate_tavvel_template", args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, kCutOff);
    }
}

// The order of the checks shows in the second case: both the description and the token are
// missing, and the answer speaks of the description. The first case adds an ideographic space
// (U+3000), which has to count as blank too.
TEST_F(TavvelGeneration, RefusalsReachNoServer) {
    const struct {
        const char* label;
        Json changes;
        std::string message;
    } cases[] = {
        {"a blank description",
         {{"description", " \t\u3000\n"}},
         "Describe what the Tavvel should do."},
        {"a blank description, cloud without a token",
         {{"description", "  "}, {"provider", "Cloud"}},
         "Describe what the Tavvel should do."},
        {"cloud without a token",
         {{"provider", "Cloud"}},
         "Cloud mode requires authentication token"},
        {"cloud with an empty token",
         {{"provider", "Cloud"}, {"authToken", ""}},
         "Cloud mode requires authentication token"},
        {"a variable without its type",
         {{"variables", Json::array({Json{{"name", "x"}}})}},
         "invalid args `variables` for command `generate_tavvel_template`: missing field "
         "`var_type`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json args = generation_args("Local");
        // Each change replaces the whole value of its key, so `variables` becomes the one faulty
        // entry, while keys that are not named keep their values from generation_args().
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) args[it.key()] = it.value();
        const auto r = app_.call("generate_tavvel_template", args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.message);
    }
    // Checked once after the loop: the cases share the app, so a request sent by any of them would
    // show here.
    EXPECT_FALSE(app_.local_requested(0));
    EXPECT_FALSE(app_.chat().endpoint());
    EXPECT_TRUE(app_.cloud_bodies().empty());
}

// Needs no app, since both functions work on plain strings.
TEST(TemplateCleaning, FencesComeOffAndTheContentTokenIsEnsured) {
    // The cases show how the place of the block is found: before the line holding the contract's
    // first non-blank line, else before the last language phrase if that begins a line, else at
    // the end. Only the last phrase is considered, so one inside a line sends the block to the end
    // even when an earlier one begins a line. "Check.\nRespond ONLY with JSON:" becomes "Check.",
    // an empty line, the block, an empty line and the contract line; an empty line already there
    // is not doubled.
    const struct {
        const char* label;
        std::string reply;
        std::string contract;
        std::string out;  // after strip_code_fence, then ensure_content_token
    } cases[] = {
        // strip_code_fence
        {"trimmed plain text keeps its token", "  Use {{content}}.\n", "", "Use {{content}}."},
        {"a fence with a language", "```json\n{{content}}\n```", "", "{{content}}"},
        {"a fence without a closing one", "```\n{{content}} then", "", "{{content}} then"},
        {"backticks later in the text stay", "Use {{content}} ```", "", "Use {{content}} ```"},
        {"white space after the closing fence", "```\n{{content}}\n```  \n\n", "", "{{content}}"},
        // the token in its forms
        {"blanks inside the braces", "Read {{  content\t}} now", "", "Read {{  content\t}} now"},
        {"three braces", "Read {{{content}}}", "", "Read {{{content}}}"},
        {"a third brace on the left only", "Read {{{ content }}", "", "Read {{{ content }}"},
        {"a third brace on the right only", "Read {{content}}}", "", "Read {{content}}}"},
        // no token: the anchors
        {"contract line repeated in the template",
         "Check the clauses.\nRespond ONLY with JSON:\n{}", "Respond ONLY with JSON:\n{}",
         "Check the clauses.\n\nDocument:\n{{content}}\n\nRespond ONLY with JSON:\n{}"},
        {"an empty line is there already", "Check.\n\nRespond ONLY with JSON:",
         "Respond ONLY with JSON:", "Check.\n\nDocument:\n{{content}}\n\nRespond ONLY with JSON:"},
        {"the contract's first line is its first non-blank one, trimmed",
         "Check.\nRespond ONLY with JSON:\n{}", "\n  \r\n  Respond ONLY with JSON:  \r\n{}\n",
         "Check.\n\nDocument:\n{{content}}\n\nRespond ONLY with JSON:\n{}"},
        {"a contract line in the middle of a template line anchors at its start",
         "Intro.\nPlease Respond ONLY with JSON: now", "Respond ONLY with JSON:",
         "Intro.\n\nDocument:\n{{content}}\n\nPlease Respond ONLY with JSON: now"},
        {"a contract line at the very start", "Respond ONLY with JSON:\n{}",
         "Respond ONLY with JSON:", "Document:\n{{content}}\n\nRespond ONLY with JSON:\n{}"},
        {"the language line without a contract",
         "Summarize.\nRespond in the same language as the content.", "",
         "Summarize.\n\nDocument:\n{{content}}\n\nRespond in the same language as the content."},
        {"a contract the template lacks falls back to the language line",
         "Summarize.\nRespond in the same language as the content.", "Answer in YAML.",
         "Summarize.\n\nDocument:\n{{content}}\n\nRespond in the same language as the content."},
        {"the last language line is the anchor",
         "Respond in the same language, always.\nBody.\nRespond in the same language as the "
         "content.",
         "",
         "Respond in the same language, always.\nBody.\n\nDocument:\n{{content}}\n\nRespond in "
         "the same language as the content."},
        {"a last language phrase inside a line is no anchor",
         "Respond in the same language.\nAlso: Respond in the same language", "",
         "Respond in the same language.\nAlso: Respond in the same language\n\nDocument:\n"
         "{{content}}"},
        {"neither anchor", "Summarize {{contents}}.  \n\n", "",
         "Summarize {{contents}}.\n\nDocument:\n{{content}}"},
        {"a single brace is no token", "Summarize {content}", "",
         "Summarize {content}\n\nDocument:\n{{content}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Stripping comes first: a block appended to a reply still in its fence would land after
        // the closing backticks.
        const std::string cleaned = tavvels::strip_code_fence(c.reply);
        EXPECT_EQ(commands::tavvel_generation::ensure_content_token(cleaned, c.contract), c.out);
    }
    // Empty results of strip_code_fence.
    for (const char* reply : {"```", "```markdown", "```\n```", "  \n"})
        EXPECT_EQ(tavvels::strip_code_fence(reply), "") << reply;
}

}  // namespace
