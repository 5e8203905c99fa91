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

using tavvel_lib::Json;
using namespace tavvel_window_test;
namespace yaml = tavvel_lib::util::yaml;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";
const std::string kElementKey = "element-6066-11e4-a52e-4f735466cecf";
const std::string kControl = "\xEE\x80\x89";  // U+E009
const std::string kShift = "\xEE\x80\x88";    // U+E008
const std::string kTab = "\xEE\x80\x84";      // U+E004
const std::string kEnter = "\xEE\x80\x87";    // U+E007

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
        ASSERT_TRUE(eventually([] {
            return desktop->execute("return document.body.dataset.ready === 'true';") == true;
        })) << "the page never became ready";
    }

    void TearDown() override {
        if (!desktop->ok() || !HasFailure()) return;
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto png = std::filesystem::path(TAVVEL_BIN_DIR).parent_path() / "window-test-failures" /
                   (std::string(info->name()) + ".png");
        if (desktop->screenshot(png)) std::cerr << "screenshot of the failure: " << png << "\n";
        std::cerr << "application log:\n" << desktop->app_log() << "\n";
    }

    static std::string find(const std::string& css) {
        std::string id;
        eventually([&] {
            Json query = {{"using", "css selector"}, {"value", css}};
            auto reply = desktop->command("POST", "/element", &query);
            if (reply.status != 200 || !reply.body["value"].contains(kElementKey)) return false;
            id = reply.body["value"][kElementKey].get<std::string>();
            return true;
        });
        return id;
    }

    static bool click(const std::string& css) {
        auto id = find(css);
        if (id.empty()) return false;
        // The driver does not scroll a control that is cut at the edge of the page's
        // scrolled area; a user would scroll it into sight first.
        desktop->execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});",
                         Json::array({css}));
        Json none = Json::object();
        auto reply = desktop->command("POST", "/element/" + id + "/click", &none);
        if (reply.status != 200)
            std::cerr << "click on " << css << ": " << reply.body.dump() << "\n";
        return reply.status == 200;
    }

    // Key presses into whatever has the focus, with `held` pressed down around them.
    static bool keys(const std::string& text, const std::vector<std::string>& held = {}) {
        Json actions = Json::array();
        for (const auto& h : held) actions.push_back({{"type", "keyDown"}, {"value", h}});
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = (static_cast<unsigned char>(text[i]) >= 0xE0) ? 3 : 1;
            std::string key = text.substr(i, n);
            actions.push_back({{"type", "keyDown"}, {"value", key}});
            actions.push_back({{"type", "keyUp"}, {"value", key}});
            i += n;
        }
        for (auto h = held.rbegin(); h != held.rend(); ++h)
            actions.push_back({{"type", "keyUp"}, {"value", *h}});
        Json body = {{"actions",
                      Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
        bool ok = desktop->command("POST", "/actions", &body).status == 200;
        desktop->command("DELETE", "/actions");
        return ok;
    }

    // Replaces the text of a field the way a user does: click, select all, type, leave.
    static void retype(const std::string& css, const std::string& text) {
        ASSERT_TRUE(click(css)) << css;
        ASSERT_TRUE(keys("a", {kControl}));
        ASSERT_TRUE(keys(text + kTab));
    }

    static void choose(const std::string& select_css, const std::string& value) {
        ASSERT_TRUE(click(select_css + " option[value=\"" + value + "\"]")) << select_css;
        ASSERT_TRUE(eventually([&] { return js_value(select_css) == value; }))
            << select_css << " did not take " << value;
    }

    static Json js_value(const std::string& css) {
        return desktop->execute(
            "const e = document.querySelector(arguments[0]); return e ? e.value : null;",
            Json::array({css}));
    }

    static Json text_of(const std::string& css) {
        return desktop->execute(
            "const e = document.querySelector(arguments[0]);"
            "return e && !e.hidden ? e.textContent : null;",
            Json::array({css}));
    }

    // Whether the shown element's text holds `words`.
    static bool says(const std::string& css, const std::string& words) {
        Json t = text_of(css);
        return t.is_string() && t.get<std::string>().find(words) != std::string::npos;
    }

    static bool settings_loaded() {
        return desktop->execute(
                   "const p = document.getElementById('settings');"
                   "return !!p && !p.hidden && p.dataset.loaded === 'true';") == true;
    }

    static void open_settings() {
        if (settings_loaded()) return;
        ASSERT_TRUE(keys("O", {kControl, kShift}));
        ASSERT_TRUE(eventually(settings_loaded)) << "Ctrl+Shift+O did not open the settings";
    }

    static void close_settings() {
        ASSERT_TRUE(click("#settings-close"));
        ASSERT_TRUE(eventually([] {
            return desktop->execute("return document.getElementById('settings').hidden;") == true;
        }));
    }

    static Json setting(const std::string& key) {
        Json r = desktop->invoke("get_setting", {{"key", key}});
        return r["ok"] == true ? r["value"] : Json("<error: " + r["value"].dump() + ">");
    }

    static std::unique_ptr<DesktopSession> desktop;
};
std::unique_ptr<DesktopSession> SettingsFlowTest::desktop;

TEST_F(SettingsFlowTest, EditorChangesLandInTheSettingsFileAndKeepTheRest) {
    ASSERT_NO_FATAL_FAILURE(open_settings());
    // The page shows what the file holds.
    EXPECT_EQ(js_value("#settings-font-size"), "15");
    EXPECT_EQ(js_value("#settings-content-width"), "narrow");
    EXPECT_EQ(js_value("#settings-font-prose"), "liberation-sans");
    EXPECT_EQ(js_value("#settings-font-code"), "fira-code");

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

    // A size out of range is said in words and not saved; a later change still is.
    ASSERT_NO_FATAL_FAILURE(retype("#settings-font-size", "300"));
    EXPECT_TRUE(says("#settings-font-size-message", "from 8 to 48"))
        << text_of("#settings-font-size-message").dump();
    EXPECT_EQ(
        desktop->execute(
            "return document.getElementById('settings-font-size').getAttribute('aria-invalid');"),
        "true");
    ASSERT_TRUE(click("#settings-word-wrap"));
    ASSERT_TRUE(eventually([&] {
        auto e = editor_on_disk(root);
        return e && scalar(*e, "code_word_wrap") == "true";
    })) << tavvel_test::read_file(settings_file(root));
    editor = editor_on_disk(root);
    ASSERT_TRUE(editor);
    EXPECT_EQ(scalar(*editor, "font_size"), "18");
    EXPECT_EQ(text_of("#settings-editor-status"), "Saved.");

    // A save the core refuses is said in words, and the control goes back to what is stored.
    desktop->execute(
        "const o = document.createElement('option'); o.value = 'huge'; o.textContent = 'Huge';"
        "document.getElementById('settings-content-width').append(o);");
    // Only clicked: the refusal may put "wide" back before a poll could see "huge".
    ASSERT_TRUE(click("#settings-content-width option[value=\"huge\"]"));
    EXPECT_TRUE(eventually([] {
        return says("#settings-editor-status", "invalid content_width 'huge'") &&
               js_value("#settings-content-width") == "wide";
    })) << text_of("#settings-editor-status").dump()
        << " " << js_value("#settings-content-width").dump();
    editor = editor_on_disk(root);
    ASSERT_TRUE(editor);
    EXPECT_EQ(scalar(*editor, "content_width"), "wide");
}

TEST_F(SettingsFlowTest, HubTokenIsStoredShownOnlyMaskedAndRemovedAfterConfirming) {
    const std::string token = "hf_SecretTokenForTheWindowTest0123456789";
    ASSERT_NO_FATAL_FAILURE(open_settings());
    ASSERT_TRUE(eventually([] {
        return text_of("#settings-token-state") == "No token is stored.";
    })) << text_of("#settings-token-state").dump();
    EXPECT_EQ(desktop->execute("return document.getElementById('settings-token-input').type;"),
              "password");

    // Inner white space is refused before anything is stored.
    ASSERT_TRUE(click("#settings-token-input"));
    ASSERT_TRUE(keys("hf_two words" + kEnter));
    EXPECT_TRUE(says("#settings-token-input-message", "no spaces"))
        << text_of("#settings-token-input-message").dump();
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}})["value"], false);

    ASSERT_TRUE(keys("a", {kControl}));
    ASSERT_TRUE(keys(token));
    ASSERT_TRUE(click("#settings-token-save"));
    Json masked = desktop->invoke("get_secret_masked", {{"key", "hf_token"}});
    ASSERT_TRUE(eventually([&] {
        masked = desktop->invoke("get_secret_masked", {{"key", "hf_token"}});
        return masked["value"].is_string();
    })) << masked.dump();
    EXPECT_EQ(masked["value"], "hf_S...6789");
    EXPECT_TRUE(eventually([&] {
        return text_of("#settings-token-state") == "A token is stored: hf_S...6789";
    })) << text_of("#settings-token-state").dump();
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}}),
              Json({{"ok", true}, {"value", true}}));
    // The field is empty again and the token is nowhere in the page: not in its text, not in
    // a field's value, not in an attribute.
    EXPECT_EQ(js_value("#settings-token-input"), "");
    EXPECT_EQ(
        desktop->execute("const t = arguments[0];"
                         "const all = [...document.querySelectorAll('*')];"
                         "return document.documentElement.textContent.includes(t)"
                         "  || all.some((e) => (typeof e.value === 'string' && e.value.includes(t))"
                         "  || [...e.attributes].some((a) => a.value.includes(t)));",
                         Json::array({token})),
        false);
    EXPECT_EQ(text_of("#settings-token-save"), "Replace token");
    // The picture is taken once the page has painted what it shows.
    desktop->execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    auto shot =
        std::filesystem::path(TAVVEL_BIN_DIR).parent_path() / "window-screens" / "settings.png";
    EXPECT_TRUE(desktop->screenshot(shot));

    // Remove asks first; keeping it changes nothing.
    ASSERT_TRUE(click("#settings-token-remove"));
    EXPECT_TRUE(text_of("#settings-token-confirm").is_string()) << "no question before removing";
    ASSERT_TRUE(click("#settings-token-remove-cancel"));
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}})["value"], true);
    ASSERT_TRUE(click("#settings-token-remove"));
    ASSERT_TRUE(click("#settings-token-remove-confirm"));
    EXPECT_TRUE(eventually([] {
        return text_of("#settings-token-state") == "No token is stored.";
    })) << text_of("#settings-token-state").dump();
    EXPECT_EQ(desktop->invoke("has_secret", {{"key", "hf_token"}}),
              Json({{"ok", true}, {"value", false}}));
    // With the remove button gone, the keyboard focus lands on the field for a new token.
    EXPECT_TRUE(eventually([] {
        return desktop->execute("return document.activeElement.id;") == "settings-token-input";
    }));
}

TEST_F(SettingsFlowTest, EngineValuesShowAsStoredAndSaveAsTheEngineReadsThem) {
    if (desktop->execute("return !document.getElementById('settings').hidden;") == true)
        ASSERT_NO_FATAL_FAILURE(close_settings());
    // A value stored before the page opens is what the page shows.
    ASSERT_EQ(desktop->invoke("set_setting",
                              {{"key", "local_idle_unload_minutes"}, {"value", "45"}})["ok"],
              true);
    ASSERT_TRUE(click("#page-button-settings"));
    ASSERT_TRUE(eventually(settings_loaded)) << "the header button did not open the settings";
    EXPECT_EQ(js_value("#settings-idle-unload"), "45");
    EXPECT_EQ(js_value("#settings-context-mode"), "auto");
    EXPECT_EQ(js_value("#settings-runtime-device"), "cpu");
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
        << text_of("#settings-context-value-message").dump();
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
    EXPECT_TRUE(eventually([] { return text_of("#settings-engine-status") == "Saved."; }))
        << text_of("#settings-engine-status").dump();
    EXPECT_EQ(
        desktop->execute("return document.querySelectorAll("
                         "'#settings-engine .settings-message[data-tone=\"error\"]:not([hidden])'"
                         ").length;"),
        0);

    // Opened again, the page reads the rows afresh.
    ASSERT_NO_FATAL_FAILURE(close_settings());
    ASSERT_NO_FATAL_FAILURE(open_settings());
    EXPECT_EQ(js_value("#settings-idle-unload"), "90");
    EXPECT_EQ(js_value("#settings-context-mode"), "manual");
    EXPECT_EQ(js_value("#settings-context-value"), "12000");
    EXPECT_EQ(js_value("#settings-runtime-device"), "auto");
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
        if (desktop->execute("return !document.getElementById('settings').hidden;") == true)
            ASSERT_NO_FATAL_FAILURE(close_settings());
        for (const auto& [key, value] : c.rows)
            ASSERT_EQ(desktop->invoke("set_setting", {{"key", key}, {"value", value}})["ok"], true);
        ASSERT_NO_FATAL_FAILURE(open_settings());
        EXPECT_EQ(js_value(c.control), c.shown);
        const std::string note = c.control + "-message";
        if (c.note.empty())
            EXPECT_EQ(text_of(note), nullptr) << text_of(note).dump();
        else
            EXPECT_TRUE(says(note, c.note)) << text_of(note).dump();
        for (const auto& [key, value] : c.rows) EXPECT_EQ(setting(key), value) << key;
    }
    EXPECT_EQ(desktop->execute("const o = document.querySelector("
                               "'#settings-runtime-device option[value=\"pinned\"]');"
                               "return o ? o.textContent : null;"),
              nullptr)
        << "the pinned choice outlived its row";
}
