// The menu built from the model on a menu bar without a display: what install sets, which
// clicks reach the page, how the tavvel items and the accelerator overrides rebuild the
// whole menu, and the run-time state that a failure left poisoned.

#include <gtest/gtest.h>

#include <stdexcept>

#include "menu/native.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/headless/headless_menu_bar.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;
using namespace tavvel_lib::menu;

namespace {

// A menu bar whose setting can be made to fail.
class FailingMenuBar : public shell::HeadlessMenuBar {
  public:
    // Stays in force until a test sets it back to false: while it is true, set_menu returns its
    // error before the base class sees the menu, so current() keeps the last menu accepted.
    bool fail_next = false;
    Status set_menu(const shell::MenuDescription& menu) override {
        if (fail_next) return fail("the desktop refused the menu.");
        return HeadlessMenuBar::set_menu(menu);
    }
};

// Starts each test with the built-in model already installed on an app of its own, whose folders
// lie under a temporary directory. Tests then change the menu through the native functions and
// read the result from the bar.
class NativeMenu : public ::testing::Test {
  protected:
    // The bar must be managed before install runs. Without one, install provides a headless bar
    // itself, and bar_ would never receive a menu. A failed assertion here also keeps the test
    // body from running.
    void SetUp() override {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path()));
        bar_ = std::make_shared<FailingMenuBar>();
        app_->app().manage<shell::MenuBar>(bar_);
        auto st = native::install(app_->app());
        ASSERT_TRUE(st) << st.error().message();
    }
    // The menu shown now; entry() and submenu() point into this copy.
    const shell::MenuDescription& shown() {
        // Every call replaces the copy, and titles(), entry() and submenu() all come through here,
        // so a pointer from one of them must not be used after the next call. A bar without a menu
        // reads as an empty description.
        shown_ = bar_->current().value_or(shell::MenuDescription{});
        return shown_;
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& s : shown()) out.push_back(s.title);
        return out;
    }
    // Matches commands only, so a standard item or a separator is never returned. The first match
    // in menu order wins, and null means that no command has the id.
    const shell::MenuEntry* entry(const std::string& id) {
        for (const auto& s : shown())
            for (const auto& e : s.entries)
                if (e.kind == shell::MenuEntry::Kind::Command && e.id == id) return &e;
        return nullptr;
    }
    const shell::MenuSubmenu* submenu(const std::string& title) {
        for (const auto& s : shown())
            if (s.title == title) return &s;
        return nullptr;
    }
    // Returns the ids in the order of the events, counted from the start of the test because
    // nothing clears them between calls. Each payload must hold the id and no other key.
    std::vector<std::string> clicked() const {
        std::vector<std::string> out;
        for (const auto& e : app_->events().named("menu:command")) {
            EXPECT_EQ(e.payload.size(), 1u) << e.payload.dump();
            out.push_back(e.payload.at("id").get<std::string>());
        }
        return out;
    }

    // Declared first so that it is destroyed last, after the app whose folders lie inside it.
    tavvel_test::TempDir dir_;
    std::unique_ptr<shell::HeadlessApp> app_;
    // Shared with the app, which lets a test click and read the same bar that the menu code writes
    // to.
    std::shared_ptr<FailingMenuBar> bar_;
    shell::MenuDescription shown_;
};

// Compared as a whole, so the order of the titles counts as well as their presence.
const std::vector<std::string> kWithoutTavvels = {"Tavvel", "File",   "Edit",
                                                  "View",   "Window", "Help"};

TEST_F(NativeMenu, InstallSetsTheModelsMenuWithoutTheTavvelsSubmenu) {
    ASSERT_TRUE(bar_->current());
    EXPECT_EQ(titles(), kWithoutTavvels);
    ASSERT_TRUE(entry("file.save"));
    EXPECT_EQ(entry("file.save")->accelerator, std::optional<std::string>("CmdOrCtrl+S"));
    EXPECT_EQ(entry("view.settings")->accelerator, std::optional<std::string>("CmdOrCtrl+,"));
    // An item for which the model gives no shortcut has an empty optional, not an empty string.
    EXPECT_FALSE(entry("file.export")->accelerator);
    const auto* app_menu = submenu("Tavvel");
    // Must stop the test on a mismatch, because the lines below index up to entry 10, the last of
    // the eleven, without a bounds check.
    ASSERT_EQ(app_menu->entries.size(), 11u);
    EXPECT_EQ(app_menu->entries[0].kind, shell::MenuEntry::Kind::Standard);
    EXPECT_EQ(app_menu->entries[0].role, shell::MenuRole::About);
    EXPECT_EQ(app_menu->entries[1].kind, shell::MenuEntry::Kind::Separator);
    EXPECT_EQ(app_menu->entries[10].role, shell::MenuRole::Quit);
    EXPECT_TRUE(app_->app().try_state<MenuModel>());
}

// The shipped items whose feature is not in this build: greyed out and without a shortcut,
// even one the model or an override gives them; every other command stays as it was.
TEST_F(NativeMenu, ItemsOfFeaturesNotBuiltAreGreyedOutWithoutShortcuts) {
    // Listed in menu order, the two View items before the Help one, because the walk below
    // collects ids in that order and the vectors are compared element by element.
    const std::vector<std::string> greyed = {"view.toggleRightPanel", "view.focusOmnibox",
                                             "help.suggestIdea"};
    // The override is accepted without an error although its item is greyed out; it simply has no
    // effect on the entry shown.
    ASSERT_TRUE(native::set_accelerators(app_->app(), {{"help.suggestIdea", "Cmd+Alt+P"}}));
    std::vector<std::string> shown_greyed;
    for (const auto& s : shown())
        for (const auto& e : s.entries) {
            if (e.kind != shell::MenuEntry::Kind::Command || e.enabled) continue;
            shown_greyed.push_back(e.id);
            EXPECT_FALSE(e.accelerator) << e.id;
        }
    EXPECT_EQ(shown_greyed, greyed);
    ASSERT_TRUE(entry("file.save"));
    EXPECT_TRUE(entry("file.save")->enabled);
    // The override set above does not mention this item, so the model's shortcut stays.
    EXPECT_EQ(entry("file.saveAs")->accelerator, std::optional<std::string>("CmdOrCtrl+Shift+S"));
}

TEST(NativeMenuInstall, ABrokenModelFailsAndRegistersNothingButTheRuntime) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp headless(shell::Folders::under(dir.path()));
    auto bar = std::make_shared<shell::HeadlessMenuBar>();
    headless.app().manage<shell::MenuBar>(bar);
    // The text is valid JSON with the expected key, so it is the empty list that makes install
    // fail, not the parsing.
    auto st = native::install(headless.app(), R"({"submenus": []})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "app-menu fixture has no submenus");
    EXPECT_FALSE(bar->current());
    EXPECT_FALSE(headless.app().try_state<MenuModel>());
    EXPECT_TRUE(headless.app().try_state<MenuRuntime>());
    // This id is forwarded after a successful install. Here the click must raise no event, since
    // install failed.
    bar->click("file.save");
    EXPECT_TRUE(headless.events().named("menu:command").empty());
}

TEST(NativeMenuInstall, WithoutAMenuBarOfTheFrontTheHeadlessOneAnswers) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp headless(shell::Folders::under(dir.path()));
    ASSERT_TRUE(native::install(headless.app()));
    auto bar = headless.app().try_state<shell::MenuBar>();
    // Points into the object that bar owns, so bar has to stay in scope while kept is used.
    auto* kept = dynamic_cast<shell::HeadlessMenuBar*>(bar.get());
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->current());
    // The six submenus of the model; Tavvels is not among them until items are set.
    EXPECT_EQ(kept->current()->size(), 6u);
}

TEST_F(NativeMenu, ClicksReachThePageOnlyForCommandsAndTavvelItems) {
    // Forwarding depends on the id alone. A greyed-out command such as help.suggestIdea still
    // passes, and so does tavvel:t-1, though no such item was set. The prefix needs its colon but
    // nothing after it, and matching is exact: another case or a trailing space is dropped.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"view.settings", true},
        {"file.save", true},
        {"help.suggestIdea", true},
        {"tavvel:t-1", true},
        {"tavvel:", true},
        {"about", false},
        {"quit", false},
        {"Tavvel:t-1", false},
        {"tavvel", false},
        {"", false},
        {"file.save ", false},
        {"View.settings", false},
    };
    std::vector<std::string> expected;
    for (const auto& [id, forwarded] : cases) {
        bar_->click(id);
        if (forwarded) expected.push_back(id);
    }
    EXPECT_EQ(clicked(), expected);
}

TEST_F(NativeMenu, TavvelItemsShowBetweenViewAndWindowAndGoAgainWhenEmptied) {
    // An override under a dynamic item's id gives it no shortcut.
    ASSERT_TRUE(native::set_accelerators(app_->app(), {{"tavvel:a", "Cmd+T"}}));
    // The list is shown as given: the repeated id keeps both entries, and an id without the prefix
    // or equal to a model command is still displayed.
    std::vector<DynamicMenuItem> items = {{"tavvel:a", "Alpha"},
                                          {"plain", "Without prefix"},
                                          {"file.save", "Save too"},
                                          {"tavvel:a", "Alpha again"}};
    ASSERT_TRUE(native::set_tavvels(app_->app(), items));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Tavvel", "File", "Edit", "View", "Tavvels",
                                                  "Window", "Help"}));
    const auto* tavvels = submenu("Tavvels");
    ASSERT_EQ(tavvels->entries.size(), 4u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(tavvels->entries[i].id, items[i].id);
        EXPECT_EQ(tavvels->entries[i].label, items[i].label);
        EXPECT_FALSE(tavvels->entries[i].accelerator) << items[i].id;
    }
    // Four clicks give three events. The id plain is shown but neither has the prefix nor names a
    // command, while file.save passes because the model has that command.
    for (const auto& item : items) bar_->click(item.id);
    EXPECT_EQ(clicked(), (std::vector<std::string>{"tavvel:a", "file.save", "tavvel:a"}));

    // An empty list removes the submenu itself and does not leave an empty one on the bar.
    ASSERT_TRUE(native::set_tavvels(app_->app(), {}));
    EXPECT_EQ(titles(), kWithoutTavvels);
    ASSERT_TRUE(native::set_tavvels(app_->app(), {{"tavvel:b", "Beta"}}));
    EXPECT_EQ(titles()[4], "Tavvels");
    EXPECT_EQ(submenu("Tavvels")->entries.size(), 1u);
}

TEST_F(NativeMenu, OverridesReplaceTheWholeSetEachTime) {
    struct Step {
        AcceleratorOverrides overrides;
        std::optional<std::string> save, export_;
    };
    // An override of nullopt removes the model's shortcut, and Cmd+Alt+S is shown as
    // CmdOrCtrl+Alt+S. In the third step file.save is no longer in the set, so it returns to
    // CmdOrCtrl+S. The export item has no shortcut in the model, and its override does not give it
    // one.
    const std::vector<Step> steps = {
        {{{"file.save", std::nullopt}}, std::nullopt, std::nullopt},
        {{{"file.save", "Cmd+Alt+S"}}, "CmdOrCtrl+Alt+S", std::nullopt},
        {{{"file.export", "Cmd+E"}}, "CmdOrCtrl+S", std::nullopt},
        {{}, "CmdOrCtrl+S", std::nullopt},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_TRUE(native::set_accelerators(app_->app(), steps[i].overrides));
        EXPECT_EQ(entry("file.save")->accelerator, steps[i].save) << "step " << i;
        EXPECT_EQ(entry("file.export")->accelerator, steps[i].export_) << "step " << i;
        EXPECT_EQ(entry("file.open")->accelerator, std::optional<std::string>("CmdOrCtrl+O"));
    }
}

TEST_F(NativeMenu, AFailedRebuildKeepsTheMenuAndTheNewValueForTheNextOne) {
    bar_->fail_next = true;
    auto st = native::set_tavvels(app_->app(), {{"tavvel:a", "Alpha"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the desktop refused the menu.");
    EXPECT_EQ(titles(), kWithoutTavvels);
    bar_->fail_next = false;
    // rebuild receives no items, so the submenu can only appear if set_tavvels stored the new list
    // before the bar refused the menu.
    ASSERT_TRUE(native::rebuild(app_->app()));
    EXPECT_TRUE(submenu("Tavvels"));
}

TEST_F(NativeMenu, AFailureWhileTheStateIsHeldPoisonsEveryLaterChange) {
    auto runtime = app_->app().try_state<MenuRuntime>();
    // The exception passes through with_state to the caller and leaves the state marked as
    // poisoned. The lambda names its return type because it has no return statement to deduce one
    // from.
    EXPECT_THROW((void)runtime->with_state([](MenuRuntimeInner&) -> bool {
        throw std::runtime_error("a fault in the middle of a change");
    }),
                 std::runtime_error);
    // The braced list makes all three calls, left to right, before the first result is checked.
    for (auto st : {native::set_tavvels(app_->app(), {{"tavvel:a", "A"}}),
                    native::set_accelerators(app_->app(), {}), native::rebuild(app_->app())}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "menu runtime state poisoned");
    }
    EXPECT_EQ(titles(), kWithoutTavvels);
}

TEST(DynamicMenuItems, ReadFromObjectsOrPairs) {
    struct Case {
        const char* text;
        bool ok;
    };
    // An object may carry extra keys, but both id and label are required and the id must be a
    // string. An array must have exactly two elements, the id first.
    const std::vector<Case> cases = {
        {R"({"id": "tavvel:a", "label": "A", "extra": true})", true},
        {R"(["tavvel:a", "A"])", true},
        {R"({"id": "tavvel:a"})", false},
        {R"({"label": "A"})", false},
        {R"(["tavvel:a"])", false},
        {R"(["tavvel:a", "A", "B"])", false},
        {R"({"id": 1, "label": "A"})", false},
        {R"("tavvel:a")", false},
    };
    for (const auto& c : cases) {
        auto item = util::json::read<DynamicMenuItem>(Json::parse(c.text));
        EXPECT_EQ(bool(item), c.ok) << c.text;
        if (item && c.ok) {
            EXPECT_EQ(item->id, "tavvel:a");
            EXPECT_EQ(item->label, "A");
        }
    }
}

}  // namespace
