// The start of a chat turn below the command: what is gathered from the stored conversation,
// the attachment store, the index row or the page's title, the head of the document's file
// and the provider; and the steps that write after the preparation, where a memory write that
// cannot happen leaves the turn and the steps after it untouched.

#include "services/chat/start_turn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "database/indexing_switch.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "services/chat_history/attachment_store.hpp"
#include "services/chat_history/message_store.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/image_bytes.hpp"
#include "support/program.hpp"
#include "support/scripted_chat_provider.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::services::chat;
namespace fs = std::filesystem;
using providers::ProviderType;
using tavvel_test::ScriptedChatProvider;

// The front matter holds a tavvel block with one setting, the formal tone, and the text below it
// equals the content that start() sends. A tone found in a gathered request must therefore come
// from the file on disk, since the page's content has no front matter.
constexpr const char* kWithMemory = "---\ntavvel:\n  tone: formal\n---\n# Lease\n\nRent is due.\n";

// Builds a real workspace, configuration, database and prompt registry in a temporary folder for
// each test, and scripts just the provider. services() and start() give a test the two inputs of a
// turn, which it may alter before calling gather_turn or start_turn; save() and stored_png() fill
// the stores those calls read.
class StartTurn : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // The temporary folder is resolved first and "ws" appended after, because canonical fails
        // on a path that does not exist yet. The resolved form matters later, when the owning root
        // is compared with ws_ for equality.
        ws_ = fs::canonical(tmp_.path()) / "ws";
        fs::create_directories(ws_);
        config_ = std::make_shared<filesystem::TavvelConfig>(tmp_.path() / "data");
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({ws_.string(), true});
        ASSERT_TRUE(config_->save_user_config(user));
        app_.app().manage(config_);
        db_ = tavvel_test::db::open_database(tmp_.path() / "tavvel.db");
        ASSERT_TRUE(database::indexing_switch::write(*db_, false));
        auto prompts = prompts::PromptRegistry::create(tmp_.path() / "prompts.yaml");
        ASSERT_TRUE(prompts) << prompts.error().message();
        prompts_ = *prompts;
    }

    // Each call returns a new struct over the same shared objects, so a test can replace one
    // callback without touching the others and still see the effects in db_ or cancels_.
    TurnServices services() {
        TurnServices s{app_.app()};
        s.database = db_;
        s.config = config_;
        s.prompts = prompts_;
        s.cancels = cancels_;
        // The callback holds this and reads answers_ when the provider is built, so a test may set
        // the answers after calling services() but must do so before start_turn. Each provider
        // built receives the whole list again, from the first answer.
        s.build_provider = [this](ProviderType, std::optional<std::string> token)
            -> Result<std::unique_ptr<providers::LLMProvider>> {
            tokens_.push_back(token.value_or("<none>"));
            auto provider = std::make_unique<ScriptedChatProvider>();
            provider->set_supports_tools(false);
            for (const auto& answer : answers_) provider->push(ScriptedChatProvider::text(answer));
            return std::unique_ptr<providers::LLMProvider>(std::move(provider));
        };
        return s;
    }

    // The default request has a title and content but no path, and uses the same document id as
    // save(). A test that needs a path, attachments or another provider sets them on the returned
    // value.
    TurnStart start(std::string message = "What is due?") {
        TurnStart s;
        s.document_id = "doc_lease";
        s.message = std::move(message);
        s.document_content = "# Lease\n\nRent is due.\n";
        s.document_title = "Lease";
        return s;
    }

    // A failed save ends this helper and marks the test failed, but the calling test still runs
    // on, because ASSERT_TRUE returns from the function it stands in.
    void save(const std::string& id, const std::string& type, const std::string& created,
              const std::string& content, std::optional<Json> attachments = std::nullopt) {
        services::chat_history::ChatMessageRecord r;
        r.id = id;
        r.document_id = "doc_lease";
        r.message_type = type;
        r.created_at = created;
        r.content = content;
        r.attachments = std::move(attachments);
        ASSERT_TRUE(services::chat_history::save_message(*db_, r));
    }

    // Stores a small PNG and returns the id the store gave it. Different fill characters make
    // images with different bytes; a failed save is recorded and gives an empty id.
    std::string stored_png(char fill) {
        const std::string png = tavvel_test::image_bytes("image/png", {}, 200, fill);
        shell::Bytes body(png.begin(), png.end());
        auto saved = services::chat_attachments::save_attachment(
            app_.app().folders().app_data, &body, {{"x-attachment-mime", "image/png"}});
        EXPECT_TRUE(saved) << saved.error().message();
        return saved ? saved->id : std::string();
    }

    DocumentChatRequest gathered(TurnStart s) {
        auto request = gather_turn(services(), std::move(s), cancel_);
        // EXPECT is used because an ASSERT cannot stand in a function that returns a value. On
        // failure the caller gets a blank request, so its own checks may then fail too; the first
        // message is the one to read.
        EXPECT_TRUE(request) << request.error().message();
        if (!request) return DocumentChatRequest{app_.app()};
        return std::move(*request);
    }

    // This must stay the first member: app_ is built from its path, and since members are
    // destroyed in reverse order the folder outlasts the app and the database handle.
    tavvel_test::TempDir tmp_{"tavvel-start-turn"};
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path() / "app"),
                            tavvel_test::program_dispatch()};
    fs::path ws_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<prompts::PromptRegistry> prompts_;
    std::shared_ptr<cancellation::CancelRegistry> cancels_ =
        std::make_shared<cancellation::CancelRegistry>();
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> answers_;
    std::vector<std::string> tokens_;
};

TEST_F(StartTurn, TheConversationIsReadBackWithoutTheMessageThePageAlreadySaved) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> stored;  // type, content
        std::vector<std::pair<std::string, std::string>> sent;    // role, content
    };
    // In the second case the last row equals the message being sent and is dropped, leaving two
    // turns of three. In the third the equal row is followed by an answer, so it is an earlier
    // question and both rows stay.
    const std::vector<Case> cases = {
        {"an empty history", {}, {}},
        {"the message itself, saved first, is not sent twice",
         {{"user", "Hello."}, {"assistant", "Hi."}, {"user", "What is due?"}},
         {{"user", "Hello."}, {"assistant", "Hi."}}},
        {"an earlier equal message stays",
         {{"user", "What is due?"}, {"assistant", "Rent."}},
         {{"user", "What is due?"}, {"assistant", "Rent."}}},
        {"tool rows are no turns",
         {{"user", "Hello."}, {"tool_result", "x"}},
         {{"user", "Hello."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database and reuse the ids m0, m1 and so on, so each must start from
        // an empty history.
        ASSERT_TRUE(services::chat_history::clear_all_messages(*db_));
        for (std::size_t i = 0; i < c.stored.size(); ++i)
            save("m" + std::to_string(i), c.stored[i].first, std::to_string(i), c.stored[i].second);
        const auto request = gathered(start());
        std::vector<std::pair<std::string, std::string>> sent;
        for (const auto& m : request.history) sent.emplace_back(m.role, m.content);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(request.message, "What is due?");
    }
}

TEST_F(StartTurn, AttachmentsCarryTheirBytesToTheCloudAndAMissingOneGoesWithout) {
    const std::string present = stored_png('p');
    const std::string earlier = stored_png('e');
    // An id under which nothing was stored. The request must still be gathered, with the entry
    // kept in its place and its data empty.
    const std::string missing(64, 'a');
    // The stored row names the image by id and type alone, so bytes found in the history must have
    // been read from the attachment store.
    save("m0", "user", "0", "Look.", Json::array({Json{{"id", earlier}, {"mime", "image/png"}}}));
    save("m1", "assistant", "1", "Seen.");
    for (const auto provider : {ProviderType::Cloud, ProviderType::Local}) {
        SCOPED_TRACE(provider == ProviderType::Cloud ? "cloud" : "local");
        auto s = start();
        s.provider = provider;
        s.attachments = {{present, "image/png", 1, 1, std::string("a.png")},
                         {missing, "image/png", std::nullopt, std::nullopt, std::nullopt}};
        const auto request = gathered(std::move(s));
        ASSERT_EQ(request.attachments.size(), 2u);
        EXPECT_EQ(request.attachments[0].id, present);
        EXPECT_EQ(request.attachments[0].name, "a.png");
        EXPECT_EQ(request.attachments[1].id, missing);
        EXPECT_TRUE(request.attachments[1].data.empty());
        ASSERT_EQ(request.history.size(), 2u);
        ASSERT_EQ(request.history[0].attachments.size(), 1u);
        const bool cloud = provider == ProviderType::Cloud;
        // For the cloud, cloud is true and the data must not be empty; for the local provider the
        // expected value turns to true, so the entry stays but carries no bytes.
        EXPECT_EQ(request.attachments[0].data.empty(), !cloud);
        EXPECT_EQ(request.history[0].attachments[0].data.empty(), !cloud);
    }
}

TEST_F(StartTurn, TheDocumentComesFromItsRowOrTheTitleAndItsMemoryFromTheFileHead) {
    const fs::path file = ws_ / "lease.md";
    tavvel_test::write_file(file, kWithMemory);

    // Neither indexed nor titled.
    auto untitled = start();
    // With the title gone and no row seeded yet, nothing names the document. gather_turn is called
    // directly because gathered() would count the expected refusal as a failure.
    untitled.document_title.reset();
    auto refused = gather_turn(services(), std::move(untitled), cancel_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kDocumentNotFound);

    // Titled by the page: no path, so no memory and no root.
    auto titled = gathered(start());
    // The file with the memory block already lies in the workspace here, so the empty fields show
    // that a title alone does not lead to it.
    EXPECT_EQ(titled.document.title, "Lease");
    EXPECT_EQ(titled.document.summary, kNoSummary);
    EXPECT_FALSE(titled.file_path);
    EXPECT_FALSE(titled.memory_block);
    EXPECT_FALSE(titled.owning_root);

    // Indexed: the row's title and path win over the page's title; the file's head gives the
    // memory block and the settings its root.
    tavvel_test::rows::seed_row(*db_, {"doc_lease",
                                       file.string(),
                                       "",
                                       "h",
                                       "2024-01-01",
                                       "Lease from the index",
                                       {{"summary", std::string("Rent.")}}});
    std::vector<std::string> heads;
    auto s = services();
    s.before_memory_head = [&](const std::string& path) { heads.push_back(path); };
    auto indexed = gather_turn(s, start(), cancel_);
    ASSERT_TRUE(indexed) << indexed.error().message();
    EXPECT_EQ(indexed->document.title, "Lease from the index");
    EXPECT_EQ(indexed->document.summary, "Rent.");
    EXPECT_EQ(indexed->file_path, file.string());
    ASSERT_TRUE(indexed->memory_block);
    EXPECT_EQ(indexed->memory_block->tone, "formal");
    EXPECT_EQ(indexed->owning_root, ws_);
    // Exactly one entry is expected: the head is read once per gathering, and from the row's path.
    EXPECT_EQ(heads, std::vector<std::string>{file.string()});

    // The page's path wins over the row's; a path that is no file gives no memory.
    auto elsewhere = start();
    elsewhere.file_path = (ws_ / "gone.md").string();
    const auto moved = gathered(std::move(elsewhere));
    EXPECT_EQ(moved.file_path, (ws_ / "gone.md").string());
    EXPECT_FALSE(moved.memory_block);
}

TEST_F(StartTurn, AProviderThatCannotBeBuiltEndsTheTurnBeforeItRuns) {
    auto s = services();
    s.build_provider =
        [](ProviderType,
           std::optional<std::string>) -> Result<std::unique_ptr<providers::LLMProvider>> {
        return fail(std::string(providers::kNoCloudToken));
    };
    auto reply = start_turn(s, start());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), providers::kNoCloudToken);
    // The registration went with it.
    EXPECT_EQ(cancels_->registered("doc_lease"), 0u);
}

TEST_F(StartTurn, AMemoryWriteThatCannotHappenLosesNeitherTheTurnNorTheStepsAfterIt) {
    const fs::path file = ws_ / "lease.md";
    // The front matter has an id but no tone, so "tone: formal" can appear in the file only
    // through the memory write.
    const std::string text = "---\nid: doc_lease\n---\n# Lease\n\nRent is due.\n";
    // Without the write guard the memory write is refused; with it the block is written.
    for (const bool guard : {false, true}) {
        SCOPED_TRACE(guard ? "written" : "refused");
        // The file, history and row are all reset in each round, so the second cannot pass on what
        // the first left behind.
        tavvel_test::write_file(file, text);
        ASSERT_TRUE(services::chat_history::clear_all_messages(*db_));
        tavvel_test::rows::seed_row(*db_, {"doc_lease",
                                           file.string(),
                                           "",
                                           "h",
                                           "2024-01-01",
                                           "Lease",
                                           {{"last_accessed", nullptr}}});
        // The app is shared by both rounds and keeps the guard once it has it, so the refused
        // round must come first.
        if (guard) app_.app().manage(std::make_shared<filesystem::write_guard::WriteGuard>());
        // Long enough that the local window evicts the oldest turns, the first of which asks
        // for a formal tone.
        save("old00", "user", "00", "Make it formal please.");
        const std::string filler(6000, 'w');
        for (int i = 1; i < 24; ++i) {
            // Padding to two digits keeps the times in order when compared as text: "09" comes
            // before "10", while "9" would come after it.
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            save("old" + n, i % 2 ? "assistant" : "user", n, filler);
        }
        answers_ = {"Rent is due monthly."};
        log::Capture capture;
        auto reply = start_turn(services(), start());
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->content, "Rent is due monthly.");
        // Expected in both rounds: it shows that turns were evicted and extraction began, so the
        // refused round fails at the write and not for want of anything to write.
        EXPECT_TRUE(capture.contains("Memory extraction: processing"))
            << testing::PrintToString(capture.lines());
        EXPECT_EQ(capture.contains("the write guard is not available"), !guard);
        // The file is read as soon as start_turn returns, with no waiting, so the test relies on
        // the memory write being finished by then.
        auto after = util::read_regular_file(file, 1 << 20);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->find("tone: formal") != std::string::npos, guard) << *after;
        // The step after the memory write ran: the document's use is stamped.
        auto touched = db_->with_conn([](const database::Connection& conn) {
            // The row was seeded with a null last_accessed, so the count is 1 if this turn stamped
            // it and 0 otherwise.
            return conn.query_value<int64_t>(
                "SELECT COUNT(*) FROM document_index WHERE id = 'doc_lease' AND "
                "last_accessed IS NOT NULL");
        });
        ASSERT_TRUE(touched);
        EXPECT_EQ(*touched, 1);
        ASSERT_TRUE(db_->with_conn([](const database::Connection& conn) -> Status {
            TRY(conn.execute("DELETE FROM document_index"));
            return ok();
        }));
    }
}

}  // namespace
