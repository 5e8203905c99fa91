// `chat_document_with_tools` through the headless bridge, against the fake inference server
// with a script and a mock of the cloud service over HTTPS: the bodies each turn sent (the
// tier's mode, the escalation, the tier switch, the thinking sent back, the final call, the
// earlier images), the consent over two turns and only with the core's token, a repeated user
// turn, a local answer cut at its limit, a model whose record refuses tools, a special file
// where the document should be, the missing document, a stop pressed before the loop, and the
// token kept out of the log.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cancellation/cancel_registry.hpp"
#include "commands/llm.hpp"
#include "database/database.hpp"
#include "database/indexing_switch.hpp"
#include "engine/chat_engine.hpp"
#include "engine/model_registry.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/cloud_settings.hpp"
#include "services/chat/step_rules.hpp"
#include "services/chat/tool_dispatch.hpp"
#include "services/chat_history/attachment_store.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/fake_engine.hpp"
#include "support/forged_consent.hpp"
#include "support/image_bytes.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/program.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
using cancellation::CancelRegistry;
using tavvel_test::read_file;
using tavvel_test::write_file;

// A distinctive text that `args` puts into each cloud request, so that the last test can search
// the log for it.
constexpr const char* kToken = "secret-cloud-token-7";
// The id in the front matter is the `documentId` the tests send. `args` passes the same text
// without the front matter. The word "penalty" is what the scripted searches look for, and "The
// seller delivers." is what the test without tools expects to find in the prompt.
constexpr const char* kContract =
    "---\nid: doc_a\n---\n# Contract\n\nThe seller delivers.\nA penalty of 5% applies.\n";

// One scripted HTTP answer of the cloud mock. A status other than 200 plays a failing service.
struct CloudReply {
    int status = 200;
    std::string body;
};

Json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
Json tool_block(const std::string& id, const std::string& name, Json input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
Json thinking_block(const std::string& text, const std::string& signature) {
    return {{"type", "thinking"}, {"thinking", text}, {"signature", signature}};
}
// The stop reason steers the turn: "end_turn" finishes it, "tool_use" makes the command run the
// tools in the blocks and ask again, and "max_tokens" marks the text as cut.
CloudReply cloud_answer(Json blocks, const std::string& stop = "end_turn") {
    return {200, Json{{"content", std::move(blocks)},
                      {"model", "cloud-m"},
                      {"stop_reason", stop},
                      {"usage", Json{{"input_tokens", 10}, {"output_tokens", 5}}}}
                     .dump()};
}
// A tool pass that succeeds, since it carries the query. The escalation test builds its own passes
// with an empty input.
CloudReply cloud_search(const std::string& id) {
    return cloud_answer(
        Json::array({tool_block(id, "search_document", Json{{"query", "penalty"}})}), "tool_use");
}

// An OpenAI-shaped answer of the local server.
std::string local_text(const std::string& content, const std::string& finish = "stop") {
    // The text sits in choices[0].message.content, and `finish` plays the part that the stop
    // reason has in the cloud's answers.
    return Json{{"choices",
                 Json::array({Json{{"index", 0},
                                   {"message", Json{{"role", "assistant"}, {"content", content}}},
                                   {"finish_reason", finish}}})},
                {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
        .dump();
}

// The fixture scripts two model servers. Cloud answers wait in `replies_` and are handed out in
// order, while the bodies received pile up in `bodies_`. The local fake engine works through files
// in `script_`: it answers with reply-N and leaves what it was sent in request-N.json, both
// counted from 0. Tests script the answers first, call the command and then read what was sent.
class DocumentChatCommand : public ::testing::Test {
  protected:
    DocumentChatCommand() {
        log::set_quiet(true);
        const fs::path data = app_.app().folders().app_data;
        fs::create_directories(data);
        fs::create_directories(script_);
        // The canonical path has no symbolic links. The workspace root in the configuration and
        // the `filePath` of each request are both built from it, so they agree letter by letter.
        ws_ = fs::canonical(tmp_.path()) / "ws";
        fs::create_directories(ws_);
        write_file(ws_ / "contract.md", kContract);
        EXPECT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({ws_.string(), true});
        EXPECT_TRUE(config_->save_user_config(user));
        // The fixture opens the database itself and hands the same object to the app below, so the
        // tests' own queries see the rows the commands write.
        auto opened = database::Database::open(data / "tavvel.db");
        EXPECT_TRUE(opened) << opened.error().message();
        db_ = *opened;
        EXPECT_TRUE(database::indexing_switch::write(*db_, false));
        // A local model has to be installed for the "Local" tests, but it is not loaded here. They
        // therefore start with no model in the engine, and a test that needs a particular one
        // loads it itself.
        auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
        record.context_length = 4096;
        tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);
        chat_ = std::make_shared<ls::ChatEngineHandle>(
            app_.app(), tavvel_test::fake_chat_engine_options(script_));
        auto tavvels =
            tavvels::registry::TavvelRegistry::with_playbook_availability(*config_, true);
        EXPECT_TRUE(tavvels) << tavvels.error().message();
        auto prompts = prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        EXPECT_TRUE(prompts) << prompts.error().message();

        // Commands find these objects by type in the app, so they must all be registered before
        // the first call. The fixture keeps its own pointers to some of them and can look at the
        // cancel registry or the database afterwards.
        auto& app = app_.app();
        app.manage<filesystem::TavvelConfig>(config_);
        app.manage<filesystem::write_guard::WriteGuard>(
            std::make_shared<filesystem::write_guard::WriteGuard>());
        app.manage<ls::ChatEngineHandle>(chat_);
        app.manage<database::Database>(db_);
        app.manage<tavvels::registry::TavvelRegistry>(*tavvels);
        app.manage<prompts::PromptRegistry>(*prompts);
        app.manage<CancelRegistry>(cancels_);
        // Points the cloud client at the mock's address and gives it the mock's certificate file,
        // so that the HTTPS connection can be verified.
        app.manage<providers::CloudSettings>(std::make_shared<providers::CloudSettings>(
            providers::CloudSettings{cloud_.base_url(), cloud_.ca_file().string()}));
        cloud_.route(std::string(providers::cloud_proxy::kCompletionPath),
                     [this](const httplib::Request& req, httplib::Response& res) {
                         // The handler runs on a thread of the mock server while the test's thread
                         // fills or reads the same lists, so both sides take the lock.
                         std::lock_guard lock(mutex_);
                         // Stored before an answer is chosen, so a request beyond the script is
                         // counted too and shows up in the size checks on `bodies()`.
                         bodies_.push_back(req.body);
                         // With the script used up the mock answers 500. A turn that makes one
                         // call too many then gets an error it can report instead of a made-up
                         // success.
                         CloudReply reply{500, R"({"error":"The script has no further answer."})"};
                         if (!replies_.empty()) {
                             reply = std::move(replies_.front());
                             replies_.pop_front();
                         }
                         res.status = reply.status;
                         res.set_content(reply.body, "application/json");
                     });
    }
    // The engine is stopped while the app and the folders it uses still exist; the members are
    // destroyed after this body has run.
    ~DocumentChatCommand() override { chat_->shutdown(); }

    // Adds to the end of the queue and does not clear it, so a test may script one turn at a time.
    // An answer left over from one turn would be served first in the next.
    void script(std::vector<CloudReply> replies) {
        std::lock_guard lock(mutex_);
        for (auto& r : replies) replies_.push_back(std::move(r));
    }
    // Returns parsed copies of all bodies since the start of the test or the last clear, over all
    // turns.
    std::vector<Json> bodies() {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& b : bodies_) out.push_back(Json::parse(b));
        return out;
    }
    // `n` counts from 0 over the whole test, not per call.
    Json local_request(int n) {
        return Json::parse(read_file(script_ / ("request-" + std::to_string(n) + ".json")));
    }

    // The defaults describe a cloud turn on the contract in the workspace. Tests change or erase
    // single keys in the returned object to build their special cases.
    Json args(const std::string& message, const std::string& provider = "Cloud") {
        Json a{
            {"provider", provider},
            {"documentId", "doc_a"},
            {"message", message},
            {"documentContent", "# Contract\n\nThe seller delivers.\nA penalty of 5% applies.\n"},
            {"documentTitle", "Contract"},
            {"filePath", (ws_ / "contract.md").string()}};
        // A local turn carries no token at all.
        if (provider == "Cloud") a["authToken"] = kToken;
        return a;
    }
    shell::Response call(const Json& a) { return app_.invoke("chat_document_with_tools", a); }
    // Stores a message through the real command, so the history has the form the chat will read.
    // Each call takes the next day as its time: the sixth message gets day 06. There is room for
    // nine, since a tenth would give day "010".
    void save_message(const std::string& id, const std::string& type, const std::string& text,
                      Json attachments = nullptr) {
        Json m{{"id", id},
               {"documentId", "doc_a"},
               {"messageType", type},
               {"createdAt", "2024-01-0" + std::to_string(++saved_)},
               {"content", text}};
        // With the default null the key is left out altogether instead of being sent as null.
        if (!attachments.is_null()) m["attachments"] = attachments;
        const auto r = app_.invoke("save_chat_message", Json{{"message", m}});
        ASSERT_TRUE(r.ok) << r.value;
    }

    // Members are built in the order they are declared, and `script_`, `app_` and `config_` take
    // their paths from this one, so it has to stay first. It is also destroyed last, after all
    // that uses the folder.
    tavvel_test::TempDir tmp_{"tavvel-document-chat-command"};
    fs::path script_ = tmp_.path() / "script";
    fs::path ws_;
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    // The configuration lives in its own "data" folder, apart from the app's folders under "app",
    // where the database and the models are.
    std::shared_ptr<filesystem::TavvelConfig> config_ =
        std::make_shared<filesystem::TavvelConfig>(tmp_.path() / "data");
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<ls::ChatEngineHandle> chat_;
    std::shared_ptr<CancelRegistry> cancels_ = std::make_shared<CancelRegistry>();
    int saved_ = 0;
    // Guards `replies_` and `bodies_`.
    std::mutex mutex_;
    std::deque<CloudReply> replies_;
    std::vector<std::string> bodies_;
    // Declared last and so destroyed first. Its route handler uses the mutex and the two lists
    // above, which must outlive the server.
    tavvel_test::MockHub cloud_;
};

TEST_F(DocumentChatCommand, IsAnAsynchronousChatCommand) {
    const auto* entry = tavvel_test::program_table().find("chat_document_with_tools");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Chat);
    EXPECT_EQ(entry->mode, CommandMode::Async);
}

TEST_F(DocumentChatCommand, TheCloudModeFollowsTheTier) {
    struct Case {
        const char* message;
        // The expected `model_mode` of each request in order, where "quality" stands for Sonnet
        // and "fast" for Haiku.
        std::vector<std::string> modes;
    };
    // "Summarize" routes to Haiku throughout; "Analyze" plans on Sonnet and carries out on
    // Haiku after the first tool pass.
    const Case cases[] = {{"Summarize it.", {"fast", "fast"}},
                          {"Analyze the penalty clause.", {"quality", "fast"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        {
            std::lock_guard lock(mutex_);
            // Both cases run in one fixture, so the bodies of the first must go before the second
            // is counted. The answers need no clearing, since each case uses up the two it
            // scripts.
            bodies_.clear();
        }
        script({cloud_search("t1"), cloud_answer(Json::array({text_block("Done reading.")}))});
        const auto r = call(args(c.message));
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["status"], "complete");
        EXPECT_EQ(r.value["content"], "Done reading.");
        const auto sent = bodies();
        // Two requests per case: the one answered with a search and the one that gets its result.
        ASSERT_EQ(sent.size(), c.modes.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i]["model_mode"], c.modes[i]) << i;
            // The request names a mode and leaves the model out.
            EXPECT_FALSE(sent[i].contains("model")) << i;
        }
    }
}

TEST_F(DocumentChatCommand, TwoFailingPassesOnHaikuEscalateToSonnet) {
    // The search input is an empty object, so the tool call fails for want of a query. The cloud's
    // own answer is a normal 200.
    const auto failing = [](const std::string& id) {
        return cloud_answer(Json::array({tool_block(id, "search_document", Json::object())}),
                            "tool_use");
    };
    script({failing("t1"), failing("t2"), cloud_answer(Json::array({text_block("Fixed.")}))});
    const auto r = call(args("Summarize it."));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["content"], "Fixed.");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["model_mode"], "fast");
    EXPECT_EQ(sent[1]["model_mode"], "fast");
    // The first failed pass is not enough, as the second request is still "fast". After the second
    // failure in a row the third request moves up.
    EXPECT_EQ(sent[2]["model_mode"], "quality");
}

TEST_F(DocumentChatCommand, SignedThinkingKeepsTheTierAndGoesBackThisTurnOnly) {
    // The earlier exchange gives the request some history, so the test can tell this turn's
    // thinking from older messages.
    save_message("m1", "user", "Earlier question.");
    save_message("m2", "assistant", "Earlier answer.");
    // The same question as in the tier test, where the second request drops to "fast". The signed
    // thinking block is what differs here.
    script({cloud_answer(
                Json::array({thinking_block("Look for the clause.", "sig-1"),
                             tool_block("t1", "search_document", Json{{"query", "penalty"}})}),
                "tool_use"),
            cloud_answer(Json::array({text_block("It is 5%.")}))});
    const auto r = call(args("Analyze the penalty clause."));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["content"], "It is 5%.");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    // The switch to Haiku would drop a signature only Sonnet can read.
    EXPECT_EQ(sent[0]["model_mode"], "quality");
    EXPECT_EQ(sent[1]["model_mode"], "quality");
    // This turn's assistant message carries its thinking back; the earlier answer is text.
    const Json& messages = sent[1]["messages"];
    ASSERT_GE(messages.size(), 4u);
    // The request ends with the tool's result, so the assistant message that asked for it is the
    // last but one.
    const Json& turn = messages[messages.size() - 2];
    EXPECT_EQ(turn["role"], "assistant");
    EXPECT_EQ(turn["content"][0]["type"], "thinking");
    EXPECT_EQ(turn["content"][0]["thinking"], "Look for the clause.");
    EXPECT_EQ(turn["content"][0]["signature"], "sig-1");
    bool earlier_seen = false;
    // Visits the messages before that assistant turn. With six messages these are 0 to 3. Writing
    // the bound as a sum avoids an unsigned subtraction.
    for (std::size_t i = 0; i + 2 < messages.size(); ++i) {
        for (const auto& block : messages[i]["content"]) {
            EXPECT_NE(block.value("type", ""), "thinking") << i;
            if (block.value("text", "").find("Earlier answer.") != std::string::npos)
                earlier_seen = true;
        }
    }
    // Without this check the loop would also pass if the history had been left out of the request.
    EXPECT_TRUE(earlier_seen);
}

TEST_F(DocumentChatCommand, A429AfterACutAnswerFailsTheCall) {
    // The cut answer makes the command try again, and that second request is refused. The error
    // wins: the half text from the first answer is not returned as a result.
    script({cloud_answer(Json::array({text_block("Half")}), "max_tokens"),
            {429, R"({"error":"rate limited"})"}});
    const auto r = call(args("Summarize it."));
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find("429"), std::string::npos) << r.value;
    // The call must take itself off the cancel registry on the failing path too.
    EXPECT_EQ(cancels_->registered("doc_a"), 0u);
}

TEST_F(DocumentChatCommand, TheCloudBudgetOfTenEndsInAFinalCallWithTools) {
    std::vector<CloudReply> replies;
    // Ten passes use up the budget, and the eleventh answer is for the closing call. The ids t0 to
    // t9 keep the tool calls distinct.
    for (int i = 0; i < 10; ++i) replies.push_back(cloud_search("t" + std::to_string(i)));
    replies.push_back(cloud_answer(Json::array({text_block("All read.")})));
    script(std::move(replies));
    const auto r = call(args("Summarize it."));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["status"], "complete");
    EXPECT_EQ(r.value["content"], "All read.");
    EXPECT_EQ(r.value["tool_calls"].size(), 10u);
    const auto sent = bodies();
    // Ten requests answered with a search plus one final request.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_TRUE(sent[10].contains("tools"));
    // The closing call offers the same tools as the tenth request, although the budget for using
    // them is spent.
    EXPECT_EQ(sent[10]["tools"], sent[9]["tools"]);
    // The cost log gets one row per request, the final one included, not one row per turn.
    auto rows = db_->with_conn([](const database::Connection& conn) {
        return conn.query_value<int64_t>(
            "SELECT COUNT(*) FROM request_cost_log WHERE provider = 'cloud'");
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 11);
}

TEST_F(DocumentChatCommand, EarlierImagesTravelWithinTheByteBudget) {
    const fs::path data = app_.app().folders().app_data;
    // Saves an image through the attachment store and returns its id together with its bytes. The
    // different fill letters make the three images distinguishable in the request.
    const auto save = [&](std::size_t bytes, char fill) {
        const std::string png = tavvel_test::image_bytes("image/png", {}, bytes, fill);
        shell::Bytes body(png.begin(), png.end());
        auto saved = services::chat_attachments::save_attachment(
            data, &body, {{"x-attachment-mime", "image/png"}});
        EXPECT_TRUE(saved) << saved.error().message();
        return std::make_pair(saved ? saved->id : std::string(), png);
    };
    // Newest first: the 4 MB image fits, the 2 MB one behind it no longer does, the small
    // oldest one does.
    const auto oldest = save(1000, 'a');
    const auto middle = save(2'000'000, 'b');
    const auto newest = save(4'000'000, 'c');
    const auto meta = [](const std::string& id) {
        return Json::array({Json{{"id", id}, {"mime", "image/png"}}});
    };
    // Messages are saved oldest first, since `save_message` gives each a later time than the one
    // before.
    save_message("m1", "user", "First picture.", meta(oldest.first));
    save_message("m2", "assistant", "Seen.");
    save_message("m3", "user", "Second picture.", meta(middle.first));
    save_message("m4", "assistant", "Seen.");
    save_message("m5", "user", "Third picture.", meta(newest.first));
    save_message("m6", "assistant", "Seen.");
    script({cloud_answer(Json::array({text_block("Three pictures.")}))});
    const auto r = call(args("Summarize it."));
    ASSERT_TRUE(r.ok) << r.value;
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    const std::string body = sent[0].dump();
    EXPECT_NE(body.find(util::base64_encode(newest.second)), std::string::npos);
    EXPECT_NE(body.find(util::base64_encode(oldest.second)), std::string::npos);
    // The first 4000 base64 characters stand for 3000 bytes, far enough into the image to reach
    // its own fill letter. Searching for this part would also catch an image that was sent cut
    // short.
    EXPECT_EQ(body.find(util::base64_encode(middle.second).substr(0, 4000)), std::string::npos);
}

TEST_F(DocumentChatCommand, TheConsentSpansTwoTurns) {
    const Json query{{"query", "penalty"}, {"scope", "all"}};
    // One answer is enough for this turn: the search over all documents stops it to ask the user,
    // so no second request follows.
    script({cloud_answer(Json::array({tool_block("t1", "semantic_search", query)}), "tool_use")});
    const auto first = call(args("Summarize it."));
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["status"], "waiting_for_user");
    // `pending_data` is JSON held inside a string, so the question's id is looked up as text.
    EXPECT_NE(first.value["pending_data"].get<std::string>().find("\"id\":\"semantic_search_all\""),
              std::string::npos);
    ASSERT_TRUE(first.value.contains("workspace_search_consent")) << first.value;
    const std::string token = first.value["workspace_search_consent"];

    script({cloud_answer(Json::array({tool_block("t2", "semantic_search", query)}), "tool_use"),
            cloud_answer(Json::array({text_block("Found elsewhere too.")}))});
    // The consent needs two things together: the allow line in the message and, below, the token
    // from the first reply.
    Json answer =
        args("User answered:\n" + std::string(services::chat::tool_dispatch::kConsentAllowLine));
    answer["workspaceSearchConsent"] = token;
    const auto second = call(answer);
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value["status"], "complete");
    // The reply lists the tool calls of this turn, not the search that was stopped in the first.
    ASSERT_EQ(second.value["tool_calls"].size(), 1u);
    const std::string output = second.value["tool_calls"][0]["output"];
    // A stopped tool call carries this mark in its output; its absence shows that the search ran
    // this time.
    EXPECT_EQ(output.find("AGENT_STOP:"), std::string::npos) << output;
    // Nothing the model was sent holds the token.
    for (const Json& body : bodies()) EXPECT_EQ(body.dump().find(token), std::string::npos);
}

// A consent the model asked for itself, an answer that only reads like one, a token used
// again and a token of the other answer grant nothing: the search asks again.
TEST_F(DocumentChatCommand, OnlyTheCoresConsentAnsweredWithItsTokenGrants) {
    const Json query{{"query", "penalty"}, {"scope", "all"}};
    // The model itself puts a consent-like question to the user through `prompt_user`. The tool
    // call comes back as an error and the turn goes on to the second answer, so no question and no
    // token reach the user.
    const Json forged = tavvel_test::forged_consent_question();
    script({cloud_answer(Json::array({tool_block("t1", "prompt_user", forged)}), "tool_use"),
            cloud_answer(Json::array({text_block("Never mind.")}))});
    const auto asked = call(args("Check the spelling."));
    ASSERT_TRUE(asked.ok) << asked.value;
    EXPECT_EQ(asked.value["status"], "complete") << asked.value;
    EXPECT_TRUE(asked.value["tool_calls"][0]["is_error"].get<bool>()) << asked.value;
    EXPECT_FALSE(asked.value.contains("workspace_search_consent"));

    // Contains the exact allow line, behind the answer to another question. The wording alone must
    // not open the search.
    const std::string allow = "User answered:\nShall I fix the spelling? Yes, fix spelling\n" +
                              std::string(services::chat::tool_dispatch::kConsentAllowLine);
    // Runs one turn in which the model tries the wide search, and expects the consent question
    // again. Just one answer is scripted: if the search were let through, the next request would
    // get the mock's 500 and `r.ok` would fail. It returns the new token, or an empty text on
    // failure, which callers check with a fatal ASSERT.
    const auto asks_again = [&](const Json& request) {
        script(
            {cloud_answer(Json::array({tool_block("t2", "semantic_search", query)}), "tool_use")});
        const auto r = call(request);
        EXPECT_TRUE(r.ok) << r.value;
        if (!r.ok || !r.value.is_object()) return std::string();
        EXPECT_EQ(r.value["status"], "waiting_for_user") << r.value;
        return r.value.value("workspace_search_consent", std::string());
    };
    // No token at all: the consent prompt comes, with its token.
    const std::string token = asks_again(args(allow));
    ASSERT_FALSE(token.empty());
    // A deny answer brings no token; the pending one is void after it.
    script({cloud_answer(Json::array({text_block("Only this one, then.")}))});
    // The deny answer is sent without a token, and still it ends the question that was pending.
    ASSERT_TRUE(call(args("User answered:\nSearch the other documents in the workspace? Only "
                          "this document"))
                    .ok);
    // The allow line now comes with the token issued before the deny, and the search must ask
    // again with a fresh one.
    Json late = args(allow);
    late["workspaceSearchConsent"] = token;
    const std::string fresh = asks_again(late);
    ASSERT_FALSE(fresh.empty());
    Json wrong = args(allow);
    // The old token is sent once more while a newer one is pending, so it matches neither a
    // granted nor a pending consent. The checks are inside `asks_again`, and the returned token is
    // not needed.
    wrong["workspaceSearchConsent"] = token;
    (void)asks_again(wrong);
}

TEST_F(DocumentChatCommand, ARepeatedUserTurnIsSentOnce) {
    // The history already ends with the very text the call sends, as when the question was saved
    // before the turn began.
    save_message("m1", "user", "Is there a penalty?");
    write_file(script_ / "reply-0", local_text("Yes, 5%."));
    const auto r = call(args("Is there a penalty?", "Local"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["content"], "Yes, 5%.");
    // Nothing was loaded when the turn began: the engine's default names the model.
    EXPECT_EQ(r.value["model"], std::string(engine::model_registry::default_chat_model_id()));
    const std::string body = local_request(0).dump();
    std::size_t count = 0;
    // Counts over the whole request, so a copy in any message or in the prompt would raise the
    // number to 2.
    for (std::size_t at = body.find("Is there a penalty?"); at != std::string::npos;
         at = body.find("Is there a penalty?", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << body;
    auto rows = db_->with_conn([](const database::Connection& conn) {
        return conn.query_value<int64_t>(
            "SELECT COUNT(*) FROM request_cost_log WHERE provider = 'local'");
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 1);
}

// The local server says "length" where the cloud says "max_tokens": the turn treats both
// alike, with one retry on a larger budget and then the cut text with its note.
TEST_F(DocumentChatCommand, ACutLocalAnswerIsRetriedThenMarkedCut) {
    write_file(script_ / "reply-0", local_text("The penalty is", "length"));
    // The second answer is cut as well, which shows what happens when the retry does not help
    // either.
    write_file(script_ / "reply-1", local_text("The penalty is 5% of", "length"));
    const auto r = call(args("Explain the penalty.", "Local"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["status"], "complete");
    // The retry's text replaces the first attempt. Joining the two would give "The penalty is"
    // twice.
    EXPECT_EQ(r.value["content"],
              "The penalty is 5% of\n\n" + std::string(services::chat::kCutOffNote));
    ASSERT_TRUE(fs::exists(script_ / "request-1.json"));
    // The retry has to ask for more room than the first request did, or it would be cut at the
    // same place.
    EXPECT_GT(local_request(1)["max_tokens"].get<int64_t>(),
              local_request(0)["max_tokens"].get<int64_t>());
    // One retry is the limit: a second cut answer is final and no third request goes out.
    EXPECT_FALSE(fs::exists(script_ / "request-2.json"));
}

TEST_F(DocumentChatCommand, TheLoadedModelsRecordDecidesWhetherToolsAreOffered) {
    auto record = tavvel_test::sample_record("plain", "Q4_K_M");
    record.supports_tools = false;
    tavvel_test::install_model(app_.app().folders().app_data / "models", record, "not a header",
                               1 << 20);
    // Loaded explicitly, because the record that counts is that of the model in the engine. With
    // nothing loaded the turn would take the default model instead.
    ASSERT_TRUE(chat_->load_model("plain"));
    write_file(script_ / "reply-0", local_text("Plain answer."));
    const auto r = call(args("Is there a penalty?", "Local"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["content"], "Plain answer.");
    EXPECT_EQ(r.value["model"], "plain");
    const Json sent = local_request(0);
    EXPECT_FALSE(sent.contains("tools")) << sent.dump();
    // Without tools the document itself is the model's source.
    EXPECT_NE(sent["messages"].dump().find("The seller delivers."), std::string::npos);
}

// A rule the answer asks to keep would be written into the file's front matter: where the
// path names no regular file, nothing is read from it and nothing replaces it.
TEST_F(DocumentChatCommand, ASpecialFileAtThePathIsNeitherReadNorReplaced) {
    const std::string answer = "Answered.\n\n[CONSTRAINT: Use formal tone]";
    // In the regular file the rule is kept.
    write_file(script_ / "reply-0", local_text(answer));
    // This first run shows that the bracketed line does change a regular file. Without it, the
    // missing `memory_changes` in the cases below would prove nothing.
    const auto kept = call(args("Hello", "Local"));
    ASSERT_TRUE(kept.ok) << kept.value;
    EXPECT_TRUE(kept.value.contains("memory_changes")) << kept.value;
    EXPECT_NE(read_file(ws_ / "contract.md").find("Use formal tone"), std::string::npos);
    // Starts at 1 because the run above used reply-0 and request-0. The number ties the file name,
    // the scripted answer and the recorded request together, so it must rise once per case.
    int n = 1;
    for (const auto& special : tavvel_test::special_cases()) {
        SCOPED_TRACE(tavvel_test::special_kind_name(special.kind));
        const fs::path path = ws_ / ("special-" + std::to_string(n) + ".md");
        // Opening a pipe that has no writer blocks, and reading /dev/zero does not end, so a
        // command that tried to read such a path would hang the test instead of failing it.
        tavvel_test::SpecialFile file(special.kind, path);
        ASSERT_TRUE(file.made());
        write_file(script_ / ("reply-" + std::to_string(n)), local_text(answer));
        Json a = args("Hello", "Local");
        a["filePath"] = path.string();
        const auto r = call(a);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["status"], "complete");
        EXPECT_FALSE(r.value.contains("memory_changes")) << r.value;
        // The turn still reaches the model: a path that cannot be read costs the stored rules, not
        // the answer.
        EXPECT_TRUE(fs::exists(script_ / ("request-" + std::to_string(n) + ".json")));
        // Checks that the same object is still at the path. Replacing it by writing a new file
        // there would leave a regular file in its place.
        switch (special.kind) {
            case tavvel_test::SpecialKind::NamedPipe:
                EXPECT_TRUE(tavvel_test::is_named_pipe(path));
                break;
            case tavvel_test::SpecialKind::EndlessDevice:
                EXPECT_EQ(fs::read_symlink(path), "/dev/zero");
                break;
            case tavvel_test::SpecialKind::Folder:
                // symlink_status does not follow links, so the path itself must still be a folder.
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
                break;
        }
        ++n;
    }
}

TEST_F(DocumentChatCommand, AnUnknownDocumentNeedsATitle) {
    Json a = args("Hello", "Local");
    // "doc_a" has no stored record in this test, so the title in the request is the one thing the
    // command could go by.
    a.erase("documentTitle");
    const auto r = call(a);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Document not found and no title provided");
    // The refusal comes before any request to the model, and the call leaves no entry in the
    // cancel registry.
    EXPECT_EQ(cancels_->registered("doc_a"), 0u);
    EXPECT_FALSE(fs::exists(script_ / "request-0.json"));
}

TEST_F(DocumentChatCommand, AStopWhileTheMemoryIsReadStillStopsTheTurn) {
    auto hooks = std::make_shared<commands::llm::DocumentChatHooks>();
    std::vector<std::string> paths;
    // Runs inside the chat call, just before the document's memory is read, and sends the stop
    // from there. This places the stop after the turn has begun and before the first model
    // request, without relying on timing.
    hooks->before_memory_head = [&](const std::string& path) {
        paths.push_back(path);
        const auto cancelled = app_.invoke("cancel_chat", Json{{"documentId", "doc_a"}});
        EXPECT_TRUE(cancelled.ok);
    };
    // The command finds the hooks as managed state, so they must be registered before the call.
    app_.app().manage<commands::llm::DocumentChatHooks>(hooks);
    const auto r = call(args("Hello", "Local"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(paths, std::vector<std::string>{(ws_ / "contract.md").string()});
    // A stopped turn is a success with status "cancelled", not an error. The text comparison pins
    // all the keys and their order, with empty content and no tool calls.
    EXPECT_EQ(r.value.dump(), std::string(R"({"content":"","tool_calls":[],"model":")") +
                                  std::string(engine::model_registry::default_chat_model_id()) +
                                  R"(","mutations":[],"status":"cancelled","cancelled":true})");
    EXPECT_FALSE(fs::exists(script_ / "request-0.json"));
    EXPECT_EQ(cancels_->registered("doc_a"), 0u);
}

TEST_F(DocumentChatCommand, TheTokenReachesNoLogLine) {
    log::Capture logs;
    // At Trace the capture receives the most detailed lines too, where a whole request would be
    // most likely to appear.
    log::set_level(log::Level::Trace);
    script({cloud_search("t1"), cloud_answer(Json::array({text_block("Done.")}))});
    const auto r = call(args("Summarize it."));
    // Put back before the first ASSERT, since a failing one leaves the test at once and the level
    // would stay at Trace for the tests after it.
    log::set_level(log::Level::Info);
    ASSERT_TRUE(r.ok) << r.value;
    // An empty capture would let the loop below pass without checking anything.
    ASSERT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_TRUE(logs.contains("[Router] planning=Haiku execution=Haiku auto=true"));
}

}  // namespace
