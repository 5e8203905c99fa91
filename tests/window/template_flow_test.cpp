// The Templates page in the real window: a template made from the shown document (File >
// Save as Document Template), edited with the guard against a file changed on disk, and a
// document made from it with "Use" (a fresh id, the keys the template passes on, its body),
// the save dialog answered as a user does; a playbook template from the blank playbook,
// duplicated and deleted; and one document made from a template by the keyboard alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/dialog_answer.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;
using namespace tavvel_window_test;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }
fs::path templates_of(const fs::path& root) {
    return root / "data" / "com.tavvel.app" / "templates";
}

const std::string kOfferBody = "# Offer\n\nPrice: 100 for {{client}}.\n";

void prepare(const fs::path& root) {
    const fs::path notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(
        notes / "offer.md",
        "---\nid: doc_0123456789ab\ntitle: Offer\ntags:\n- sales\n---\n\n" + kOfferBody);
    write_root_settings(root, notes);
    // A document template of the user's own, first in the list by its name.
    fs::create_directories(templates_of(root));
    tavvel_test::write_file(templates_of(root) / "letter.md",
                            "---\ntemplate:\n  name: A letter\n  output: pdf\ncategory: mail\n---\n"
                            "\nDear reader,\n");
}

// The document's id line, or an empty text.
std::string id_of(const std::string& text) {
    const std::string head = "---\nid: ";
    if (text.rfind(head, 0) != 0) return "";
    return text.substr(head.size(), text.find('\n', head.size()) - head.size());
}

bool fresh_id(const std::string& id) {
    if (id.size() != 16 || id.rfind("doc_", 0) != 0) return false;
    return id.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

class TemplateFlow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { desktop = std::make_unique<DesktopSession>(kBinary, prepare); }
    static void TearDownTestSuite() { desktop.reset(); }
    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }
    void TearDown() override { report_failure(*desktop); }

    fs::path notes() const { return notes_of(desktop->root()); }
    fs::path templates() const { return templates_of(desktop->root()); }

    void menu(const std::string& id) {
        const Json sent = desktop->invoke("plugin:event|emit",
                                          {{"event", "menu:command"}, {"payload", {{"id", id}}}});
        ASSERT_EQ(sent["ok"], true) << sent.dump();
    }
    void show(const fs::path& file) {
        if (page.tab_dirty(file) == "false") return;
        ASSERT_TRUE(page.click(".tree-file[data-path=\"" + file.string() + "\"]"));
        ASSERT_TRUE(eventually([&] { return page.tab_dirty(file) == "false"; }));
    }
    bool page_open() const {
        return page.execute("return !document.getElementById('templates').hidden;") == true;
    }
    bool list_loaded() const {
        return page.execute(
                   "const p = document.getElementById('templates');"
                   "return !p.hidden && p.dataset.loaded === 'true' &&"
                   "  !document.getElementById('templates-list-view').hidden;") == true;
    }
    // The css of a button of the listed template `id` ("use", "edit", "duplicate", "delete").
    std::string row_button(const std::string& id, const std::string& action) const {
        const Json at = page.execute(
            "const rows = [...document.querySelectorAll('#templates-list li.templates-row')];"
            "return rows.findIndex((r) => r.dataset.id === arguments[0]);",
            Json::array({id}));
        return "#templates-" + action + "-" + std::to_string(at.is_number() ? at.get<int>() : -1);
    }
    bool status_is(const std::string& css, const std::string& text) const {
        return eventually([&] { return page.text_of(css) == text; });
    }

    static std::unique_ptr<DesktopSession> desktop;
    const Page page{desktop};
};
std::unique_ptr<DesktopSession> TemplateFlow::desktop;

TEST_F(TemplateFlow, PlaybookTemplatesAreCreatedDuplicatedAndDeleted) {
    ASSERT_TRUE(page.click("#page-button-templates"));
    ASSERT_TRUE(eventually([&] { return list_loaded(); })) << desktop->app_log();
    // The picture with a name being typed for a new template: the driver's picture waits for
    // the window's next paint, which the field's caret brings.
    ASSERT_TRUE(page.click("#templates-new-document"));
    ASSERT_TRUE(page.keys("Quarterly report"));
    EXPECT_TRUE(page.keep_screen("templates-page"));
    ASSERT_TRUE(page.click("#templates-create-cancel"));
    // The built-in playbooks are listed and cannot be deleted.
    const Json builtins = page.execute(
        "return [...document.querySelectorAll('#templates-list li.templates-row')]"
        "  .filter((r) => r.querySelector('.templates-facts').textContent.includes('built-in'))"
        "  .map((r) => r.querySelector('button.danger').disabled);");
    EXPECT_EQ(builtins, Json::parse("[true, true, true, true]"));

    ASSERT_TRUE(page.click("#templates-new-playbook"));
    EXPECT_EQ(page.execute("return document.activeElement.id;"), "templates-new-name");
    ASSERT_TRUE(page.keys("Supply"));
    ASSERT_TRUE(page.click("#templates-create"));
    ASSERT_TRUE(eventually([&] { return page.value_of("#template-name") == "Supply"; }));
    const fs::path made = templates() / "supply.playbook.md";
    ASSERT_TRUE(fs::exists(made));
    const std::string body = page.value_of("#template-body").get<std::string>();
    EXPECT_EQ(body.rfind("# Playbook: Supply\n", 0), 0u) << body;
    // A playbook has no export format to choose.
    EXPECT_EQ(page.execute("return document.getElementById('template-output')"
                           "  .closest('label').hidden;"),
              true);

    ASSERT_TRUE(page.click("#template-back"));
    ASSERT_TRUE(eventually([&] { return list_loaded(); }));
    ASSERT_TRUE(page.click(row_button("supply.playbook.md", "duplicate")));
    ASSERT_TRUE(status_is("#templates-status", "Made \"Supply (copy)\"."));
    const fs::path copy = templates() / "supply-copy.playbook.md";
    ASSERT_TRUE(fs::exists(copy));
    ASSERT_TRUE(page.click(row_button("supply-copy.playbook.md", "delete")));
    // Asked first: Keep leaves it.
    ASSERT_TRUE(page.click("#templates-keep"));
    EXPECT_TRUE(fs::exists(copy));
    ASSERT_TRUE(page.click(row_button("supply-copy.playbook.md", "delete")));
    ASSERT_TRUE(page.click("#templates-confirm-delete"));
    ASSERT_TRUE(status_is("#templates-status", "Moved \"Supply (copy)\" to the trash."));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(made));

    // A name the library refuses is said in words on the page.
    ASSERT_TRUE(page.click("#templates-new-document"));
    ASSERT_TRUE(page.keys("   "));
    ASSERT_TRUE(page.click("#templates-create"));
    EXPECT_TRUE(status_is("#templates-status",
                          "The template could not be created: Give the template a name."));

    ASSERT_TRUE(page.keys(kEscape));
    EXPECT_TRUE(eventually([&] { return !page_open(); }));
}

TEST_F(TemplateFlow, ATemplateFromTheShownDocumentMakesADocumentWithAFreshIdAndItsKeys) {
    show(notes() / "offer.md");
    menu("file.saveAsTemplate");
    ASSERT_TRUE(eventually([&] { return page.value_of("#template-name") == "Offer"; }))
        << desktop->app_log();
    EXPECT_TRUE(status_is("#template-status", "Made the template \"Offer\" from offer.md."));
    const fs::path file = templates() / "offer.md";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(tavvel_test::read_file(file),
              "---\ntemplate:\n  name: Offer\n  output: md\n---\n\n" + kOfferBody);

    // Edited by hand while the page shows it: keys a document from it is to carry, and one
    // (the id) it never carries. The time is set apart from the one the page read.
    tavvel_test::write_file(file,
                            "---\ntemplate:\n  name: Offer\n  output: md\nid: doc_aaaaaaaaaaaa\n"
                            "client: ACME\ntags:\n- sales\n---\n\n" +
                                kOfferBody);
    const struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    const std::string by_hand = tavvel_test::read_file(file);
    page.execute(
        "const d = document.getElementById('template-description');"
        "d.value = 'For new offers'; return true;");
    ASSERT_TRUE(page.click("#template-save"));
    EXPECT_TRUE(status_is("#template-status",
                          "Not saved: This template changed on disk. Reopen it and try again."));
    EXPECT_EQ(tavvel_test::read_file(file), by_hand);
    ASSERT_TRUE(page.click("#template-reopen"));
    ASSERT_TRUE(status_is("#template-status", "Opened again as it is on disk."));
    page.execute(
        "const d = document.getElementById('template-description');"
        "d.value = 'For new offers'; return true;");
    ASSERT_TRUE(page.click("#template-save"));
    ASSERT_TRUE(status_is("#template-status", "Saved."));
    EXPECT_NE(tavvel_test::read_file(file).find("  description: For new offers\n"),
              std::string::npos)
        << tavvel_test::read_file(file);

    ASSERT_TRUE(page.click("#template-back"));
    ASSERT_TRUE(eventually([&] { return list_loaded(); }));
    ASSERT_TRUE(page.click(row_button("offer.md", "use")));
    const fs::path made = notes() / "acme-offer.md";
    Keyboard keyboard(desktop->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(answer_dialog(keyboard, "Save Document", made.string(),
                              [&] { return page.tab_dirty(made) == "false"; }))
        << page.text_of("#templates-status").dump() << desktop->app_log();
    EXPECT_FALSE(page_open());
    const std::string text = tavvel_test::read_file(made);
    const std::string id = id_of(text);
    EXPECT_TRUE(fresh_id(id)) << text;
    EXPECT_NE(id, "doc_0123456789ab");
    EXPECT_NE(id, "doc_aaaaaaaaaaaa");
    // The keys that stay after the template's own and the id are taken out, in the order
    // that taking them out leaves.
    EXPECT_EQ(text.substr(text.find('\n', 4) + 1),
              "tags:\n  - sales\nclient: ACME\n---\n\n" + kOfferBody)
        << text;
}

// From the workbench to a new document without the mouse: Tab to the Templates page's button,
// Enter, Tab to the letter's Use, Enter, and the file's path typed into the save dialog.
TEST_F(TemplateFlow, ByTheKeyboardAloneADocumentIsMadeFromATemplate) {
    auto tab_to = [&](const std::string& id) {
        for (int i = 0; i < 80; ++i) {
            if (page.execute("return document.activeElement && document.activeElement.id;") == id)
                return true;
            if (!page.keys(kTab)) return false;
        }
        return false;
    };
    page.execute("document.activeElement && document.activeElement.blur(); return true;");
    ASSERT_TRUE(tab_to("page-button-templates"));
    ASSERT_TRUE(page.keys(kEnter));
    ASSERT_TRUE(eventually([&] { return list_loaded(); }));
    const std::string use = row_button("letter.md", "use");
    EXPECT_EQ(use, "#templates-use-0");
    ASSERT_TRUE(tab_to(use.substr(1)));
    ASSERT_TRUE(page.keys(kEnter));
    const fs::path made = notes() / "letter-to-acme.md";
    Keyboard keyboard(desktop->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(answer_dialog(keyboard, "Save Document", made.string(),
                              [&] { return page.tab_dirty(made) == "false"; }))
        << page.text_of("#templates-status").dump() << desktop->app_log();
    const std::string text = tavvel_test::read_file(made);
    EXPECT_TRUE(fresh_id(id_of(text))) << text;
    EXPECT_EQ(text.substr(text.find('\n', 4) + 1), "category: mail\n---\n\nDear reader,\n") << text;
}

}  // namespace
