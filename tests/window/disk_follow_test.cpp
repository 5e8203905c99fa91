// Open tabs follow their files as another program changes them: a clean tab shows the new
// text with its cursor and view kept, a tab with unsaved text shows the conflict at once with
// both texts side by side, and a deleted file marks its tab and is made again only on a yes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";
const std::string kArrowRight = "\xEE\x80\x94";  // U+E014

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

// Lines "line 1" ... "line n", each ended.
std::string numbered(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

void prepare_notes(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "long.md", "# Long\n" + numbered(120));
    tavvel_test::write_file(notes / "draft.md", "# Draft\n\nfirst line\n");
    tavvel_test::write_file(notes / "trashed.md", "# Trashed\n");
    tavvel_test::write_file(notes / "removed.md", "# Removed\n");
    tavvel_test::write_file(notes / "tagged.md", "---\ntitle: Tagged\n---\n# Tagged\n\nbody\n");
    write_root_settings(root, notes);
}

class DiskFollowTest : public ::testing::Test {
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

    Json banner(const std::string& what) const {
        return page.execute(
            "const b = document.getElementById('editor-banner');"
            "if (b.hidden) return null;"
            "if (arguments[0] === 'case') return b.dataset.case;"
            "return b.querySelector(':scope > span').textContent;",
            Json::array({what}));
    }
    Json tab_data(const fs::path& file, const std::string& key) const {
        return page.execute(
            "const t = [...document.querySelectorAll('#editor-tabs .tab')]"
            ".find((e) => e.dataset.path === arguments[0]);"
            "return t ? t.dataset[arguments[1]] : null;",
            Json::array({file.string(), key}));
    }

    static std::unique_ptr<DesktopSession> desktop;
    Page page{desktop};
};
std::unique_ptr<DesktopSession> DiskFollowTest::desktop;

TEST_F(DiskFollowTest, ACleanTabShowsTheNewTextWithItsCursorAndViewKept) {
    const auto file = notes_of(desktop->root()) / "long.md";
    const std::string before = tavvel_test::read_file(file);
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    // The cursor on the third line, after "lin"; the view scrolled on from there.
    ASSERT_TRUE(page.keys(kHome, kControl));
    ASSERT_TRUE(page.keys(kArrowDown + kArrowDown + kArrowRight + kArrowRight + kArrowRight));
    // Scrolled once the view has shown the cursor the keys moved, so it stays put.
    const auto scrolled = [&] {
        return page.execute_async(
            "const s = document.querySelector('#editor-surface .cm-scroller');"
            "const done = arguments[arguments.length - 1];"
            "s.scrollTop = 400;"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(s.scrollTop)));");
    };
    ASSERT_TRUE(eventually([&] { return scrolled() == 400; })) << scrolled().dump();
    const Json top = 400;

    // Another program changes a line in view and the cursor's line.
    const std::string theirs =
        replaced(replaced(before, "line 2\n", "li-ne 2\n"), "line 30\n", "line 30, elsewhere\n");
    tavvel_test::write_file(file, theirs);
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "return [...document.querySelectorAll('#editor-surface .cm-line')]"
                   ".some((l) => l.textContent === 'line 30, elsewhere');") == true;
    })) << "the tab did not follow the file";
    EXPECT_EQ(page.tab_dirty(file), "false");
    EXPECT_EQ(banner("case"), nullptr) << "a clean tab showed a conflict";
    EXPECT_EQ(
        page.execute("return document.querySelector('#editor-surface .cm-scroller').scrollTop;"),
        top);

    // Typing goes where the cursor was: third line, after three characters.
    ASSERT_TRUE(page.keys("X"));
    ASSERT_TRUE(page.keys("s", kControl));
    const std::string expected = replaced(theirs, "li-ne 2\n", "li-Xne 2\n");
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(file) == expected; }))
        << tavvel_test::read_file(file);
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }));
}

TEST_F(DiskFollowTest, UnsavedTextShowsTheConflictAtOnceAndKeepMineWritesIt) {
    const auto file = notes_of(desktop->root()) / "draft.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    ASSERT_TRUE(page.keys("my words"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));

    tavvel_test::write_file(file, "# Draft\n\ntheir line\n");
    // No save asked for it: the change alone brings the bar.
    EXPECT_TRUE(eventually([&] { return banner("case") == "changed"; })) << banner("case").dump();
    EXPECT_NE(banner("text").dump().find("changed on disk"), std::string::npos)
        << banner("text").dump();
    EXPECT_EQ(tab_data(file, "conflict"), "true");
    // The two texts side by side, the differing lines marked.
    const auto changed_cells = [&](const std::string& side) {
        return page.execute(
            "return [...document.querySelectorAll('#editor-compare tr.compare-changed td.compare-'"
            " + arguments[0])].map((c) => c.textContent);",
            Json::array({side}));
    };
    EXPECT_TRUE(eventually([&] {
        return changed_cells("mine") == Json::array({"first line", "my words"});
    })) << changed_cells("mine").dump();
    EXPECT_EQ(changed_cells("disk"), Json::array({"their line", ""}))
        << changed_cells("disk").dump();
    EXPECT_TRUE(page.keep_screen("editor-changed-on-disk"));
    EXPECT_EQ(tavvel_test::read_file(file), "# Draft\n\ntheir line\n");

    ASSERT_TRUE(page.click("#editor-banner-keep"));
    EXPECT_TRUE(eventually([&] {
        return tavvel_test::read_file(file) == "# Draft\n\nfirst line\nmy words";
    })) << tavvel_test::read_file(file);
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }));
    EXPECT_TRUE(eventually([&] { return banner("case").is_null(); })) << banner("text").dump();
}

TEST_F(DiskFollowTest, ADeletedFileMarksItsTabAndIsMadeAgainOnlyOnAYes) {
    struct Case {
        std::string name;
        std::string typed;
        // Takes the file away as the user or another program would.
        std::function<void(const fs::path&)> take;
    };
    const Case cases[] = {
        {"trashed.md", " and more",
         [&](const fs::path& p) {
             EXPECT_EQ(desktop->invoke("move_to_trash", {{"path", p.string()}})["ok"], true);
         }},
        {"removed.md", "", [](const fs::path& p) { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = notes_of(desktop->root()) / c.name;
        const std::string before = tavvel_test::read_file(file);
        ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
        if (!c.typed.empty()) {
            ASSERT_TRUE(page.keys(c.typed));
            ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));
        }
        c.take(file);
        ASSERT_FALSE(fs::exists(file));
        EXPECT_TRUE(eventually([&] { return tab_data(file, "deleted") == "true"; }))
            << "the tab was not marked deleted";
        EXPECT_EQ(page.execute("const t = [...document.querySelectorAll('#editor-tabs .tab')]"
                               ".find((e) => e.dataset.path === arguments[0]);"
                               "return t.querySelector('.tab-mark-deleted').textContent;",
                               Json::array({file.string()})),
                  "deleted");
        EXPECT_TRUE(eventually([&] { return banner("case") == "deleted"; }));
        EXPECT_NE(banner("text").dump().find("was deleted"), std::string::npos)
            << banner("text").dump();
        // Nothing on disk to load.
        EXPECT_EQ(page.execute("return document.getElementById('editor-banner-load') === null;"),
                  true);

        // The save asks first, and writes nothing until the yes.
        ASSERT_TRUE(page.click("#editor-surface .cm-content"));
        ASSERT_TRUE(page.keys("s", kControl));
        EXPECT_TRUE(eventually([&] { return !page.find("#editor-banner-cancel").empty(); }))
            << "the save did not ask";
        EXPECT_NE(banner("text").dump().find("Re-create it"), std::string::npos)
            << banner("text").dump();
        if (c.name == "trashed.md") {
            EXPECT_TRUE(page.keep_screen("editor-deleted-on-disk"));
        }
        EXPECT_FALSE(fs::exists(file)) << "the save made the file again unasked";

        ASSERT_TRUE(page.click("#editor-banner-recreate"));
        EXPECT_TRUE(eventually([&] {
            return fs::exists(file) && tavvel_test::read_file(file) == before + c.typed;
        })) << (fs::exists(file) ? tavvel_test::read_file(file) : "(no file)");
        EXPECT_TRUE(eventually([&] { return tab_data(file, "deleted") == "false"; }));
        EXPECT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }));
        EXPECT_TRUE(eventually([&] { return banner("case").is_null(); })) << banner("text").dump();
    }
}

// The details panel writes the front matter through the core: the clean tab shows the new
// text (a later save keeps it), a tab with unsaved text shows the conflict instead.
TEST_F(DiskFollowTest, TheTabFollowsAnEditOfItsDetails) {
    const auto file = notes_of(desktop->root()) / "tagged.md";
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    const auto edit_tags = [&](const std::string& tags) {
        ASSERT_TRUE(page.click("#details-edit"));
        ASSERT_TRUE(page.click("#details-edit-tags"));
        ASSERT_TRUE(page.keys(tags));
        ASSERT_TRUE(page.click("#details-edit-save"));
    };
    ASSERT_NO_FATAL_FAILURE(edit_tags("walks, birds"));
    ASSERT_TRUE(eventually([&] {
        return tavvel_test::read_file(file).find("walks") != std::string::npos;
    })) << tavvel_test::read_file(file);
    const std::string edited = tavvel_test::read_file(file);
    // The editor shows the new front matter once it is unfolded.
    if (page.execute("return document.getElementById('editor-frontmatter')"
                     ".getAttribute('aria-pressed');") == "false") {
        ASSERT_TRUE(page.click("#editor-frontmatter"));
    }
    EXPECT_TRUE(eventually([&] { return page.editor_text().find("- walks") != std::string::npos; }))
        << page.editor_text();
    // Typing at the end and saving writes the edited front matter back as the core wrote it.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys(kEnd, kControl));
    EXPECT_EQ(banner("case"), nullptr) << banner("text").dump();
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }));
    ASSERT_TRUE(page.keys("Z"));
    ASSERT_TRUE(page.keys("s", kControl));
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(file) == edited + "Z"; }))
        << tavvel_test::read_file(file) << "\nexpected:\n"
        << edited + "Z";

    // Unsaved text: the edit on disk brings the bar, the typed text stays.
    ASSERT_TRUE(page.keys("more"));
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "true"; }));
    ASSERT_NO_FATAL_FAILURE(edit_tags(", rivers"));
    EXPECT_TRUE(eventually([&] { return banner("case") == "changed"; })) << banner("case").dump();
    EXPECT_EQ(page.tab_dirty(file), "true");
    EXPECT_NE(tavvel_test::read_file(file).find("rivers"), std::string::npos);
}

}  // namespace
