// The Settings page as a user meets it: editor settings changed in the page land in
// settings.yaml on disk with the rest of the record kept; a hub token is stored, shown only
// masked and removed after a confirmation; the local engine's values are shown as stored and
// saved as rows the engine reads. Values that fail their check are said in words and never
// saved.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/yaml.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;
namespace yaml = tavvel_lib::util::yaml;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";

std::filesystem::path settings_file(const std::filesystem::path& root) {
    return root / "data" / "com.tavvel.app" / "settings.yaml";
}

// The editor section as found on disk; null when the file or the section cannot be read.
std::optional<yaml::Node> editor_on_disk(const std::filesystem::path& root) {
    auto doc = yaml::parse(tavvel_test::read_file(settings_file(root)));
    if (!doc || !doc->is_mapping()) return std::nullopt;
    const yaml::Node* editor = doc->find("editor");
    if (!editor || !editor->is_mapping()) return std::nullopt;
    return *editor;
}

std::string scalar(const yaml::Node& map, std::string_view key) {
    const yaml::Node* n = map.find(key);
    return n && n->is_scalar() ? n->scalar_text() : "<missing>";
}

class SettingsFlowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, [](const std::filesystem::path& root) {
            std::filesystem::create_directories(settings_file(root).parent_path());
            std::ofstream(settings_file(root)) << "editor:\n"
                                                  "  font_prose: liberation-sans\n"
                                                  "  font_code: fira-code\n"
                                                  "  font_code_ligatures: false\n"
                                                  "  font_size: 15\n"
                                                  "  content_width: narrow\n"
                                                  "  code_word_wrap: false\n"
                                                  "  render_mermaid: true\n"
                                                  "  theme: system\n"
                                                  "  defaults_version: 2\n";
        });
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }

    void TearDown() override { report_failure(*desktop); }

    // Replaces the text of a field the way a user does: click, select all, type, leave.
    static void retype(const std::string& css, const std::string& text) {
        ASSERT_TRUE(page.click(css)) << css;
        ASSERT_TRUE(page.keys("a", {kControl}));
        ASSERT_TRUE(page.keys(text + kTab));
    }

    static void choose(const std::string& select_css, const std::string& value) {
        ASSERT_TRUE(page.click(select_css + " option[value=\"" + value + "\"]")) << select_css;
        ASSERT_TRUE(eventually([&] { return page.value_of(select_css) == value; }))
            << select_css << " did not take " << value;
    }

    // Whether the shown element's text holds `words`.
    static bool says(const std::string& css, const std::string& words) {
        Json t = page.text_of(css);
        return t.is_string() && t.get<std::string>().find(words) != std::string::npos;
    }

    static bool settings_loaded() {
        return desktop->execute(
                   "const p = document.getElementById('settings');"
                   "return !!p && !p.hidden && p.dataset.loaded === 'true';") == true;
    }

    static void open_settings() {
        if (settings_loaded()) return;
        ASSERT_TRUE(page.keys("O", {kControl, kShift}));
        ASSERT_TRUE(eventually(settings_loaded)) << "Ctrl+Shift+O did not open the settings";
        // The keyboard user lands in the page, not on its button in the header.
        EXPECT_TRUE(eventually([] {
            return desktop->execute(
                       "return document.getElementById('settings')"
                       ".contains(document.activeElement);") == true;
        })) << "the focus did not move into the settings";
    }

    static void close_settings() {
        ASSERT_TRUE(page.click("#settings-close"));
        ASSERT_TRUE(eventually([] {
            return desktop->execute("return document.getElementById('settings').hidden;") == true;
        }));
    }

    static Json setting(const std::string& key) {
        Json r = desktop->invoke("get_setting", {{"key", key}});
        return r["ok"] == true ? r["value"] : Json("<error: " + r["value"].dump() + ">");
    }

    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> SettingsFlowTest::desktop;

TEST_F(SettingsFlowTest, EditorChangesLandInTheSettingsFileAndKeepTheRest) {
    ASSERT_NO_FATAL_FAILURE(open_settings());
    // The page shows what the file holds.
    EXPECT_EQ(page.value_of("#settings-font-size"), "15");
    EXPECT_EQ(page.value_of("#settings-content-width"), "narrow");
    EXPECT_EQ(page.value_of("#settings-font-prose"), "liberation-sans");
    EXPECT_EQ(page.value_of("#settings-font-code"), "fira-code");

    ASSERT_NO_FATAL_FAILURE(retype("#settings-font-size", "18"));
    ASSERT_NO_FATAL_FAILURE(choose("#settings-content-width", "wide"));
    const auto root = desktop->root();
    ASSERT_TRUE(eventually([&] {
        auto e = editor_on_disk(root);
        return e && scalar(*e, "font_size") == "18" && scalar(*e, "content_width") == "wide";
    })) << tavvel_test::read_file(settings_file(root));
    auto editor = editor_on_disk(root);
    ASSERT_TRUE(editor);
    // The save carried the whole record, not only the changed fields.
    const std::pair<const char*, const char*> kept[] = {
        {"font_prose", "liberation-sans"}, {"font_code", "fira-code"},
        {"font_code_ligatures", "false"},  {"code_word_wrap", "false"},
        {"render_mermaid", "true"},        {"theme", "system"},
        {"defaults_version", "2"},
    };
    for (const auto& [key, value] : kept) EXPECT_EQ(scalar(*editor, key), value) << key;
    // The preview follows the saved size.
    EXPECT_EQ(
        desktop->execute("return document.getElementById('settings-preview').style.fontSize;"),
        "18px");

    // A size out of range is said in words and not saved; a later change still is. No prefix
    // of "49" is a valid size: on a busy machine a pause between keys is a typing pause, and
    // "30" on the way to "300" would be saved.
    ASSERT_NO_FATAL_FAILURE(retype("#settings-font-size", "49"));
    EXPECT_TRUE(says("#settings-font-size-message", "from 8 to 48"))
        << page.text_of("#settings-font-size-message").dump();
    EXPECT_EQ(
        desktop->execute(
            "return document.getElementById('settings-font-size').getAttribute('aria-invalid');"),
        "true");
    ASSERT_TRUE(page.click("#settings-word-wrap"));
    ASSERT_TRUE(eventually([&] {
        auto e = editor_on_disk(root);
        return e && scalar(*e, "code_word_wrap") == "true";
    })) << tavvel_test::read_file(settings_file(root));
    editor = editor_on_disk(root);
    ASSERT_TRUE(editor);
    EXPECT_EQ(scalar(*editor, "font_size"), "18");
    // The file is written before the page has read the settings back and said so.
    EXPECT_TRUE(eventually([] { return page.text_of("#settings-editor-status") == "Saved."; }))
        << page.text_of("#settings-editor-status").dump();

    // A save the core refuses is said in words, and the control goes back to what is stored.
    desktop->execute(
        "const o = document.createElement('option'); o.value = 'huge'; o.textContent = 'Huge';"
        "document.getElementById('settings-content-width').append(o);");
    // Only clicked: the refusal may put "wide" back before a poll could see "huge".
    ASSERT_TRUE(page.click("#settings-content-width option[value=\"huge\"]"));
    EXPECT_TRUE(eventually([] {
        return says("#settings-editor-status", "invalid content_width 'huge'") &&
               page.value_of("#settings-content-width") == "wide";
    })) << page.text_of("#settings-editor-status").dump()
        << " " << page.value_of("#settings-content-width").dump();
    editor = editor_on_disk(root);
    ASSERT_TRUE(editor);
    EXPECT_EQ(scalar(*editor, "content_width"), "wide");
}

TEST_F(SettingsFlowTest, HubTokenIsStoredShownOnlyMaskedAndRemovedAfterConfirming) {
    const std::string token = "hf_SecretTokenForTheWindowTest0123456789";
    ASSERT_NO_FATAL_FAILURE(open_settings());
    ASSERT_TRUE(eventually([] {
        return page.text_of("#settings-token-state") == "No token is stored.";
    })) << page.text_of("#settings-token-state").dump();
    EXPECT_EQ(desktop->execute("return document.getElementById('settings-token-input').type;"),
              "password");

    // Inner white space is refused before anything is stored.
    ASSERT_TRUE(page.click("#settings-token-input"));
    ASSERT_TRUE(page.keys("hf_two words" + kEnter));
    EXPECT_TRUE(says("#settings-token-input-message", "no spaces"))
        << page.text_of("#settings-token-input-message").dump();
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}})["value"], false);

    ASSERT_TRUE(page.keys("a", {kControl}));
    ASSERT_TRUE(page.keys(token));
    ASSERT_TRUE(page.click("#settings-token-save"));
    Json masked = desktop->invoke("get_secret_masked", {{"key", "hf_token"}});
    ASSERT_TRUE(eventually([&] {
        masked = desktop->invoke("get_secret_masked", {{"key", "hf_token"}});
        return masked["value"].is_string();
    })) << masked.dump();
    EXPECT_EQ(masked["value"], "hf_S...6789");
    EXPECT_TRUE(eventually([&] {
        return page.text_of("#settings-token-state") == "A token is stored: hf_S...6789";
    })) << page.text_of("#settings-token-state").dump();
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}}),
              Json({{"ok", true}, {"value", true}}));
    // The field is empty again and the token is nowhere in the page: not in its text, not in
    // a field's value, not in an attribute.
    EXPECT_EQ(page.value_of("#settings-token-input"), "");
    EXPECT_EQ(
        desktop->execute("const t = arguments[0];"
                         "const all = [...document.querySelectorAll('*')];"
                         "return document.documentElement.textContent.includes(t)"
                         "  || all.some((e) => (typeof e.value === 'string' && e.value.includes(t))"
                         "  || [...e.attributes].some((a) => a.value.includes(t)));",
                         Json::array({token})),
        false);
    EXPECT_EQ(page.text_of("#settings-token-save"), "Replace token");
    // The picture is taken once the page has painted what it shows.
    EXPECT_TRUE(page.keep_screen("settings"));

    // Remove asks first; keeping it changes nothing.
    ASSERT_TRUE(page.click("#settings-token-remove"));
    EXPECT_TRUE(page.text_of("#settings-token-confirm").is_string())
        << "no question before removing";
    ASSERT_TRUE(page.click("#settings-token-remove-cancel"));
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}})["value"], true);
    ASSERT_TRUE(page.click("#settings-token-remove"));
    ASSERT_TRUE(page.click("#settings-token-remove-confirm"));
    EXPECT_TRUE(eventually([] {
        return page.text_of("#settings-token-state") == "No token is stored.";
    })) << page.text_of("#settings-token-state").dump();
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}}),
              Json({{"ok", true}, {"value", false}}));
    // With the remove button gone, the keyboard focus lands on the field for a new token.
    EXPECT_TRUE(eventually([] {
        return desktop->execute("return document.activeElement.id;") == "settings-token-input";
    }));
}

TEST_F(SettingsFlowTest, EngineValuesShowAsStoredAndSaveAsTheEngineReadsThem) {
    if (desktop->execute("return !document.getElementById('settings').hidden;") == true) {
        ASSERT_NO_FATAL_FAILURE(close_settings());
    }
    // A value stored before the page opens is what the page shows.
    ASSERT_EQ(desktop->invoke("set_setting",
                              {{"key", "local_idle_unload_minutes"}, {"value", "45"}})["ok"],
              true);
    ASSERT_TRUE(page.click("#page-button-settings"));
    ASSERT_TRUE(eventually(settings_loaded)) << "the header button did not open the settings";
    EXPECT_EQ(page.value_of("#settings-idle-unload"), "45");
    EXPECT_EQ(page.value_of("#settings-context-mode"), "auto");
    EXPECT_EQ(page.value_of("#settings-runtime-device"), "cpu");
    EXPECT_EQ(
        desktop->execute("return document.getElementById('settings-context-value').disabled;"),
        true);

    ASSERT_NO_FATAL_FAILURE(retype("#settings-idle-unload", "90"));
    EXPECT_TRUE(eventually([] { return setting("local_idle_unload_minutes") == "90"; }))
        << setting("local_idle_unload_minutes").dump();

    // Manual with a size below the floor: said, and neither the size nor the mode is stored.
    ASSERT_NO_FATAL_FAILURE(choose("#settings-context-mode", "manual"));
    ASSERT_NO_FATAL_FAILURE(retype("#settings-context-value", "100"));
    EXPECT_TRUE(says("#settings-context-value-message", "from 4096"))
        << page.text_of("#settings-context-value-message").dump();
    // Saves run in order: once the device change is stored, an earlier save would be too.
    ASSERT_NO_FATAL_FAILURE(choose("#settings-runtime-device", "auto"));
    ASSERT_TRUE(eventually([] { return setting("local_runtime_device") == "auto"; }))
        << setting("local_runtime_device").dump();
    EXPECT_EQ(setting("local_context_window_mode"), nullptr);
    EXPECT_EQ(setting("local_context_window_value"), nullptr);

    ASSERT_NO_FATAL_FAILURE(retype("#settings-context-value", "12000"));
    EXPECT_TRUE(eventually([] {
        return setting("local_context_window_mode") == "manual" &&
               setting("local_context_window_value") == "12000";
    })) << setting("local_context_window_mode").dump()
        << " " << setting("local_context_window_value").dump();
    // Stored and applied: the engine took it up without an error.
    EXPECT_TRUE(eventually([] { return page.text_of("#settings-engine-status") == "Saved."; }))
        << page.text_of("#settings-engine-status").dump();
    EXPECT_EQ(
        desktop->execute("return document.querySelectorAll("
                         "'#settings-engine .settings-message[data-tone=\"error\"]:not([hidden])'"
                         ").length;"),
        0);

    // Opened again, the page reads the rows afresh.
    ASSERT_NO_FATAL_FAILURE(close_settings());
    ASSERT_NO_FATAL_FAILURE(open_settings());
    EXPECT_EQ(page.value_of("#settings-idle-unload"), "90");
    EXPECT_EQ(page.value_of("#settings-context-mode"), "manual");
    EXPECT_EQ(page.value_of("#settings-context-value"), "12000");
    EXPECT_EQ(page.value_of("#settings-runtime-device"), "auto");
}

}  // namespace

// Rows written by hand or by an older version: the page shows what the engine makes of
// them, says so when that differs from the row, and opening it rewrites nothing.
TEST_F(SettingsFlowTest, EngineRowsAreShownAsTheEngineReadsThem) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> rows;
        std::string control;
        std::string shown;
        std::string note;  // words of the note under the control; "" for none
    };
    const std::string pinned = R"({"device":{"backend":"vulkan","name":"GPU 0","id":"0"}})";
    const Case cases[] = {
        {{{"local_idle_unload_minutes", "abc"}}, "#settings-idle-unload", "30", "not usable"},
        {{{"local_idle_unload_minutes", "10081"}}, "#settings-idle-unload", "30", "not usable"},
        {{{"local_idle_unload_minutes", " +15 "}}, "#settings-idle-unload", "15", ""},
        {{{"local_idle_unload_minutes", "0"}}, "#settings-idle-unload", "0", ""},
        {{{"local_runtime_device", "AUTO"}}, "#settings-runtime-device", "auto", ""},
        {{{"local_runtime_device", "gpu"}}, "#settings-runtime-device", "cpu", "not recognised"},
        {{{"local_runtime_device", pinned}}, "#settings-runtime-device", "pinned", ""},
        {{{"local_runtime_device", "cpu"}}, "#settings-runtime-device", "cpu", ""},
        {{{"local_context_window_value", "12000"}, {"local_context_window_mode", "Manual"}},
         "#settings-context-mode",
         "auto",
         ""},
        {{{"local_context_window_value", " 12000"}, {"local_context_window_mode", "manual"}},
         "#settings-context-value",
         "",
         "8192 tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows.front().first + " = '" + c.rows.front().second + "'");
        if (desktop->execute("return !document.getElementById('settings').hidden;") == true) {
            ASSERT_NO_FATAL_FAILURE(close_settings());
        }
        for (const auto& [key, value] : c.rows)
            ASSERT_EQ(desktop->invoke("set_setting", {{"key", key}, {"value", value}})["ok"], true);
        ASSERT_NO_FATAL_FAILURE(open_settings());
        EXPECT_EQ(page.value_of(c.control), c.shown);
        const std::string note = c.control + "-message";
        if (c.note.empty())
            EXPECT_EQ(page.text_of(note), nullptr) << page.text_of(note).dump();
        else
            EXPECT_TRUE(says(note, c.note)) << page.text_of(note).dump();
        for (const auto& [key, value] : c.rows) EXPECT_EQ(setting(key), value) << key;
    }
    EXPECT_EQ(desktop->execute("const o = document.querySelector("
                               "'#settings-runtime-device option[value=\"pinned\"]');"
                               "return o ? o.textContent : null;"),
              nullptr)
        << "the pinned choice outlived its row";
}
