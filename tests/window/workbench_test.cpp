// The workbench as a user meets it: a folder of the workspace in the sidebar, a document
// opened from its tree into an editor tab, typed into, saved with Ctrl+S and found changed
// byte for byte on disk; and a file changed on disk meanwhile is not overwritten. Beside
// the editor, the details count the document in its own unit, say where it stands with the
// index in the same words as the status bar (with the control that changes it), and say a
// deleted document was deleted.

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
            tavvel_test::write_file(notes / "japanese.md", "# 手引き\n\n東京は日本の首都です。\n");
            tavvel_test::write_file(notes / "polish.md", "# Umowa\n\nZażółć gęślą jaźń.\n");
            tavvel_test::write_file(notes / "doomed.md", "# Doomed\n\nsoon gone\n");
            write_root_settings(root, notes);
        });
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }

    void TearDown() override { report_failure(*desktop); }

    static Json details_value(const std::string& label) { return page.details_value(label); }
    static Json text_of_id(const std::string& id) {
        return desktop->execute(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
            Json::array({id}));
    }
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

// Japanese is counted in characters and says so; Polish in words.
TEST_F(WorkbenchTest, TheDetailsCountEachDocumentInItsOwnUnit) {
    struct Case {
        const char* file;
        const char* label;
        const char* count;
        const char* other;
    };
    const Case cases[] = {
        // 手引き (3) and 東京は日本の首都です (10): marks and punctuation are not counted.
        {"japanese.md", "Characters", "13", "Words"},
        {"polish.md", "Words", "5", "Characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_NO_FATAL_FAILURE(page.open_at_end(notes_of(desktop->root()) / c.file));
        EXPECT_TRUE(eventually([&] { return details_value(c.label) == c.count; }))
            << text_of_id("details-body").dump();
        EXPECT_EQ(details_value(c.other), nullptr) << "both counts are shown";
    }
}

// Indexing is off for the folder: the tree, the status bar and the details say so alike, and
// the details offer the switch; once it is on, none of them still says "not indexed".
TEST_F(WorkbenchTest, TheIndexStateIsSaidOnceWithWhatChangesIt) {
    const auto notes = notes_of(desktop->root());
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(notes / "polish.md"));
    const std::string off = "Not indexed: indexing is off for the folder notes.";
    EXPECT_TRUE(eventually([&] { return details_value("Index") == off; }))
        << text_of_id("details-body").dump();
    EXPECT_TRUE(eventually([] {
        return text_of_id("status-index") == "Index: no folder is indexed";
    })) << text_of_id("status-index").dump();
    EXPECT_EQ(desktop->execute("const b = document.querySelector('.ws-indexing');"
                               "return b ? b.textContent : null;"),
              "Not indexed");
    // No panel says anything that contradicts it.
    for (const char* id : {"details-body", "status-index"}) {
        const auto text = text_of_id(id).dump();
        EXPECT_EQ(text.find("no id"), std::string::npos) << id << ": " << text;
        EXPECT_EQ(text.find("up to date"), std::string::npos) << id << ": " << text;
    }
    EXPECT_EQ(text_of_id("details-index-remedy"), "Index notes");
    page.keep_screen("details-index-state");

    ASSERT_TRUE(page.click("#details-index-remedy"));
    ASSERT_TRUE(eventually([] {
        return desktop->execute("return !!document.querySelector('#workspace-dialog[open]');") ==
               true;
    })) << "the switch did not ask first, as the tree's button does";
    ASSERT_TRUE(page.click("#dialog-ok"));
    EXPECT_TRUE(eventually(
        [] {
            return desktop->execute(
                       "const b = document.querySelector('.ws-indexing');"
                       "return b ? b.textContent : null;") == "Indexed";
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(eventually(
        [&] {
            const Json index = details_value("Index");
            return index.is_string() && index != off &&
                   index.get<std::string>().find("Not indexed") == std::string::npos;
        },
        std::chrono::seconds(60)))
        << text_of_id("details-body").dump();
    EXPECT_TRUE(eventually([] {
        return text_of_id("status-index") != "Index: no folder is indexed";
    })) << text_of_id("status-index").dump();
}

// A document deleted while it is shown: the details say so, not a failure to read a file.
TEST_F(WorkbenchTest, TheDetailsOfADeletedDocumentSayItWasDeleted) {
    const auto file = notes_of(desktop->root()) / "doomed.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_TRUE(eventually([] { return details_value("Words").is_string(); }))
        << text_of_id("details-body").dump();
    std::filesystem::remove(file);
    EXPECT_TRUE(eventually(
        [] {
            const Json body = text_of_id("details-body");
            return body.is_string() &&
                   body.get<std::string>().starts_with("This document was deleted.");
        },
        std::chrono::seconds(30)))
        << text_of_id("details-body").dump();
    const auto body = text_of_id("details-body").dump();
    EXPECT_EQ(body.find("Failed to read"), std::string::npos) << body;
    EXPECT_EQ(body.find("No such file"), std::string::npos) << body;
    EXPECT_EQ(
        desktop->execute("return document.querySelectorAll('#details-body [role=alert]').length;"),
        0);
}

}  // namespace
