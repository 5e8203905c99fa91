// The application menu of the real executable on the private display: the menu bar is
// shown above the page, a click on a menu item and its keyboard shortcut reach the page as
// `menu:command`, the window's changes to the shortcuts and the tavvel items take effect
// in the running menu, an item whose feature is not in this build sends nothing, and the
// items without a shortcut act when clicked.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/menu_bar_clicks.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";

std::filesystem::path notes_of(const std::filesystem::path& root) {
    return root / "home" / "notes";
}

// One workspace folder, so that New Document has a place for its file.
void prepare_notes(const std::filesystem::path& root) {
    const auto notes = notes_of(root);
    std::filesystem::create_directories(notes);
    tavvel_test::write_file(notes / "plan.md", "# Plan\n");
    write_root_settings(root, notes);
}

class MenuWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, prepare_notes);
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
        clicks = std::make_unique<MenuBarClicks>(*desktop);
        ASSERT_TRUE(clicks->ok());
    }
    void TearDown() override {
        report_failure(*desktop);
        if (clicks) xdotool({"key", "Escape"});
        clicks.reset();
    }

    void xdotool(const std::vector<std::string>& args) {
        const std::string e = clicks->xdotool(args);
        ASSERT_TRUE(e.empty()) << e;
    }
    std::optional<Box> main_window() { return clicks->main_window(); }
    void click_first_item(const Box& main, int right, bool last = false) {
        const std::string e = clicks->click_first_item(main, right, last);
        ASSERT_TRUE(e.empty()) << e;
    }
    void focus(const Box& main) { clicks->focus(main); }

    // The ids the page has received with `menu:command`, in order.
    static std::vector<std::string> received() {
        Json shown = desktop->execute(
            "return [...document.querySelectorAll('#events li[data-event=\"menu:command\"] "
            "code')].map(c => c.textContent);");
        std::vector<std::string> out;
        if (!shown.is_array()) return out;
        for (const auto& t : shown) {
            Json payload = Json::parse(t.get<std::string>(), nullptr, false);
            EXPECT_TRUE(payload.is_object() && payload.size() == 1) << t.dump();
            out.push_back(payload.value("id", ""));
        }
        return out;
    }
    static bool received_count(const std::string& id, std::size_t n) {
        return eventually([&] {
            auto ids = received();
            return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id)) >= n;
        });
    }

    std::unique_ptr<MenuBarClicks> clicks;
    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> MenuWindow::desktop;

TEST_F(MenuWindow, MenuBarIsShownAndAClickAndAShortcutReachThePage) {
    auto main = main_window();
    ASSERT_TRUE(main);
    // The menu bar stands above the page: the page's frame starts below the window's top.
    Json top = desktop->execute("return window.innerHeight;");
    ASSERT_TRUE(top.is_number());
    EXPECT_LT(top.get<int>(), main->height) << "no room is taken by a menu bar";

    click_first_item(*main, 0);
    EXPECT_TRUE(received_count("file.new", 1)) << ::testing::PrintToString(received());

    focus(*main);
    xdotool({"key", "ctrl+s"});
    EXPECT_TRUE(received_count("file.save", 1)) << ::testing::PrintToString(received());
    xdotool({"key", "ctrl+shift+s"});
    EXPECT_TRUE(received_count("file.saveAs", 1)) << ::testing::PrintToString(received());
}

TEST_F(MenuWindow, ChangedShortcutsAndTavvelItemsTakeEffectInTheRunningMenu) {
    auto main = main_window();
    ASSERT_TRUE(main);
    auto before = received();
    const auto saves =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), "file.save"));

    auto r =
        desktop->invoke("menu_set_accelerators", {{"accelerators", {{"file.save", "Cmd+Alt+S"}}}});
    ASSERT_EQ(r, (Json{{"ok", true}, {"value", nullptr}}));
    focus(*main);
    xdotool({"key", "ctrl+alt+s"});
    EXPECT_TRUE(received_count("file.save", saves + 1)) << ::testing::PrintToString(received());

    // The page sets its own tavvels at start; the items below replace them once it has.
    ASSERT_TRUE(eventually([] {
        return desktop->execute("return document.body.dataset.tavvelMenu ?? null;").is_string();
    }));
    r = desktop->invoke("menu_set_tavvels",
                        {{"items", Json::array({{{"id", "tavvel:first"}, {"label", "First_one"}},
                                                {{"id", "no-prefix"}, {"label", "Second"}}})}});
    ASSERT_EQ(r, (Json{{"ok", true}, {"value", nullptr}}));
    // Edit, View, then the tavvels.
    click_first_item(*main, 3);
    EXPECT_TRUE(received_count("tavvel:first", 1)) << ::testing::PrintToString(received());

    // An empty map gives Save its own shortcut back.
    r = desktop->invoke("menu_set_accelerators", {{"accelerators", Json::object()}});
    ASSERT_EQ(r, (Json{{"ok", true}, {"value", nullptr}}));
    focus(*main);
    xdotool({"key", "ctrl+s"});
    EXPECT_TRUE(received_count("file.save", saves + 2)) << ::testing::PrintToString(received());
}

// The program's own menu names it as people write it: About opens "About Tavvel", over a
// window titled the same way.
TEST_F(MenuWindow, TheProgramIsNamedTavvelInTheTitleAndItsOwnMenu) {
    EXPECT_EQ(desktop->execute("return document.title;"), "Tavvel - AI Document Workbench");
    auto main = main_window();
    ASSERT_TRUE(main) << "no window titled " << kWindowTitle;
    // The program's menu stands left of File; About is its first item.
    click_first_item(*main, -1);
    EXPECT_TRUE(clicks->window_titled("About Tavvel")) << "the About window did not open";
    xdotool({"key", "Escape"});
}

TEST_F(MenuWindow, AnItemWhoseFeatureIsNotBuiltSendsNothing) {
    auto main = main_window();
    ASSERT_TRUE(main);
    auto before = received();
    const auto saves =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), "file.save"));
    focus(*main);
    // Toggle Chat Panel, then Save: once Save has come, the chat panel's chord would have too.
    xdotool({"key", "ctrl+shift+b"});
    xdotool({"key", "ctrl+s"});
    ASSERT_TRUE(received_count("file.save", saves + 1)) << ::testing::PrintToString(received());
    auto ids = received();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "view.toggleRightPanel"), 0)
        << ::testing::PrintToString(ids);
}

TEST_F(MenuWindow, ToggleSidebarHidesItAndShowsItAgain) {
    auto main = main_window();
    ASSERT_TRUE(main);
    const auto hidden = [] {
        return desktop->execute("return document.querySelector('.slot-sidebar').hidden;");
    };
    ASSERT_EQ(hidden(), false);
    // File, Edit, then View, whose first item it is.
    click_first_item(*main, 2);
    EXPECT_TRUE(eventually([&] { return hidden() == true; }))
        << ::testing::PrintToString(received());
    click_first_item(*main, 2);
    EXPECT_TRUE(eventually([&] { return hidden() == false; }));
}

TEST_F(MenuWindow, ReopenClosedTabBringsTheLastClosedTabBack) {
    auto main = main_window();
    ASSERT_TRUE(main);
    const auto file = notes_of(desktop->root()) / "plan.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_EQ(page.tab_dirty(file), "false");
    focus(*main);
    xdotool({"key", "ctrl+w"});
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file).is_null(); })) << "the tab stayed";
    // The File menu's last item.
    click_first_item(*main, 0, true);
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }))
        << ::testing::PrintToString(received());
    EXPECT_TRUE(eventually([&] { return page.editor_text() == "# Plan\n"; })) << page.editor_text();
}

}  // namespace
