// `chat_document_with_tools` on the local engine against the real llama-server with the tiny
// model, held by a grammar to one answer: an `edit_document` call in tool-call tags, which the
// turn ends on for the user's review and whose edit the reference applier and a guarded save
// carry into the file; then a rule tag, which the turn writes into the memory block alone.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/mutation_applier.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
using tavvel_lib::Json;

// A front matter as the program writes one.
constexpr const char* kFrontMatter =
    "---\nid: doc_peer\ntitle: Contract\ncreated: 2026-01-02T03:04:05Z\n"
    "modified: 2026-01-02T03:04:05Z\nstatus: active\n";
// This is kFrontMatter, the closing fence, a blank line and then kBody. Both tests build their
// expected files from kFrontMatter, so a change to one of these constants has to be made in the
// others.
constexpr const char* kDocument =
    "---\nid: doc_peer\ntitle: Contract\ncreated: 2026-01-02T03:04:05Z\n"
    "modified: 2026-01-02T03:04:05Z\nstatus: active\n---\n\n# Contract\n\nA penalty of 5% "
    "applies.\n";
// The text a turn sends as documentContent, without the front matter. The positions of an edit are
// counted from its first character.
constexpr const char* kBody = "# Contract\n\nA penalty of 5% applies.\n";

// The root rule is a single literal with no alternatives, so the weights of the model have no say
// in the answer: it can only spell out this call, which replaces "5%" with "7%".
constexpr const char* kEditGrammar =
    "root ::= \"<tool_call>\\n{\\\"name\\\": \\\"edit_document\\\", \\\"arguments\\\": "
    "{\\\"operations\\\": [{\\\"action\\\": \\\"replace\\\", \\\"find\\\": \\\"5%\\\", "
    "\\\"replace\\\": \\\"7%\\\"}]}}\\n</tool_call>\"\n";
// Plain words come before the tag so that the test can tell what is kept as the answer, "Noted.",
// from what is taken out of it.
constexpr const char* kRuleGrammar = "root ::= \"Noted. [CONSTRAINT: Use formal tone]\"\n";

// Gives whole milliseconds, the unit the tests pass as expectedModifiedMs. The nanoseconds are
// cut, not rounded: 10 s and 1,999,999 ns give 10001. A path that stat cannot read gives -1.
int64_t modified_ms(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Wires a headless app to a workspace with one document, a database and a chat engine whose launch
// arguments carry a grammar file. SetUp starts no turn; a test first calls use_grammar, which
// writes the file and loads the model, and then turn.
class DocumentChatPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        tavvel_lib::log::set_quiet(true);
        auto& app = headless.app();
        auto installed = install_tiny_chat_model(app.folders().app_data);
        ASSERT_TRUE(installed) << installed.error().message();
        // canonical needs a path that exists, so it resolves the temporary folder first and "ws"
        // is added afterwards. The workspace root and the document path then share one resolved
        // prefix.
        ws = fs::canonical(tmp.path()) / "ws";
        fs::create_directories(ws);
        file = ws / "contract.md";
        write_file(file, kDocument);

        // The data folder has to be there before the user config is saved and the database is
        // opened in it.
        ASSERT_TRUE(config->ensure_app_data());
        tavvel_lib::filesystem::UserConfig user;
        // The document lies directly under this root, so the commands work on a file inside a
        // configured workspace.
        user.workspaces.roots.push_back({ws.string(), true});
        ASSERT_TRUE(config->save_user_config(user));
        auto db = tavvel_lib::database::Database::open(config->db_path());
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        auto tavvels = tavvel_lib::tavvels::registry::TavvelRegistry::with_playbook_availability(
            *config, true);
        ASSERT_TRUE(tavvels) << tavvels.error().message();
        auto prompts = tavvel_lib::prompts::PromptRegistry::create(tmp.path() / "prompts.yaml");
        ASSERT_TRUE(prompts) << prompts.error().message();

        auto options = two_thread_chat_options();
        // Kept so that the new hook can call it first. Assigning adjust_spawn replaces the old
        // function, and whatever it set for the tiny model would be lost without this copy.
        auto before = options.adjust_spawn;
        // The lambda holds a copy of the shared pointer, not of the path. It reads the path when a
        // server is launched, so a grammar chosen after SetUp still reaches the next launch.
        options.adjust_spawn = [before,
                                grammar = grammar](tavvel_lib::engine::sidecar::SpawnRequest& r) {
            if (before) before(r);
            r.args.insert(r.args.end(), {"--grammar-file", grammar->string()});
        };
        engine = std::make_shared<ls::ChatEngineHandle>(app, options);
        // The app is given the same config, database and engine objects the fixture holds. That is
        // how a test can change the engine's grammar and read through db_ what a command has
        // logged.
        app.manage<tavvel_lib::filesystem::TavvelConfig>(config);
        app.manage<tavvel_lib::filesystem::write_guard::WriteGuard>(
            std::make_shared<tavvel_lib::filesystem::write_guard::WriteGuard>());
        app.manage<ls::ChatEngineHandle>(engine);
        app.manage<tavvel_lib::database::Database>(db_);
        app.manage<tavvel_lib::tavvels::registry::TavvelRegistry>(*tavvels);
        app.manage<tavvel_lib::prompts::PromptRegistry>(*prompts);
        app.manage_new<tavvel_lib::cancellation::CancelRegistry>();
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed assertion, and the engine may not have
        // been made by then.
        if (engine) engine->shutdown();
    }

    // The server of the next turn runs with this grammar.
    void use_grammar(const char* text) {
        // A grammar file is read from the launch arguments, so the running server has to go before
        // load_model can start one with the new file. The counter gives each grammar its own name:
        // 1.gbnf, then 2.gbnf.
        engine->shutdown();
        *grammar = tmp.path() / (std::to_string(++grammars) + ".gbnf");
        write_file(*grammar, text);
        ASSERT_TRUE(engine->load_model(kTinyChatModelId));
    }

    // Sends the body as the content and the path of the whole file beside it, as the two differ by
    // the front matter. The documentId is the id in that front matter and the one the cost query
    // looks for. The long limit leaves room for real generation.
    tavvel_lib::shell::Response turn(const std::string& message) {
        return headless.invoke("chat_document_with_tools",
                               Json{{"provider", "Local"},
                                    {"documentId", "doc_peer"},
                                    {"message", message},
                                    {"documentContent", kBody},
                                    {"documentTitle", "Contract"},
                                    {"filePath", file.string()}},
                               {}, std::chrono::seconds(300));
    }

    // Declared first because headless and config build their paths from it. Members are destroyed
    // in reverse order, so the folder also outlives them.
    TempDir tmp{"tavvel-document-chat-peer"};
    tavvel_lib::shell::HeadlessApp headless{tavvel_lib::shell::Folders::under(tmp.path() / "app"),
                                            program_dispatch()};
    // Uses "data", apart from the "app" folder of the headless app: the model is installed under
    // the app's folders, while the user config and the database belong here.
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config =
        std::make_shared<tavvel_lib::filesystem::TavvelConfig>(tmp.path() / "data");
    std::shared_ptr<tavvel_lib::database::Database> db_;
    std::shared_ptr<ls::ChatEngineHandle> engine;
    // Shared with the spawn hook. use_grammar assigns through the pointer; pointing this member at
    // a new object would leave the hook with the old path.
    std::shared_ptr<fs::path> grammar = std::make_shared<fs::path>();
    int grammars = 0;
    fs::path ws, file;
};

// Follows one edit from the model's answer to the disk. The turn only proposes it, the applier
// turns the proposal into text, and the save command writes that text under the time read at the
// start.
TEST_F(DocumentChatPeer, AnEditReviewIsAppliedAndSavedThroughTheGuard) {
    use_grammar(kEditGrammar);
    // Taken before the turn, as an editor would on opening the file. The first save below passes
    // only if the turn has left the file alone.
    const int64_t read_ms = modified_ms(file);
    const auto r = turn("Raise the penalty to 7%.");
    ASSERT_TRUE(r.ok) << r.value;
    const Json& v = r.value;
    EXPECT_EQ(v["status"], "waiting_for_user") << v;
    EXPECT_EQ(v["model"], kTinyChatModelId);
    // Checked before the lookup, because operator[] on a const object cannot add a missing key and
    // needs it to be there.
    ASSERT_TRUE(v.contains("pending_data")) << v;
    // rfind with position 0 can match only at the start, so a result of 0 means the string begins
    // with the prefix.
    EXPECT_EQ(v["pending_data"].get<std::string>().rfind("EDIT_REVIEW:", 0), 0u) << v;
    ASSERT_EQ(v["tool_calls"].size(), 1u) << v;
    EXPECT_EQ(v["tool_calls"][0]["tool_name"], "edit_document");
    // "# Contract" is 10 units, the two newlines make 12 and "A penalty of " adds 13, so the edit
    // starts at 25. "5%" is two units long and `to` is exclusive, which gives 27.
    ASSERT_EQ(v["mutations"].size(), 1u) << v;
    // The edit's place counts UTF-16 units of the body: "5%" after "# Contract\n\nA penalty of ".
    EXPECT_EQ(
        v["mutations"][0],
        (Json{{"type", "replace"}, {"find", "5%"}, {"content", "7%"}, {"from", 25}, {"to", 27}}));

    // One turn has to leave exactly one cost row, filed under the local provider and this
    // document.
    auto rows = db_->with_conn([](const tavvel_lib::database::Connection& conn) {
        return conn.query_value<int64_t>(
            "SELECT COUNT(*) FROM request_cost_log WHERE provider = 'local' AND document_id = "
            "'doc_peer'");
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 1);

    auto mutation = mutation_from_json(v["mutations"][0]);
    ASSERT_TRUE(mutation) << mutation.error().message();
    // The applier gets the whole document although the positions count from the body. The expected
    // text shows that the front matter comes through unchanged and only the figure differs.
    auto applied = apply_mutations(kDocument, {*mutation});
    ASSERT_TRUE(applied) << applied.error().message();
    const std::string expected =
        std::string(kFrontMatter) + "---\n\n# Contract\n\nA penalty of 7% applies.\n";
    ASSERT_EQ(*applied, expected);
    const auto saved = headless.invoke(
        "save_document_file",
        Json{{"filePath", file.string()}, {"content", *applied}, {"expectedModifiedMs", read_ms}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(read_file(file), expected);

    // A change on disk after the read: the save with the old time is refused.
    write_file(file, "changed elsewhere\n");
    // Content and expected time are those of the save that was just accepted; only the file has
    // changed. Reading it back shows that the refusal came before anything was written.
    const auto refused = headless.invoke(
        "save_document_file",
        Json{{"filePath", file.string()}, {"content", *applied}, {"expectedModifiedMs", read_ms}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(read_file(file), "changed elsewhere\n");
}

TEST_F(DocumentChatPeer, ARuleTagChangesOnlyTheMemoryBlock) {
    use_grammar(kRuleGrammar);
    const auto r = turn("Keep it formal from now on.");
    ASSERT_TRUE(r.ok) << r.value;
    const Json& v = r.value;
    EXPECT_EQ(v["status"], "complete") << v;
    // Both the tag and the space in front of it are gone from the answer the user sees.
    EXPECT_EQ(v["content"], "Noted.");
    // rules_before is empty because the document starts without a `tavvel` key, so the one added
    // rule is also the first.
    EXPECT_EQ(v["memory_changes"], (Json{{"added_rules", Json::array({"Use formal tone"})},
                                         {"rules_before", Json::array()}}))
        << v;
    // The front matter gained the `tavvel` key; every other line is as it was.
    EXPECT_EQ(read_file(file), std::string(kFrontMatter) +
                                   "tavvel:\n  constraints:\n    - Use formal tone\n---\n\n"
                                   "# Contract\n\nA penalty of 5% applies.\n");
}

}  // namespace
}  // namespace tavvel_test
