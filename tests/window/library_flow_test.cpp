// The tavvel library as a user meets it: a tavvel typed as YAML with a fault shows the fault
// at its line and is not saved until fixed, then lands in the data folder's tavvels/ as
// typed; a broken tavvel says why; duplicating makes the "-copy" id; deleting a built-in is refused
// in words at the tavvel and its file stays; markup in a name or description shows as text; and a
// new tavvel is made and saved by keyboard alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
namespace fs = std::filesystem;

namespace {

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";
// Every wait is on a condition; the bound only ends a test that would hang.
constexpr auto kBound = std::chrono::seconds(90);

fs::path tavvels_of(const fs::path& root) { return root / "data" / "com.tavvel.app" / "tavvels"; }

std::optional<yaml::Node> tavvel_on_disk(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    auto doc = yaml::parse(tavvel_test::read_file(file));
    if (!doc || !doc->is_mapping()) return std::nullopt;
    return *doc;
}

// The scalar at a path of keys; "<missing>" when the path is not there.
std::string scalar(const yaml::Node& map, std::initializer_list<std::string_view> path) {
    const yaml::Node* n = &map;
    for (auto key : path) {
        n = n->is_mapping() ? n->find(key) : nullptr;
        if (!n) return "<missing>";
    }
    return n->is_scalar() ? n->scalar_text() : "<not a scalar>";
}

// Lines typed into the YAML editor, each on its own line.
std::string typed_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? kEnter : "") + lines[i];
    return out;
}

const std::vector<std::string> kFaulty = {
    "id: meeting-notes",
    "name: Meeting notes",
    "description: Turns notes into minutes",
    "params: {mode: quality, temperature: 5}",
    "template: 'Minutes of {{content}}, with {{variables.tone}}'",
    "variables: {tone: {type: select, options: [dry, warm], default: warm}}",
    "ui: {category: writing}",
};

class LibraryFlowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, [](const fs::path& root) {
            const auto notes = root / "home" / "notes";
            fs::create_directories(notes);
            tavvel_test::write_file(notes / "standup.md", "Standup: ship the library.\n");
            write_root_settings(root, notes);
            // A tavvel of the user's whose template reads a variable it does not declare.
            fs::create_directories(tavvels_of(root));
            tavvel_test::write_file(
                tavvels_of(root) / "loose-ends.yaml",
                "id: loose-ends\n"
                "name: Loose ends\n"
                "description: Lists what a text leaves open\n"
                "template: 'Open points of {{content}} for {{variables.reader}}'\n"
                "ui: {category: analysis}\n");
            // A tavvel whose texts hold markup, as a shared or hand-edited file may.
            tavvel_test::write_file(
                tavvels_of(root) / "markup-words.yaml",
                "id: markup-words\n"
                "name: '<b>Markup</b> words'\n"
                "description: 'See <img src=x onerror=\"window.__owned=1\"> and "
                "<script>window.__owned=2</script> and [this](javascript:window.__owned=3)'\n"
                "template: 'Check {{content}}'\n"
                "ui: {category: analysis}\n");
        });
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
        // Any policy violation from here on is counted.
        page.watch_policy_violations();
    }
    void TearDown() override { report_failure(*desktop); }

    static bool wait(const std::function<bool()>& ready) { return eventually(ready, kBound); }

    static bool says(const std::string& css, const std::string& words) {
        Json t = page.text_of(css);
        return t.is_string() && t.get<std::string>().find(words) != std::string::npos;
    }

    static bool list_shown() {
        return desktop->execute(
                   "const p = document.getElementById('library');"
                   "const l = document.getElementById('library-list');"
                   "return !!p && !p.hidden && !!l && !l.hidden && p.dataset.loaded === 'true'"
                   " && !!document.querySelector('#library-groups [data-id]');") == true;
    }

    static bool editor_shown() {
        return desktop->execute(
                   "const e = document.getElementById('tavvel-editor');"
                   "return !!e && !e.hidden && !document.getElementById('library').hidden;") ==
               true;
    }

    static std::string focused_id() {
        Json id =
            desktop->execute("return document.activeElement ? document.activeElement.id : '';");
        return id.is_string() ? id.get<std::string>() : "";
    }

    // Opens the library's list, leaving the editor when it is open.
    static void open_list() {
        if (!list_shown()) {
            ASSERT_NO_FATAL_FAILURE(show_list());
        }
        ASSERT_NO_FATAL_FAILURE(clear_search());
    }

    static void show_list() {
        if (editor_shown()) {
            ASSERT_TRUE(page.click("#tavvel-back"));
            if (wait([] {
                    return list_shown() || page.text_of("#tavvel-discard-leave").is_string();
                }) &&
                !list_shown()) {
                ASSERT_TRUE(page.click("#tavvel-discard-leave"));
            }
        } else {
            ASSERT_TRUE(page.keys("T", {kControl, kShift}));
        }
        ASSERT_TRUE(wait(list_shown)) << "the library's list did not show";
    }

    // A search left by an earlier test is emptied.
    static void clear_search() {
        if (page.value_of("#library-search") != "") {
            ASSERT_TRUE(page.click("#library-search"));
            ASSERT_TRUE(page.keys("a", {kControl}));
            ASSERT_TRUE(page.keys(kBackspace));
            ASSERT_TRUE(wait([] { return page.value_of("#library-search") == ""; }));
        }
    }

    // Presses Tab (or Shift+Tab) through the window until `id` has the focus, waiting after
    // each press for the focus to move; false when it never got there.
    static bool tab_to(const std::string& id, bool back = false) {
        for (int i = 0; i < 20; ++i) {
            const std::string was = focused_id();
            if (was == id) return true;
            if (!window_keys(*desktop, back ? "shift+Tab" : "Tab")) return false;
            if (!wait([&] { return focused_id() != was; })) return false;
        }
        return focused_id() == id;
    }

    // The YAML editor's text, line by line as shown.
    static std::string yaml_text() {
        Json t = desktop->execute(
            "return [...document.querySelectorAll('#tavvel-yaml .cm-line')]"
            ".map((l) => l.textContent).join('\\n');");
        return t.is_string() ? t.get<std::string>() : "";
    }

    static void type_yaml(const std::vector<std::string>& lines) {
        ASSERT_TRUE(page.click("#tavvel-yaml .cm-content"));
        ASSERT_TRUE(page.keys("a", {kControl}));
        ASSERT_TRUE(page.keys(typed_lines(lines)));
        std::string want;
        for (std::size_t i = 0; i < lines.size(); ++i) want += (i ? "\n" : "") + lines[i];
        ASSERT_TRUE(wait([&] { return yaml_text() == want; })) << yaml_text();
    }

    // The faults the editor lists, as "line|text" each.
    static std::vector<std::string> faults() {
        Json list = desktop->execute(
            "return [...document.querySelectorAll('#tavvel-faults li')]"
            ".map((li) => (li.dataset.line || '') + '|' + li.textContent);");
        std::vector<std::string> out;
        if (list.is_array())
            for (const auto& f : list) out.push_back(f.get<std::string>());
        return out;
    }

    static bool lint_mark_on_line(int line) {
        return desktop->execute(
                   "const l = document.querySelectorAll('#tavvel-yaml .cm-line')[arguments[0] - 1];"
                   "return !!l && !!l.querySelector('.cm-lintRange-error');",
                   Json::array({line})) == true;
    }

    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> LibraryFlowTest::desktop;

TEST_F(LibraryFlowTest, ATavvelWithAFaultShowsItAtItsLineAndIsSavedAsTypedOnceFixed) {
    const fs::path file = tavvels_of(desktop->root()) / "meeting-notes.yaml";
    // The preview renders against the shown document.
    const fs::path standup = desktop->root() / "home" / "notes" / "standup.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(standup));
    ASSERT_NO_FATAL_FAILURE(open_list());
    ASSERT_TRUE(page.click("#library-new"));
    ASSERT_TRUE(wait(editor_shown)) << "New tavvel did not open the editor";
    ASSERT_NO_FATAL_FAILURE(type_yaml(kFaulty));

    // The temperature is out of range: said on line 4, at its key, and in the list.
    ASSERT_TRUE(wait([] {
        auto f = faults();
        return f.size() == 1 && f[0].rfind("4|", 0) == 0 &&
               f[0].find("5 is greater than the maximum of 2") != std::string::npos &&
               lint_mark_on_line(4);
    })) << Json(faults()).dump();
    EXPECT_FALSE(lint_mark_on_line(3));
    // The template with the document's text and each variable at its default.
    EXPECT_TRUE(wait([] {
        return says("#tavvel-preview", "Minutes of Standup: ship the library.") &&
               says("#tavvel-preview", ", with warm");
    })) << page.text_of("#tavvel-preview").dump();
    EXPECT_TRUE(says("#tavvel-preview-source", "Rendered against " + standup.string()))
        << page.text_of("#tavvel-preview-source").dump();
    // The form follows the text.
    EXPECT_EQ(page.value_of("#tavvel-name"), "Meeting notes");
    EXPECT_EQ(page.value_of("#tavvel-mode"), "quality");
    EXPECT_EQ(page.value_of("#tavvel-category"), "writing");
    EXPECT_EQ(page.value_of("#tavvel-variable-1-name"), "tone");
    EXPECT_TRUE(page.keep_screen("library-editor"));

    // A save now is refused by the core in words, and nothing is written.
    ASSERT_TRUE(page.click("#tavvel-save"));
    EXPECT_TRUE(wait([] {
        // The record carries the temperature as a float: "5.0 is greater ...".
        return says("#tavvel-status", "Not saved: Validation errors: ") &&
               says("#tavvel-status", " is greater than the maximum of 2");
    })) << page.text_of("#tavvel-status").dump();
    EXPECT_FALSE(fs::exists(file));

    // Fixed, the fault goes; saved, the file reads back as typed.
    std::vector<std::string> fixed = kFaulty;
    fixed[3] = "params: {mode: quality, temperature: 0.5}";
    ASSERT_NO_FATAL_FAILURE(type_yaml(fixed));
    ASSERT_TRUE(wait([] {
        return faults().empty() && says("#tavvel-check-status", "No faults found.");
    })) << Json(faults()).dump();
    EXPECT_FALSE(lint_mark_on_line(4));
    ASSERT_TRUE(page.click("#tavvel-save"));
    ASSERT_TRUE(wait([] { return says("#tavvel-status", "Saved as meeting-notes."); }))
        << page.text_of("#tavvel-status").dump();
    auto saved = tavvel_on_disk(file);
    ASSERT_TRUE(saved) << "no readable " << file;
    const std::string text = tavvel_test::read_file(file);
    EXPECT_EQ(text.rfind("# Meeting notes\n# Turns notes into minutes\n", 0), 0u) << text;
    EXPECT_EQ(scalar(*saved, {"id"}), "meeting-notes");
    EXPECT_EQ(scalar(*saved, {"name"}), "Meeting notes");
    EXPECT_EQ(scalar(*saved, {"description"}), "Turns notes into minutes");
    EXPECT_EQ(scalar(*saved, {"template"}), "Minutes of {{content}}, with {{variables.tone}}");
    EXPECT_EQ(scalar(*saved, {"params", "mode"}), "quality");
    EXPECT_EQ(scalar(*saved, {"params", "temperature"}), "0.5");
    EXPECT_EQ(scalar(*saved, {"variables", "tone", "default"}), "warm");
    EXPECT_EQ(scalar(*saved, {"ui", "category"}), "writing");
    EXPECT_EQ(scalar(*saved, {"meta", "builtin"}), "false");

    // The library lists it under its category, without a broken mark.
    ASSERT_NO_FATAL_FAILURE(open_list());
    EXPECT_TRUE(says("#library-group-writing + ul [data-id=\"meeting-notes\"] .library-open",
                     "Meeting notes"));
    EXPECT_EQ(
        desktop->execute(
            "return !!document.querySelector('[data-id=\"meeting-notes\"] .library-broken');"),
        false);
}

TEST_F(LibraryFlowTest, MarkupInANameAndDescriptionShowsAsText) {
    ASSERT_NO_FATAL_FAILURE(open_list());
    const std::string card = "#library-groups [data-id=\"markup-words\"]";
    ASSERT_TRUE(wait([&] { return page.text_of(card).is_string(); })) << "no card for the tavvel";
    const std::string shown = page.text_of(card).get<std::string>();
    EXPECT_NE(shown.find("<b>Markup</b> words"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<img src=x onerror=\"window.__owned=1\">"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<script>window.__owned=2</script>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[this](javascript:window.__owned=3)"), std::string::npos) << shown;
    // Nothing of it became an element, ran, or was blocked by the page's policy.
    EXPECT_EQ(page.execute("const c = document.querySelector(arguments[0]);"
                           "return c.querySelectorAll('b, img, script, a[href]').length;",
                           Json::array({card})),
              Json(0));
    EXPECT_EQ(page.execute("return window.__owned ?? null;"), Json(nullptr));
    EXPECT_EQ(page.policy_violations(), Json::array());
}

TEST_F(LibraryFlowTest, DuplicateMakesTheCopyIdAndAUsersTavvelIsDeleted) {
    const fs::path dir = tavvels_of(desktop->root());
    ASSERT_NO_FATAL_FAILURE(open_list());
    // A broken tavvel is marked and says why in words.
    EXPECT_TRUE(says("[data-id=\"loose-ends\"] .library-marks", "Broken"));
    EXPECT_TRUE(says("[data-id=\"loose-ends\"] .library-reasons",
                     "Template references undeclared variable 'reader'"))
        << page.text_of("[data-id=\"loose-ends\"]").dump();
    EXPECT_TRUE(page.keep_screen("library"));
    // The search narrows the list; the built-in is marked.
    ASSERT_TRUE(page.click("#library-search"));
    ASSERT_TRUE(page.keys("summar"));
    ASSERT_TRUE(wait([] {
        return desktop->execute(
                   "return [...document.querySelectorAll('#library-groups [data-id]')]"
                   ".map((e) => e.dataset.id).join(',');") == "summarize";
    }));
    EXPECT_TRUE(says("[data-id=\"summarize\"] .library-marks", "Built in"));

    ASSERT_TRUE(page.click("[data-id=\"summarize\"] .library-duplicate"));
    ASSERT_TRUE(wait([] {
        return says("#library-status", "Duplicated Summarize as summarize-copy.");
    })) << page.text_of("#library-status").dump();
    auto copy = tavvel_on_disk(dir / "summarize-copy.yaml");
    ASSERT_TRUE(copy);
    EXPECT_EQ(scalar(*copy, {"id"}), "summarize-copy");
    EXPECT_EQ(scalar(*copy, {"meta", "builtin"}), "false");
    ASSERT_TRUE(wait(
        [] { return page.text_of("[data-id=\"summarize-copy\"] .library-open").is_string(); }));
    EXPECT_FALSE(says("[data-id=\"summarize-copy\"] .library-marks", "Built in"));

    // A tavvel of the user's own is deleted after the question, with its file.
    ASSERT_TRUE(page.click("[data-id=\"summarize-copy\"] .library-delete"));
    ASSERT_TRUE(page.click("[data-id=\"summarize-copy\"] .library-delete-confirm"));
    ASSERT_TRUE(wait([] { return says("#library-status", "Deleted Summarize."); }))
        << page.text_of("#library-status").dump();
    EXPECT_FALSE(fs::exists(dir / "summarize-copy.yaml"));
    EXPECT_TRUE(fs::exists(dir / "summarize.yaml"));
}

TEST_F(LibraryFlowTest, DeletingABuiltInIsRefusedInWordsAndItsFileKept) {
    const fs::path file = tavvels_of(desktop->root()) / "translate.yaml";
    ASSERT_TRUE(fs::exists(file));
    const std::string before = tavvel_test::read_file(file);
    ASSERT_NO_FATAL_FAILURE(open_list());
    ASSERT_TRUE(page.click("[data-id=\"translate\"] .library-delete"));
    // Nothing happens before the question is answered.
    EXPECT_TRUE(
        says("[data-id=\"translate\"] .library-item-actions", "Delete Translate and its file?"));
    ASSERT_TRUE(page.click("[data-id=\"translate\"] .library-delete-confirm"));
    ASSERT_TRUE(wait([] {
        return says("[data-id=\"translate\"] .library-item-message",
                    "Not deleted: Cannot delete builtin tavvel: translate.");
    })) << page.text_of("[data-id=\"translate\"] .library-item-message").dump();
    EXPECT_EQ(desktop->execute(
                  "return document.querySelector('[data-id=\"translate\"] .library-item-message')"
                  ".getAttribute('role');"),
              "alert");
    EXPECT_EQ(tavvel_test::read_file(file), before);
    // Reload reads the folder again; the built-in is still listed.
    ASSERT_TRUE(page.click("#library-reload"));
    ASSERT_TRUE(wait([] { return says("#library-status", "tavvels from the folder."); }))
        << page.text_of("#library-status").dump();
    EXPECT_TRUE(page.text_of("[data-id=\"translate\"] .library-open").is_string());
}

TEST_F(LibraryFlowTest, ANewTavvelIsMadeCheckedAndSavedByKeyboardAlone) {
    const fs::path file = tavvels_of(desktop->root()) / "keyboard-minutes.yaml";
    // From the documents: the page's shortcut, through the window as a keyboard sends it.
    if (desktop->execute("return !document.getElementById('library').hidden;") == true) {
        ASSERT_TRUE(window_keys(*desktop, "Escape"));
        ASSERT_TRUE(window_keys(*desktop, "Escape"));
    }
    ASSERT_TRUE(wait([] {
        return desktop->execute("return document.getElementById('library').hidden;") == true;
    }));
    ASSERT_TRUE(window_keys(*desktop, "ctrl+shift+t"));
    ASSERT_TRUE(wait(list_shown));
    ASSERT_TRUE(wait([] { return focused_id() == "library-search"; })) << focused_id();
    ASSERT_TRUE(window_keys(*desktop, "Tab"));
    ASSERT_TRUE(wait([] { return focused_id() == "library-new"; })) << focused_id();
    ASSERT_TRUE(window_keys(*desktop, "Return"));
    ASSERT_TRUE(wait([] { return editor_shown() && focused_id() == "tavvel-name"; }))
        << focused_id();

    ASSERT_TRUE(window_keys(*desktop, "ctrl+a"));
    ASSERT_TRUE(window_type(*desktop, "Keyboard minutes"));
    ASSERT_TRUE(window_keys(*desktop, "Tab"));
    ASSERT_TRUE(wait([] { return focused_id() == "tavvel-description"; })) << focused_id();
    ASSERT_TRUE(window_type(*desktop, "Made without a mouse"));
    // On to the template, one Tab at a time as a user goes.
    ASSERT_TRUE(tab_to("tavvel-template")) << focused_id();
    ASSERT_TRUE(window_keys(*desktop, "ctrl+a"));
    ASSERT_TRUE(window_type(*desktop, "{{#if content}}Minutes"));
    // An open block is a fault of the template, said at the field and at its line.
    ASSERT_TRUE(wait([] { return says("#tavvel-template-message", "Template validation failed"); }))
        << Json(faults()).dump();
    EXPECT_EQ(
        desktop->execute(
            "return document.getElementById('tavvel-template').getAttribute('aria-invalid');"),
        "true");
    ASSERT_TRUE(window_type(*desktop, "{{/if}}"));
    ASSERT_TRUE(wait([] {
        return faults().empty() && says("#tavvel-check-status", "No faults found.");
    })) << Json(faults()).dump();

    // Back up to Save and press it.
    ASSERT_TRUE(tab_to("tavvel-save", true)) << focused_id();
    ASSERT_TRUE(window_keys(*desktop, "Return"));
    ASSERT_TRUE(wait([] { return says("#tavvel-status", "Saved as keyboard-minutes."); }))
        << page.text_of("#tavvel-status").dump();
    auto saved = tavvel_on_disk(file);
    ASSERT_TRUE(saved) << "no readable " << file;
    EXPECT_EQ(scalar(*saved, {"name"}), "Keyboard minutes");
    EXPECT_EQ(scalar(*saved, {"description"}), "Made without a mouse");
    EXPECT_EQ(scalar(*saved, {"template"}), "{{#if content}}Minutes{{/if}}");

    // Escape leaves the page for the documents.
    ASSERT_TRUE(window_keys(*desktop, "Escape"));
    EXPECT_TRUE(wait([] {
        return desktop->execute("return document.getElementById('library').hidden;") == true;
    }));
}

}  // namespace
