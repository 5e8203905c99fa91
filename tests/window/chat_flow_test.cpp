// The chat panel as a user meets it, with the program's inference server replaced by the fake
// one (a copy of the program beside a `llama-server` script): a question answered in words
// with its Markdown as elements, an edit review accepted into the editor, taken back by one
// undo and saved byte for byte, and a stop during a slow reply.
//
// The fake server numbers the completions of its life, so the flows run in order in one test
// and each writes the replies of the completions it causes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/engine_stand_in.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const std::string kContract =
    "---\nid: doc_chatflow\n---\n# Contract\n\nThe seller delivers.\nA penalty of 5% applies.\n";

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

void prepare(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "contract.md", kContract);
    install_chat_model(write_root_settings(root, notes));
}

class ChatFlowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<tavvel_test::TempDir>("tavvel-chat-flow");
        engine = std::make_unique<EngineStandIn>(folder->path());
        if (engine->ok()) desktop = std::make_unique<DesktopSession>(engine->binary(), prepare);
    }
    static void TearDownTestSuite() {
        desktop.reset();
        engine.reset();
        folder.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(engine->ok()) << engine->error();
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }
    void TearDown() override { report_failure(*desktop); }

    void ask(const std::string& message) {
        ASSERT_TRUE(page.click("#chat-input"));
        ASSERT_TRUE(page.keys(message));
        ASSERT_TRUE(page.click("#chat-send"));
    }
    // The text of the newest answer once it came; empty when none did.
    std::string last_answer(std::size_t count) {
        std::string text;
        eventually(
            [&] {
                const Json t = page.execute(
                    "const a = document.querySelectorAll('#chat-log .chat-assistant');"
                    "return a.length >= arguments[0] ? a[a.length - 1].textContent : null;",
                    Json::array({count}));
                if (t.is_string()) text = t.get<std::string>();
                return t.is_string();
            },
            std::chrono::seconds(60));
        return text;
    }

    static std::unique_ptr<tavvel_test::TempDir> folder;
    static std::unique_ptr<EngineStandIn> engine;
    static std::unique_ptr<DesktopSession> desktop;
    Page page{desktop};
};
std::unique_ptr<tavvel_test::TempDir> ChatFlowTest::folder;
std::unique_ptr<EngineStandIn> ChatFlowTest::engine;
std::unique_ptr<DesktopSession> ChatFlowTest::desktop;

TEST_F(ChatFlowTest, AnswersAnEditReviewAndAStop) {
    const auto file = notes_of(desktop->root()) / "contract.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_FALSE(page.find("#chat-input:not([disabled])").empty());

    // A question and its answer; the Markdown comes as elements, a tag in it as text.
    engine->reply_text(0, "The penalty is **5%**. <img src=x onerror=\"document.title='owned'\">");
    ask("What is the penalty?");
    const std::string answer = last_answer(1);
    EXPECT_NE(answer.find("The penalty is 5%."), std::string::npos) << answer;
    EXPECT_EQ(page.execute("return document.querySelector('#chat-log .chat-assistant strong')"
                           "?.textContent ?? null;"),
              "5%");
    EXPECT_EQ(page.execute("return document.querySelectorAll('#chat-log img').length;"), 0);
    EXPECT_NE(engine->request(0).dump().find("What is the penalty?"), std::string::npos);
    EXPECT_TRUE(page.keep_screen("chat-answer"));

    // An edit review accepted: the editor holds the turn's working copy; one undo takes the
    // turn back; a save writes the accepted text.
    engine->reply_tool(
        1, "edit_document",
        Json{{"operations",
              Json::array({Json{{"action", "replace"}, {"find", "5%"}, {"replace", "7%"}}})}});
    ask("Raise the penalty to 7%.");
    const std::string review = last_answer(2);
    EXPECT_NE(review.find("Waiting for your answer"), std::string::npos) << review;
    ASSERT_TRUE(page.click("#chat-log .chat-accept"));
    EXPECT_TRUE(eventually([&] {
        return page.editor_text().find("A penalty of 7% applies.") != std::string::npos;
    })) << page.editor_text();
    EXPECT_EQ(page.editor_text().find("5%"), std::string::npos);
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    const std::string accepted =
        "---\nid: doc_chatflow\n---\n# Contract\n\nThe seller delivers.\nA penalty of 7% "
        "applies.\n";
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(file) == accepted; }))
        << tavvel_test::read_file(file);
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys("z", kControl));
    EXPECT_TRUE(eventually([&] {
        return page.editor_text().find("A penalty of 5% applies.") != std::string::npos;
    })) << page.editor_text();

    // A stop during a slow reply: the turn ends as stopped once that reply is in. The reply is
    // held long enough that the click always comes while it is held.
    engine->delay(2, 15000);
    engine->reply_tool(2, "search_document", Json{{"query", "penalty"}});
    engine->reply_text(3, "never shown");
    ask("Look through everything.");
    EXPECT_TRUE(eventually([&] { return !page.find("#chat-working").empty(); }));
    EXPECT_TRUE(eventually([&] { return engine->request(2).is_object(); }));
    ASSERT_TRUE(page.click("#chat-stop"));
    const std::string stopped = last_answer(3);
    EXPECT_NE(stopped.find("Stopped"), std::string::npos) << stopped;
    EXPECT_TRUE(engine->request(3).is_null());
    EXPECT_TRUE(page.keep_screen("chat-stopped"));
}

}  // namespace
