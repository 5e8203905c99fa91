// Our grammars on the real llama-server: it must accept every grammar the conversion makes
// (a rule or escape its parser does not know fails the request), and the text it then
// generates must keep to the schema's shape.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/llama_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/schema/gbnf.hpp"

namespace tavvel_test {
namespace {

using nlohmann::json;

// A request that got no reply leaves status at 0, which no check can mistake for a 200.
struct Reply {
    long status = 0;
    json body;
};

// One server serves the whole suite, since a grammar travels with each request and needs no
// restart. The first SetUp starts it and later ones find it in the static members.
class GrammarPeer : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        // The server goes first, because the folder holds the model file it was started with.
        server_.reset();
        dir_.reset();
    }
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        // A failed start is remembered in error_, so later tests do not try again but fail at once
        // with the first reason.
        if (!server_ && error_.empty()) {
            dir_ = std::make_unique<TempDir>("tavvel-gbnf");
            auto model = try_write_tiny_llama_model(dir_->path());
            if (!model) {
                error_ = model.error().full_message();
            } else {
                LlamaServerOptions options;
                options.model = *model;
                auto server = LlamaServer::start(options);
                if (server)
                    server_ = std::move(*server);
                else
                    error_ = server.error().full_message();
            }
        }
        ASSERT_TRUE(server_) << error_;
    }

    // The fixed seed makes the sampling repeatable, and n_predict caps the answer, so a text may
    // stop in the middle of its JSON.
    static Reply complete(const std::string& grammar, int tokens) {
        const json request = {{"prompt", "Answer:"},
                              {"grammar", grammar},
                              {"n_predict", tokens},
                              {"seed", 7},
                              {"temperature", 1.0}};
        auto reply = http_request("POST", server_->base_url() + "/completion", request.dump(),
                                  {"Content-Type: application/json"});
        EXPECT_TRUE(reply) << reply.error().message();
        // EXPECT_TRUE records the failure but does not stop, and ASSERT cannot be used in a
        // function that returns a value, so the empty reply is returned by hand.
        if (!reply) return {};
        return {reply->status, json::parse(reply->body, nullptr, false)};
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<LlamaServer> server_;
    static inline std::string error_;
};

TEST_F(GrammarPeer, TheServerTakesOurGrammarsAndKeepsToThem) {
    struct Case {
        const char* label;
        const char* schema;
        char first;  // the first character any text of the schema starts with
    };
    // The schemas cover open and closed objects, nesting, each scalar type, a length limit and an
    // enum value with quotes inside, which has to be escaped once for JSON and again for the
    // grammar. The schema `true` admits any value, so its `first` is 0 and no opening character is
    // checked.
    const Case cases[] = {
        {"list", R"({"type": "array", "items": {"type": "string"}})", '['},
        {"any value", "true", 0},
        {"closed object with an enum, a bounded string and numbers",
         R"({"type": "object", "additionalProperties": false,
             "required": ["status", "reason", "score", "n", "ok", "none"],
             "properties": {"status": {"type": "string", "enum": ["red", "say \"hi\""]},
                            "reason": {"type": "string", "maxLength": 3},
                            "score": {"type": "number"}, "n": {"type": "integer"},
                            "ok": {"type": "boolean"}, "none": {"type": "null"}}})",
         '{'},
        {"nested arrays of objects",
         R"({"type": "object", "additionalProperties": false, "required": ["items"],
             "properties": {"items": {"type": "array", "items": {
               "type": "object", "additionalProperties": false, "required": ["k"],
               "properties": {"k": {"type": "array", "items": {"type": "integer"}}}}}}})",
         '{'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto grammar = tavvel_lib::tavvels::gbnf::json_schema_to_gbnf(json::parse(c.schema));
        ASSERT_TRUE(grammar.has_value());
        // 48 tokens may be too few to finish, which is why the first character is checked for
        // every cut-off text but the whole is parsed only after an "eos" stop.
        const Reply reply = complete(*grammar, 48);
        ASSERT_EQ(reply.status, 200) << reply.body.dump();
        const std::string text = reply.body.value("content", "");
        ASSERT_FALSE(text.empty()) << reply.body.dump();
        if (c.first) EXPECT_EQ(text.front(), c.first) << text;
        // A text the grammar let the model finish is JSON.
        if (reply.body.value("stop_type", "") == "eos") {
            // Parsing runs with exceptions off, so bad JSON shows up as a discarded value and the
            // failure can print the text.
            EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << text;
        }
    }
}

// Sends a rule that refers to a name defined nowhere in the grammar.
TEST_F(GrammarPeer, ABrokenGrammarIsRefused) {
    // So that the 200s above mean the grammar was read, not ignored.
    const Reply reply = complete("root ::= \"[\" undefined-rule \"]\"\n", 8);
    // A request that never got through would also differ from 200, but complete() has already
    // failed the test in that case.
    EXPECT_NE(reply.status, 200) << reply.body.dump();
}

}  // namespace
}  // namespace tavvel_test
