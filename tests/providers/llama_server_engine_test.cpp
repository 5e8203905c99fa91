// The local provider: the time-out formula, the choice of model, the output constraints of a
// request body, and whole requests through the chat engine against the fake server, which
// records every body and header it is sent and answers what the test scripted.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/chat_engine.hpp"
#include "engine/installed.hpp"
#include "providers/llama_server_engine.hpp"
#include "providers/wire_json.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/engine_events.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
namespace inst = tavvel_lib::engine::installed;
namespace lse = tavvel_lib::providers::llama_server_engine;
namespace prov = tavvel_lib::providers;
using prov::WorkloadKind;
using std::chrono::milliseconds;
using tavvel_lib::Error;
using tavvel_lib::Json;

// The cases fit (billions of parameters x context / 8192 x 10 + 60) x a workload factor of 1 for a
// short turn, 2 for an agent turn and 3 for a batch. With 7 billion at 8192 tokens the bracket is
// 130, giving 130, 260 and 390 seconds. The 70 billion agent turn would come to (70 x 4 x 10 + 60)
// x 2 = 5720 and is held at 1800.
TEST(LlamaServerTimeout, FollowsTheFormulaBetweenFloorAndCeiling) {
    const struct {
        WorkloadKind workload;
        std::optional<float> active;
        std::optional<float> params;
        uint32_t context;
        uint32_t seconds;
    } cases[] = {
        {WorkloadKind::ShortTurn, std::nullopt, 7.0f, 8192, 130},
        {WorkloadKind::AgentTurn, std::nullopt, 7.0f, 8192, 260},
        {WorkloadKind::BatchTransform, std::nullopt, 7.0f, 8192, 390},
        {WorkloadKind::AgentTurn, std::nullopt, 70.0f, 32768, 1800},
        // 62.5 before the floor.
        {WorkloadKind::ShortTurn, std::nullopt, 0.5f, 4096, 90},
        // The short turn's ceiling.
        {WorkloadKind::ShortTurn, std::nullopt, 70.0f, 8192, 300},
        // Active parameters count before all parameters; none known counts as 7.
        {WorkloadKind::ShortTurn, 3.0f, 30.0f, 8192, 90},
        {WorkloadKind::BatchTransform, 3.0f, 30.0f, 16384, 360},
        {WorkloadKind::ShortTurn, std::nullopt, std::nullopt, 8192, 130},
        // Truncated toward zero: (1.3 x 1 x 10 + 60) x 3 = 219.
        {WorkloadKind::BatchTransform, std::nullopt, 1.3f, 8192, 219},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lse::request_timeout_seconds(c.workload, c.active, c.params, c.context),
                  c.seconds)
            << prov::wire_name(c.workload) << " " << c.params.value_or(-1) << " " << c.context;
    }
}

TEST(LlamaServerModelChoice, PrefersTheInstalledPreferenceThenTheServingModelThenTheDefault) {
    using Ids = std::vector<std::string>;
    // A preference counts only if it is in the installed list. The default is used only if it is
    // installed as well: with default "z" and "x", "y" installed, the first installed model is
    // taken. An empty list with nothing serving gives no model. The warning depends on the
    // preference alone, so it also appears when no model can be chosen in the end.
    const struct {
        std::optional<std::string> preferred, current;
        Ids installed;
        const char* default_id;
        std::optional<std::string> expected;
        bool warns;
    } cases[] = {
        {"x", std::nullopt, Ids{"x", "y"}, "y", "x", false},
        {"gone", "b", Ids{"a", "b"}, "a", "b", true},
        {std::nullopt, std::nullopt, Ids{"x", "y"}, "y", "y", false},
        {std::nullopt, std::nullopt, Ids{"x", "y"}, "z", "x", false},
        {std::nullopt, std::nullopt, Ids{}, "y", std::nullopt, false},
        {"gone", std::nullopt, Ids{}, "y", std::nullopt, true},
        // The serving model wins even when the listing no longer has it.
        {std::nullopt, "served", Ids{"x"}, "x", "served", false},
    };
    for (const auto& c : cases) {
        tavvel_lib::log::Capture capture;
        EXPECT_EQ(lse::resolve_chat_model_id(c.preferred, c.current, c.installed, c.default_id),
                  c.expected);
        // The comparison works both ways: the warning must be there for a preference that is not
        // installed, and must be absent in the other cases.
        EXPECT_EQ(capture.contains("preferred chat model '" + c.preferred.value_or("") +
                                   "' is not installed — falling back"),
                  c.warns);
    }
}

// A constraint reaches the server in one of two forms, a grammar or a json_schema, and no case
// here ends up with both. The grammar is the usual form; the schema is sent when the route asks
// for it or when the schema can't be converted.
TEST(LlamaServerBody, OutputConstraintsFollowTheResponseFormatAndTheRoute) {
    const Json object_schema = Json::parse(
        R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})");
    // A pattern is outside what the grammar converter takes.
    const Json rejected = Json::parse(R"({"type":"string","pattern":"^a+$"})");
    // Wraps a bare schema in the response_format shape of a request, where the schema sits one
    // level down beside a name.
    const auto format = [](const Json& schema) {
        return Json{{"type", "json_schema"},
                    {"json_schema", Json{{"name", "x"}, {"schema", schema}}}};
    };
    // The field route says whether the model's architecture is one that gets json_schema. The
    // fields grammar, json_schema and kwargs are what the body must then hold. A json_schema
    // format without a schema yields an empty object rather than no constraint. Thinking is
    // switched off for a request with a response format and for a batch, but a plain short turn
    // leaves the choice to the server.
    const struct {
        const char* name;
        std::optional<Json> response_format;
        WorkloadKind workload;
        bool route;
        bool grammar;
        std::optional<Json> json_schema;
        bool kwargs;
    } cases[] = {
        {"json object", Json{{"type", "json_object"}}, WorkloadKind::ShortTurn, false, true,
         std::nullopt, true},
        {"convertible schema", format(object_schema), WorkloadKind::ShortTurn, false, true,
         std::nullopt, true},
        {"rejected schema", format(rejected), WorkloadKind::ShortTurn, false, false, rejected,
         true},
        {"typed without a schema", Json{{"type", "json_schema"}}, WorkloadKind::AgentTurn, false,
         false, Json::object(), true},
        {"routed to json schema", format(object_schema), WorkloadKind::ShortTurn, true, false,
         object_schema, true},
        {"routed, rejected", format(rejected), WorkloadKind::ShortTurn, true, false, rejected,
         true},
        {"short turn, no format", std::nullopt, WorkloadKind::ShortTurn, true, false, std::nullopt,
         false},
        {"batch, no format", std::nullopt, WorkloadKind::BatchTransform, false, false, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        prov::BaseLLMRequest request;
        request.response_format = c.response_format;
        request.workload_kind = c.workload;
        Json body = Json{{"model", "m"}};
        // Both steps work on the same body, the general options first and the output constraint
        // after them, and leave keys that are already there, such as the model, to the caller.
        lse::apply_request_options(body, request);
        lse::route_output_constraint(body, request, c.route);
        EXPECT_EQ(body.contains("grammar"), c.grammar) << c.name;
        if (c.grammar) EXPECT_TRUE(body["grammar"].is_string()) << c.name;
        EXPECT_EQ(body.contains("json_schema"), c.json_schema.has_value()) << c.name;
        if (c.json_schema && body.contains("json_schema")) {
            EXPECT_EQ(body["json_schema"], *c.json_schema) << c.name;
        }
        EXPECT_EQ(body.contains("chat_template_kwargs"), c.kwargs) << c.name;
        if (c.kwargs) {
            EXPECT_EQ(body["chat_template_kwargs"], Json({{"enable_thinking", false}})) << c.name;
        }
        // These steps don't decide about prompt caching. The batch case has no such key here,
        // although a complete batch request does carry cache_prompt.
        EXPECT_FALSE(body.contains("cache_prompt")) << c.name;

        // This is the body of a retry without a grammar: both forms of the constraint go, while
        // the switch that turns thinking off has to stay.
        lse::strip_output_constraints(body);
        EXPECT_FALSE(body.contains("grammar") || body.contains("json_schema")) << c.name;
        EXPECT_EQ(body.contains("chat_template_kwargs"), c.kwargs) << c.name;
    }

    prov::BaseLLMRequest numbers;
    numbers.max_tokens = 64;
    numbers.temperature = 0.1f;
    numbers.workload_kind = WorkloadKind::ShortTurn;
    Json body = Json::object();
    lse::apply_request_options(body, numbers);
    // The temperature is a float, and 0.1f widened to double would print as 0.10000000149011612.
    // The body must carry the short form, 0.1. With no response format, a short turn adds nothing
    // else.
    EXPECT_EQ(body.dump(), R"({"max_tokens":64,"temperature":0.1})");
}

// Recognition rests on the text of the error, since the status doesn't tell: a 500 can mean a
// grammar failure or a lack of memory. A wrong yes would cost a needless second request, and a
// wrong no would lose the retry.
TEST(LlamaServerBody, GrammarInitFailuresAreRecognisedInAnyCase) {
    const struct {
        const char* message;
        bool grammar;
    } cases[] = {
        {"local engine error 500 Internal Server Error: Failed to Initialize Samplers", true},
        {"local engine error 400 Bad Request: failed to parse grammar", true},
        {"local engine error 500 Internal Server Error: FAILED TO PARSE INPUT at line 1", true},
        {"local engine error 500 Internal Server Error: out of memory", false},
        {"The local model did not respond within 90s.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lse::is_grammar_init_failure(Error(c.message)), c.grammar) << c.message;
    }
}

TEST(LlamaServerBody, AnErrorOfTheServerIsOneSentenceInItsOwnWordsWithWhatToTry) {
    // The tail starts with the bracket that closes the status and the server's words, so each
    // expected text that uses it leaves its bracket open.
    const std::string tail =
        "). Try it on a shorter selection, or load another chat model in Models.";
    // A 5xx status reads as a failure while answering and a 4xx as a refusal. The error's type is
    // put before its message when it says something, as for the context size, but the general
    // "server_error" is left out. A body that is not JSON is quoted after trimming, and an empty
    // body leaves just the status and its standard phrase.
    const std::vector<std::tuple<long, std::string, std::string>> cases = {
        {500,
         R"({"error":{"code":500,"message":"Failed to Initialize Samplers","type":"server_error"}})",
         "The local model failed while it answered (500 Internal Server Error: Failed to "
         "Initialize Samplers" +
             tail},
        {400,
         R"({"error":{"code":400,"message":"the request exceeds the available context size","type":"exceed_context_size_error"}})",
         "The local model refused the request (400 Bad Request: exceed_context_size_error: the "
         "request exceeds the available context size" +
             tail},
        // What the real server with the tiny model says of the model's own text.
        {500,
         R"({"error":{"code":500,"message":"The model produced output that does not match the expected peg-native format","type":"server_error"}})",
         "The local model wrote an answer its engine could not read in the model's own chat "
         "format (500 Internal Server Error: The model produced output that does not match the "
         "expected peg-native format); the model is likely too weak for this task, so load "
         "another chat model in Models."},
        {500, "  slot crashed \n",
         "The local model failed while it answered (500 Internal Server "
         "Error: slot crashed" +
             tail},
        {503, "", "The local model failed while it answered (503 Service Unavailable" + tail},
    };
    // The test feeds each finished sentence back into the grammar check, because the retry sees
    // the wrapped error and not the server's raw answer. Rewording the sentence so that it drops
    // the server's message would disable the retry.
    for (const auto& [status, body, expected] : cases) {
        SCOPED_TRACE(body);
        const std::string said = lse::engine_error_sentence(status, body);
        EXPECT_EQ(said, expected);
        // The retry without grammar still recognises the server's words.
        EXPECT_EQ(lse::is_grammar_init_failure(tavvel_lib::Error(said)),
                  body.find("Samplers") != std::string::npos);
    }
}

// Byte order puts "M" before "a", since upper-case letters have the smaller codes. Sorting goes
// down through arrays into the objects inside them, but the elements of an array keep their
// places.
TEST(LlamaServerBody, KeysOfEveryObjectAreWrittenInByteOrder) {
    const Json value = Json::parse(R"({"z":1,"a":[{"y":2,"b":{"d":0,"c":1}}],"M":true})");
    EXPECT_EQ(lse::sorted_keys(value).dump(),
              R"({"M":true,"a":[{"b":{"c":1,"d":0},"y":2}],"z":1})");
}

// A file that does not exist reads as an empty string, so a test that must tell "no request" from
// an empty one uses request_body instead.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary and closes at the end of the statement, so the file is complete before
// the next request can make the server read it.
void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The smallest reply the tests treat as a success. Its text and its token counts, 7 and 2, are
// what the first test expects to get back.
const char* kTextReply =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})";

// A chat engine on the fake server, whose chat completions follow the script folder.
class LlamaServerProvider : public ::testing::Test {
  protected:
    // Builds the chain from the bottom up: app, engine handle on the app, provider on the engine.
    // No model is installed or loaded here; a test installs what it needs and its first request
    // starts the server.
    void SetUp() override {
        models = *tavvel_lib::engine::models_dir(app);
        // The folder must exist before a test scripts a reply, because opening a file for writing
        // does not create its parent folders.
        fs::create_directories(script);
        ls::ChatEngineOptions options;
        options.program = bin_path("fake-llama-server");
        options.spawn_timing = {milliseconds(10), milliseconds(2'000), milliseconds(15'000)};
        options.watchdog_tick = milliseconds(20);
        // Adds the script folder to the arguments of a server about to be started, which is how
        // the fake server finds its replies. The lambda keeps a pointer to the fixture, so the
        // engine must be shut down while the fixture still exists.
        options.adjust_spawn = [this](tavvel_lib::engine::sidecar::SpawnRequest& request) {
            request.args.insert(request.args.end(), {"--script", script.string()});
        };
        engine = std::make_shared<ls::ChatEngineHandle>(app, std::move(options));
        lse::LlamaServerEngineOptions provider_options;
        // A 90-second floor becomes 3.6 s: short enough for the time-out case, long enough
        // for every other answer on a busy machine.
        provider_options.timeout_second = milliseconds(40);
        auto made = lse::LlamaServerEngine::create(engine, provider_options);
        ASSERT_TRUE(made);
        provider = std::move(*made);
    }
    // The engine goes first because it was built on the app and still refers to it.
    void TearDown() override {
        engine->shutdown();
        app.shutdown();
    }

    // Tool support is written in the installed record, the architecture in the header of the model
    // file. The provider's tool check follows the first and the choice between grammar and
    // json_schema the second, so a test can vary them separately.
    void install(const std::string& id, const std::string& architecture = "llama",
                 bool tools = true) {
        inst::ModelMetadata record = sample_record(id, "Q4_K_M");
        record.supports_tools = tools;
        AttentionShape shape;
        shape.architecture = architecture;
        install_model(models, record, gguf_header(shape), 1 << 20);
    }

    // The answer to request n (from 0).
    void reply(int n, const std::string& body, int status = 200, int delay_ms = 0) {
        // Requests are numbered from 0 across the whole test, and the files for a number have to
        // be written before that request is sent. The status is written out even when it is 200,
        // whereas a delay file exists only for a delay other than 0.
        write_text(script / ("reply-" + std::to_string(n)), body);
        write_text(script / ("status-" + std::to_string(n)), std::to_string(status));
        if (delay_ms) write_text(script / ("delay-" + std::to_string(n)), std::to_string(delay_ms));
    }
    // Returns nothing if request n never reached the server. Tests use this to count requests:
    // request n - 1 present and request n absent means exactly n were sent.
    std::optional<Json> request_body(int n) {
        const fs::path p = script / ("request-" + std::to_string(n) + ".json");
        if (!fs::exists(p)) return std::nullopt;
        return Json::parse(read_text(p));
    }
    // The raw text, for checks on key order and spacing that parsing would hide.
    std::string request_text(int n) {
        return read_text(script / ("request-" + std::to_string(n) + ".json"));
    }

    // Names no model, so the provider has to choose one, and sets no response format, so the
    // request is unconstrained unless a test adds one.
    static prov::CompletionRequest completion(WorkloadKind workload) {
        prov::CompletionRequest r;
        r.base.system = "Be brief.";
        r.base.workload_kind = workload;
        r.base.max_tokens = 16;
        r.messages.push_back({"user", "Say hi", {}});
        return r;
    }

    // The order of these members matters: script and app are built from tmp, and app takes events.
    // Destruction runs the other way, so the provider and the engine go before the app, and the
    // temporary folder goes last.
    TempDir tmp{"tavvel-llama-provider"};
    fs::path script = tmp.path() / "script";
    std::shared_ptr<StatusEvents> events = std::make_shared<StatusEvents>();
    tavvel_lib::shell::App app{tavvel_lib::shell::Folders::under(tmp.path()), events,
                               std::make_shared<tavvel_lib::shell::ScriptedDialogs>()};
    fs::path models;
    std::shared_ptr<ls::ChatEngineHandle> engine;
    std::unique_ptr<lse::LlamaServerEngine> provider;
};

TEST_F(LlamaServerProvider, CompleteSendsTheSortedBodyWithTheKeyAndReadsTheReply) {
    install("m1");
    reply(0, kTextReply);
    auto r = provider->complete(completion(WorkloadKind::BatchTransform));
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->content, "hello there");
    EXPECT_EQ(r->model, "m1");
    ASSERT_TRUE(r->usage);
    EXPECT_EQ(r->usage->input_tokens, 7u);
    EXPECT_EQ(r->usage->output_tokens, 2u);
    // Compared as text, because the order of the keys is part of what is checked. The system
    // prompt becomes the first message. The workload is a batch, which is why the body carries
    // cache_prompt as false and switches thinking off.
    EXPECT_EQ(request_text(0),
              R"({"cache_prompt":false,"chat_template_kwargs":{"enable_thinking":false},)"
              R"("max_tokens":16,"messages":[{"content":"Be brief.","role":"system"},)"
              R"({"content":"Say hi","role":"user"}],"model":"m1","stream":false})");
    // The key belongs to the running server, so it is read from the engine after the call and
    // compared with the header the server recorded.
    const auto endpoint = engine->endpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(read_text(script / "auth-0.txt"), "Bearer " + endpoint->key);
    // The model was chosen and loaded on the way: the only installed one.
    EXPECT_EQ(engine->current()->id, "m1");
}

TEST_F(LlamaServerProvider, AGrammarTheServerCannotSetUpIsRetriedOnceWithoutIt) {
    install("m1");
    // The message is in mixed case and plain text, yet it must still be recognised once it is
    // wrapped in the error sentence.
    reply(0, "failed to Initialize Samplers", 500);
    reply(1, kTextReply);
    auto request = completion(WorkloadKind::ShortTurn);
    // Without a response format there would be no grammar in the body and thus nothing to leave
    // out in a retry.
    request.base.response_format = Json{{"type", "json_object"}};
    tavvel_lib::log::Capture capture;
    auto r = provider->complete(request);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->content, "hello there");
    const auto first = request_body(0), second = request_body(1);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->contains("grammar"));
    EXPECT_FALSE(second->contains("grammar") || second->contains("json_schema"));
    EXPECT_EQ((*second)["chat_template_kwargs"], Json({{"enable_thinking", false}}));
    // Two requests and no third: one with the grammar, one without.
    EXPECT_FALSE(request_body(2));
    int warnings = 0;
    // Counts the matching lines instead of just looking for one, so a warning logged twice would
    // fail the test. The line must quote the first error, which the caller does not get to see
    // because the call succeeds.
    for (const auto& line : capture.lines()) {
        if (line.find("retrying once without grammar. Error: \"The local model failed while it "
                      "answered (500 Internal Server Error: failed to Initialize Samplers)") !=
            std::string::npos)
            ++warnings;
    }
    EXPECT_EQ(warnings, 1);

    // The second answer is final, even when it fails too.
    reply(2, "grammar still broken", 500);
    reply(3, "failed to initialize samplers", 500);
    // The same server is still running, so this call uses replies 2 and 3. The words of reply 2
    // differ from the usual sampler message but name the grammar, which is enough for a retry. The
    // error returned is that of the second answer, and the absence of request 4 shows that the
    // retry is not repeated.
    auto twice = provider->complete(request);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(),
              "The local model failed while it answered (500 Internal Server Error: failed to "
              "initialize samplers). Try it on a shorter selection, or load another chat model in "
              "Models.");
    EXPECT_FALSE(request_body(4));
}

TEST_F(LlamaServerProvider, FailuresThatAreNotAGrammarOfACompleteAreNeverRetried) {
    install("m1");
    // Unconstrained: the same server message ends the call.
    reply(0, "failed to initialize samplers", 500);
    // Has no response format, so the body holds no constraint to remove and a second attempt would
    // send the same body again.
    auto plain = provider->complete(completion(WorkloadKind::ShortTurn));
    ASSERT_FALSE(plain);
    EXPECT_FALSE(request_body(1));
    // A chat is never retried, constrained or not.
    reply(1, "failed to initialize samplers", 500);
    // The chat does carry a grammar, as the check on request 1 confirms, so the missing request 2
    // shows that chat has no retry at all, even in the case where complete would make one.
    prov::ChatRequest chat;
    chat.messages.push_back({"user", {prov::content::Text{"hi"}}});
    chat.base.response_format = Json{{"type", "json_object"}};
    auto c = provider->chat(chat);
    ASSERT_FALSE(c);
    EXPECT_TRUE(request_body(1)->contains("grammar"));
    EXPECT_FALSE(request_body(2));
}

TEST_F(LlamaServerProvider, StatusAndTransportFailuresHaveTheirMessages) {
    install("m1");
    // A 401 has a fixed message and does not quote the server. A body of blanks counts as empty,
    // as the 502 shows. A 200 with an empty body is an error too. The time-out message names the
    // nominal 90 seconds and not the 3.6 that the test really waits.
    const struct {
        int status;
        const char* body;
        int delay_ms;
        const char* message;
    } cases[] = {
        {401, R"({"error":"Invalid API Key"})", 0,
         "The local AI engine rejected the request. Restart Tavvel."},
        {500, "boom", 0,
         "The local model failed while it answered (500 Internal Server Error: boom). Try it on "
         "a shorter selection, or load another chat model in Models."},
        {418, "teapot", 0,
         "The local model refused the request (418 I'm a teapot: teapot). Try it on a shorter "
         "selection, or load another chat model in Models."},
        {503, "", 0,
         "The local model failed while it answered (503 Service Unavailable). Try it on a shorter "
         "selection, or load another chat model in Models."},
        {502, " \n", 0,
         "The local model failed while it answered (502 Bad Gateway). Try it on a shorter "
         "selection, or load another chat model in Models."},
        {200, "", 0, "The local engine answered with an empty reply."},
        // 1.5 billion parameters at 4096 tokens: the 90 s floor, here 3.6 s.
        {200, kTextReply, 8'000,
         "The local model did not respond within 90s. It may be too large for your hardware, "
         "or the context window is set too high — try a smaller model or a lower Context "
         "Window in Settings → AI."},
    };
    // Each case takes one number, which works only because none of these failures is retried; an
    // extra request would use up the next case's reply.
    int n = 0;
    for (const auto& c : cases) {
        reply(n++, c.body, c.status, c.delay_ms);
        auto r = provider->complete(completion(WorkloadKind::ShortTurn));
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().message(), c.message);
        const auto endpoint = engine->endpoint();
        ASSERT_TRUE(endpoint);
        // The server's key must not leak into an error, not even into the full message with its
        // causes.
        EXPECT_EQ(r.error().full_message().find(endpoint->key), std::string::npos);
    }
    // A 2xx answer that is not JSON says so, with the reader's words.
    reply(n, "not json");
    auto r = provider->complete(completion(WorkloadKind::ShortTurn));
    ASSERT_FALSE(r);
    // A search that may match only at position 0 is a test for the beginning of the text. The rest
    // comes from the JSON reader and is left open, apart from the full stop checked below.
    EXPECT_EQ(r.error().message().rfind("The local engine's reply could not be read: JSON ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(r.error().message().back(), '.');
}

TEST_F(LlamaServerProvider, ChatSendsToolsAndReadsToolCalls) {
    install("m1");
    reply(
        0,
        R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.md\"}"}}]}}]})");
    prov::ChatRequest chat;
    chat.base.system = "sys";
    chat.base.workload_kind = WorkloadKind::AgentTurn;
    chat.messages.push_back({"user", {prov::content::Text{"open a.md"}}});
    chat.tools.push_back({"read", "Reads a file.", Json::parse(R"({"type":"object"})")});
    auto r = provider->chat(chat);
    ASSERT_TRUE(r) << r.error().full_message();
    // The scripted reply gives no finish_reason, so the stop reason has to come from the presence
    // of the tool call. The null content adds no empty text block, hence a single element.
    EXPECT_EQ(r->stop_reason, std::optional<std::string>("tool_use"));
    ASSERT_EQ(r->content.size(), 1u);
    const auto* use = std::get_if<prov::content::ToolUse>(&r->content[0]);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->name, "read");
    // The server sends the arguments as a string that holds JSON; the caller must get them parsed
    // into an object.
    EXPECT_EQ(use->input, Json::parse(R"({"path":"a.md"})"));
    EXPECT_EQ(
        request_text(0),
        R"({"messages":[{"content":"sys","role":"system"},{"content":"open a.md","role":"user"}],)"
        R"("model":"m1","stream":false,"tools":[{"function":{"description":"Reads a file.",)"
        R"("name":"read","parameters":{"type":"object"}},"type":"function"}]})");

    // The same tools again, other tools, then none: each body offers exactly the request's
    // tools, written as their JSON form would be.
    const prov::ToolDefinition find{
        "find", "Finds \xE2\x80\x94 \xC2\xABtext\xC2\xBB.",
        Json::parse(
            R"({"type":"object","properties":{"q":{"type":"string"}},"additionalProperties":false})")};
    // Each offer differs from the one before it in the sense that matters here: first a repeat,
    // then another list with the known tool in second place, then no tools. A tool list kept from
    // an earlier request would show up in one of the three bodies. The description of find has
    // characters outside ASCII, which must come through unchanged.
    const std::vector<prov::ToolDefinition> offers[] = {chat.tools, {find, chat.tools[0]}, {}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Number 0 was used by the tool call above, so these requests start at 1.
        reply(i + 1, kTextReply);
        chat.tools = offers[i];
        ASSERT_TRUE(provider->chat(chat));
        const auto body = request_body(i + 1);
        ASSERT_TRUE(body);
        // Parsing the body and writing it again in sorted, compact form must give the same bytes,
        // which proves the order and spacing without spelling out the text for each offer.
        EXPECT_EQ(request_text(i + 1), prov::compact_sorted(*body, false));
        Json expected = Json::array();
        for (const auto& t : offers[i]) {
            expected.push_back(Json{{"type", "function"},
                                    {"function", Json{{"name", t.name},
                                                      {"description", t.description},
                                                      {"parameters", t.input_schema}}}});
        }
        // With no tools the key must be left out altogether; an empty array would not pass.
        if (offers[i].empty()) {
            EXPECT_FALSE(body->contains("tools")) << body->dump();
        } else {
            // Sorting concerns only the keys inside each tool; the tools themselves must stay in
            // the order of the request, with find before read.
            EXPECT_EQ((*body)["tools"], prov::sorted_keys(expected));
        }
    }
}

TEST_F(LlamaServerProvider, AnArchitectureRoutedToJsonSchemaGetsTheSchemaAndItsReasoningBack) {
    // The architecture in the model file decides the route. The same schema goes out as a grammar
    // for a model that is not routed, so its arrival as json_schema is due to "gpt-oss" alone.
    install("oss", "gpt-oss");
    reply(0, kTextReply);
    const Json schema = Json::parse(
        R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})");
    prov::ChatRequest chat;
    // The turn starts at message 0, so the assistant's thinking and its tool call belong to the
    // turn still going on. The result below answers the call by its id, "t1".
    chat.turn_start = 0;
    chat.messages.push_back({"user", {prov::content::Text{"q"}}});
    chat.messages.push_back({"assistant",
                             {prov::content::Thinking{"let me look", std::nullopt},
                              prov::content::ToolUse{"t1", "read", Json::object(), std::nullopt}}});
    chat.messages.push_back(
        {"user", {prov::content::ToolResult{"t1", "text", std::nullopt, false}}});
    chat.base.response_format =
        Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "x"}, {"schema", schema}}}};
    auto r = provider->chat(chat);
    ASSERT_TRUE(r) << r.error().full_message();
    const auto body = request_body(0);
    ASSERT_TRUE(body);
    EXPECT_FALSE(body->contains("grammar"));
    EXPECT_EQ((*body)["json_schema"], lse::sorted_keys(schema));
    // Checks just that the reasoning is sent back somewhere in the body, not under which key.
    EXPECT_NE(body->dump().find("let me look"), std::string::npos) << body->dump();
}

TEST_F(LlamaServerProvider, ModelChoiceAndTheLocalEngineOperations) {
    // Nothing installed.
    auto none = provider->complete(completion(WorkloadKind::ShortTurn));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "no chat model is downloaded — open Settings → Models to download one");
    // Capabilities describe the loaded model and do not load one, so they fail here even though a
    // completion would try to choose a model.
    auto caps = provider->capabilities();
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().message(), "no chat model loaded");

    install("a");
    install("notools", "llama", false);
    // A named model that is not installed fails with the engine's message; nothing loads.
    prov::CompletionRequest named = completion(WorkloadKind::ShortTurn);
    named.base.model = "missing";
    auto missing = provider->complete(named);
    ASSERT_FALSE(missing);
    // The error must come before any effect: a wrong name neither starts a model nor falls back to
    // one that is installed.
    EXPECT_FALSE(engine->current());
    EXPECT_FALSE(request_body(0));

    auto listed = provider->list_models();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& m : *listed) {
        EXPECT_TRUE(m.downloaded);
        ASSERT_TRUE(m.path);
        EXPECT_TRUE(fs::exists(*m.path)) << *m.path;
    }

    // The answer comes from the installed record without loading anything. An id with no record
    // counts as supporting tools.
    const struct {
        const char* id;
        bool tools;
    } tool_cases[] = {{"a", true}, {"notools", false}, {"not-installed", true}};
    for (const auto& c : tool_cases) EXPECT_EQ(*provider->supports_tools(c.id), c.tools) << c.id;

    auto loaded = provider->load_model("notools");
    ASSERT_TRUE(loaded) << loaded.error().full_message();
    // Loading by name makes the model current, and the capabilities below then follow its record:
    // no tools, and the context length that the load reported.
    EXPECT_EQ(provider->current_model()->id, "notools");
    EXPECT_EQ(provider->health(), ls::EngineHealth::Ready);
    caps = provider->capabilities();
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->supports_tools);
    EXPECT_EQ(caps->context_length, loaded->context_length);

    // The server keeps running with the model while its folder is gone. The capabilities are
    // looked up on disk again, so they fail with the model's name instead of repeating the earlier
    // answer.
    fs::remove_all(models / "notools");
    caps = provider->capabilities();
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().message(), "loaded model 'notools' not found on disk");

    // Embeddings are not part of this provider: the call fails with a pointer to the sidecar even
    // though a chat model is loaded.
    auto e = provider->embed({{"x"}, std::nullopt});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "LlamaServerEngine does not serve embeddings; use the embedding sidecar");
    EXPECT_EQ(provider->name(), "llamacpp");
}

}  // namespace
}  // namespace tavvel_test
