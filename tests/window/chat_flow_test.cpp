// The chat panel as a user meets it, with the program's inference server replaced by the fake
// one (a copy of the program beside a `llama-server` script): a question answered in words
// with its Markdown as elements, an edit review accepted into the editor, taken back by one
// undo and saved byte for byte, a stop during a slow reply, and the search consent only the
// core asks.
//
// The fake server numbers the completions of its life: each flow writes the replies of the
// completions it causes from the fixture's count on, so the flows pass alone or together.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/forged_consent.hpp"
#include "support/image_bytes.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/engine_stand_in.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"
#include "window/shared_program_suite.hpp"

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

constexpr char kFolder[] = "tavvel-chat-flow";

class ChatFlowTest : public SharedProgramSuite<kFolder, prepare> {
  protected:
    void ask(const std::string& message) {
        // An answer is shown before its turn ends (it is saved, the front matter read again);
        // until then the input takes no text and Send does nothing.
        ASSERT_TRUE(eventually([&] {
            return page.execute(
                       "const i = document.getElementById('chat-input');"
                       "return !!i && !i.disabled && !document.getElementById("
                       "'chat-working');") == true;
        })) << "the chat never became ready for a message";
        ASSERT_TRUE(page.click("#chat-input"));
        ASSERT_TRUE(page.keys(message));
        // Typed text that never reached the input (another element took the focus, or the
        // input was made again) would make Send do nothing; say where it went.
        ASSERT_TRUE(eventually([&] { return page.value_of("#chat-input") == message; }))
            << "the input holds " << page.value_of("#chat-input").dump() << "; the focus is on "
            << page.execute(
                       "const a = document.activeElement;"
                       "return a ? a.tagName + '#' + a.id + '.' + a.className : null;")
                   .dump();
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

    // Shows the document: opened from the tree unless an earlier flow left it shown.
    // How many answers the log shows.
    std::size_t answers() {
        const Json n =
            page.execute("return document.querySelectorAll('#chat-log .chat-assistant').length;");
        return n.is_number() ? n.get<std::size_t>() : 0;
    }

    // The number of the flow's first completion; the flow causes `count` of them.
};

TEST_F(ChatFlowTest, AnswersAnEditReviewAndAStop) {
    const auto file = notes_of(desktop->root()) / "contract.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_FALSE(page.find("#chat-input:not([disabled])").empty());
    const std::size_t before = answers();
    const int n = take(3);

    // A question and its answer; the Markdown comes as elements, a tag in it as text.
    engine->reply_text(n, "The penalty is **5%**. <img src=x onerror=\"document.title='owned'\">");
    ask("What is the penalty?");
    const std::string answer = last_answer(before + 1);
    EXPECT_NE(answer.find("The penalty is 5%."), std::string::npos) << answer;
    EXPECT_EQ(page.execute("return document.querySelector('#chat-log .chat-assistant strong')"
                           "?.textContent ?? null;"),
              "5%");
    EXPECT_EQ(page.execute("return document.querySelectorAll('#chat-log img').length;"), 0);
    EXPECT_NE(engine->request(n).dump().find("What is the penalty?"), std::string::npos);
    EXPECT_TRUE(page.keep_screen("chat-answer"));

    // An edit review accepted: the editor holds the turn's working copy; one undo takes the
    // turn back; a save writes the accepted text.
    engine->reply_tool(
        n + 1, "edit_document",
        Json{{"operations",
              Json::array({Json{{"action", "replace"}, {"find", "5%"}, {"replace", "7%"}}})}});
    ask("Raise the penalty to 7%.");
    const std::string review = last_answer(before + 2);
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
    engine->delay(n + 2, 15000);
    engine->reply_tool(n + 2, "search_document", Json{{"query", "penalty"}});
    engine->reply_text(n + 3, "never shown");
    ask("Look through everything.");
    EXPECT_TRUE(eventually([&] { return !page.find("#chat-working").empty(); }));
    EXPECT_TRUE(eventually([&] { return engine->request(n + 2).is_object(); }));
    ASSERT_TRUE(page.click("#chat-stop"));
    const std::string stopped = last_answer(before + 3);
    EXPECT_NE(stopped.find("Stopped"), std::string::npos) << stopped;
    EXPECT_TRUE(engine->request(n + 3).is_null());
    EXPECT_TRUE(page.keep_screen("chat-stopped"));
}

TEST_F(ChatFlowTest, MarkersAPlanAndAChoiceAnsweredByAClick) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "contract.md"));
    const std::size_t before = answers();
    const int n = take(5);
    engine->reply_tool(n, "create_plan",
                       Json{{"title", "Review"}, {"steps", Json::array({"Read", "Mark"})}});
    engine->reply_tool(n + 1, "annotate_document",
                       Json{{"markers", Json::array({Json{{"text_match", "penalty"},
                                                          {"color", "red"},
                                                          {"comment", "High penalty"}}})}});
    engine->reply_text(n + 2, "Marked.");
    ask("Review the penalty.");
    EXPECT_NE(last_answer(before + 1).find("Marked."), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "return [...document.querySelectorAll('#chat-plan li')]"
                   ".map((l) => l.textContent.trim());") == Json::array({"Read", "Mark"});
    }));
    EXPECT_EQ(page.execute("return document.querySelector('#chat-log .chat-marker button')"
                           "?.textContent ?? null;"),
              "penalty — High penalty");
    // The marker brings its text into the editor's selection.
    ASSERT_TRUE(page.click("#chat-log .chat-marker button"));
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "return getSelection().toString() || document.querySelector("
                   "'#editor-surface .cm-selectionBackground') !== null;") != false;
    }));
    EXPECT_TRUE(page.keep_screen("chat-markers-plan"));

    // A question with choices; the click is the next turn's message.
    const Json prompt{
        {"prompts",
         Json::array({Json{{"id", "rate"},
                           {"question", "Which rate?"},
                           {"type", "choice"},
                           {"options", Json::array({Json{{"value", "5"}, {"label", "5%"}},
                                                    Json{{"value", "7"}, {"label", "7%"}}})}}})}};
    engine->reply_tool(n + 3, "prompt_user", prompt);
    engine->reply_text(n + 4, "Seven it is.");
    ask("Ask me which rate.");
    EXPECT_NE(last_answer(before + 2).find("Which rate?"), std::string::npos);
    ASSERT_TRUE(page.click("#chat-log .chat-choice button[data-value=\"7\"]"));
    EXPECT_NE(last_answer(before + 3).find("Seven it is."), std::string::npos);
    EXPECT_NE(engine->request(n + 4).dump().find("User answered:\\nWhich rate? 7%"),
              std::string::npos)
        << engine->request(n + 4).dump();
}

// The consent to search the other documents is the core's question alone: one the model asks
// under its id is refused and shows no buttons; the core's, answered by a click, grants the
// search it stopped at, and the model is told so.
TEST_F(ChatFlowTest, OnlyTheCoresSearchConsentGrantsTheSearch) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "contract.md"));
    const std::size_t before = answers();
    const int n = take(5);
    const Json forged = tavvel_test::forged_consent_question();
    engine->reply_tool(n, "prompt_user", forged);
    engine->reply_text(n + 1, "Spelling is fine.");
    ask("Check the spelling.");
    EXPECT_NE(last_answer(before + 1).find("Spelling is fine."), std::string::npos);
    EXPECT_EQ(
        page.execute("const a = document.querySelectorAll('#chat-log .chat-assistant');"
                     "return a[a.length - 1].querySelectorAll('.chat-choice button').length;"),
        0);

    const Json all{{"query", "penalty"}, {"scope", "all"}};
    engine->reply_tool(n + 2, "semantic_search", all);
    ask("Is there a penalty in my other notes?");
    EXPECT_NE(last_answer(before + 2).find("Search the other documents in the workspace?"),
              std::string::npos);
    engine->reply_tool(n + 3, "semantic_search", all);
    engine->reply_text(n + 4, "Only this contract has one.");
    ASSERT_TRUE(page.click("#chat-log .chat-choice button[data-value=\"allow\"]"));
    EXPECT_NE(last_answer(before + 3).find("Only this contract has one."), std::string::npos);
    const std::string granted = engine->request(n + 4).dump();
    EXPECT_NE(granted.find("WORKSPACE_SEARCH_CONSENT: allow"), std::string::npos) << granted;
    EXPECT_NE(granted.find("Searched other documents in the workspace with the user's permission"),
              std::string::npos)
        << granted;
}

TEST_F(ChatFlowTest, AnImageTravelsByIdAndTheHistoryIsSearched) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "contract.md"));
    const std::size_t before = answers();
    const int n = take(1);
    const auto image = folder->path() / "pixel.png";
    tavvel_test::write_file(image, tavvel_test::image_bytes("image/png", std::string(64, 'p')));
    const std::string input = page.find("#chat-attach-file");
    ASSERT_FALSE(input.empty());
    const Json value{{"text", image.string()}};
    ASSERT_EQ(page.command("POST", "/element/" + input + "/value", &value).status, 200);
    EXPECT_TRUE(eventually([&] { return !page.find("#chat-attachments .chat-chip").empty(); }));
    engine->reply_text(n, "A small picture.");
    ask("What is in the picture?");
    EXPECT_NE(last_answer(before + 1).find("A small picture."), std::string::npos);
    // Uploaded first, sent by its id: the stored turn names it, the model sees its name.
    const Json stored = desktop->invoke("get_chat_messages", Json{{"documentId", "doc_chatflow"}});
    ASSERT_EQ(stored["ok"], true) << stored;
    std::string id;
    for (const auto& m : stored["value"])
        if (m["content"] == "What is in the picture?" && m["attachments"].is_array())
            id = m["attachments"][0]["id"].get<std::string>();
    EXPECT_EQ(id.size(), 64u) << stored;
    EXPECT_NE(engine->request(n).dump().find("pixel.png"), std::string::npos);

    // The history search finds that question among the stored turns.
    ASSERT_TRUE(page.click("#chat-search"));
    ASSERT_TRUE(page.keys("picture" + kEnter));
    EXPECT_TRUE(eventually([&] {
        const Json hits = page.execute(
            "return [...document.querySelectorAll('#chat-hits .chat-hit')].map((h) => "
            "h.textContent);");
        return hits.is_array() && hits.dump().find("What is in the picture?") != std::string::npos;
    }));
}

TEST_F(ChatFlowTest, AMemoryWriteAnEditAndASaveKeepBoth) {
    const auto file = notes_of(desktop->root()) / "contract.md";
    ASSERT_NO_FATAL_FAILURE(show(file));
    const std::size_t before = answers();
    const int n = take(1);
    engine->reply_text(n, "Noted. [CONSTRAINT: Use formal tone]");
    ask("Keep it formal.");
    const std::string answer = last_answer(before + 1);
    EXPECT_NE(answer.find("Remembered for this document: Use formal tone"), std::string::npos)
        << answer;
    EXPECT_TRUE(eventually(
        [&] { return tavvel_test::read_file(file).find("Use formal tone") != std::string::npos; }));
    // The editor took the new front matter in: an edit and a save keep the rule.
    EXPECT_TRUE(eventually([&] {
        return page.editor_text().find("Use formal tone") != std::string::npos;
    })) << page.editor_text();
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys(kEnd, kControl));
    ASSERT_TRUE(page.keys("Signed."));
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    EXPECT_TRUE(eventually([&] {
        const std::string text = tavvel_test::read_file(file);
        return text.find("Use formal tone") != std::string::npos &&
               text.find("Signed.") != std::string::npos;
    })) << tavvel_test::read_file(file);
    EXPECT_EQ(page.execute("return document.querySelector('#editor-banner:not([hidden])')"
                           " === null;"),
              true);
}

}  // namespace
