// The window as a new user meets it with mouse and keyboard: the Models page scrolls inside
// itself, the smallest window keeps a usable editor and the current tab in view, the keys
// stay where the focus is (arrows in the workspace panel, Escape then Tab out of the editor,
// F2 on the file a click chose), and the title bar's close button asks about unsaved text as
// Quit does, within a bound when the page does not answer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"
#include "window/second_start.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";
// It ends in a newline, so text typed at the document's end lands on a new fourth line; the close
// button test relies on this when it compares the saved file.
const std::string kPlan = "# Plan\n\nfirst line\n";
// Enough tabs with long names that the strip cannot show them all at the smallest size.
constexpr int kChapters = 9;

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

fs::path chapter(const fs::path& root, int i) {
    return notes_of(root) / ("chapter-" + std::to_string(i) + "-with-a-rather-long-name.md");
}

// Passed to the DesktopSession constructor, which hands it the session's root folder. It writes
// plan.md and chapters 1 to 9, so a test can pick a file by number and know its contents.
void prepare_notes(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "plan.md", kPlan);
    for (int i = 1; i <= kChapters; ++i)
        tavvel_test::write_file(chapter(root, i), "# Chapter " + std::to_string(i) + "\n");
    write_root_settings(root, notes);
}

// The path goes into the quoted attribute value unescaped, so it must hold no double quote or
// backslash.
std::string tree_row(const fs::path& file) {
    return ".tree-file[data-path=\"" + file.string() + "\"]";
}

// Where the focus is: the element's id or class, and which slot holds it.
Json focus_of(const Page& page) {
    // Two shapes come back. With nothing focused the object holds just `where`; otherwise it has
    // id, cls, path, slot and editor but no `where`. A check that `editor` is false therefore does
    // not pass when the focus fell back to the body.
    return page.execute(
        "const a = document.activeElement;"
        "if (!a || a === document.body) return {where: 'body'};"
        "const slot = a.closest('[data-slot]');"
        "return {id: a.id, cls: String(a.className), path: a.dataset.path || null,"
        "  slot: slot ? slot.dataset.slot : null, editor: !!a.closest('.cm-editor')};");
}

// Turns the mouse wheel down `clicks` times with the pointer at (x, y) of the program's
// window, through the display as a user's mouse does.
bool wheel_down(const DesktopSession& desktop, int x, int y, int clicks) {
    // One xdotool chain: the search finds the window, and "%1" names the first match for the later
    // steps. The anchors demand the exact title, --sync waits for the focus before the pointer
    // moves, --window makes x and y relative to the window, and button 5 is a wheel step down.
    Child c = spawn({"xdotool", "search", "--name", "^" + kWindowTitle + "$", "windowfocus",
                     "--sync", "mousemove", "--window", "%1", std::to_string(x), std::to_string(y),
                     "click", "--repeat", std::to_string(clicks), "5"},
                    desktop.env(), desktop.root() / "xdotool-wheel.log");
    return wait_exit(c, std::chrono::seconds(60)) == 0;
}

// Tests of this suite that run in one process share a single session, so open tabs and edited text
// carry over from one to the next. SetUp puts back just the page shown and the window size;
// anything else a test changes it must restore itself or leave harmless to the others.
class WindowUse : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, prepare_notes);
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // session that did not start.
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
        // Every case starts on the documents, in the window's first size.
        page.execute(
            "if (!document.getElementById('models').hidden) "
            "document.getElementById('page-button-models').click();");
        // The button above is clicked just when the Models page is open, because it works as a
        // toggle here: an unconditional click would open the page in the usual case.
        resize(1280, 800);
    }
    void TearDown() override { report_failure(*desktop); }

    // Sends the WebDriver window rectangle command, then polls the page's inner width, since the
    // page can lay itself out after the command has answered. The height is not awaited and a
    // width that is not reached does not fail here, so a test that depends on the size measures it
    // again.
    static void resize(int width, int height) {
        Json rect = {{"width", width}, {"height", height}};
        desktop->command("POST", "/window/rect", &rect);
        eventually([&] { return page.execute("return window.innerWidth;") == width; });
    }

    // Presses `chord` on the window through the display.
    static void press(const std::string& chord) {
        // A fatal assertion returns from this helper alone, not from the test that called it.
        // Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that a key that was not sent stops
        // them too.
        ASSERT_TRUE(window_keys(*desktop, chord)) << chord;
    }

    static std::unique_ptr<DesktopSession> desktop;
    // Built during static initialization, while `desktop` is still null; it can be used once
    // SetUpTestSuite has created the session.
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> WindowUse::desktop;

TEST_F(WindowUse, WheelOnTheModelsPageScrollsThePageAloneAndKeepsTheFrame) {
    resize(1000, 640);
    ASSERT_TRUE(page.click("#page-button-models"));
    // The cards give the page its height, so they must be there before the overflow is measured.
    ASSERT_TRUE(eventually([&] {
        return page.execute(
                   "return document.querySelectorAll('#models .model-card').length > 0;") == true;
    })) << "the catalogue never showed";
    // A precondition of the test: on a page that fits the window the wheel would move nothing, and
    // the checks on the frame would prove nothing.
    ASSERT_EQ(page.execute("const p = document.querySelector('.slot-page');"
                           "return p.scrollHeight > p.clientHeight;"),
              true)
        << "the page fits the window: nothing to scroll";
    // Reads the header, the status bar and both scroll positions in one script, so the numbers
    // belong to the same moment. The one pixel of slack in pageEnd allows for fractional scroll
    // positions.
    const std::string frame =
        "const h = document.querySelector('.workbench-header').getBoundingClientRect();"
        "const s = document.querySelector('.slot-status').getBoundingClientRect();"
        "return {headerTop: h.top, statusBottom: s.bottom, height: window.innerHeight,"
        "  window: document.scrollingElement.scrollTop,"
        "  page: document.querySelector('.slot-page').scrollTop,"
        "  pageEnd: (() => { const p = document.querySelector('.slot-page');"
        "    return p.scrollTop + p.clientHeight >= p.scrollHeight - 1; })()};";
    // The wheel turned down over the page, far past its end: the page alone has moved.
    ASSERT_TRUE(wheel_down(*desktop, 400, 300, 60));
    // Declared outside the lambda so that the last reading serves both the failure messages and
    // the checks below.
    Json at;
    EXPECT_TRUE(eventually([&] {
        at = page.execute(frame);
        // Both halves are needed: the first shows that the page moved, the second that the wheel
        // took it to its end, where further turns could pass on to the window.
        return at["page"].get<double>() > 0 && at["pageEnd"] == true;
    })) << at.dump();
    EXPECT_EQ(at["window"], 0) << at.dump();
    EXPECT_EQ(at["headerTop"], 0) << at.dump();
    EXPECT_LE(at["statusBottom"].get<double>(), at["height"].get<double>()) << at.dump();
    // With the line above, this pins the status bar to the bottom edge: at an inner height of 640
    // its lower side must lie above 600 and no lower than 640.
    EXPECT_GT(at["statusBottom"].get<double>(), at["height"].get<double>() - 40) << at.dump();
    EXPECT_TRUE(page.keep_screen("models-scrolled"));
}

TEST_F(WindowUse, SmallestWindowKeepsAWideEditorAndTheCurrentTabInView) {
    // The tabs are opened while the window is still wide, and each must exist and be clean before
    // the next click, so the strip is full when the window shrinks.
    for (int i = 1; i <= kChapters; ++i) {
        const auto file = chapter(desktop->root(), i);
        ASSERT_TRUE(page.click(tree_row(file))) << file;
        ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; })) << file;
    }
    resize(800, 600);
    const auto last = chapter(desktop->root(), kChapters);
    ASSERT_TRUE(page.click(tree_row(last)));
    // Counts the columns that can be seen, not the width of the content box: the right edge is cut
    // at the scroller, the padding is taken off, and the rest is divided by the mean width of 100
    // letters in the editor's font. For example, 560 px of text at 9 px a letter gives about 62
    // columns, which passes the 60 asked below.
    const std::string measure =
        "const c = document.querySelector('#editor-surface .cm-content');"
        "const sc = document.querySelector('#editor-surface .cm-scroller');"
        "const s = getComputedStyle(c);"
        "const g = document.createElement('canvas').getContext('2d');"
        "g.font = s.fontSize + ' ' + s.fontFamily;"
        "const ch = g.measureText('x'.repeat(100)).width / 100;"
        "const box = c.getBoundingClientRect();"
        "const right = Math.min(box.right, sc.getBoundingClientRect().right);"
        "const text = right - box.left - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);"
        "const strip = document.getElementById('editor-tabs').getBoundingClientRect();"
        "const tab = document.querySelector('#editor-tabs .tab[data-selected=\"true\"]');"
        "const t = tab ? tab.getBoundingClientRect() : null;"
        "return {columns: text / ch, width: window.innerWidth, path: tab && tab.dataset.path,"
        "  strip: [strip.left, strip.right], tab: t && [t.left, t.right]};";
    // Waits for the selected tab before its edges are read: with no tab selected the script
    // returns null for `tab`, which the number conversions below cannot take.
    ASSERT_TRUE(eventually([&] { return page.execute(measure)["path"] == last.string(); }))
        << page.execute(measure).dump();
    // The resize and the tab's scroll land on the next frames.
    Json seen;
    EXPECT_TRUE(eventually([&] {
        seen = page.execute(measure);
        // The edges may lie one pixel outside the strip, which absorbs fractional layout
        // positions.
        return seen["width"] == 800 && seen["columns"].get<double>() >= 60 &&
               seen["tab"][0].get<double>() >= seen["strip"][0].get<double>() - 1 &&
               seen["tab"][1].get<double>() <= seen["strip"][1].get<double>() + 1;
    })) << seen.dump();
    EXPECT_TRUE(page.keep_screen("workbench-800x600"));

    // Going back to the first tab brings that one into view too.
    const auto first = chapter(desktop->root(), 1);
    ASSERT_TRUE(page.click(tree_row(first)));
    EXPECT_TRUE(eventually([&] {
        seen = page.execute(measure);
        // The path is compared first so that the edges judged are those of the first chapter's
        // tab, not of the one selected before.
        return seen["path"] == first.string() &&
               seen["tab"][0].get<double>() >= seen["strip"][0].get<double>() - 1 &&
               seen["tab"][1].get<double>() <= seen["strip"][1].get<double>() + 1;
    })) << seen.dump();
}

TEST_F(WindowUse, DownOnAddFolderStaysInTheWorkspacePanel) {
    const auto file = notes_of(desktop->root()) / "plan.md";
    // A document is opened first so that there is an editor for a stray key to reach; the focus is
    // then put on the button by script.
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    page.execute("document.getElementById('add-root').focus();");
    ASSERT_EQ(focus_of(page)["id"], "add-root");
    ASSERT_NO_FATAL_FAILURE(press("Down"));
    // Down goes on into the tree below the buttons.
    Json where;
    EXPECT_TRUE(eventually([&] {
        where = focus_of(page);
        return where["cls"].is_string() &&
               where["cls"].get<std::string>().find("ws-item") != std::string::npos;
    })) << where.dump();
    // A probe: had the focus slipped into the editor, this letter would change the text. The mark
    // on the tab, the editor's text and the file on disk are each checked for it below.
    ASSERT_NO_FATAL_FAILURE(press("x"));
    where = focus_of(page);
    EXPECT_EQ(where["slot"], "sidebar") << where.dump();
    EXPECT_EQ(where["editor"], false) << where.dump();
    EXPECT_EQ(page.tab_dirty(file), "false");
    EXPECT_EQ(page.editor_text(), "# Plan\n\nfirst line\n");
    EXPECT_EQ(tavvel_test::read_file(file), kPlan);
}

// Tab has two meanings in the editor. Alone it indents, shown by the unsaved mark; right after
// Escape it moves the focus out and must leave the text as it was. The text after the first Tab is
// the baseline for both later comparisons.
TEST_F(WindowUse, EscapeThenTabLeavesTheEditorAndAPlainTabIndents) {
    const auto file = notes_of(desktop->root()) / "plan.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_NO_FATAL_FAILURE(press("Tab"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }))
        << "a plain Tab did not indent: " << focus_of(page).dump();
    EXPECT_EQ(focus_of(page)["editor"], true);
    const std::string indented = page.editor_text();

    ASSERT_NO_FATAL_FAILURE(press("Escape"));
    ASSERT_NO_FATAL_FAILURE(press("Tab"));
    Json where;
    EXPECT_TRUE(eventually([&] {
        where = focus_of(page);
        // Leaving the editor is not enough: the focus must land on another element, not be dropped
        // to the body.
        return where["editor"] == false && where["where"] != "body";
    })) << where.dump();
    EXPECT_EQ(page.editor_text(), indented);
    // Back in, a Tab indents again.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_NO_FATAL_FAILURE(press("Tab"));
    EXPECT_TRUE(eventually([&] { return page.editor_text() != indented; }));
}

TEST_F(WindowUse, OneClickOnAFileKeepsTheFocusOnItsRowForRename) {
    const auto file = chapter(desktop->root(), 2);
    ASSERT_TRUE(page.click(tree_row(file)));
    // The focus is checked after the file has opened, because opening it is the step that could
    // pull the focus into the editor.
    ASSERT_TRUE(eventually([&] {
        return page.execute(
                   "const t = document.querySelector("
                   "'#editor-tabs .tab[data-selected=\"true\"]');"
                   "return t ? t.dataset.path : null;") == file.string();
    })) << "the click did not open the file";
    Json where = focus_of(page);
    EXPECT_EQ(where["path"], file.string()) << where.dump();
    ASSERT_NO_FATAL_FAILURE(press("F2"));
    EXPECT_TRUE(eventually([&] {
        // The script yields the field's value just when the field exists and has the focus, and
        // false otherwise, so one comparison covers all three conditions, the full name with its
        // extension included.
        return page.execute(
                   "const f = document.getElementById('tree-rename');"
                   "return !!f && document.activeElement === f && f.value;") ==
               file.filename().string();
    })) << focus_of(page).dump();
    ASSERT_NO_FATAL_FAILURE(press("Escape"));
    // The field must be gone before the next key: Return in an open field would confirm the rename
    // instead of acting on the row.
    EXPECT_TRUE(eventually(
        [&] { return page.execute("return !document.getElementById('tree-rename');") == true; }));

    // Enter on the row moves on to the editor.
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    EXPECT_TRUE(eventually([&] { return focus_of(page)["editor"] == true; }))
        << focus_of(page).dump();
}

TEST_F(WindowUse, ClickOnATreeRowAfterTheModelsPageFocusesIt) {
    const auto file = chapter(desktop->root(), 3);
    ASSERT_TRUE(page.click("#page-button-models"));
    ASSERT_TRUE(page.click(".models-close"));
    // The row is clicked after the page has closed, so the focus is judged with the documents back
    // in view.
    ASSERT_TRUE(eventually(
        [&] { return page.execute("return document.getElementById('models').hidden;") == true; }));
    ASSERT_TRUE(page.click(tree_row(file)));
    EXPECT_TRUE(eventually([&] { return focus_of(page)["path"] == file.string(); }))
        << focus_of(page).dump();
}

TEST_F(WindowUse, DeveloperPanelIsOutOfSightUnlessItsSettingIsOn) {
    // Being in the document is not enough to count as shown: the panel must also be displayed and
    // have a height. A missing panel counts as not shown.
    const std::string shown =
        "const d = document.querySelector('.slot-developer');"
        "return !!d && getComputedStyle(d).display !== 'none' && d.getBoundingClientRect().height "
        "> 0;";
    EXPECT_EQ(page.execute(shown), false);
    ASSERT_EQ(desktop->invoke("set_setting", {{"key", "developer_panel"}, {"value", "true"}})["ok"],
              true);
    // The page is reloaded after the setting changes, here and below, so that it starts with the
    // new value.
    page.execute("location.reload(); return true;");
    EXPECT_TRUE(eventually([&] { return page.execute(shown) == true; }));
    ASSERT_EQ(
        desktop->invoke("set_setting", {{"key", "developer_panel"}, {"value", "false"}})["ok"],
        true);
    page.execute("location.reload(); return true;");
    // Readiness is part of the condition because a page that is still loading has no visible panel
    // either and would pass too early.
    EXPECT_TRUE(eventually([&] {
        return page.execute("return document.body.dataset.ready === 'true';") == true &&
               page.execute(shown) == false;
    }));
}

// A desktop whose document holds unsaved text, and the X window of the program.
struct Unsaved {
    DesktopSession desktop{kBinary, prepare_notes};
    // Built from `desktop`, so it must stay declared after it: members are initialized in the
    // order of declaration.
    Page page{desktop};
    fs::path file;
    pid_t pid = -1;

    // Brings the session to the state both close button tests need. The wait for the unsaved mark
    // matters, since a close request sent earlier could find nothing to ask about. The process id
    // is taken while the program runs, so that its end can be seen later without the page.
    void start() {
        ASSERT_TRUE(desktop.ok()) << desktop.error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
        file = notes_of(desktop.root()) / "plan.md";
        ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
        ASSERT_TRUE(page.keys("unsaved"));
        ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));
        pid = program_pid(desktop, kBinary);
        ASSERT_GT(pid, 0) << "the program's process was not found";
    }

    // The close button of the title bar, pressed once.
    void close_button() {
        Keyboard display(desktop.env().at("DISPLAY"));
        ASSERT_TRUE(display.ok());
        std::optional<Window> window;
        // The assertion also guards the dereference below: past this point the optional holds a
        // window.
        ASSERT_TRUE(
            eventually([&] { return (window = display.find_window(kWindowTitle)).has_value(); }));
        display.request_close(*window);
    }

    bool asking() const {
        // A missing question and a hidden one both count as not asking.
        return page.execute(
                   "const q = document.getElementById('editor-quitting');"
                   "return !!q && !q.hidden;") == true;
    }
};

TEST(CloseButton, WithUnsavedTextAsksAndCancelKeepsTheWindow) {
    Unsaved s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.close_button());
    // Waits for either outcome, so a window that closes without asking fails at once with its own
    // message instead of running into the time limit.
    ASSERT_TRUE(eventually([&] { return gone(s.pid) || s.asking(); }));
    ASSERT_FALSE(gone(s.pid)) << "the window closed without asking";
    Json words = s.page.execute("return document.getElementById('editor-quitting').textContent;");
    EXPECT_NE(words.dump().find("plan.md has unsaved changes"), std::string::npos) << words.dump();
    ASSERT_TRUE(s.page.click("#editor-quit-cancel"));
    EXPECT_TRUE(eventually([&] { return !s.asking(); }));
    // An answered command shows that the program behind the window still works after Cancel, not
    // just that its process exists.
    EXPECT_EQ(s.desktop.invoke("list_workspace_roots")["ok"], true);
    EXPECT_EQ(s.page.tab_dirty(s.file), "true");
    EXPECT_FALSE(gone(s.pid));

    // Asked again, Save all writes the text and the program ends.
    ASSERT_NO_FATAL_FAILURE(s.close_button());
    ASSERT_TRUE(eventually([&] { return s.asking(); }));
    ASSERT_TRUE(s.page.click("#editor-quit-save"));
    // The file is read after the process has ended, so the comparison sees what the program
    // finally left on disk.
    ASSERT_TRUE(eventually([&] { return gone(s.pid); })) << "the program did not end";
    EXPECT_EQ(tavvel_test::read_file(s.file), "# Plan\n\nfirst line\nunsaved");
}

TEST(CloseButton, APageThatDoesNotAnswerCannotKeepTheWindowOpen) {
    Unsaved s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    // One more listener of the request, which never returns: the page is hung from the
    // moment the request comes.
    ASSERT_EQ(
        s.page.execute_async("const done = arguments[arguments.length - 1];"
                             "window.__TAVVEL__.listen('quit-requested', () => { for (;;) {} })"
                             "  .then(() => done(true), () => done(false));"),
        true);
    // From here on the test watches the process alone: a script sent to the hung page would get no
    // answer.
    ASSERT_NO_FATAL_FAILURE(s.close_button());
    EXPECT_TRUE(eventually([&] { return gone(s.pid); }, std::chrono::seconds(60)))
        << "a hung page kept the window open";
}

// Offline: the hub's address answers nothing. The search says so in plain words, names no
// address, and offers to try again.
TEST(OfflineHub, SearchSaysTheHubCouldNotBeReachedAndOffersRetry) {
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(free_port());
    // Set before the session is constructed, so that the program starts with it, and removed right
    // after, so that later sessions in this process do not inherit it.
    setenv("TAVVEL_HUB_URL", nowhere.c_str(), 1);
    DesktopSession desktop(kBinary);
    unsetenv("TAVVEL_HUB_URL");
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    const Page page{desktop};
    ASSERT_TRUE(page.ready()) << "the page never became ready";
    ASSERT_TRUE(page.click("#page-button-models"));
    ASSERT_TRUE(page.click("#models-hub-query"));
    ASSERT_TRUE(page.keys("tiny" + kEnter));
    // Yields null until the note has the alert role, so a note that merely reports progress is not
    // taken for the failure.
    const std::string note =
        "const n = document.querySelector('#models .hub-note');"
        "return n && n.getAttribute('role') === 'alert' ?"
        "  {text: n.textContent, retry: !!n.querySelector('button.models-retry')} : null;";
    Json said;
    ASSERT_TRUE(eventually([&] { return (said = page.execute(note)).is_object(); }))
        << page.text_of("#models .hub-note").dump();
    // The closing "Retry" is the label of the button inside the note, which textContent includes.
    EXPECT_EQ(said["text"], "The search failed: Could not reach the model hub. Retry")
        << said.dump();
    EXPECT_EQ(said["text"].get<std::string>().find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(said["retry"], true);
    // Retry asks again: the note says it searches, then comes back with the same words.
    page.execute(
        "const n = document.querySelector('#models .hub-note');"
        "window.__searchedAgain = false;"
        "new MutationObserver(() => { if (n.textContent === 'Searching…') window.__searchedAgain = "
        "true; })"
        "  .observe(n, {childList: true, characterData: true, subtree: true});");
    // The observer is in place before this click because the searching text may come and go
    // between two polls.
    ASSERT_TRUE(page.click("#models .hub-note button.models-retry"));
    EXPECT_TRUE(eventually([&] {
        said = page.execute(note);
        // The words alone would also match the note from the first search; the flag proves that a
        // second one ran in between.
        return page.execute("return window.__searchedAgain;") == true && said.is_object() &&
               said["text"] == "The search failed: Could not reach the model hub. Retry";
    })) << said.dump();
}

}  // namespace
