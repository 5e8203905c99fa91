// File > Export… in the real window: the dialog takes the shown document's title and the
// pictures below its folder, the core makes the file, the desktop's save dialog says where,
// and the file is judged from outside: poppler's tools read the PDF (its title, its text,
// the one picture drawn), and the HTML page is the one `tavvel-invoke export_to_html` gives
// for the same arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "support/process.hpp"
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
const fs::path kInvoke = fs::path(TAVVEL_BIN_DIR) / "tavvel-invoke";

// A 6 by 4 red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x06\x00\x00\x00"
    "\x04\x08\x02\x00\x00\x00\x22\x66\xd9\x14\x00\x00\x00\x11\x49\x44\x41\x54\x78\xda\x63\x38\xa1"
    "\xa1\x81\x86\x18\xc8\x15\x02\x00\xf4\xf9\x1a\x41\xec\xfc\x85\x68\x00\x00\x00\x00\x49\x45\x4e"
    "\x44\xae\x42\x60\x82",
    74);

const std::string kBody =
    "# Quarterly Report\n\nRevenue grew in every region.\n\n![Red chart](img/chart.png)\n\n"
    "![Remote logo](https://example.invalid/logo.png) and ![Outside](../outside.png)\n";
const std::string kReport = "---\nid: doc_0123456789ab\ntitle: Quarterly Report\n---\n\n" + kBody;

// Kana and kanji, which the export's own fonts lack, in text, a list and a table.
const std::string kJapanese =
    "# 契約の手引き\n\n東京は日本の首都です。ひらがなとカタカナを使います。\n\n"
    "- 第一条 目的\n- 第二条 期間\n\n| 項目 | 内容 |\n|---|---|\n| 期間 | 三年 |\n";

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

void prepare(const fs::path& root) {
    const fs::path notes = notes_of(root);
    fs::create_directories(notes / "img");
    fs::create_directories(notes / "out");
    tavvel_test::write_file(notes / "report.md", kReport);
    tavvel_test::write_file(notes / "img" / "chart.png", kPng);
    // More pictures than one export takes.
    std::string many = "# Album\n\n";
    fs::create_directories(notes / "album");
    for (int i = 0; i < 257; ++i) {
        const std::string name = "p" + std::to_string(i) + ".png";
        tavvel_test::write_file(notes / "album" / name, kPng);
        many += "![" + name + "](album/" + name + ")\n";
    }
    tavvel_test::write_file(notes / "album.md", many);
    // Beside the folder, not below it: never carried.
    tavvel_test::write_file(root / "home" / "outside.png", kPng);
    tavvel_test::write_file(notes / "japanese.md", kJapanese);
    write_root_settings(root, notes);
}

std::string judge(const std::string& tool, const std::vector<std::string>& args) {
    const auto r = tavvel_test::run_process("/usr/bin/" + tool, args);
    EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.err;
    return r.out;
}

// The value of pdfinfo's line that starts with `key`, without the padding before it.
std::string info_line(const std::string& info, const std::string& key) {
    std::istringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) != 0) continue;
        const auto at = line.find_first_not_of(' ', key.size());
        return at == std::string::npos ? "" : line.substr(at);
    }
    return "(no " + key + " line)";
}

class ExportFlow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { desktop = std::make_unique<DesktopSession>(kBinary, prepare); }
    static void TearDownTestSuite() { desktop.reset(); }
    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }
    void TearDown() override {
        // Whatever a test left open goes, so the next one starts from the workbench.
        page.execute("document.querySelector('#export-dialog')?.close(); return true;");
        report_failure(*desktop);
    }

    fs::path notes() const { return notes_of(desktop->root()); }

    // Shows the document and asks the menu's Export… for it, as the menu's click does.
    void open_dialog(const std::string& name = "report.md") {
        const fs::path file = notes() / name;
        const auto shown = [&] {
            return page.execute(
                       "const t = document.querySelector('.tab-label[aria-selected=true]');"
                       "return !!t && t.title === arguments[0];",
                       Json::array({file.string()})) == true &&
                   page.tab_dirty(file) == "false";
        };
        if (!shown()) {
            ASSERT_TRUE(page.click(".tree-file[data-path=\"" + file.string() + "\"]"));
            ASSERT_TRUE(eventually(shown));
        }
        const Json sent = desktop->invoke(
            "plugin:event|emit", {{"event", "menu:command"}, {"payload", {{"id", "file.export"}}}});
        ASSERT_EQ(sent["ok"], true) << sent.dump();
        ASSERT_TRUE(eventually([&] {
            return page.execute("return !!document.querySelector('#export-dialog[open]');") == true;
        })) << desktop->app_log();
    }

    // Exports and answers the save dialog with `target`; the dialog's own words after it.
    std::string export_to(const std::string& dialog_title, const fs::path& target) {
        EXPECT_TRUE(page.click("#export-run"));
        Keyboard keyboard(desktop->env().at("DISPLAY"));
        EXPECT_TRUE(keyboard.ok());
        const bool saved = answer_dialog(keyboard, dialog_title, target.string(),
                                         [&] { return exported_note(target).is_string(); });
        EXPECT_TRUE(saved) << page.text_of("#export-status").dump() << desktop->app_log();
        // Done: the dialog is gone, and the note that stays names the file and offers it.
        EXPECT_TRUE(eventually([&] {
            return page.execute("return !document.querySelector('#export-dialog');") == true;
        })) << "the dialog stayed open after the file was saved";
        EXPECT_EQ(exported_note(target), "Exported to " + target.string());
        EXPECT_EQ(page.execute("const t = [...document.querySelectorAll('#messages "
                               ".toast[data-exported]')].find((e) => e.dataset.exported === "
                               "arguments[0]); const b = t && t.querySelector('.toast-action');"
                               "return b ? b.textContent : null;",
                               Json::array({target.string()})),
                  "Show in folder");
        return exported_note(target).dump();
    }

    // The words of the note that says the export went to `target`; null while there is none.
    Json exported_note(const fs::path& target) const {
        return page.execute(
            "const t = [...document.querySelectorAll('#messages .toast[data-exported]')]"
            ".find((e) => e.dataset.exported === arguments[0]);"
            "return t ? t.querySelector('.toast-text').textContent : null;",
            Json::array({target.string()}));
    }

    static std::unique_ptr<DesktopSession> desktop;
    const Page page{desktop};
};
std::unique_ptr<DesktopSession> ExportFlow::desktop;

TEST_F(ExportFlow, APdfHoldsTheTitleTheTextAndThePictureBelowTheFolder) {
    open_dialog();
    EXPECT_EQ(page.value_of("#export-title"), "Quarterly Report");
    EXPECT_EQ(page.text_of("#export-pictures"),
              "1 picture from the document's folder goes into the PDF. Left out, their "
              "descriptions shown instead: https://example.invalid/logo.png (not a file in the "
              "document's folder); ../outside.png (not below the document's folder).");
    page.keep_screen("export-dialog");

    const fs::path pdf = notes() / "out" / "report.pdf";
    export_to("Export as PDF", pdf);
    ASSERT_TRUE(fs::exists(pdf));
    EXPECT_EQ(tavvel_test::read_file(pdf).substr(0, 5), "%PDF-");

    EXPECT_EQ(info_line(judge("pdfinfo", {pdf.string()}), "Title:"), "Quarterly Report");
    const std::string text = judge("pdftotext", {pdf.string(), "-"});
    // The header the dialog asked for, the body, the carried picture's caption, and the
    // descriptions of the pictures left out in their places.
    for (const char* words : {"Quarterly Report", "Revenue grew in every region.", "Red chart",
                              "Remote logo and Outside"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words << " in " << text;
    }
    std::istringstream lines(judge("pdfimages", {"-list", pdf.string()}));
    std::string line;
    std::vector<std::string> images;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string page_no, num, type, width, height;
        if (f >> page_no >> num >> type >> width >> height && type == "image")
            images.push_back(width + "x" + height);
    }
    EXPECT_EQ(images, std::vector<std::string>{"6x4"});
}

TEST_F(ExportFlow, AnHtmlPageIsTheOneTheCommandGivesForTheSameArguments) {
    open_dialog();
    ASSERT_TRUE(page.click("#export-format-html"));
    EXPECT_EQ(page.text_of("#export-pictures"),
              "The HTML page keeps the document's image links as they are.");
    page.execute(
        "const f = document.getElementById('export-font'); f.value = 'atkinson';"
        "f.dispatchEvent(new Event('change')); return true;");
    const fs::path html = notes() / "out" / "report.html";
    export_to("Export as HTML", html);
    ASSERT_TRUE(fs::exists(html));

    // The same arguments the page sent: the body without its front matter, the title, the
    // header and the font.
    tavvel_test::TempDir data("tavvel-export-invoke");
    const Json args{{"content", kBody},
                    {"title", "Quarterly Report"},
                    {"includeMetadata", true},
                    {"fontFamily", "atkinson"}};
    const auto r = tavvel_test::run_process(
        kInvoke.string(), {"--data-dir", data.path().string(), "export_to_html", args.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json answer = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(answer.is_string()) << r.out.substr(0, 200);
    const std::string saved = tavvel_test::read_file(html);
    EXPECT_EQ(saved.size(), answer.get<std::string>().size());
    EXPECT_TRUE(saved == answer.get<std::string>());
    EXPECT_NE(saved.find("font-family:'Atkinson Hyperlegible'"), std::string::npos);
}

TEST_F(ExportFlow, TheCoresRefusalIsSaidInTheDialogAndNothingIsAsked) {
    open_dialog("album.md");
    EXPECT_EQ(page.text_of("#export-pictures"),
              "257 pictures from the document's folder go into the PDF.");
    ASSERT_TRUE(page.click("#export-run"));
    EXPECT_TRUE(eventually([&] {
        return page.text_of("#export-status") == "The export failed: too many export images";
    })) << page.text_of("#export-status").dump();
    EXPECT_EQ(page.execute("return document.getElementById('export-status').getAttribute('role');"),
              "alert");
    // The form is there again for another try, and no save dialog was asked for.
    EXPECT_EQ(page.execute("return document.getElementById('export-run').disabled;"), false);
    Keyboard keyboard(desktop->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    EXPECT_FALSE(keyboard.find_window("Export as PDF").has_value());
}

TEST_F(ExportFlow, NoFileChosenSavesNothingAndEscapeCloses) {
    open_dialog();
    ASSERT_TRUE(page.click("#export-run"));
    Keyboard keyboard(desktop->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(eventually([&] { return keyboard.find_window("Export as PDF").has_value(); },
                           std::chrono::seconds(40)));
    // Escape in the desktop's dialog cancels it.
    ASSERT_TRUE(eventually(
        [&] {
            if (auto shown = keyboard.find_window("Export as PDF")) {
                keyboard.focus(*shown);
                keyboard.escape();
            }
            return eventually(
                [&] { return page.text_of("#export-status") == "Not saved: no file was chosen."; },
                std::chrono::seconds(2));
        },
        std::chrono::seconds(40)));
    EXPECT_EQ(page.execute("return document.activeElement.id;"), "export-run");
    ASSERT_TRUE(page.keys(kEscape));
    EXPECT_TRUE(eventually(
        [&] { return page.execute("return !document.querySelector('#export-dialog');") == true; }));
}

// A Japanese document through the dialog: the PDF sets its kana and kanji in a font of the
// machine that has them (pdffonts lists it embedded), and pdftotext gives the text back.
TEST_F(ExportFlow, AJapanesePdfIsSetInAFontThatHasItsCharacters) {
    open_dialog("japanese.md");
    const fs::path pdf = notes() / "out" / "japanese.pdf";
    export_to("Export as PDF", pdf);
    ASSERT_TRUE(fs::exists(pdf));
    std::string text = judge("pdftotext", {pdf.string(), "-"});
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
    for (const char* words :
         {"契約の手引き", "東京は日本の首都です。ひらがなとカタカナを使います。", "第一条目的",
          "期間三年"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words << " in " << text;
    }
    // The families the machine has for Japanese, as fontconfig names them; the PDF names a
    // font without the spaces, after its subset tag.
    std::istringstream families(judge("fc-list", {":lang=ja", "family"}));
    const std::string fonts = judge("pdffonts", {pdf.string()});
    bool found = false;
    for (std::string family; std::getline(families, family);) {
        std::string first = family.substr(0, family.find(','));
        std::erase(first, ' ');
        std::istringstream lines(fonts);
        for (std::string line; std::getline(lines, line);) {
            const auto plus = line.find('+');
            if (!first.empty() && plus == 6 && line.compare(7, first.size(), first) == 0 &&
                line.find("yes yes") != std::string::npos)
                found = true;
        }
    }
    EXPECT_TRUE(found) << "no Japanese font of the machine is embedded:\n" << fonts;
    // Page 1 as a picture, for the screens of the documentation.
    const fs::path screens = fs::path(TAVVEL_BIN_DIR).parent_path() / "window-screens";
    fs::create_directories(screens);
    judge("pdftoppm", {"-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", pdf.string(),
                       (screens / "pdf-export-japanese").string()});
}

}  // namespace
