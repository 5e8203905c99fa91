// The embedding provider against a loopback stand-in for the engine: what goes out (bodies,
// prefixes, batches, the key), what comes back (order by index, one vector per text or
// nothing), and every way an answer fails (status, time-out, transport, the engine's load).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/installed.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/embedding_provider.hpp"
#include "services/index/provider_factory.hpp"
#include "support/database_support.hpp"
#include "support/embedding_mock.hpp"
#include "support/installed_models.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace ep = tavvel_lib::services::embedding_providers;
namespace installed = tavvel_lib::engine::installed;
using tavvel_lib::Json;

// Yields texts that differ only in their number, so numbered(3) is "text 0", "text 1", "text 2"
// and n of 0 is an empty list. Distinct texts matter because the expected vector is computed from
// the text, and a mix-up in order then shows.
std::vector<std::string> numbered(std::size_t n, const std::string& stem = "text ") {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

// One embedder wired to its own mock server. Members are built in declaration order: the server
// must exist before the engine source can take its endpoint, and the embedder takes the engine.
// Moving a member would make the constructor read one that is not built yet.
struct Rig {
    explicit Rig(std::optional<std::string> query_prefix = std::nullopt,
                 std::optional<std::string> document_prefix = std::nullopt,
                 ep::EmbedderOptions options = {})
        : engine(std::make_shared<FixedEndpointSource>(server.endpoint())),
          embedder("bge-m3", std::move(query_prefix), std::move(document_prefix), engine, options) {
    }
    // The 8 is the vector length the batch test expects, as it compares answers with
    // text_vector(..., 8). Change both together.
    MockEmbeddingServer server{8};
    std::shared_ptr<FixedEndpointSource> engine;
    ep::LlamaCppEmbedder embedder;
};

// Each case runs one call and then reads back what the mock recorded: how the texts were split
// over requests, the body and headers of each, and whether the vectors line up with the texts
// sent.
TEST(EmbeddingProvider, SendsTextsInBatchesOfThirtyTwoWithThePrefixAndTheKey) {
    struct Case {
        const char* name;
        std::size_t texts;
        bool query;  // embed() of one text instead of embed_batch()
        std::optional<std::string> query_prefix, document_prefix;
        // Texts per request, in order: 70 texts become 32 + 32 + 6. An empty list here means that
        // no request may go out.
        std::vector<std::size_t> request_sizes;
        std::string first_input;
    };
    // 32 and 33 sit on either side of the batch limit: 32 must give one request with no empty one
    // after it, 33 must give a second with a single text. The two prefix cases set both prefixes,
    // so using the wrong one of the pair shows in first_input.
    const std::vector<Case> cases = {
        {"empty list", 0, false, std::nullopt, std::nullopt, {}, ""},
        {"one text", 1, false, std::nullopt, std::nullopt, {1}, "text 0"},
        {"exactly one request", 32, false, std::nullopt, std::nullopt, {32}, "text 0"},
        {"33 texts", 33, false, std::nullopt, std::nullopt, {32, 1}, "text 0"},
        {"70 texts", 70, false, std::nullopt, std::nullopt, {32, 32, 6}, "text 0"},
        {"document prefix",
         2,
         false,
         "search_query: ",
         "search_document: ",
         {2},
         "search_document: text 0"},
        {"query prefix",
         1,
         true,
         "search_query: ",
         "search_document: ",
         {1},
         "search_query: text 0"},
        {"query without prefix", 1, true, std::nullopt, "search_document: ", {1}, "text 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps the recorded requests and model names of one case out of the
        // next.
        Rig rig(c.query_prefix, c.document_prefix);
        const auto texts = numbered(c.texts);
        std::vector<ep::Vector> got;
        if (c.query) {
            // Needs at least one text, so a query case must not have texts of 0.
            auto v = rig.embedder.embed(texts[0]);
            ASSERT_TRUE(v) << v.error().full_message();
            got.push_back(*v);
        } else {
            auto v = rig.embedder.embed_batch(texts);
            ASSERT_TRUE(v) << v.error().full_message();
            got = *v;
        }
        // The engine is asked for the model even when nothing is sent.
        EXPECT_EQ(rig.engine->models(), std::vector<std::string>{"bge-m3"});
        const auto requests = rig.server.requests();
        // Has to stop the test on a mismatch, because the loop below indexes request_sizes by
        // request number.
        ASSERT_EQ(requests.size(), c.request_sizes.size());
        std::vector<std::string> sent;
        for (std::size_t r = 0; r < requests.size(); ++r) {
            const Json& body = requests[r].json;
            ASSERT_TRUE(body.is_object()) << requests[r].body;
            // Exactly two fields, model and input: an extra field in the body fails here even if
            // the two expected ones are right.
            EXPECT_EQ(body.size(), 2u) << requests[r].body;
            EXPECT_EQ(body["model"], "bge-m3");
            ASSERT_EQ(body["input"].size(), c.request_sizes[r]);
            // Flattens the requests into one list, so that position i in it is position i in the
            // result. The strings are as sent, prefix included.
            for (const auto& t : body["input"]) sent.push_back(t.get<std::string>());
            EXPECT_EQ(requests[r].authorization, "Bearer " + rig.server.key());
            EXPECT_EQ(requests[r].content_type, "application/json");
        }
        // The empty list sends nothing, and front() on an empty vector is undefined.
        if (!sent.empty()) {
            EXPECT_EQ(sent.front(), c.first_input);
        }
        // One vector per text, in the order of the texts, across requests.
        ASSERT_EQ(got.size(), sent.size());
        // The expected vector comes from the prefixed text that went over the wire, not from the
        // caller's text. With 33 texts, got[32] has to match the only text of the second request.
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], text_vector(sent[i], 8));
    }
}

// The answer lists index 1, then 0, then 2, and each vector repeats its own index as its value.
// Taking the items as they arrive would give {1, 1} first; only placing them by index gives {0,
// 0}, {1, 1}, {2, 2}.
TEST(EmbeddingProvider, OrdersTheVectorsByIndex) {
    Rig rig;
    rig.server.set_handler([](const Json&) {
        return MockReply{200, R"({"data":[{"embedding":[1,1],"index":1},)"
                              R"({"embedding":[0,0],"index":0},{"embedding":[2,2],"index":2}]})"};
    });
    auto got = rig.embedder.embed_batch({"a", "b", "c"});
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(*got, (std::vector<ep::Vector>{{0, 0}, {1, 1}, {2, 2}}));
}

// Every case answers status 200 to the same three texts, so it is the content of the body that has
// to be refused. One bad item fails the whole answer, even when the others are well formed.
TEST(EmbeddingProvider, RefusesAnAnswerThatDoesNotHoldOneVectorPerText) {
    struct Case {
        const char* name;
        std::string body;
        // The exact message expected one level below the common one. Empty means that only the
        // presence of a cause is checked, as for the body that is not JSON.
        std::string cause;
    };
    // The repeated index and the index 3 both come with three items, so comparing counts would let
    // them through; valid indexes for three texts are 0 to 2. The value 1e39 is a valid double but
    // lies above the largest 32-bit float, about 3.4e38, so it has to be caught when narrowing.
    const std::vector<Case> cases = {
        {"fewer items", R"({"data":[{"embedding":[1],"index":0},{"embedding":[1],"index":1}]})",
         "The embedding engine answered 2 embeddings for 3 texts; none of them is used."},
        {"more items",
         R"({"data":[{"embedding":[1],"index":0},{"embedding":[1],"index":1},)"
         R"({"embedding":[1],"index":2},{"embedding":[1],"index":3}]})",
         "The embedding engine answered 4 embeddings for 3 texts; none of them is used."},
        {"an index twice",
         R"({"data":[{"embedding":[1],"index":0},{"embedding":[1],"index":0},)"
         R"({"embedding":[1],"index":2}]})",
         "The embedding engine answered index 0 twice."},
        {"an index beyond the texts",
         R"({"data":[{"embedding":[1],"index":0},{"embedding":[1],"index":1},)"
         R"({"embedding":[1],"index":3}]})",
         "The embedding engine answered an embedding with index 3 for 3 texts."},
        {"no data", R"({"object":"list"})", "missing field `data`"},
        {"data not a list", R"({"data":{}})", "invalid type: map, expected a sequence"},
        {"an item without index",
         R"({"data":[{"embedding":[1]},{"embedding":[1],"index":1},{"embedding":[1],"index":2}]})",
         "missing field `index`"},
        {"a negative index",
         R"({"data":[{"embedding":[1],"index":-1},{"embedding":[1],"index":1},)"
         R"({"embedding":[1],"index":2}]})",
         "invalid value: integer `-1`, expected u64"},
        {"a component that is no number",
         R"({"data":[{"embedding":["x"],"index":0},{"embedding":[1],"index":1},)"
         R"({"embedding":[1],"index":2}]})",
         "invalid type: string \"x\", expected f64"},
        {"a component beyond 32-bit floats",
         R"({"data":[{"embedding":[1],"index":0},{"embedding":[1e39],"index":1},)"
         R"({"embedding":[1],"index":2}]})",
         "The embedding engine answered a value at index 1 that is not a finite 32-bit number."},
        {"not JSON", "<html>oops</html>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.server.set_handler([&](const Json&) { return MockReply{200, c.body}; });
        auto got = rig.embedder.embed_batch({"a", "b", "c"});
        ASSERT_FALSE(got);
        // The outer message is the same for all cases; what was wrong with the answer is found
        // only in the cause.
        EXPECT_EQ(got.error().message(), "parsing embeddings response");
        // Must stop the test here, since the next check dereferences the cause.
        ASSERT_NE(got.error().cause(), nullptr);
        if (!c.cause.empty()) {
            EXPECT_EQ(got.error().cause()->message(), c.cause);
        }
    }
}

TEST(EmbeddingProvider, AFailedRequestFailsTheWholeCall) {
    // The second of two requests answers short: the 32 good vectors of the first are not
    // handed out alone.
    Rig rig;
    // Counts the requests so that the handler can tell them apart: the first gets a proper answer,
    // later ones an empty list. 33 texts are the fewest that need a second request.
    int calls = 0;
    rig.server.set_handler([&](const Json& request) {
        if (++calls == 1) return rig.server.vectors_reply(request);
        return MockReply{200, R"({"data":[]})"};
    });
    auto got = rig.embedder.embed_batch(numbered(33));
    ASSERT_FALSE(got);
    // The message speaks of 1 text, not 33: answers are checked against the request they belong
    // to, not against the whole call.
    EXPECT_EQ(got.error().cause()->message(),
              "The embedding engine answered 0 embeddings for 1 texts; none of them is used.");
    // Exactly two requests also shows that the failed one is not sent again.
    EXPECT_EQ(rig.server.requests().size(), 2u);
}

// The message is built from the status, its standard phrase and the body. A body that is empty or
// only a newline drops the colon and what follows; 599 has no standard phrase, so the number
// stands alone; 302 is reported as an error and not followed.
TEST(EmbeddingProvider, NamesTheStatusOfARefusedRequestAndNeverTheKey) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // The searches for this string prove something only while it equals the key of the mock
    // server, so the two must change together.
    const std::string key = "k3y-0f-th1s-launch";
    const std::vector<Case> cases = {
        {503, "loading model", "embedding sidecar error (503 Service Unavailable): loading model"},
        {500, "", "embedding sidecar error (500 Internal Server Error)"},
        {500, "\n", "embedding sidecar error (500 Internal Server Error)"},
        {400, R"({"error":"input is too large"})",
         R"(embedding sidecar error (400 Bad Request): {"error":"input is too large"})"},
        {599, "odd", "embedding sidecar error (599): odd"},
        {302, "moved", "embedding sidecar error (302 Found): moved"},
        // A server that echoes the request's headers does not carry the key into the message.
        {500, "got Authorization: Bearer " + key,
         "embedding sidecar error (500 Internal Server Error): got Authorization: Bearer "
         "<hidden>"},
    };
    // Opened before the first request and kept through the loop, so the check after it covers the
    // log lines of all cases.
    tavvel_lib::log::Capture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        rig.server.set_handler([&](const Json&) { return MockReply{c.status, c.body}; });
        auto got = rig.embedder.embed_batch({"a"});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        // The equality above covers only the outermost message; the full message is searched too.
        EXPECT_EQ(got.error().full_message().find(key), std::string::npos);
    }
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    // A huge error body is cut.
    Rig rig;
    // The body is 1 << 20, or 1,048,576, bytes long, while the whole message has to stay under
    // 5000.
    rig.server.set_handler([](const Json&) { return MockReply{500, std::string(1 << 20, 'e')}; });
    auto got = rig.embedder.embed_batch({"a"});
    ASSERT_FALSE(got);
    EXPECT_LT(got.error().message().size(), 5000u);
}

// The address is right but the key is not the server's own, which gives a fixed message for the
// user in place of the usual status text. is_available() turns the same refusal into false.
TEST(EmbeddingProvider, ARejectedKeyAsksForARestart) {
    MockEmbeddingServer server;
    auto engine = std::make_shared<FixedEndpointSource>(
        tavvel_lib::engine::sidecar::SidecarEndpoint{server.base_url(), "another-key"});
    // Built by hand because a Rig takes its endpoint, key included, from its own server.
    ep::LlamaCppEmbedder embedder("bge-m3", std::nullopt, std::nullopt, engine);
    tavvel_lib::log::Capture log;
    auto got = embedder.embed("hello");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "The local AI engine rejected the request. Restart Tavvel.");
    EXPECT_FALSE(embedder.is_available());
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("another-key"), std::string::npos) << line;
    }
}

TEST(EmbeddingProvider, AHungEngineIsGivenUpAfterTheRequestTimeOut) {
    ep::EmbedderOptions options;
    // Short enough to keep the test quick. The error gives the limit in seconds, so 300 ms has to
    // read as 0.3; changing it changes the expected message.
    options.request_timeout = std::chrono::milliseconds(300);
    Rig rig(std::nullopt, std::nullopt, options);
    rig.server.hold();
    tavvel_lib::log::Capture log;
    auto got = rig.embedder.embed_batch({"a"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "The embedding engine did not answer within 0.3 seconds.");
    // The request did reach the server, and after the time-out it is not tried a second time.
    EXPECT_EQ(rig.server.requests().size(), 1u);
    EXPECT_EQ(got.error().full_message().find(rig.server.key()), std::string::npos);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(rig.server.key()), std::string::npos) << line;
    }
}

// Two failures that come before any answer: a connection that cannot be made, which is wrapped
// with a message of its own, and an engine source that yields no endpoint, whose error is handed
// on as it is.
TEST(EmbeddingProvider, TransportAndLoadFailuresAreTheCallsError) {
    // Nothing listens on the port of a server that is gone.
    tavvel_lib::engine::sidecar::SidecarEndpoint gone;
    {
        MockEmbeddingServer server;
        // Copied out because the server ends with this block; the address and key are still needed
        // afterwards.
        gone = server.endpoint();
    }
    auto engine = std::make_shared<FixedEndpointSource>(gone);
    ep::LlamaCppEmbedder embedder("bge-m3", std::nullopt, std::nullopt, engine);
    auto got = embedder.embed_batch({"a"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "calling embedding sidecar");
    ASSERT_NE(got.error().cause(), nullptr);
    // The address may appear in the error, where it helps to find the fault, but the key may not.
    EXPECT_NE(got.error().full_message().find(gone.base_url), std::string::npos);
    EXPECT_EQ(got.error().full_message().find(gone.key), std::string::npos);

    // The engine's own failure passes unchanged and nothing is sent.
    Rig rig;
    rig.engine->fail_with("embedding model 'bge-m3' is not downloaded — open Settings → Models");
    auto refused = rig.embedder.embed_batch({"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "embedding model 'bge-m3' is not downloaded — open Settings → Models");
    // The source fails before there is an endpoint to send to, so the running mock server must
    // have seen nothing.
    EXPECT_TRUE(rig.server.requests().empty());
    EXPECT_FALSE(rig.embedder.is_available());
}

// The probe is a single request with the text "test". A 200 status is not enough for a yes: the
// second answer has no vector in it, so the result is false.
TEST(EmbeddingProvider, IsAvailableMakesOneRealRequest) {
    Rig rig;
    EXPECT_TRUE(rig.embedder.is_available());
    EXPECT_EQ(rig.server.inputs(), (std::vector<std::vector<std::string>>{{"test"}}));
    rig.server.set_handler([](const Json&) { return MockReply{200, R"({"data":[]})"}; });
    EXPECT_FALSE(rig.embedder.is_available());
}

// The byte 0xff never occurs in UTF-8, so it goes out as U+FFFD, the three bytes EF BF BD, instead
// of failing the call. Quotes and backslashes must arrive unchanged once the JSON is parsed. Both
// texts travel in one request, hence the single inner list.
TEST(EmbeddingProvider, TextsWithBrokenBytesAreSentAsValidJson) {
    Rig rig;
    auto got = rig.embedder.embed_batch({std::string("bad \xff byte"), "quote \" and \\"});
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(
        rig.server.inputs(),
        (std::vector<std::vector<std::string>>{{"bad \xEF\xBF\xBD byte", "quote \" and \\"}}));
}

// Installs one embedding model and one chat model, then asks for each and for a name that is not
// installed. The two refusals have different messages, because only the missing model can be
// solved by a download.
TEST(EmbeddingProviderFactory, BuildsTheProviderOfAnInstalledEmbeddingModelOnly) {
    const TempDir tmp("tavvel-provider-factory");
    const auto models = tmp / "models";
    auto embed = sample_record("bge-m3", "Q8_0", installed::ModelRole::Embedding);
    // The prefixes are set on the install record and have to reach the embedder from there, as
    // create_provider() is given only the folder, the name and the engine.
    embed.query_prefix = "query: ";
    embed.document_prefix = "passage: ";
    install_model(models, embed, "GGUF", 64);
    install_model(models, sample_record("qwen-chat", "Q4_K_M"), "GGUF", 64);
    auto engine = std::make_shared<FixedEndpointSource>(
        tavvel_lib::engine::sidecar::SidecarEndpoint{"http://127.0.0.1:9", "k"});

    auto made = ep::create_provider(models, "bge-m3", engine);
    ASSERT_TRUE(made) << made.error().full_message();
    // The factory's result is cast to the concrete type to read its name and prefixes; a provider
    // of another type gives null and stops the test.
    auto* llama = dynamic_cast<ep::LlamaCppEmbedder*>(made->get());
    ASSERT_NE(llama, nullptr);
    EXPECT_EQ(llama->model_name(), "bge-m3");
    EXPECT_EQ(llama->query_prefix(), "query: ");
    EXPECT_EQ(llama->document_prefix(), "passage: ");
    EXPECT_EQ(engine->loads(), 0);  // building makes no request

    auto missing = ep::create_provider(models, "nomic-embed-text-v1.5", engine);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "embedding model 'nomic-embed-text-v1.5' is not downloaded — open Settings → "
              "Models");
    auto chat = ep::create_provider(models, "qwen-chat", engine);
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error().message(), "model 'qwen-chat' is not an embedding model");
}

// Ready needs three things at once: a known models folder, a row marked default, and that model
// installed with the embedding role. Each false case takes away just one of them.
TEST(EmbeddingProviderFactory, TheDefaultModelIsReadyOnlyWhenInstalledAsAnEmbeddingModel) {
    const TempDir tmp("tavvel-default-ready");
    // One database serves all cases, which is why the loop writes the default flag each time
    // instead of relying on the state left by the case before.
    auto db = db::open_database(tmp / "tavvel.db");
    const auto models = tmp / "models";
    struct Case {
        const char* name;
        std::optional<installed::ModelRole> installed_as;
        bool folder_known;
        bool default_row;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"installed embedding model", installed::ModelRole::Embedding, true, true, true},
        {"no models folder", installed::ModelRole::Embedding, false, true, false},
        {"installed as a chat model", installed::ModelRole::Chat, true, true, false},
        {"not installed", std::nullopt, true, true, false},
        {"no default row", installed::ModelRole::Embedding, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's install; otherwise "not installed" would still find the chat
        // model from the case before it. A folder that does not exist yet is no error for
        // remove_all.
        std::filesystem::remove_all(models);
        if (c.installed_as)
            install_model(models, sample_record("bge-m3", "Q8_0", *c.installed_as), "GGUF", 64);
        auto set = db->with_conn([&](const tavvel_lib::database::Connection& conn) {
            return conn.execute("UPDATE embedding_models SET is_default = ?1 WHERE name = 'bge-m3'",
                                c.default_row);
        });
        ASSERT_TRUE(set);
        // In the "no models folder" case the model is on disk all the same; only the path is
        // withheld, so the result must be false without it.
        EXPECT_EQ(ep::default_embedding_model_ready(
                      *db, c.folder_known ? std::optional(models) : std::nullopt),
                  c.ready);
    }
}

}  // namespace
}  // namespace tavvel_test
