// The editor as a user meets it: the front matter folded on open and saved back byte for
// byte, the outline moving the cursor from the keyboard, the line breaks of the file kept,
// the saved editor settings and the window's theme applied; and unsaved text that survives a
// forced kill of the program, offered back at the next start and then saved.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"
#include "window/second_start.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";

const std::string kFrontMatterDoc =
    "---\n"
    "title: Field notes\n"
    "# a comment of the YAML, not a heading\n"
    "tags: [walks, birds]\n"
    "---\n"
    "# Field notes\n"
    "\n"
    "Morning by the river.\n"
    "\n"
    "## Birds\n"
    "\n"
    "A heron, two wagtails.\n"
    "\n"
    "```\n"
    "# not a heading either\n"
    "```\n"
    "\n"
    "## Weather\n"
    "\n"
    "Grey, then sun.\n";

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

// Writes the workspace and the settings before the program starts.
void prepare_notes(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "field.md", kFrontMatterDoc);
    tavvel_test::write_file(notes / "dos.md", "# Lines\r\nfirst\r\n");
    tavvel_test::write_file(notes / "plan.md", "# Plan\n\nfirst line\n");
    write_root_settings(root, notes);
}

class EditorFlowTest : public ::testing::Test {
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

    // Keys as the user's keyboard sends them: the window's own shortcuts take Ctrl+S and
    // Ctrl+W before the page sees them and hand them on as menu commands.
    static bool window_keys(const std::string& chord) {
        return tavvel_window_test::window_keys(*desktop, chord);
    }

    static std::unique_ptr<DesktopSession> desktop;
    Page page{desktop};
};
std::unique_ptr<DesktopSession> EditorFlowTest::desktop;

TEST_F(EditorFlowTest, FrontMatterIsFoldedOnOpenAndSavedBackExactly) {
    const auto file = notes_of(desktop->root()) / "field.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    // Folded: the YAML is out of view, its fold and the control are there.
    EXPECT_TRUE(eventually([&] {
        return page.editor_text().find("title: Field notes") == std::string::npos;
    })) << page.editor_text();
    EXPECT_FALSE(page.find("#editor-surface .cm-frontmatter-fold").empty());
    EXPECT_EQ(
        page.execute(
            "return document.getElementById('editor-frontmatter').getAttribute('aria-pressed');"),
        "false");

    // The outline lists the document's headings only (read a frame after the text shows), and
    // Enter on one moves the cursor.
    const auto outline = [&] {
        return page.execute(
            "return [...document.querySelectorAll('#outline-list .outline-item')]"
            ".map((b) => b.textContent);");
    };
    EXPECT_TRUE(eventually([&] { return !outline().empty(); }));
    EXPECT_EQ(outline(), Json::array({"Field notes", "Birds", "Weather"}));
    // Reached by Tab like any control; here the first heading takes the focus directly.
    ASSERT_EQ(page.execute("const b = document.querySelector('#outline-list .outline-item');"
                           "b.focus(); return document.activeElement === b && b.tabIndex === 0;"),
              true);
    ASSERT_TRUE(page.keys(kArrowDown));
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "const l = document.querySelector('#editor-surface .cm-activeLine');"
                   "return l ? l.textContent : null;") == "## Birds";
    })) << "Enter on the outline did not move the cursor";

    // The picture is taken of the last painted frame: two frames on, it shows all of the above.
    EXPECT_TRUE(page.keep_screen("editor"));

    // The control shows the YAML, and folds it again. A click the driver reports as failed
    // may still have reached the page and been sent again (two toggles): the control is
    // clicked until its state is the one asked for.
    const auto toggle_to = [&](bool shown) {
        const Json want = shown ? "true" : "false";
        const auto pressed = [&] {
            return page.execute(
                "return "
                "document.getElementById('editor-frontmatter').getAttribute('aria-pressed');");
        };
        for (int i = 0; i < 3 && pressed() != want; ++i) {
            ASSERT_TRUE(page.click("#editor-frontmatter"));
            eventually([&] { return pressed() == want; }, std::chrono::seconds(5));
        }
        ASSERT_EQ(pressed(), want);
    };
    ASSERT_NO_FATAL_FAILURE(toggle_to(true));
    EXPECT_TRUE(eventually(
        [&] { return page.editor_text().find("title: Field notes") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(toggle_to(false));
    EXPECT_TRUE(eventually(
        [&] { return page.editor_text().find("title: Field notes") == std::string::npos; }));

    // An edit saved with the front matter folded writes it back exactly.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys(kEnd, kControl));
    ASSERT_TRUE(page.keys("Evening: rain."));
    ASSERT_TRUE(page.keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == kFrontMatterDoc + "Evening: rain.";
    })) << tavvel_test::read_file(file);
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }));
}

TEST_F(EditorFlowTest, AFileWithWindowsLineBreaksKeepsThem) {
    const auto file = notes_of(desktop->root()) / "dos.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_TRUE(page.keys("second"));
    ASSERT_TRUE(page.keys(kEnter));
    ASSERT_TRUE(page.keys("third"));
    ASSERT_TRUE(page.keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == "# Lines\r\nfirst\r\nsecond\r\nthird";
    })) << tavvel_test::read_file(file);
}

TEST_F(EditorFlowTest, SavedSettingsAndTheWindowThemeReachTheEditor) {
    const auto file = notes_of(desktop->root()) / "plan.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    const auto editor_style = [&](const std::string& property) {
        return page.execute(
            "const e = document.querySelector('#editor-surface .cm-editor');"
            "return e ? getComputedStyle(e)[arguments[0]] : null;",
            Json::array({property}));
    };
    EXPECT_EQ(editor_style("fontSize"), "16px");
    const Json light_ink = editor_style("color");

    Json current = desktop->invoke("get_editor_settings");
    ASSERT_EQ(current["ok"], true) << current.dump();
    Json settings = current["value"];
    settings.erase("prose_font_family");
    settings.erase("code_font_family");
    settings["font_size"] = 22;
    settings["content_width"] = "narrow";
    settings["theme"] = "dark";
    Json saved = desktop->invoke("update_editor_settings", {{"settings", settings}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();

    // The theme reaches the window at once, and the editor's colours follow it.
    EXPECT_TRUE(eventually(
        [&] { return page.execute("return document.documentElement.dataset.theme;") == "dark"; }));
    EXPECT_TRUE(eventually([&] { return editor_style("color") != light_ink; })) << light_ink.dump();

    // Unsaved text typed before a reload of the page is kept.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys("before the reload"));
    ASSERT_TRUE(eventually([&] {
        Json drafts = desktop->invoke("draft_snapshot_list");
        return drafts["ok"] == true && drafts["value"].size() == 1;
    })) << desktop->invoke("draft_snapshot_list").dump();

    // A new page starts from the saved settings.
    Json none = Json::object();
    ASSERT_EQ(desktop->command("POST", "/refresh", &none).status, 200);
    ASSERT_TRUE(page.ready());
    // The kept text is offered; the program did not stop, so nothing says it ended badly.
    ASSERT_FALSE(
        page.find("#editor-restore:not([hidden]) li[data-path=\"" + file.string() + "\"]").empty());
    Json words =
        page.execute("return document.querySelector('#editor-restore > span').textContent;");
    EXPECT_EQ(words, "Changes to one document were kept but not saved.");
    ASSERT_TRUE(page.click("#editor-restore-discard"));
    EXPECT_TRUE(eventually([&] {
        return desktop->invoke("draft_snapshot_list")["value"] == Json::array();
    })) << desktop->invoke("draft_snapshot_list").dump();
    EXPECT_EQ(tavvel_test::read_file(file), "# Plan\n\nfirst line\n");
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    EXPECT_TRUE(eventually([&] { return editor_style("fontSize") == "22px"; }))
        << editor_style("fontSize");
    EXPECT_EQ(page.execute("const c = document.querySelector('#editor-surface .cm-content');"
                           "return getComputedStyle(c).maxWidth;"),
              "608px");  // 38rem

    settings["font_size"] = 16;
    settings["content_width"] = "default";
    settings["theme"] = "light";
    EXPECT_EQ(desktop->invoke("update_editor_settings", {{"settings", settings}})["ok"], true);
    EXPECT_TRUE(eventually(
        [&] { return page.execute("return document.documentElement.dataset.theme;") == "light"; }));
}

TEST_F(EditorFlowTest, TabsAreWalkedAndAnUnsavedOneIsOnlyClosedOnRequest) {
    const auto notes = notes_of(desktop->root());
    const auto plan = notes / "plan.md", dos = notes / "dos.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(dos));
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(plan));
    const auto selected = [&] {
        return page.execute(
            "const t = document.querySelector('#editor-tabs .tab[data-selected=\"true\"]');"
            "return t ? t.dataset.path : null;");
    };
    EXPECT_EQ(page.execute("return document.getElementById('editor-tabs').getAttribute('role');"),
              "tablist");
    ASSERT_EQ(selected(), plan.string());
    // Ctrl+PageDown goes on to the next tab, wrapping round; Ctrl+PageUp goes back.
    const Json open_paths = page.execute(
        "return [...document.querySelectorAll('#editor-tabs .tab')].map((t) => t.dataset.path);");
    ASSERT_TRUE(open_paths.is_array() && open_paths.size() >= 2) << open_paths.dump();
    std::size_t at = 0;
    while (at < open_paths.size() && open_paths[at] != plan.string()) ++at;
    const Json after_plan = open_paths[(at + 1) % open_paths.size()];
    ASSERT_TRUE(page.keys(kPageDown, kControl));
    EXPECT_TRUE(eventually([&] { return selected() == after_plan; })) << selected().dump();
    ASSERT_TRUE(page.keys(kPageUp, kControl));
    EXPECT_TRUE(eventually([&] { return selected() == plan.string(); })) << selected().dump();

    // Ctrl+W on unsaved text asks first; Cancel keeps the tab and its text.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys(kEnd, kControl));
    ASSERT_TRUE(page.keys("scratch"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(plan) == "true"; }));
    ASSERT_TRUE(page.keys("w", kControl));
    ASSERT_TRUE(eventually([&] {
        return page.execute("return !document.getElementById('editor-closing').hidden;") == true;
    })) << "no question before closing unsaved text";
    EXPECT_EQ(page.tab_dirty(plan), "true");
    ASSERT_TRUE(page.click("#editor-close-cancel"));
    EXPECT_EQ(page.tab_dirty(plan), "true");

    // Closed without saving: the tab goes, the file is as it was and no draft is offered.
    ASSERT_TRUE(page.keys("w", kControl));
    ASSERT_TRUE(page.click("#editor-close-discard"));
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(plan).is_null(); }));
    EXPECT_EQ(tavvel_test::read_file(plan), "# Plan\n\nfirst line\n");
    EXPECT_TRUE(eventually([&] {
        Json drafts = desktop->invoke("draft_snapshot_list");
        return drafts["ok"] == true && drafts["value"] == Json::array();
    })) << desktop->invoke("draft_snapshot_list").dump();
    // A saved tab closes at once.
    ASSERT_TRUE(page.click("#editor-tabs .tab[data-path=\"" + dos.string() + "\"] .tab-label"));
    ASSERT_TRUE(eventually([&] { return selected() == dos.string(); }));
    ASSERT_TRUE(page.keys("w", kControl));
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(dos).is_null(); }));
}

TEST_F(EditorFlowTest, TheWindowsShortcutsSaveAndCloseOneTab) {
    const auto notes = notes_of(desktop->root());
    const auto plan = notes / "plan.md", dos = notes / "dos.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(dos));
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(plan));
    const std::string before = tavvel_test::read_file(plan);
    ASSERT_TRUE(page.keys("by the window key"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(plan) == "true"; }));
    ASSERT_TRUE(window_keys("ctrl+s"));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(plan) == before + "by the window key";
    })) << tavvel_test::read_file(plan);
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(plan) == "false"; }));
    // One shortcut closes one tab.
    ASSERT_TRUE(window_keys("ctrl+w"));
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(plan).is_null(); })) << "the tab stayed";
    EXPECT_EQ(page.tab_dirty(dos), "false") << "a second tab closed as well";
}

// --- The kill and the restart -------------------------------------------------------------

// The web process the program started for its page: a child of the program named so.
pid_t web_process_pid(pid_t program) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = tavvel_test::read_file(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        // After the name: " <state> <ppid> ...".
        const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
        if (parent == program && comm.rfind("WebKitWebProc", 0) == 0)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// A web process that dies (the software GL driver under Xvfb can take it down) leaves no
// blank window: the page is loaded again. The driver ends its session with the crash, so the
// program's own log tells what the window did after it.
TEST(EditorCrashTest, APageWhoseWebProcessDiesIsLoadedAgain) {
    DesktopSession desktop(kBinary, prepare_notes);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    Page page{desktop};
    ASSERT_TRUE(page.ready());
    const auto plan = notes_of(desktop.root()) / "plan.md";
    const std::string before = tavvel_test::read_file(plan);
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(plan));
    ASSERT_TRUE(page.keys("typed before the crash"));
    ASSERT_TRUE(eventually([&] {
        Json drafts = desktop.invoke("draft_snapshot_list");
        return drafts["ok"] == true && drafts["value"].size() == 1;
    })) << desktop.invoke("draft_snapshot_list").dump();

    const pid_t program = program_pid(desktop, kBinary);
    ASSERT_GT(program, 0);
    const pid_t web = web_process_pid(program);
    ASSERT_GT(web, 0) << "no web process under the program";
    ASSERT_EQ(::kill(web, SIGKILL), 0);

    EXPECT_TRUE(eventually([&] {
        const pid_t next = web_process_pid(program);
        return next > 0 && next != web;
    })) << "no new web process was started";
    EXPECT_TRUE(eventually([&] {
        return desktop.app_log().find("The page was loaded again after its web process crashed.") !=
               std::string::npos;
    })) << desktop.app_log();
    EXPECT_FALSE(gone(program)) << "the program ended with its page";
    EXPECT_EQ(tavvel_test::read_file(plan), before) << "the crash wrote the file";
}

TEST(EditorRestartTest, TextTypedBeforeAKillIsOfferedBackAndSaved) {
    DesktopSession desktop(kBinary, prepare_notes);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    const Page first{desktop};
    ASSERT_TRUE(first.ready());
    const auto file = notes_of(desktop.root()) / "plan.md";
    const auto other = notes_of(desktop.root()) / "dos.md";
    const auto kept = [&](const std::string& content) {
        return eventually([&] {
            Json drafts = desktop.invoke("draft_snapshot_list");
            if (drafts["ok"] != true) return false;
            for (const auto& d : drafts["value"])
                if (d["content"] == content) return true;
            return false;
        });
    };
    ASSERT_NO_FATAL_FAILURE(first.open_at_end(file));
    ASSERT_TRUE(first.keys("typed, never saved"));
    ASSERT_TRUE(eventually([&] { return first.tab_dirty(file) == "true"; }));
    // The draft is kept while the user pauses.
    ASSERT_TRUE(kept("# Plan\n\nfirst line\ntyped, never saved"))
        << desktop.invoke("draft_snapshot_list").dump();
    ASSERT_NO_FATAL_FAILURE(first.open_at_end(other));
    ASSERT_TRUE(first.keys("mine"));
    ASSERT_TRUE(kept("# Lines\r\nfirst\r\nmine")) << desktop.invoke("draft_snapshot_list").dump();
    const pid_t pid = program_pid(desktop, kBinary);
    ASSERT_GT(pid, 0) << "the program's process was not found";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return gone(pid); })) << "the program outlived SIGKILL";
    EXPECT_EQ(tavvel_test::read_file(file), "# Plan\n\nfirst line\n");
    // While the program is down another one rewrites the second file.
    tavvel_test::write_file(other, "# Lines\r\ntheirs\r\n");
    fs::last_write_time(other, fs::last_write_time(other) + std::chrono::seconds(5));

    SecondStart again(desktop, kBinary);
    ASSERT_TRUE(again.ok()) << tavvel_test::read_file(desktop.root() / "driver-second.log");
    const Page second = again.page();
    // On failure: a picture of the second start and its log.
    struct OnFailure {
        const Page& page;
        fs::path log;
        ~OnFailure() {
            if (!::testing::Test::HasFailure()) return;
            const auto png = failure_png("TextTypedBeforeAKillIsOfferedBackAndSaved");
            if (page.screenshot(png)) std::cerr << "screenshot of the failure: " << png << "\n";
            std::cerr << "second start log:\n" << tavvel_test::read_file(log) << "\n";
        }
    } on_failure{second, desktop.root() / "driver-second.log"};
    ASSERT_TRUE(second.ready()) << "the second start never became ready";

    // The interrupted session's text is offered, named by its file.
    ASSERT_FALSE(
        second.find("#editor-restore:not([hidden]) li[data-path=\"" + file.string() + "\"]")
            .empty())
        << "nothing was offered back";
    Json words =
        second.execute("return document.querySelector('#editor-restore > span').textContent;");
    EXPECT_NE(words.dump().find("ended before"), std::string::npos) << words.dump();
    EXPECT_FALSE(second.find("#editor-restore li[data-path=\"" + other.string() + "\"]").empty());
    ASSERT_TRUE(second.click("#editor-restore-keep"));
    ASSERT_TRUE(eventually([&] { return second.tab_dirty(file) == "true"; }))
        << "the restored tab has no unsaved mark";
    ASSERT_TRUE(eventually([&] { return second.tab_dirty(other) == "true"; }));
    EXPECT_TRUE(second.execute("return document.getElementById('editor-restore').hidden;") == true);

    // The file changed on disk after the text was typed: the user sees it and chooses.
    const auto select = [&](const fs::path& p) {
        return second.click("#editor-tabs .tab[data-path=\"" + p.string() + "\"] .tab-label");
    };
    ASSERT_TRUE(select(other));
    EXPECT_EQ(second.editor_text(), "# Lines\nfirst\nmine");
    const auto conflict_shown = [&] {
        return second.execute("return !document.getElementById('editor-banner').hidden;") == true;
    };
    EXPECT_TRUE(eventually(conflict_shown)) << "the change on disk was not shown";
    ASSERT_TRUE(second.click("#editor-surface .cm-content"));
    ASSERT_TRUE(second.keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return second.execute(
                   "return document.querySelector('#messages .toast-error') !== null;") == true;
    }));
    EXPECT_EQ(tavvel_test::read_file(other), "# Lines\r\ntheirs\r\n");
    ASSERT_TRUE(second.click("#editor-banner button"));  // Load the version on disk
    EXPECT_TRUE(eventually([&] { return second.tab_dirty(other) == "false"; }));
    EXPECT_EQ(second.editor_text(), "# Lines\ntheirs\n");

    ASSERT_TRUE(select(file));
    EXPECT_TRUE(eventually([&] {
        return second.editor_text() == "# Plan\n\nfirst line\ntyped, never saved";
    })) << second.editor_text();

    // Saved: the bytes are on disk and the draft is gone.
    ASSERT_TRUE(second.click("#editor-surface .cm-content"));
    ASSERT_TRUE(second.keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == "# Plan\n\nfirst line\ntyped, never saved";
    })) << tavvel_test::read_file(file);
    EXPECT_TRUE(eventually([&] { return second.tab_dirty(file) == "false"; }));
    const auto invoke_list = [&] {
        Json body = {{"script",
                      "const done = arguments[arguments.length - 1];"
                      "window.__TAVVEL__.invoke('draft_snapshot_list', {}).then(done, (e) => "
                      "done(String(e)));"},
                     {"args", Json::array()}};
        auto r = second.command("POST", "/execute/async", &body);
        return r.body.is_object() ? r.body["value"] : Json(nullptr);
    };
    EXPECT_TRUE(eventually([&] { return invoke_list() == Json::array(); })) << invoke_list().dump();
}

}  // namespace
