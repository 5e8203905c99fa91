// The real llama-server on the tiny model: health, bearer-key checks, the tokenizer against
// the vocabulary our GGUF reader sees, and a chat completion with the model's own template.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gguf.hpp"
#include "support/llama_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cases share one server process, one temporary directory and one random key, held in the
// fixture's static members. SetUp brings the server up when none is running yet, each case then
// sends HTTP requests to it and reads the JSON replies, and the suite's teardown releases it. The
// last test stands outside the fixture because it needs a server that fails to start. Parsing has
// exceptions turned off, so a body that is not JSON comes back as a discarded value, which does
// not equal an expected reply.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// One server for the whole suite: it loads in well under a second, but there is no need to
// pay that for every case.
class LlamaServerPeer : public ::testing::Test {
  protected:
    // The server is released before the directory, because the model file it was started on lives
    // there.
    static void TearDownTestSuite() {
        server_.reset();
        dir_.reset();
    }

    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        // A failed start is attempted once: start_error_ stays set, so later cases fail at the
        // assertion below with the same message instead of spawning again.
        if (!server_ && start_error_.empty()) start();
        ASSERT_TRUE(server_) << start_error_;
    }

    // Failures are stored, not asserted, so that SetUp can report them for every case. Either
    // early return leaves server_ null.
    static void start() {
        dir_ = std::make_unique<TempDir>("tavvel-llama");
        auto model = try_write_tiny_llama_model(dir_->path());
        if (!model) {
            start_error_ = model.error().full_message();
            return;
        }
        std::random_device rd;
        // Each 32-bit draw is padded to eight hex digits, so 0x2a becomes 0000002a and the key
        // always ends in sixteen digits. A key this distinctive makes the log search in
        // TheKeyNeverReachesTheLog meaningful.
        api_key_ = fmt::format("test-key-{:08x}{:08x}", rd(), rd());
        LlamaServerOptions options;
        options.model = *model;
        options.api_key = api_key_;
        auto server = LlamaServer::start(options);
        if (!server) {
            start_error_ = server.error().full_message();
            return;
        }
        server_ = std::move(*server);
        std::cout << "[ INFO     ] llama-server healthy " << server_->load_time().count()
                  << " ms after spawn, log " << server_->log_file() << "\n";
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::string api_key_;
    static inline std::unique_ptr<LlamaServer> server_;
    static inline std::string start_error_;
};

// The server was started with a key, yet this request passes none: a health probe must work
// without credentials.
TEST_F(LlamaServerPeer, HealthAnswersOkWithoutAKey) {
    auto reply = server_->get("/health");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(parse(reply->body), json({{"status", "ok"}})) << reply->body;
}

TEST_F(LlamaServerPeer, ProtectedEndpointsNeedTheKey) {
    enum class Key { none, wrong, right };
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        Key key;
        long status;
    };
    // Both bodies are valid requests, so the key alone decides between 401 and 200 in the rows
    // below.
    const char* chat = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})";
    const char* tokenize = R"({"content":"hi"})";
    const Case cases[] = {
        {"GET", "/v1/models", "", Key::none, 401},
        {"GET", "/v1/models", "", Key::wrong, 401},
        {"GET", "/v1/models", "", Key::right, 200},
        {"POST", "/v1/chat/completions", chat, Key::none, 401},
        {"POST", "/v1/chat/completions", chat, Key::wrong, 401},
        {"POST", "/v1/chat/completions", chat, Key::right, 200},
        {"POST", "/tokenize", tokenize, Key::none, 401},
        {"POST", "/tokenize", tokenize, Key::right, 200},
    };
    for (const Case& c : cases) {
        // The key prints as its enum number: 0 none, 1 wrong, 2 right.
        SCOPED_TRACE(fmt::format("{} {} key {}", c.method, c.path, static_cast<int>(c.key)));
        std::vector<std::string> headers = {"Content-Type: application/json"};
        // The wrong key is the right one plus a character, so a check that compared only the key's
        // length or beginning would be caught.
        if (c.key == Key::wrong) headers.push_back("Authorization: Bearer " + api_key_ + "x");
        if (c.key == Key::right) headers.push_back("Authorization: Bearer " + api_key_);
        auto reply = http_request(c.method, server_->base_url() + c.path, c.body, headers);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, c.status) << reply->body;
        if (c.status == 401) {
            // The refusal must carry the code in its JSON body as well as in the HTTP status. A
            // body without the field yields the default 0 and fails.
            EXPECT_EQ(parse(reply->body).value("/error/code"_json_pointer, 0), 401) << reply->body;
        }
    }
}

TEST_F(LlamaServerPeer, ModelListDescribesTheTinyModel) {
    auto reply = server_->get("/v1/models", api_key_);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    // The pointer steps into the first listed model. If any step is missing the result is null,
    // which the is_object assertion catches before the fields are read.
    const json meta = parse(reply->body).value("/data/0/meta"_json_pointer, json());
    ASSERT_TRUE(meta.is_object()) << reply->body;
    EXPECT_EQ(meta.value("n_vocab", 0), 32000);
    EXPECT_EQ(meta.value("n_embd", 0), 64);
    EXPECT_EQ(meta.value("n_ctx_train", 0), 2048);
    // The context in use is 256 tokens, an eighth of the 2048 the model reports for training.
    EXPECT_EQ(meta.value("n_ctx", 0), 256);
}

// The text a token list stands for, from the vocabulary as our reader sees it:
// "▁" is a space and "<0xNN>" a raw byte.
std::string pieces_text(const gguf::Array& vocab, const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) {
        // The id must be a valid index, since at() throws otherwise; the caller checks the range
        // first.
        const std::string& piece = *vocab.items.at(id).string();
        // A byte token is exactly six characters: "<0x0A>" gives "0A", which is 10, a newline.
        // Bytes are appended raw, so consecutive tokens can rebuild one multi-byte UTF-8
        // character.
        if (piece.size() == 6 && piece.rfind("<0x", 0) == 0 && piece.back() == '>') {
            out += static_cast<char>(std::stoi(piece.substr(3, 2), nullptr, 16));
            continue;
        }
        for (size_t i = 0; i < piece.size(); ++i) {
            // The marker is three bytes in UTF-8. Adding 2 here and 1 in the loop header steps
            // over all of them, so "▁Hello" (8 bytes) becomes " Hello" (6 bytes).
            if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
                out += ' ';
                i += 2;
            } else {
                out += piece[i];
            }
        }
    }
    return out;
}

TEST_F(LlamaServerPeer, TokenizerAgreesWithTheVocabularyFile) {
    auto vocab_file = gguf::read_file(llama_vocab_path());
    ASSERT_TRUE(vocab_file) << vocab_file.error().full_message();
    // This refers into vocab_file, which must stay alive for the whole test.
    const gguf::Array& vocab = *vocab_file->find("tokenizer.ggml.tokens")->array();

    struct Case {
        std::string text;
        std::vector<int> tokens;  // empty: not pinned, only checked through the vocabulary
    };
    const Case cases[] = {
        {"Hello world", {15043, 3186}},
        {"naïve café, 1 + 2 = 3", {}},
        {"日本語のテキスト 🙂", {}},  // needs byte-fallback tokens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto reply = server_->post_json("/tokenize", json({{"content", c.text}}).dump(), api_key_);
        ASSERT_TRUE(reply) << reply.error().message();
        ASSERT_EQ(reply->status, 200) << reply->body;
        const json tokens = parse(reply->body).value("tokens", json());
        ASSERT_TRUE(tokens.is_array()) << reply->body;
        ASSERT_FALSE(tokens.empty());
        std::vector<int> ids;
        // Each id is checked to be an integer within the vocabulary before pieces_text uses it as
        // an index. A bad id therefore ends the test with the reply shown, not with an exception.
        for (const json& t : tokens) {
            ASSERT_TRUE(t.is_number_integer()) << reply->body;
            ASSERT_GE(t.get<int>(), 0);
            ASSERT_LT(t.get<int>(), static_cast<int>(vocab.items.size()));
            ids.push_back(t.get<int>());
        }
        if (!c.tokens.empty()) {
            EXPECT_EQ(ids, c.tokens);
        }
        // SentencePiece puts a space before the first word.
        EXPECT_EQ(pieces_text(vocab, ids), " " + c.text);

        // The same ids go back through the server's own decoder, which must agree with
        // pieces_text, leading space included.
        auto back = server_->post_json("/detokenize", json({{"tokens", ids}}).dump(), api_key_);
        ASSERT_TRUE(back) << back.error().message();
        ASSERT_EQ(back->status, 200) << back->body;
        EXPECT_EQ(parse(back->body).value("content", std::string()), " " + c.text);
    }
}

TEST_F(LlamaServerPeer, ChatUsesTheModelTemplateAndCountsTokens) {
    const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});

    auto templated =
        server_->post_json("/apply-template", json({{"messages", messages}}).dump(), api_key_);
    ASSERT_TRUE(templated) << templated.error().message();
    ASSERT_EQ(templated->status, 200) << templated->body;
    // The template's "{{ bos_token }}" is left out: the server adds the BOS token itself.
    const std::string prompt = parse(templated->body).value("prompt", std::string());
    EXPECT_EQ(prompt, "<|user|>\nhi\n<|assistant|>\n");

    // add_special asks for the BOS token that the template text lacks, and parse_special lets
    // special tokens written in the text be recognised. The count can then be compared with the
    // chat endpoint's prompt_tokens.
    auto tokenized = server_->post_json(
        "/tokenize",
        json({{"content", prompt}, {"add_special", true}, {"parse_special", true}}).dump(),
        api_key_);
    ASSERT_TRUE(tokenized) << tokenized.error().message();
    const size_t prompt_tokens = parse(tokenized->body).value("tokens", json::array()).size();
    // A lost prompt would be an empty string and give at most the BOS token, so more than one
    // token shows that real text was counted.
    ASSERT_GT(prompt_tokens, 1u);

    // Temperature 0 makes the choice of tokens greedy. The reply is expected to run into the
    // limit, hence the finish reason "length" and exactly 4 completion tokens below.
    const json request = {{"messages", messages}, {"max_tokens", 4}, {"temperature", 0}};
    auto reply = server_->post_json("/v1/chat/completions", request.dump(), api_key_);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json body = parse(reply->body);
    EXPECT_EQ(body.value("object", std::string()), "chat.completion");
    const json choice = body.value("/choices/0"_json_pointer, json());
    EXPECT_EQ(choice.value("/message/role"_json_pointer, std::string()), "assistant");
    EXPECT_TRUE(choice.value("/message/content"_json_pointer, json()).is_string()) << reply->body;
    EXPECT_EQ(choice.value("finish_reason", std::string()), "length") << reply->body;
    EXPECT_EQ(body.value("/usage/completion_tokens"_json_pointer, 0), 4) << reply->body;
    EXPECT_EQ(body.value("/usage/prompt_tokens"_json_pointer, size_t{0}), prompt_tokens)
        << reply->body;
}

// One accepted and one refused request are sent first, so both paths have had a chance to log. The
// refused key begins with the real one, so a logged copy of either would be found by the same
// search.
TEST_F(LlamaServerPeer, TheKeyNeverReachesTheLog) {
    ASSERT_TRUE(server_->get("/v1/models", api_key_));
    ASSERT_TRUE(server_->get("/v1/models", api_key_ + "x"));
    const std::string log = server_->log_tail(1 << 20);
    // Finding the startup line proves that the tail, up to 1 MiB, holds real server output.
    // Without it, an empty log would pass the key check below.
    EXPECT_NE(log.find("listening on"), std::string::npos) << log;
    EXPECT_EQ(log.find(api_key_), std::string::npos);
    for (const std::string& arg : server_->printable_args()) EXPECT_NE(arg, api_key_);
}

// A server that cannot load its model exits; the error says so and carries the end of its log.
TEST(LlamaServerStart, ABadModelFailsWithTheServerLog) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-llama-bad");
    // A reference into tmp, which must outlive it.
    const fs::path& dir = tmp.path();
    {
        gguf::Writer w;
        w.set("general.architecture", "llama");  // no tokenizer, no tensors
        ASSERT_TRUE(w.write(dir / "broken.gguf"));
    }
    LlamaServerOptions options;
    options.model = dir / "broken.gguf";
    auto server = LlamaServer::start(options);
    ASSERT_FALSE(server);
    const std::string& message = server.error().message();
    // Startup must end because the process exited, with its exit code in the message, and not
    // because a wait for health ran out.
    EXPECT_NE(message.find("llama-server exited with code 1 before it became healthy."),
              std::string::npos)
        << message;
    // The server's last lines (the loader's reason) are sometimes lost as it exits: its logger
    // runs on a thread that is not drained, so only the exit and the log's name are certain.
    EXPECT_NE(message.find((dir / "llama-server.log").string()), std::string::npos) << message;
}

}  // namespace
}  // namespace tavvel_test
