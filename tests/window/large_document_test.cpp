// A long document as a user meets it: opened from the tree, typed into at its end through
// the keyboard, saved. The file then holds its text and exactly what was typed; the outline
// follows the text (a heading typed at the end shows in it) without being built anew.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/long_document.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";
// As long as the documents that made typing lag: about 1,900 headings.
constexpr std::size_t kLongBytes = 2 * 1024 * 1024;

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

const std::string& long_text() {
    static const std::string text = long_markdown(kLongBytes, "Long notes");
    return text;
}

void prepare_notes(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "long.md", long_text());
    write_root_settings(root, notes);
}

class LargeDocumentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, prepare_notes);
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }
    void TearDown() override { report_failure(*desktop); }

    Json outline_count() const {
        return page.execute(
            "return document.querySelectorAll('#outline-list .outline-item').length;");
    }
    Json last_outline_item() const {
        return page.execute(
            "const all = document.querySelectorAll('#outline-list .outline-item');"
            "return all.length ? [all[all.length - 1].textContent,"
            " all[all.length - 1].dataset.line] : null;");
    }

    static std::unique_ptr<DesktopSession> desktop;
    Page page{desktop};
};
std::unique_ptr<DesktopSession> LargeDocumentTest::desktop;

TEST_F(LargeDocumentTest, TypingAtTheEndIsSavedExactlyAndTheOutlineFollows) {
    const auto file = notes_of(desktop->root()) / "long.md";
    const int headings = headings_of(long_text());
    ASSERT_GT(headings, 1500);
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    // Every heading is listed, the long list too.
    ASSERT_TRUE(
        eventually([&] { return outline_count() == Json(headings); }, std::chrono::seconds(60)))
        << outline_count().dump() << " of " << headings;

    // A mark on the first item: an outline built anew on each change would lose it.
    ASSERT_EQ(page.execute("const b = document.querySelector('#outline-list .outline-item');"
                           "b.dataset.kept = 'yes'; return b.textContent;"),
              "Long notes");

    // Typed as a user types, through the display, on the empty last line; saved once the
    // editor shows it (the window's shortcut would otherwise overtake keys still on the way).
    const std::string typed = "More at the end.\n# Tail heading";
    ASSERT_TRUE(window_type(*desktop, "More at the end."));
    ASSERT_TRUE(window_keys(*desktop, "Return"));
    ASSERT_TRUE(window_type(*desktop, "# Tail heading"));
    ASSERT_TRUE(eventually(
        [&] {
            const std::string shown = page.editor_text();
            return shown.size() >= typed.size() &&
                   shown.compare(shown.size() - typed.size(), typed.size(), typed) == 0;
        },
        std::chrono::seconds(60)))
        << "the editor did not show what was typed";
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    EXPECT_TRUE(eventually(
        [&] {
            const std::string now = tavvel_test::read_file(file);
            return now.size() == long_text().size() + typed.size() && now == long_text() + typed;
        },
        std::chrono::seconds(60)))
        << "the file holds " << tavvel_test::read_file(file).size() << " bytes, "
        << long_text().size() + typed.size() << " expected";
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }));

    // The heading typed at the end shows last in the outline, on its line.
    const int lines = static_cast<int>(std::count(long_text().begin(), long_text().end(), '\n'));
    EXPECT_TRUE(eventually(
        [&] {
            return last_outline_item() == Json::array({"Tail heading", std::to_string(lines + 2)});
        },
        std::chrono::seconds(30)))
        << last_outline_item().dump();
    EXPECT_EQ(outline_count(), Json(headings + 1));
    EXPECT_EQ(page.execute("const b = document.querySelector('#outline-list .outline-item');"
                           "return b.dataset.kept || null;"),
              "yes")
        << "the outline was built anew for one heading more";
}

}  // namespace
