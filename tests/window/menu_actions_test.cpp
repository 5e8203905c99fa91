// The application menu's commands as a user meets them: the keys go to the window through
// the display (so the window's own accelerators take them, as they take a user's), and each
// command is seen to act: a new document gets a tab, Open and Save As show the desktop's
// dialogs and their choice takes effect on disk, Settings and Search come up, and Quit with
// unsaved text asks first. And the first start of a profile asks for the acceptance of the
// legal documents, records it, and does not ask again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/dialog_answer.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"
#include "window/second_start.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

// One workspace folder with two documents, its indexing off.
void prepare_notes(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "plan.md", "# Plan\n\nfirst line\n");
    tavvel_test::write_file(notes / "list.md", "# List\n");
    write_root_settings(root, notes);
}

// The paths of the editor's tabs, in strip order.
Json tab_paths(const Page& page) {
    return page.execute(
        "return [...document.querySelectorAll('#editor-tabs .tab')].map(t => t.dataset.path);");
}

class MenuActions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, prepare_notes);
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }
    void TearDown() override { report_failure(*desktop); }

    // Presses `chord` until `acted` holds: the first press can come before the window has the
    // focus. Every try and the whole wait are bounded.
    static bool press_until(const std::string& chord, const std::function<bool()>& acted) {
        for (int i = 0; i < 3; ++i) {
            if (!window_keys(*desktop, chord)) return false;
            if (eventually(acted, std::chrono::seconds(10))) return true;
        }
        return false;
    }

    static std::unique_ptr<DesktopSession> desktop;
    Page page{desktop};
};
std::unique_ptr<DesktopSession> MenuActions::desktop;

TEST_F(MenuActions, NewDocumentMakesAnEmptyFileAndItsTab) {
    const auto made = notes_of(desktop->root()) / "Untitled.md";
    ASSERT_FALSE(fs::exists(made));
    ASSERT_TRUE(press_until("ctrl+n", [&] { return page.tab_dirty(made) == "false"; }))
        << tab_paths(page).dump() << desktop->app_log();
    EXPECT_TRUE(fs::exists(made));
    EXPECT_EQ(tavvel_test::read_file(made), "");
    // The next one takes the next free name.
    const auto second = notes_of(desktop->root()) / "Untitled 2.md";
    ASSERT_TRUE(press_until("ctrl+n", [&] { return page.tab_dirty(second) == "false"; }))
        << tab_paths(page).dump();
}

TEST_F(MenuActions, OpenDocumentShowsTheDialogAndOpensTheChoice) {
    const auto file = notes_of(desktop->root()) / "list.md";
    Keyboard keyboard(desktop->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(press_until("ctrl+o", [&] {
        return keyboard.find_window("Open Document").has_value();
    })) << desktop->app_log();
    ASSERT_TRUE(answer_dialog(keyboard, "Open Document", file.string(),
                              [&] { return page.tab_dirty(file) == "false"; }))
        << tab_paths(page).dump() << desktop->app_log();
    EXPECT_TRUE(eventually([&] { return page.editor_text() == "# List\n"; })) << page.editor_text();
}

TEST_F(MenuActions, SaveAsWritesTheTextToTheChosenFileAndLeavesTheOriginal) {
    const auto file = notes_of(desktop->root()) / "plan.md";
    const auto copy = notes_of(desktop->root()) / "plan-copy.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_TRUE(page.keys("more"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));
    Keyboard keyboard(desktop->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(press_until("ctrl+shift+s", [&] {
        return keyboard.find_window("Save As").has_value();
    })) << desktop->app_log();
    ASSERT_TRUE(answer_dialog(keyboard, "Save As", copy.string(),
                              [&] { return page.tab_dirty(copy) == "false"; }))
        << tab_paths(page).dump() << desktop->app_log();
    EXPECT_EQ(tavvel_test::read_file(copy), "# Plan\n\nfirst line\nmore");
    EXPECT_EQ(tavvel_test::read_file(file), "# Plan\n\nfirst line\n");
    // The tab now stands for the new file.
    EXPECT_TRUE(page.tab_dirty(file).is_null()) << tab_paths(page).dump();
}

TEST_F(MenuActions, SettingsAndSearchComeUpFromTheirShortcuts) {
    ASSERT_TRUE(press_until("ctrl+comma", [&] {
        return page.execute(
                   "const s = document.getElementById('settings');"
                   "return !!s && !s.hidden && !s.closest('[hidden]');") == true;
    })) << desktop->app_log();
    // Escape goes back to the documents; the search takes the cursor.
    ASSERT_TRUE(page.keys(kEscape));
    ASSERT_TRUE(press_until("ctrl+shift+f", [&] {
        return page.execute("return document.activeElement && document.activeElement.id;") ==
               "search-field";
    })) << page.execute("return document.activeElement && document.activeElement.id;").dump();
}

TEST_F(MenuActions, QuitWithUnsavedTextAsksAndCancelKeepsTheWindow) {
    const auto file = notes_of(desktop->root()) / "list.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_TRUE(page.keys("unsaved"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));
    const auto asking = [&] {
        return page.execute(
                   "const q = document.getElementById('editor-quitting');"
                   "return !!q && !q.hidden;") == true;
    };
    ASSERT_TRUE(press_until("ctrl+q", asking)) << desktop->app_log();
    Json words = page.execute("return document.getElementById('editor-quitting').textContent;");
    EXPECT_NE(words.dump().find("list.md has unsaved changes"), std::string::npos) << words.dump();
    page.keep_screen("quit-question");
    ASSERT_TRUE(page.click("#editor-quit-cancel"));
    EXPECT_TRUE(eventually([&] { return !asking(); }));
    // The program goes on: it answers, and the text is still there unsaved.
    EXPECT_EQ(desktop->invoke("list_workspace_roots")["ok"], true);
    EXPECT_EQ(page.tab_dirty(file), "true");
    EXPECT_EQ(tavvel_test::read_file(file), "# List\n");
}

// Save all: every document with unsaved text is written, then the program ends.
TEST(QuitQuestion, SaveAllWritesTheUnsavedTextAndEndsTheProgram) {
    DesktopSession desktop(kBinary, prepare_notes);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    const Page page{desktop};
    ASSERT_TRUE(page.ready()) << "the page never became ready";
    const auto plan = notes_of(desktop.root()) / "plan.md";
    const auto list = notes_of(desktop.root()) / "list.md";
    for (const auto& file : {plan, list}) {
        ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
        ASSERT_TRUE(page.keys("kept"));
        ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));
    }
    const pid_t pid = program_pid(desktop, kBinary);
    ASSERT_GT(pid, 0) << "the program's process was not found";
    ASSERT_TRUE(window_keys(desktop, "ctrl+q"));
    ASSERT_FALSE(page.find("#editor-quitting:not([hidden]) #editor-quit-save").empty());
    Json words = page.execute("return document.getElementById('editor-quitting').textContent;");
    EXPECT_NE(words.dump().find("2 documents have unsaved changes"), std::string::npos)
        << words.dump();
    ASSERT_TRUE(page.click("#editor-quit-save"));
    ASSERT_TRUE(eventually([&] { return gone(pid); })) << "the program did not end";
    EXPECT_EQ(tavvel_test::read_file(plan), "# Plan\n\nfirst line\nkept");
    EXPECT_EQ(tavvel_test::read_file(list), "# List\nkept");
}

// A fresh profile: the legal documents are asked for before anything else, readable, and
// the acceptance is recorded where the core looks for it; Ctrl+Q with nothing unsaved ends
// the program, and its next start does not ask again.
TEST(LegalAcceptance, FirstStartAsksOnceAndTheAcceptanceIsRecorded) {
    DesktopSession desktop(kBinary);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    const Page first{desktop};
    ASSERT_TRUE(first.ready(false)) << "the page never became ready";
    ASSERT_FALSE(first.find("#legal-acceptance").empty()) << "nothing asked for acceptance";
    Json pending = desktop.invoke("legal_get_required_acceptances");
    ASSERT_EQ(pending["ok"], true) << pending.dump();
    ASSERT_EQ(pending["value"].size(), 2u) << pending.dump();
    for (const char* id : {"tos", "privacy"}) {
        Json text = first.execute(
            "const t = document.getElementById(arguments[0]);"
            "return t ? t.textContent : null;",
            Json::array({std::string("legal-text-") + id}));
        ASSERT_TRUE(text.is_string()) << id;
        EXPECT_GT(text.get<std::string>().size(), 200u) << id << ": " << text.dump();
        // Rendered from its Markdown: headings are elements, no "#" of the source is shown.
        Json shape = first.execute(
            "const t = document.getElementById(arguments[0]);"
            "return {headings: t.querySelectorAll('h4, h5').length,"
            " raw: /(^|\\n)\\s*#/.test(t.innerText), paragraphs: t.querySelectorAll('p').length};",
            Json::array({std::string("legal-text-") + id}));
        EXPECT_GT(shape["headings"], 0) << id << ": " << shape.dump();
        EXPECT_GT(shape["paragraphs"], 1) << id << ": " << shape.dump();
        EXPECT_EQ(shape["raw"], false) << id << ": the Markdown shows as written";
    }
    EXPECT_NE(first.text_of("#legal-acceptance").dump().find("Terms of Service"),
              std::string::npos);
    // Behind the question the workbench takes no input.
    EXPECT_EQ(first.execute("return document.querySelector('.workbench').inert;"), true);

    first.keep_screen("legal-acceptance");
    ASSERT_TRUE(first.click("#legal-accept"));
    ASSERT_TRUE(eventually([&] {
        return first.execute("return !document.getElementById('legal-acceptance');") == true;
    }));
    EXPECT_EQ(first.execute("return document.querySelector('.workbench').inert;"), false);
    // The core's own check passes now.
    EXPECT_EQ(desktop.invoke("legal_get_required_acceptances"),
              (Json{{"ok", true}, {"value", Json::array()}}));
    EXPECT_TRUE(fs::exists(desktop.root() / "data" / "com.tavvel.app" / "install_uuid"));

    const pid_t pid = program_pid(desktop, kBinary);
    ASSERT_GT(pid, 0) << "the program's process was not found";
    ASSERT_TRUE(window_keys(desktop, "ctrl+q"));
    ASSERT_TRUE(eventually([&] { return gone(pid); })) << "Ctrl+Q did not end the program";

    SecondStart again(desktop, kBinary);
    ASSERT_TRUE(again.ok()) << tavvel_test::read_file(desktop.root() / "driver-second.log");
    const Page second = again.page();
    ASSERT_TRUE(second.ready(false)) << "the second start never became ready";
    EXPECT_EQ(second.execute("return !!document.getElementById('legal-acceptance');"), false);
}

}  // namespace
