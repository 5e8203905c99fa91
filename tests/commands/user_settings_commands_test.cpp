// The editor, font and tavvel placement commands end to end: settings.yaml on disk, the
// headless bridge, the validation messages, and the theme handed to the shell.

#include <gtest/gtest.h>

#include <mutex>

#include "commands/system_fonts.hpp"
#include "commands/user_settings.hpp"
#include "filesystem/config.hpp"
#include "lib/command_table.hpp"
#include "shell/appearance.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Runs the settings commands by name against a fresh temporary data directory for each test, then
// checks the same call from several sides. The fixture shares one config object and one recording
// theme switch with the headless app, so a test can compare a command's reply with what it left in
// the file and what it passed to the switch. Table-driven tests reuse that state from case to
// case, so their rows depend on order. The font tests take their expected lists from fc-list and
// skip when it is missing, while the last test feeds the family filter a fixed list.
class RecordingSwitch : public shell::AppearanceSwitch {
  public:
    void apply(shell::Appearance look) override {
        std::lock_guard lock(mutex_);
        applied_.push_back(look.mode);
    }
    std::vector<shell::Appearance::Mode> applied() {
        // Returns a copy made under the lock, so a test can compare the list without holding the
        // mutex even if apply() runs on another thread.
        std::lock_guard lock(mutex_);
        return applied_;
    }

  private:
    std::mutex mutex_;
    std::vector<shell::Appearance::Mode> applied_;
};

class UserSettingsCommands : public ::testing::Test {
  protected:
    // The data directory must exist before any settings file is written, and both shared objects
    // must be registered with the app before the first call. A failed ASSERT here keeps the test
    // body from running.
    void SetUp() override {
        config_ = std::make_shared<filesystem::TavvelConfig>(dir_ / "data");
        ASSERT_TRUE(config_->ensure_app_data());
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<filesystem::TavvelConfig>(config_);
        // Registered under the base type, so commands reach the recorder through the interface
        // while the fixture keeps the derived pointer to read back what was applied.
        app_->app().manage<shell::AppearanceSwitch>(look_);
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // Uses EXPECT, so a refused call is recorded as a failure but the test goes on with the error
    // value in place of the reply.
    Json ok(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    std::string settings_file() { return read_file(config_->config_path()); }
    void write_settings(const std::string& text) { write_file(config_->config_path(), text); }

    // Declaration order matters: members are destroyed in reverse, so app_ goes first and dir_
    // outlives everything that was given a path beneath it.
    tavvel_test::TempDir dir_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<RecordingSwitch> look_ = std::make_shared<RecordingSwitch>();
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(UserSettingsCommands, ModesInTheTable) {
    const std::pair<const char*, CommandMode> expected[] = {
        {"get_editor_settings", CommandMode::Async},
        {"update_editor_settings", CommandMode::Async},
        {"get_available_fonts", CommandMode::Async},
        {"list_system_fonts", CommandMode::Blocking},
        {"is_system_font_available", CommandMode::Sync},
        {"get_tavvels_ui_settings", CommandMode::Async},
        {"update_tavvels_ui_placement", CommandMode::Async},
        {"update_tavvels_ui_shortcuts", CommandMode::Async},
    };
    for (const auto& [name, mode] : expected) {
        const auto* entry = tavvel_test::program_table().find(name);
        // Fatal, because the next lines dereference the entry; a missing command ends the test
        // here and leaves later rows unchecked.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Configuration);
        EXPECT_EQ(entry->mode, mode) << name;
    }
}

// Compared as dumped text after parsing, so the line breaks in this literal do not matter, but
// number types do: 16.0 would not match 16 here, though == on the JSON values would accept it.
const char* kFreshEditor = R"({
  "font_prose": "system", "font_code": "system-mono", "font_code_ligatures": true,
  "font_size": 16, "content_width": "default", "code_word_wrap": false, "render_mermaid": true,
  "theme": "system", "defaults_version": 2,
  "prose_font_family": "system-ui, -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif",
  "code_font_family": "monospace"})";

TEST_F(UserSettingsCommands, EmptyOrMissingEditorSectionReadsAsTheDefaults) {
    for (const char* file : {"", "editor: {}\n"}) {
        SCOPED_TRACE(file);
        write_settings(file);
        auto reply = ok("get_editor_settings");
        EXPECT_EQ(reply.dump(), Json::parse(kFreshEditor).dump());
        // An empty section is a generation-1 record: upgraded and saved at once.
        if (*file) EXPECT_NE(settings_file().find("defaults_version: 2"), std::string::npos);
    }
}

TEST_F(UserSettingsCommands, UpdateRefusesWithTheFirstBadValueAndSavesNothing) {
    // The section is already at generation 2, so an upgrade on read cannot be the reason for a
    // change in the file, and the comparison with the earlier text isolates the refused updates.
    write_settings("editor:\n  theme: light\n  defaults_version: 2\n");
    const std::string before = settings_file();
    // The second row holds two bad values and expects content_width to be named, which fixes the
    // order of the checks. "Dark" and "Wide" show that matching is case-sensitive.
    const struct {
        Json settings;
        const char* message;
    } cases[] = {
        {{{"theme", "Dark"}}, "invalid theme 'Dark' (expected one of: system, light, dark)"},
        {{{"content_width", "huge"}, {"theme", "purple"}},
         "invalid content_width 'huge' (expected one of: narrow, default, wide, full)"},
        {{{"content_width", "Wide"}},
         "invalid content_width 'Wide' (expected one of: narrow, default, wide, full)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = call("update_editor_settings", Json{{"settings", c.settings}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json(c.message));
    }
    EXPECT_EQ(settings_file(), before);
    EXPECT_TRUE(look_->applied().empty());
}

TEST_F(UserSettingsCommands, ArgumentShapesAreCheckedBeforeTheBody) {
    // A size must be a whole, non-negative JSON number that fits the field: 5000000000 is above
    // 4294967295, the largest unsigned 32-bit value, and "16" is text. The range is not narrowed
    // further, since the next test stores 0 and 400.
    for (const Json& size : {Json(-1), Json(15.5), Json("16"), Json(5000000000LL)}) {
        SCOPED_TRACE(size.dump());
        auto r = call("update_editor_settings", Json{{"settings", {{"font_size", size}}}});
        EXPECT_FALSE(r.ok);
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // parser's own wording after the colon is left open.
        EXPECT_EQ(r.value.get<std::string>().rfind(
                      "invalid args `settings` for command `update_editor_settings`: ", 0),
                  0u)
            << r.value;
    }
    EXPECT_TRUE(look_->applied().empty());
}

TEST_F(UserSettingsCommands, UpdateStoresTheWholeRecordAndSwitchesTheTheme) {
    // A custom family is quoted and given a sans-serif fallback, with an apostrophe escaped, while
    // a known key such as georgia expands to its own list. Families sent by the caller are
    // ignored. Each row sends defaults_version 2, otherwise the read that follows would upgrade
    // the record and could change the values being checked.
    const struct {
        Json settings;
        const char* prose_family;
        shell::Appearance::Mode mode;
    } cases[] = {
        {{{"font_prose", "Avenir Next"},
          {"font_size", 0},
          {"theme", "dark"},
          {"defaults_version", 2}},
         "'Avenir Next', sans-serif",
         shell::Appearance::Mode::Dark},
        {{{"font_prose", "georgia"},
          {"font_size", 400},
          {"theme", "light"},
          {"defaults_version", 2},
          {"prose_font_family", "ignored"},
          {"code_font_family", "ignored"}},
         "Georgia, Cambria, serif",
         shell::Appearance::Mode::Light},
        {{{"font_prose", "It's"}, {"defaults_version", 2}},
         "'It\\'s', sans-serif",
         shell::Appearance::Mode::System},
    };
    std::vector<shell::Appearance::Mode> modes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        EXPECT_TRUE(ok("update_editor_settings", Json{{"settings", c.settings}}).is_null());
        modes.push_back(c.mode);
        auto reply = ok("get_editor_settings");
        EXPECT_EQ(reply["font_prose"], c.settings["font_prose"]);
        // An omitted field returns to its default instead of keeping the stored value: the third
        // row follows a stored size of 400 and expects 16, and its missing theme gives System
        // although Light came before.
        EXPECT_EQ(reply["font_size"], c.settings.value("font_size", Json(16)));
        EXPECT_EQ(reply["prose_font_family"], Json(c.prose_family));
        // The family strings are worked out for the reply and must stay out of the file, even when
        // the caller sent them.
        EXPECT_EQ(settings_file().find("prose_font_family"), std::string::npos);
    }
    // Comparing the whole list shows one switch per update, in order, and none caused by the reads
    // in between.
    EXPECT_EQ(look_->applied(), modes);
}

TEST_F(UserSettingsCommands, OmittedGenerationIsUpgradedOnTheNextRead) {
    EXPECT_TRUE(ok("update_editor_settings",
                   Json{{"settings", {{"font_prose", "lexend"}, {"font_size", 15}}}})
                    .is_null());
    // Must be checked before the next read, because that read performs the upgrade. A record sent
    // without a generation is stored as 1, and the read then turns lexend and 15 into system and
    // 16.
    EXPECT_NE(settings_file().find("defaults_version: 1"), std::string::npos);
    auto reply = ok("get_editor_settings");
    EXPECT_EQ(reply["font_prose"], Json("system"));
    EXPECT_EQ(reply["font_size"], Json(16));
    EXPECT_EQ(reply["defaults_version"], Json(2));
}

TEST_F(UserSettingsCommands, HandEditedValuesAreReportedNormalisedAndLeftInTheFile) {
    // Reading is more lenient than updating: values that an update would refuse are replaced by
    // defaults in the reply. Generation 2 keeps the upgrade from rewriting the file, so the user's
    // text can be looked for afterwards.
    write_settings("editor:\n  theme: purple\n  content_width: enormous\n  defaults_version: 2\n");
    auto reply = ok("get_editor_settings");
    EXPECT_EQ(reply["theme"], Json("system"));
    EXPECT_EQ(reply["content_width"], Json("default"));
    EXPECT_NE(settings_file().find("purple"), std::string::npos);
    EXPECT_NE(settings_file().find("enormous"), std::string::npos);
}

TEST_F(UserSettingsCommands, AvailableFontsAndLabels) {
    auto fonts = ok("get_available_fonts");
    // Fatal size checks, since the lines below index as far as element 5.
    ASSERT_EQ(fonts["prose"].size(), 6u);
    ASSERT_EQ(fonts["code"].size(), 6u);
    EXPECT_EQ(
        fonts["prose"][0].dump(),
        Json::parse(
            R"({"key":"system","label":"System","css":"system-ui, -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif"})")
            .dump());
    EXPECT_EQ(fonts["prose"][5]["label"], Json("Georgia (serif)"));
    EXPECT_EQ(
        fonts["code"][4].dump(),
        Json::parse(
            R"({"key":"sf-mono","label":"SF Mono / Consolas","css":"'SF Mono', Menlo, Consolas, monospace"})")
            .dump());

    // A known key has its own label. For other keys each dash becomes one space, so "a--b" keeps
    // two, and letter case is left alone.
    const std::pair<const char*, const char*> labels[] = {
        {"liberation-sans", "Liberation Sans (Arial-compatible)"},
        {"my-Custom-font", "my Custom font"},
        {"a--b", "a  b"},
        {"", ""},
        {"Noto Sans", "Noto Sans"},
    };
    for (const auto& [key, label] : labels)
        EXPECT_EQ(commands::settings::format_font_label(key), label);
    EXPECT_TRUE(commands::settings::build_font_options({}).empty());
}

TEST_F(UserSettingsCommands, TavvelsUiDefaultsAndPartialSections) {
    auto fresh = ok("get_tavvels_ui_settings");
    EXPECT_EQ(fresh.dump(), Json::parse(R"({
      "quick_actions": {"enabled": true, "items": ["risk-assessment", "playbook-check", "summarize",
        "plain-language-notes", "refine", "change-tone", "translate", "expand", "simplify"],
        "max_visible": 6},
      "selection_toolbar": {"enabled": true, "items": ["refine", "translate", "fix-grammar"]},
      "file_context_menu": {"enabled": true, "items": ["summarize", "risk-assessment", "extract-key-points"]},
      "command_palette": {"enabled": true, "show_recent": true, "recent_limit": 5},
      "shortcuts": {}})")
                                .dump());

    // Defaults fill in whole missing sections, not the gaps inside one that is present:
    // quick_actions comes back with no items and no max_visible instead of the nine items and
    // limit of 6, while the absent selection_toolbar gets its full defaults.
    write_settings("tavvels_ui:\n  quick_actions:\n    enabled: false\n");
    auto partial = ok("get_tavvels_ui_settings");
    EXPECT_EQ(partial["quick_actions"].dump(), R"({"enabled":false,"items":[]})");
    EXPECT_EQ(partial["selection_toolbar"], fresh["selection_toolbar"]);
}

TEST_F(UserSettingsCommands, PlacementUpdates) {
    // An update replaces the placement's record: enabled falls back to true and items to an empty
    // list, not to the default items. A null max_visible counts as omitted, and duplicate or
    // unknown items are stored as given. The command_palette and shortcuts sections appear in the
    // reply but are not placements, and names are case-sensitive.
    const struct {
        std::string placement;
        Json settings;
        std::optional<std::string> error;
        const char* stored;
    } cases[] = {
        {"selection_toolbar",
         {{"max_visible", 2}},
         std::nullopt,
         R"({"enabled":true,"items":[],"max_visible":2})"},
        {"file_context_menu",
         {{"items", {"x", "x", "no-such-tavvel"}}, {"max_visible", nullptr}},
         std::nullopt,
         R"({"enabled":true,"items":["x","x","no-such-tavvel"]})"},
        {"quick_actions", {{"enabled", false}}, std::nullopt, R"({"enabled":false,"items":[]})"},
        {"command_palette", Json::object(), "Unknown placement: command_palette", nullptr},
        {"shortcuts", Json::object(), "Unknown placement: shortcuts", nullptr},
        {"Quick_Actions", Json::object(), "Unknown placement: Quick_Actions", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.placement);
        // Read again for each row, because earlier successful rows have already changed the file.
        const std::string before = settings_file();
        auto r = call("update_tavvels_ui_placement",
                      Json{{"placement", c.placement}, {"settings", c.settings}});
        if (c.error) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, Json(*c.error));
            EXPECT_EQ(settings_file(), before);
            // Leaves the row before the comparison below, as stored is a null pointer for refused
            // rows and must not be compared with a string.
            continue;
        }
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(ok("get_tavvels_ui_settings")[c.placement].dump(), c.stored);
    }
    // No limit: no key in the file either.
    const std::string file = settings_file();
    const auto menu = file.find("file_context_menu:");
    // Without this check, a missing section would make the next search start at npos, find nothing
    // and pass for the wrong reason.
    ASSERT_NE(menu, std::string::npos);
    // Searches from the menu section to the end of the file, which steps past the limit of 2
    // stored for selection_toolbar. It holds as long as no section written after the menu has a
    // limit.
    EXPECT_EQ(file.find("max_visible", menu), std::string::npos) << file;

    auto bad = call("update_tavvels_ui_placement",
                    Json{{"placement", "quick_actions"}, {"settings", {{"max_visible", "6"}}}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(UserSettingsCommands, ShortcutsAreReplacedWhole) {
    EXPECT_TRUE(ok("update_tavvels_ui_shortcuts",
                   Json{{"shortcuts", {{"summarize", "Cmd+Shift+S"}, {"ghost", "Ctrl+G"}}}})
                    .is_null());
    EXPECT_EQ(ok("get_tavvels_ui_settings")["shortcuts"],
              Json::parse(R"({"ghost":"Ctrl+G","summarize":"Cmd+Shift+S"})"));
    // An empty map clears both earlier entries, which shows that the new map is not merged into
    // the old one.
    EXPECT_TRUE(ok("update_tavvels_ui_shortcuts", Json{{"shortcuts", Json::object()}}).is_null());
    EXPECT_EQ(ok("get_tavvels_ui_settings")["shortcuts"], Json::object());
    EXPECT_FALSE(call("update_tavvels_ui_shortcuts", Json{{"shortcuts", {{"a", 1}}}}).ok);
}

// Settings the next read would refuse as too large must not be saved: that read would move
// the whole file aside as broken, roots and all.
TEST_F(UserSettingsCommands, ShortcutsTooLargeToReadBackAreRefusedAndNothingIsLost) {
    // Saves one root first, so there is something outside the shortcuts section that a discarded
    // file would lose.
    filesystem::UserConfig c;
    c.workspaces.roots = {{"/tmp", true}};
    ASSERT_TRUE(config_->save_user_config(c));
    Json shortcuts = Json::object();
    // 50 values of 100000 characters make about 5 MB of settings text.
    for (int i = 0; i < 50; ++i) shortcuts["key" + std::to_string(i)] = std::string(100000, 'x');
    EXPECT_FALSE(call("update_tavvels_ui_shortcuts", Json{{"shortcuts", shortcuts}}).ok);
    // This read comes before the checks on the root and the recovery state because reading is what
    // would set an oversized file aside.
    EXPECT_EQ(ok("get_tavvels_ui_settings")["shortcuts"], Json::object());
    auto saved = config_->load_user_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->workspaces.roots.size(), 1u);
    EXPECT_FALSE(config_->config_recovery_state());
}

// ---- Installed fonts ----

std::vector<std::string> fc_list_families(const std::string& pattern = "") {
    std::vector<std::string> args = {"--format=%{family}\\n"};
    if (!pattern.empty()) args.insert(args.begin(), pattern);
    auto r = tavvel_test::run_process("/usr/bin/fc-list", args);
    // EXPECT is required here, because ASSERT can be used only in functions that return void.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    std::size_t start = 0;
    // Runs one step past the last character so that a final name without a newline is still added;
    // the i > start test drops empty pieces.
    for (std::size_t i = 0; i <= r.out.size(); ++i) {
        if (i == r.out.size() || r.out[i] == '\n' || r.out[i] == ',') {
            if (i > start) names.push_back(r.out.substr(start, i - start));
            start = i + 1;
        }
    }
    return names;
}

TEST_F(UserSettingsCommands, SystemFontsAgreeWithFcList) {
    if (::access("/usr/bin/fc-list", X_OK) != 0)
        GTEST_SKIP() << "fc-list (package fontconfig) is missing";
    auto families = fc_list_families();
    auto listed = ok("list_system_fonts");
    // The expected list passes through the program's own filter, so this checks how families are
    // gathered; the filter's rules are covered by the PickableFamilies test.
    EXPECT_EQ(listed, Json(commands::system_fonts::pickable_families(families)));
    ASSERT_FALSE(families.empty()) << "this machine has no fonts at all";
    EXPECT_FALSE(listed.empty());

    // Takes names from the raw fc-list output, so a family that the picker hides must still count
    // as available. The fatal check above keeps front() and back() off an empty vector.
    for (const auto& name : {families.front(), families.back()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ok("is_system_font_available", Json{{"family", name}}), Json(true));
    }
    // The asterisk must be taken as a literal name, not as a pattern that matches any font.
    for (const char* name : {"", "No Such Family 7f3a9c", "*"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ok("is_system_font_available", Json{{"family", name}}), Json(false));
    }
}

// The code font's list holds fixed-width families only, as fc-list's own filter finds them.
TEST_F(UserSettingsCommands, MonospaceFontsAgreeWithFcList) {
    if (::access("/usr/bin/fc-list", X_OK) != 0)
        GTEST_SKIP() << "fc-list (package fontconfig) is missing";
    auto mono = fc_list_families(":spacing=mono");
    auto listed = ok("list_system_fonts", Json{{"spacing", "mono"}});
    EXPECT_EQ(listed, Json(commands::system_fonts::pickable_families(mono)));
    ASSERT_FALSE(listed.empty()) << "this machine has no monospace font";
    // A strict comparison, so the test also needs at least one pickable proportional family on the
    // machine.
    EXPECT_LT(listed.size(), ok("list_system_fonts").size()) << "proportional fonts are listed";
    auto wrong = call("list_system_fonts", Json{{"spacing", "proportional"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value, Json("The font spacing must be \"mono\" when given."));
}

TEST(PickableFamilies, FiltersDeduplicatesAndSorts) {
    // Names starting with a dot or underscore go, as do emoji, icon and symbol fonts. "Lexicon
    // Serif" is dropped along with "Material ICONS"; both contain "icon" once case is ignored.
    // Sorting ignores ASCII case, so alpha precedes Beta, but Ä comes after z, as its first UTF-8
    // byte, 0xC3, is above 0x7A.
    const std::vector<std::string> reported = {
        "Beta",        "alpha",          "Noto Color Emoji",
        "Wingdings 3", "Lexicon Serif",  ".Hidden UI",
        "_Private",    "Material ICONS", "Webdings",
        "OpenSymbol",  "alpha",          "Ärger Sans",
        "zeta",        "DejaVu Sans",    "Twemoji Mozilla",
    };
    EXPECT_EQ(commands::system_fonts::pickable_families(reported),
              (std::vector<std::string>{"alpha", "Beta", "DejaVu Sans", "zeta", "Ärger Sans"}));
    EXPECT_TRUE(commands::system_fonts::pickable_families({}).empty());
    // Neither name is valid UTF-8: 0xFF cannot occur in it, and 0xC3 needs a following byte. JSON
    // text has to be valid UTF-8, so such names cannot go into a reply.
    EXPECT_TRUE(commands::system_fonts::pickable_families({"Bad\xff Name", "\xc3"}).empty());
}

}  // namespace
