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
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";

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
            write_root_settings(root, notes);
        });
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }

    void TearDown() override { report_failure(*desktop); }

    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> WorkbenchTest::desktop;

TEST_F(WorkbenchTest, DocumentOpenedFromTheTreeIsEditedAndSavedToDisk) {
    const auto file = notes_of(desktop->root()) / "plan.md";
    // The root's tree shows the files of its sub-folders too.
    EXPECT_FALSE(page.find(".tree-file[data-path=\"" +
                           (notes_of(desktop->root()) / "sub" / "later.md").string() + "\"]")
                     .empty());
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_TRUE(page.keys("more text"));
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; })) << "no unsaved mark";
    // Nothing reaches the disk before the save.
    EXPECT_EQ(tavvel_test::read_file(file), "# Plan\n\nfirst line\n");

    ASSERT_TRUE(page.keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == "# Plan\n\nfirst line\nmore text";
    })) << tavvel_test::read_file(file);
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }))
        << "the unsaved mark stayed";

    // The save took the file's new time: a second save goes through as well.
    ASSERT_TRUE(page.keys("!"));
    ASSERT_TRUE(page.keys("s", kControl));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == "# Plan\n\nfirst line\nmore text!";
    })) << tavvel_test::read_file(file);
    EXPECT_TRUE(page.keep_screen("workbench"));
}

TEST_F(WorkbenchTest, FileChangedOnDiskMeanwhileIsNotOverwritten) {
    const auto file = notes_of(desktop->root()) / "sub" / "later.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    // Another program rewrites the file after the user typed (a clean tab would follow it).
    ASSERT_TRUE(page.keys("mine"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));
    tavvel_test::write_file(file, "# Later, elsewhere\n");
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    ASSERT_TRUE(page.keys("s", kControl));

    EXPECT_TRUE(eventually([] {
        return desktop->execute("return !document.getElementById('editor-banner').hidden;") == true;
    })) << "the conflict was not shown";
    Json toast = desktop->execute(
        "const t = document.querySelector('#messages .toast-error .toast-text');"
        "return t ? t.textContent : null;");
    ASSERT_TRUE(toast.is_string()) << "no error message";
    EXPECT_NE(toast.get<std::string>().find("changed on disk"), std::string::npos) << toast.dump();
    EXPECT_EQ(tavvel_test::read_file(file), "# Later, elsewhere\n");
    EXPECT_EQ(page.tab_dirty(file), "true");

    // The user keeps the version on disk: the tab shows it and is clean.
    ASSERT_TRUE(page.click("#editor-banner button"));
    EXPECT_TRUE(eventually([&] {
        return desktop->execute(
                   "return document.querySelector('#editor-surface .cm-content').textContent;") ==
               "# Later, elsewhere";
    }));
    EXPECT_EQ(page.tab_dirty(file), "false");
    EXPECT_EQ(tavvel_test::read_file(file), "# Later, elsewhere\n");
}

}  // namespace
