// The menu model: the shipped text parses into the menu the window expects, broken texts
// fail with the message that names their fault, and the accelerator rules convert, choose
// and warn as the menu build relies on.

#include <gtest/gtest.h>

#include <set>

#include "menu/model.hpp"
#include "shell/manifest.hpp"
#include "shell/menu_bar.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;
using namespace tavvel_lib::menu;

namespace {

// The ids stay in a vector so that duplicates survive for the caller to detect, while the roles go
// straight into a set and are compared with the predefined count instead.
struct Counts {
    std::size_t submenus = 0, commands = 0, accelerators = 0, predefined = 0;
    std::set<PredefinedRole> roles;
    std::vector<std::string> ids;
};

// Walks the items of each submenu and sorts them by the variant alternative they hold. Separators
// match neither branch, so they are left out of every total.
Counts count(const AppMenuModel& m) {
    Counts c;
    c.submenus = m.submenus.size();
    for (const auto& s : m.submenus)
        for (const auto& item : s.items) {
            if (const auto* cmd = std::get_if<AppMenuItem::Command>(&item.value)) {
                ++c.commands;
                c.ids.push_back(cmd->id);
                // Tests only that an accelerator is present, so an empty string would count too.
                if (cmd->accelerator) ++c.accelerators;
            } else if (const auto* p = std::get_if<AppMenuItem::Predefined>(&item.value)) {
                ++c.predefined;
                c.roles.insert(p->role);
            }
        }
    return c;
}

TEST(MenuModel, ShippedModelHasItsSubmenusCommandsAndAccelerators) {
    auto m = parse_model();
    // Must be an ASSERT, because the next line dereferences the result; a failed parse prints its
    // own message and ends the test here.
    ASSERT_TRUE(m) << m.error().message();
    Counts c = count(*m);
    EXPECT_EQ(c.submenus, 7u);
    EXPECT_EQ(c.commands, 18u);
    EXPECT_EQ(c.accelerators, 10u);
    EXPECT_EQ(c.predefined, 13u);
    // Thirteen predefined items and thirteen distinct roles together prove that no role is
    // repeated.
    EXPECT_EQ(c.roles.size(), 13u) << "every role once";
    // The same argument for ids: putting them in a set drops duplicates, so a size equal to the
    // command count means each id is unique.
    EXPECT_EQ(std::set<std::string>(c.ids.begin(), c.ids.end()).size(), 18u);
    EXPECT_EQ(m->tavvels_command_prefix, std::optional<std::string>("tavvel:"));

    std::vector<std::string> ids, titles;
    for (const auto& s : m->submenus) {
        ids.push_back(s.id);
        titles.push_back(s.title);
    }
    // Comparing whole vectors fixes the order as well as the contents. The checks below rely on
    // that order, taking index 4 as the "tavvels" submenu and index 0 as the app menu.
    EXPECT_EQ(ids, (std::vector<std::string>{"app", "file", "edit", "view", "tavvels", "window",
                                             "help"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Tavvel", "File", "Edit", "View", "Tavvels",
                                                "Window", "Help"}));
    // This submenu has a dynamic source, so it must ship with an empty item list; a static one in
    // that state would be rejected by the parser.
    EXPECT_EQ(m->submenus[4].source, std::optional<DynamicSource>(DynamicSource::Tavvels));
    EXPECT_TRUE(m->submenus[4].items.empty());

    // Settings… is the app menu's third item, with the ellipsis character.
    const auto& settings = std::get<AppMenuItem::Command>(m->submenus[0].items[2].value);
    EXPECT_EQ(settings.id, "view.settings");
    EXPECT_EQ(settings.label, "Settings\u2026");
    EXPECT_EQ(settings.accelerator, std::optional<std::string>("Cmd+,"));

    // No shipped accelerator is one the desktop would drop.
    log::Capture capture;
    for (const auto& s : m->submenus)
        for (const auto& item : s.items)
            if (const auto* cmd = std::get_if<AppMenuItem::Command>(&item.value))
                if (cmd->accelerator) {
                    // Both checks take the converted form, not the text in the model: "Cmd+,"
                    // first becomes "CmdOrCtrl+,", and that is what has to map to a desktop chord.
                    auto native = to_native_accelerator(*cmd->accelerator);
                    EXPECT_FALSE(suspect_accelerator(native)) << cmd->id;
                    EXPECT_TRUE(shell::desktop_accelerator(native)) << cmd->id << " " << native;
                }
}

// One faulty menu text and a fragment its error must contain. Matching a fragment lets a row pin
// the fault without fixing the rest of the message.
struct Broken {
    const char* name;
    std::string text;
    std::string message_part;
};

// Wraps the JSON of a single submenu in the outer object, so that a row shows only the part that
// is broken.
std::string one_submenu(const std::string& submenu) { return R"({"submenus": [)" + submenu + "]}"; }

TEST(MenuModel, BrokenModelsFailWithTheirFault) {
    // A valid command, so the dynamic submenu that holds it can fail only for having an item at
    // all.
    const std::string save = R"({"kind": "command", "id": "file.save", "label": "Save"})";
    // Errors in the shape of the JSON win over the menu's own rules: the rows with a repeated key
    // and a numeric prefix also have empty submenus, yet they report the duplicate field and the
    // invalid type. The "items" key is required even for a dynamic submenu, where its list has to
    // be empty.
    const std::vector<Broken> cases = {
        {"empty submenus", R"({"submenus": []})", "app-menu fixture has no submenus"},
        {"no submenus key", R"({"$comment": "x"})", "missing field `submenus`"},
        {"static without items", one_submenu(R"({"id": "file", "title": "Files", "items": []})"),
         "app-menu: static submenu 'file' without items"},
        {"dynamic with an item",
         one_submenu(R"({"id": "t", "title": "T", "source": "tavvels", "items": [)" + save + "]}"),
         "app-menu: dynamic submenu 't' must ship empty items"},
        {"dynamic without items key",
         one_submenu(R"({"id": "t", "title": "T", "source": "tavvels"})"), "missing field `items`"},
        {"kind in other case",
         one_submenu(R"({"id": "e", "title": "E", "items": [{"kind": "Separator"}]})"),
         "unknown variant `Separator`"},
        {"role in camel case",
         one_submenu(
             R"({"id": "e", "title": "E", "items": [{"kind": "predefined", "role": "selectAll"}]})"),
         "unknown variant `selectAll`"},
        {"unknown source", one_submenu(R"({"id": "t", "title": "T", "source": "x", "items": []})"),
         "unknown variant `x`"},
        {"command without label",
         one_submenu(R"({"id": "f", "title": "F", "items": [{"kind": "command", "id": "a"}]})"),
         "missing field `label`"},
        {"accelerator a number",
         one_submenu(
             R"({"id": "f", "title": "F", "items": [{"kind": "command", "id": "a", "label": "A", "accelerator": 5}]})"),
         "invalid type: integer `5`"},
        {"enabled a string",
         one_submenu(
             R"({"id": "f", "title": "F", "items": [{"kind": "command", "id": "a", "label": "A", "enabled": "no"}]})"),
         "invalid type: string"},
        {"key given twice", R"({"submenus": [], "submenus": []})", "duplicate field `submenus`"},
        {"syntax error", R"({"submenus": [)", "line 1"},
        {"prefix not a string", R"({"submenus": [], "tavvelsCommandPrefix": 3})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto m = parse_model(c.text);
        // Stops the test if a broken text parses, since the next line reads the error, which
        // exists only on failure.
        ASSERT_FALSE(m) << c.name;
        EXPECT_NE(m.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << m.error().message();
    }
}

// The second and third submenus are both faulty, for different reasons, and the first is sound.
// The exact message shows that checking follows document order and stops at the first fault, so
// "third" is never mentioned.
TEST(MenuModel, FirstFaultySubmenuInOrderIsReported) {
    auto m = parse_model(
        R"({"submenus": [{"id": "ok", "title": "Ok", "items": [{"kind": "separator"}]},)"
        R"({"id": "second", "title": "Second", "items": []},)"
        R"({"id": "third", "title": "Third", "source": "tavvels", "items": [{"kind": "separator"}]}]})");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "app-menu: static submenu 'second' without items");
}

// An explicit null counts as an absent key for the prefix, the source and the accelerator. Unknown
// keys are tolerated at the top level, in a submenu and in an item, and a separator stays a
// separator even when it carries a label.
TEST(MenuModel, NullSourceIsStaticAndExtraKeysAreIgnored) {
    auto m = parse_model(
        R"({"$comment": "note", "tavvelsCommandPrefix": null, "submenus": [)"
        R"({"id": "f", "title": "F", "source": null, "extra": 1, "items": [)"
        R"({"kind": "command", "id": "a", "label": "A", "icon": "x", "accelerator": null},)"
        R"({"kind": "separator", "label": "ignored"}]}]})");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->tavvels_command_prefix);
    // The size is asserted before indexing, so a short list ends the test instead of reading past
    // the end.
    ASSERT_EQ(m->submenus.size(), 1u);
    EXPECT_FALSE(m->submenus[0].source);
    ASSERT_EQ(m->submenus[0].items.size(), 2u);
    EXPECT_FALSE(std::get<AppMenuItem::Command>(m->submenus[0].items[0].value).accelerator);
    EXPECT_TRUE(std::holds_alternative<AppMenuItem::Separator>(m->submenus[0].items[1].value));
}

// Leaving "enabled" out means true; only an explicit false disables the command.
TEST(MenuModel, ACommandIsEnabledUnlessItSaysOtherwise) {
    auto m = parse_model(R"({"submenus": [{"id": "f", "title": "F", "items": [)"
                         R"({"kind": "command", "id": "a", "label": "A"},)"
                         R"({"kind": "command", "id": "b", "label": "B", "enabled": true},)"
                         R"({"kind": "command", "id": "c", "label": "C", "enabled": false}]}]})");
    ASSERT_TRUE(m) << m.error().message();
    std::vector<bool> enabled;
    for (const auto& item : m->submenus[0].items)
        enabled.push_back(std::get<AppMenuItem::Command>(item.value).enabled);
    EXPECT_EQ(enabled, (std::vector<bool>{true, true, false}));
}

// Only a whole part spelled exactly "Cmd" is replaced: "cmd+N" passes unchanged, and in
// "CmdOrCtrl+Cmd" just the second part changes. White space around the parts is trimmed, including
// Unicode spaces such as U+00A0 and U+3000. A doubled plus is kept, so "Cmd++" becomes
// "CmdOrCtrl++".
TEST(MenuAccelerators, ModelSyntaxBecomesTheMenuLayers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Cmd+N", "CmdOrCtrl+N"},
        {"Cmd + Shift + P", "CmdOrCtrl+Shift+P"},
        {"cmd+N", "cmd+N"},
        {"", ""},
        {"Cmd++", "CmdOrCtrl++"},
        {"Cmd + ,", "CmdOrCtrl+,"},
        {"Cmd+Shift+S", "CmdOrCtrl+Shift+S"},
        {"\u00A0Cmd\u3000+K", "CmdOrCtrl+K"},
        {"CmdOrCtrl+Cmd", "CmdOrCtrl+CmdOrCtrl"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_native_accelerator(in), out) << in;
}

// An override has three states: no entry keeps the model's shortcut, an entry with nullopt removes
// it, and an entry with text replaces it. The chosen text is then converted, so "Cmd+Alt+S" comes
// out as "CmdOrCtrl+Alt+S". Ids match by exact case. An empty override is still a value, so the
// result is an empty string and not nullopt.
TEST(MenuAccelerators, OverridesApplyOnlyToCommandsWithAModelShortcut) {
    const std::optional<std::string> save = "Cmd+S", none;
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::string id;
        AcceleratorOverrides overrides;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no override", save, "file.save", {}, "CmdOrCtrl+S"},
        {"override", save, "file.save", {{"file.save", "Cmd+Alt+S"}}, "CmdOrCtrl+Alt+S"},
        {"removed", save, "file.save", {{"file.save", std::nullopt}}, std::nullopt},
        {"no model shortcut", none, "file.export", {{"file.export", "Cmd+E"}}, std::nullopt},
        {"other case", save, "file.save", {{"File.save", std::nullopt}}, "CmdOrCtrl+S"},
        {"empty override", save, "file.save", {{"file.save", ""}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(effective_accelerator(c.model, c.id, c.overrides), c.expected) << c.name;
}

// An accelerator is suspect when a part between the plus signs is empty, blank or not ASCII. This
// is a separate test from the desktop conversion: "CmdOrCtrl++" warns here, yet the next test maps
// it to "<Control>plus".
TEST(MenuAccelerators, SuspectChordsWarnOnce) {
    struct Case {
        std::string accelerator;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"CmdOrCtrl+S", false},      {"CmdOrCtrl+,", false},  {"", true},
        {"CmdOrCtrl+", true},        {"CmdOrCtrl+ +S", true}, {"CmdOrCtrl+\u00C9", true},
        {"CmdOrCtrl+,\u00A0", true}, {"CmdOrCtrl++", true},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that each row counts only its own lines; warnings from
        // earlier rows would otherwise add up.
        log::Capture capture;
        warn_on_suspect_accelerator("file.save", c.accelerator);
        std::size_t warnings = 0;
        for (const auto& line : capture.lines())
            if (line.find("menu accelerator for file.save") != std::string::npos) ++warnings;
        // The exact count matters: a suspect chord must log one line, not one for each bad part.
        EXPECT_EQ(warnings, c.warns ? 1u : 0u) << c.accelerator;
    }
    log::Capture capture;
    // Pins the full wording. The quote inside the accelerator appears in the message with a
    // backslash before it, while the accented letter is printed as it is.
    warn_on_suspect_accelerator("x.y", "Cmd+\"\u00C9");
    EXPECT_TRUE(capture.contains(
        "menu accelerator for x.y (\"Cmd+\\\"\u00C9\") will likely be dropped by the native parser "
        "(empty or non-ASCII key token)"))
        << (capture.lines().empty() ? "" : capture.lines().back());
}

// Modifiers become names in angle brackets, in the order given, and the key comes last. Letters
// are lower-cased, "," and "+" are spelled out, and F5 or F12 pass unchanged. There is no chord
// when the key is missing or not ASCII, the modifier is unknown ("Hyper"), the function key is
// F25, or a modifier stands in the key's place, as in "S+CmdOrCtrl".
TEST(MenuAccelerators, DesktopChordsForTheMenuLayersSyntax) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"CmdOrCtrl+S", "<Control>s"},
        {"CmdOrCtrl+Shift+S", "<Control><Shift>s"},
        {"CmdOrCtrl+,", "<Control>comma"},
        {"CmdOrCtrl+Alt+S", "<Control><Alt>s"},
        {"CmdOrCtrl++", "<Control>plus"},
        {"F5", "F5"},
        {"Shift+F12", "<Shift>F12"},
        {"CmdOrCtrl+", std::nullopt},
        {"", std::nullopt},
        {"CmdOrCtrl+\u00C9", std::nullopt},
        {"Hyper+S", std::nullopt},
        {"CmdOrCtrl+F25", std::nullopt},
        {"S+CmdOrCtrl", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shell::desktop_accelerator(in), out) << in;
    // Every underscore is doubled, whether alone or in a run: one becomes two, and two become
    // four.
    EXPECT_EQ(shell::literal_menu_label("my_tavvel__x"), "my__tavvel____x");
}

// The standard items name the program as people read it, and the desktop's roles without a
// counterpart here are not shown at all.
TEST(MenuModel, StandardItemsNameTheProgram) {
    const auto manifest = shell::build_manifest();
    struct Case {
        shell::MenuRole role;
        std::string label;
    };
    // Only About, Quit and Hide carry the program's name; Copy has a fixed label. An empty label
    // is how a role reports that it has no item to show.
    const Case cases[] = {
        {shell::MenuRole::About, "About Tavvel"}, {shell::MenuRole::Quit, "Quit Tavvel"},
        {shell::MenuRole::Hide, "Hide Tavvel"},   {shell::MenuRole::Copy, "Copy"},
        {shell::MenuRole::Services, ""},          {shell::MenuRole::ShowAll, ""},
    };
    for (const auto& c : cases) {
        // The display name comes from the manifest, so changing it there changes these labels and
        // fails the rows that spell it out.
        EXPECT_EQ(shell::standard_item_label(c.role, manifest.display_name), c.label);
    }
    // The window title is longer than the display name used in the menu, so the two are checked
    // separately.
    EXPECT_EQ(shell::find_main_window(manifest)->title, "Tavvel - AI Document Workbench");
}

}  // namespace
