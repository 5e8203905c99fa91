// The workbench as a user meets it: a folder of the workspace in the sidebar, a document
// opened from its tree into an editor tab, typed into, saved with Ctrl+S and found changed
// byte for byte on disk; and a file changed on disk meanwhile is not overwritten.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";
const std::string kElementKey = "element-6066-11e4-a52e-4f735466cecf";
const std::string kControl = "\xEE\x80\x89";  // U+E009, the WebDriver Control key
const std::string kEnd = "\xEE\x80\x90";      // U+E010, End

std::filesystem::path notes_of(const std::filesystem::path& root) {
    return root / "home" / "notes";
}

class WorkbenchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, [](const std::filesystem::path& root) {
            const auto notes = notes_of(root);
            std::filesystem::create_directories(notes / "sub");
            tavvel_test::write_file(notes / "plan.md", "# Plan\n\nfirst line\n");
            tavvel_test::write_file(notes / "sub" / "later.md", "# Later\n");
            auto data = root / "data" / "com.tavvel.app";
            std::filesystem::create_directories(data);
            std::ofstream(data / "settings.yaml")
                << "workspaces:\n  roots:\n    - path: \"" << notes.string()
                << "\"\n      indexing: false\n";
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

    // The WebDriver id of the first element matching `css`, once there is one.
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
        Json none = Json::object();
        auto reply = desktop->command("POST", "/element/" + id + "/click", &none);
        if (reply.status != 200)
            std::cerr << "click on " << css << ": " << reply.body.dump() << "\n";
        return reply.status == 200;
    }

    // Types into whatever has the focus, as key presses; `chord` is held down meanwhile.
    static bool keys(const std::string& text, const std::string& chord = "") {
        Json actions = Json::array();
        if (!chord.empty()) actions.push_back({{"type", "keyDown"}, {"value", chord}});
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = (static_cast<unsigned char>(text[i]) >= 0xE0) ? 3 : 1;
            std::string key = text.substr(i, n);
            actions.push_back({{"type", "keyDown"}, {"value", key}});
            actions.push_back({{"type", "keyUp"}, {"value", key}});
            i += n;
        }
        if (!chord.empty()) actions.push_back({{"type", "keyUp"}, {"value", chord}});
        Json body = {{"actions",
                      Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
        bool ok = desktop->command("POST", "/actions", &body).status == 200;
        desktop->command("DELETE", "/actions");
        return ok;
    }

    static Json tab_state(const std::filesystem::path& file) {
        return desktop->execute(
            "const t = [...document.querySelectorAll('#editor-tabs .tab')]"
            ".find((e) => e.dataset.path === arguments[0]);"
            "return t ? t.dataset.dirty : null;",
            Json::array({file.string()}));
    }

    // Opens `file` from the tree and puts the cursor at the end of its text.
    static void open_at_end(const std::filesystem::path& file) {
        ASSERT_TRUE(click(".tree-file[data-path=\"" + file.string() + "\"]"))
            << "the file is not in the tree";
        ASSERT_TRUE(eventually([&] { return tab_state(file) == "false"; }))
            << "no tab for the file";
        ASSERT_TRUE(click("#editor-surface .cm-content"));
        ASSERT_TRUE(keys(kEnd, kControl));
    }

    static std::unique_ptr<DesktopSession> desktop;
};
std::unique_ptr<DesktopSession> WorkbenchTest::desktop;

TEST_F(WorkbenchTest, DocumentOpenedFromTheTreeIsEditedAndSavedToDisk) {
    const auto file = notes_of(desktop->root()) / "plan.md";
    // The root's tree shows the files of its sub-folders too.
    EXPECT_FALSE(find(".tree-file[data-path=\"" +
                      (notes_of(desktop->root()) / "sub" / "later.md").string() + "\"]")
                     .empty());
    ASSERT_NO_FATAL_FAILURE(open_at_end(file));
    ASSERT_TRUE(keys("more text"));
    EXPECT_TRUE(eventually([&] { return tab_state(file) == "true"; })) << "no unsaved mark";
    // Nothing reaches the disk before the save.
    EXPECT_EQ(tavvel_test::read_file(file), "# Plan\n\nfirst line\n");

    ASSERT_TRUE(keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == "# Plan\n\nfirst line\nmore text";
    })) << tavvel_test::read_file(file);
    EXPECT_TRUE(eventually([&] { return tab_state(file) == "false"; }))
        << "the unsaved mark stayed";

    // The save took the file's new time: a second save goes through as well.
    ASSERT_TRUE(keys("!"));
    ASSERT_TRUE(keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == "# Plan\n\nfirst line\nmore text!";
    })) << tavvel_test::read_file(file);
    auto shot =
        std::filesystem::path(TAVVEL_BIN_DIR).parent_path() / "window-screens" / "workbench.png";
    EXPECT_TRUE(desktop->screenshot(shot));
}

TEST_F(WorkbenchTest, FileChangedOnDiskMeanwhileIsNotOverwritten) {
    const auto file = notes_of(desktop->root()) / "sub" / "later.md";
    ASSERT_NO_FATAL_FAILURE(open_at_end(file));
    // Another program rewrites the file after the editor read it.
    tavvel_test::write_file(file, "# Later, elsewhere\n");
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    ASSERT_TRUE(keys("mine"));
    ASSERT_TRUE(keys("s", kControl));

    EXPECT_TRUE(eventually([] {
        return desktop->execute("return !document.getElementById('editor-banner').hidden;") == true;
    })) << "the conflict was not shown";
    Json toast = desktop->execute(
        "const t = document.querySelector('#messages .toast-error .toast-text');"
        "return t ? t.textContent : null;");
    ASSERT_TRUE(toast.is_string()) << "no error message";
    EXPECT_NE(toast.get<std::string>().find("changed on disk"), std::string::npos) << toast.dump();
    EXPECT_EQ(tavvel_test::read_file(file), "# Later, elsewhere\n");
    EXPECT_EQ(tab_state(file), "true");

    // The user keeps the version on disk: the tab shows it and is clean.
    ASSERT_TRUE(click("#editor-banner button"));
    EXPECT_TRUE(eventually([&] {
        return desktop->execute(
                   "return document.querySelector('#editor-surface .cm-content').textContent;") ==
               "# Later, elsewhere";
    }));
    EXPECT_EQ(tab_state(file), "false");
    EXPECT_EQ(tavvel_test::read_file(file), "# Later, elsewhere\n");
}

}  // namespace
