// Where the window offers tavvels, as a user meets it beside the fake inference server: the
// editor's quick-action bar (its limit shown, the rest under "More") and the selection
// toolbar; a click in the menu bar's Tavvels menu and a shortcut saved in the library each
// run their tavvel (the server receives its rendered prompt, the answer shows); the shortcut
// is in settings.yaml afterwards, and one already held is refused in words naming its
// holder; Ctrl+K's palette runs a tavvel by keyboard alone.
//
// The fake server numbers the completions of its life: each flow takes the numbers of the
// completions it causes, so the flows pass alone or together.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/engine_stand_in.hpp"
#include "window/menu_bar_clicks.hpp"
#include "window/page.hpp"
#include "window/shared_program_suite.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const std::string kContract =
    "---\nid: doc_place\n---\n# Contract\n\nThe seller delivers.\nA penalty of 5% applies.\n";

// A text tavvel without variables, so a run asks nothing before it starts.
std::string tavvel_yaml(const std::string& id, const std::string& name,
                        const std::string& template_text) {
    return "id: " + id + "\nname: " + name + "\ndescription: A test tavvel\noutput:\n  type: text" +
           "\nvariables: {}\nparams:\n  mode: fast\ntemplate: " + Json(template_text).dump() +
           "\nmeta:\n  builtin: false\n  author: test\n  version: 1.0.0\n  tags: []\n"
           "ui:\n  category: writing\n";
}

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }
fs::path data_of(const fs::path& root) { return root / "data" / "com.tavvel.app"; }

void prepare(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "contract.md", kContract);
    const auto data = write_root_settings(root, notes);
    install_chat_model(data);
    // One shortcut is taken before the flows begin; the placements keep their defaults.
    tavvel_test::write_file(data / "settings.yaml", tavvel_test::read_file(data / "settings.yaml") +
                                                        "tavvels_ui:\n  shortcuts:\n"
                                                        "    other-check: Ctrl+Alt+O\n");
    const auto tavvels = data / "tavvels";
    fs::create_directories(tavvels);
    // First by name, so it is the Tavvels menu's first item.
    tavvel_test::write_file(
        tavvels / "aardvark-check.yaml",
        tavvel_yaml("aardvark-check", "Aardvark Check", "Menu check:\n{{content}}"));
    tavvel_test::write_file(
        tavvels / "shortcut-check.yaml",
        tavvel_yaml("shortcut-check", "Shortcut Check", "Shortcut check:\n{{content}}"));
    tavvel_test::write_file(
        tavvels / "palette-check.yaml",
        tavvel_yaml("palette-check", "Palette Check", "Palette check:\n{{content}}"));
    tavvel_test::write_file(tavvels / "other-check.yaml",
                            tavvel_yaml("other-check", "Other Check", "Other check:\n{{content}}"));
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

constexpr char kFolder[] = "tavvel-placements";

class TavvelPlacementsTest : public SharedProgramSuite<kFolder, prepare> {
  protected:
    // Shows the contract, opened from the tree unless an earlier flow left it shown, with the
    // editor focused.
    void show_contract() {
        const auto file = notes_of(desktop->root()) / "contract.md";
        const Json shown =
            page.execute("return document.getElementById('editor-path')?.textContent ?? null;");
        if (shown != file.string()) {
            ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
        } else {
            ASSERT_TRUE(page.click("#editor-surface .cm-content"));
        }
    }

    // Selects the contract's last line with the keys.
    void select_last_line() {
        ASSERT_TRUE(page.keys(kEnd, kControl));
        ASSERT_TRUE(page.keys(kArrowUp));
        ASSERT_TRUE(page.keys(kEnd, kShift));
    }

    // Whether the first element matching `css` is shown: there, and not inside a folded
    // disclosure.
    bool visible(const std::string& css) {
        return page.execute(
                   "const e = document.querySelector(arguments[0]);"
                   "return !!e && !e.closest('details:not([open]) > :not(summary)');",
                   Json::array({css})) == true;
    }

    Json ids_of(const std::string& css) {
        return page.execute("return [...document.querySelectorAll(arguments[0])].map((b) => b.id);",
                            Json::array({css}));
    }

    // The text of the first element matching `css` once it holds `part`; what it held last.
    std::string wait_text(const std::string& css, const std::string& part,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::string last;
        eventually(
            [&] {
                const Json t = page.text_of(css);
                last = t.is_string() ? t.get<std::string>() : "";
                return has(last, part);
            },
            limit);
        return last;
    }

    // The runner's run, from its estimate to its answer: Run pressed by `start` (a click, or
    // the keyboard), then the request the server got.
    std::string finish_run(int n, const std::string& answer, const std::function<bool()>& start) {
        EXPECT_EQ(wait_text("#runner-run-estimate", "This run"), "This run takes one call.");
        engine->reply_text(n, answer);
        EXPECT_TRUE(start());
        EXPECT_TRUE(eventually(
            [&] {
                return page.execute(
                           "return document.getElementById('runner-run-status')?.dataset"
                           ".state ?? null;") == "done";
            },
            std::chrono::seconds(90)))
            << page.text_of("#runner-run-status");
        EXPECT_TRUE(has(wait_text("#runner", answer), answer));
        return engine->request(n).dump();
    }

    std::string settings_yaml() {
        return tavvel_test::read_file(data_of(desktop->root()) / "settings.yaml");
    }
};

TEST_F(TavvelPlacementsTest, TheQuickActionBarShowsItsLimitAndTheRestUnderMore) {
    ASSERT_NO_FATAL_FAILURE(show_contract());
    // The stored placement: nine quick actions, six of them shown.
    const Json shown =
        Json::array({"tavvel-quick-risk-assessment", "tavvel-quick-playbook-check",
                     "tavvel-quick-summarize", "tavvel-quick-plain-language-notes",
                     "tavvel-quick-refine", "tavvel-quick-change-tone", "tavvel-quick-more"});
    EXPECT_TRUE(eventually([&] {
        return ids_of(
                   "#tavvel-quick-actions > button, #tavvel-quick-actions > details > summary") ==
               shown;
    })) << ids_of("#tavvel-quick-actions > *");
    EXPECT_EQ(
        ids_of("#tavvel-quick-menu button"),
        Json::array({"tavvel-quick-translate", "tavvel-quick-expand", "tavvel-quick-simplify"}));
    // Folded until "More" opens it; Escape folds it again.
    EXPECT_FALSE(visible("#tavvel-quick-translate"));
    ASSERT_TRUE(page.click("#tavvel-quick-more"));
    EXPECT_TRUE(eventually([&] { return visible("#tavvel-quick-translate"); }));
    EXPECT_TRUE(page.keep_screen("tavvel-quick-actions"));
    ASSERT_TRUE(page.keys(kEscape));
    EXPECT_TRUE(eventually([&] { return !visible("#tavvel-quick-translate"); }));

    // The selection toolbar comes over a selection and goes with it.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_NO_FATAL_FAILURE(select_last_line());
    EXPECT_TRUE(eventually([&] {
        return ids_of("#tavvel-selection-bar:not([hidden]) button") ==
               Json::array({"tavvel-selection-refine", "tavvel-selection-translate",
                            "tavvel-selection-fix-grammar"});
    })) << ids_of("#tavvel-selection-bar button");
    EXPECT_TRUE(page.keep_screen("tavvel-selection-toolbar"));
    ASSERT_TRUE(page.keys(kEnd, kControl));
    EXPECT_TRUE(
        eventually([&] { return ids_of("#tavvel-selection-bar:not([hidden])") == Json::array(); }));
}

TEST_F(TavvelPlacementsTest, ATavvelsMenuClickRunsItsTavvelOnTheDocument) {
    ASSERT_NO_FATAL_FAILURE(show_contract());
    ASSERT_TRUE(page.keys(kEnd, kControl));
    ASSERT_TRUE(eventually([&] {
        return page.execute("return document.body.dataset.tavvelMenu ?? null;").is_string();
    })) << "the page never put its tavvels into the menu";
    MenuBarClicks clicks(*desktop);
    ASSERT_TRUE(clicks.ok());
    auto main = clicks.main_window();
    ASSERT_TRUE(main);
    const int n = take(1);
    // Edit, View, then the Tavvels menu, whose first item is the first tavvel by name.
    const std::string clicked = clicks.click_first_item(*main, 3);
    ASSERT_TRUE(clicked.empty()) << clicked;
    EXPECT_EQ(
        wait_text("#runner", "Aardvark Check").find("Run “Aardvark Check”") != std::string::npos,
        true);
    const std::string sent =
        finish_run(n, "The menu's answer.", [&] { return page.click("#runner-start"); });
    EXPECT_TRUE(has(sent, "Menu check:\\n# Contract\\n\\nThe seller delivers.")) << sent;
}

TEST_F(TavvelPlacementsTest, ASavedShortcutRunsItsTavvelAndATakenOneIsRefused) {
    // The shortcut is captured in the tavvel's editor in the library.
    ASSERT_TRUE(page.keys("T", {kControl, kShift}));
    ASSERT_TRUE(page.click("[data-id=\"shortcut-check\"] .library-open"));
    ASSERT_TRUE(page.click("#tavvel-shortcut"));
    // Held by the editor, by another tavvel, or no chord at all: refused in words, unsaved.
    const std::string before = settings_yaml();
    ASSERT_TRUE(page.keys("z", kControl));
    EXPECT_EQ(wait_text("#tavvel-shortcut-message", "taken"),
              "Ctrl+Z is taken by the editor. Choose another.");
    ASSERT_TRUE(page.keys("o", {kControl, kAlt}));
    EXPECT_EQ(wait_text("#tavvel-shortcut-message", "tavvel"),
              "Ctrl+Alt+O is taken by the tavvel “Other Check”. Choose another.");
    EXPECT_TRUE(page.keep_screen("tavvel-shortcut-refused"));
    ASSERT_TRUE(page.keys("j", kShift));
    EXPECT_EQ(wait_text("#tavvel-shortcut-message", "needs"),
              "Shift+J needs Ctrl or Alt with the key.");
    EXPECT_EQ(settings_yaml(), before);

    ASSERT_TRUE(page.keys("j", {kControl, kAlt}));
    EXPECT_EQ(wait_text("#tavvel-shortcut-message", "Saved"),
              "Saved: Ctrl+Alt+J runs Shortcut Check.");
    EXPECT_EQ(page.value_of("#tavvel-shortcut"), "Ctrl+Alt+J");
    EXPECT_TRUE(eventually([&] { return has(settings_yaml(), "shortcut-check: Ctrl+Alt+J"); }))
        << settings_yaml();
    EXPECT_TRUE(has(settings_yaml(), "other-check: Ctrl+Alt+O")) << settings_yaml();

    // Back in the document, the chord pressed on the window runs the tavvel on the selection.
    ASSERT_TRUE(page.keys(kEscape));
    ASSERT_NO_FATAL_FAILURE(show_contract());
    ASSERT_NO_FATAL_FAILURE(select_last_line());
    const int n = take(1);
    ASSERT_TRUE(window_keys(*desktop, "ctrl+alt+j"));
    EXPECT_TRUE(has(wait_text("#runner", "Shortcut Check"), "Run “Shortcut Check”"));
    const std::string sent =
        finish_run(n, "The shortcut's answer.", [&] { return page.click("#runner-start"); });
    EXPECT_TRUE(has(sent, "Shortcut check:\\nA penalty of 5% applies.")) << sent;
    EXPECT_FALSE(has(sent, "The seller delivers.")) << sent;
}

TEST_F(TavvelPlacementsTest, CtrlKRunsATavvelByKeyboardAlone) {
    ASSERT_NO_FATAL_FAILURE(show_contract());
    ASSERT_TRUE(page.keys(kEnd, kControl));
    // From here on only the keyboard, through the window as a user's.
    ASSERT_TRUE(window_keys(*desktop, "ctrl+k"));
    ASSERT_TRUE(eventually([&] {
        return page.execute("return document.activeElement?.id ?? null;") == "tavvel-palette-input";
    })) << "the palette did not take the focus";
    ASSERT_TRUE(window_type(*desktop, "palchk"));
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "return document.querySelector('#tavvel-palette-list "
                   "[aria-selected=\"true\"]')?.dataset.id ?? null;") == "palette-check";
    }));
    EXPECT_TRUE(page.keep_screen("tavvel-palette"));
    const int n = take(1);
    ASSERT_TRUE(window_keys(*desktop, "Return"));
    // The runner takes the focus on its Run button: Return starts it.
    EXPECT_TRUE(eventually([&] {
        return page.execute("return document.activeElement?.id ?? null;") == "runner-start";
    }));
    const std::string sent =
        finish_run(n, "The palette's answer.", [&] { return window_keys(*desktop, "Return"); });
    EXPECT_TRUE(has(sent, "Palette check:\\n# Contract")) << sent;

    // The palette opens again with that run first among the recent ones; Escape closes it
    // and gives the focus back.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(window_keys(*desktop, "ctrl+k"));
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "const o = document.querySelector('#tavvel-palette-option-0');"
                   "return o ? [o.dataset.id, !!o.querySelector('.tavvel-palette-recent')]"
                   " : null;") == Json::array({"palette-check", true});
    }));
    ASSERT_TRUE(window_keys(*desktop, "Escape"));
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "return document.getElementById('tavvel-palette') === null &&"
                   " !!document.activeElement?.closest('.cm-content');") == true;
    }));
}

}  // namespace
