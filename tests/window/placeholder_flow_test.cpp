// The Placeholders screen in the real window, as a user meets it: the open document filled
// from its fields by the keyboard alone and taken back by one Ctrl+Z; a five-row table with a
// name clash and an empty cell planned in full before any folder is asked for or any file
// written, then written as Markdown byte for byte; a PDF series whose every file shows its
// row; a PDF series stopped after its second row, its other rows listed and retried; values
// that do not fit their fields' types refused beside the fields with nothing written; a new
// file whose name is taken answered with a free name, the old file kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/dialog_answer.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";

// Characters of two, three and four bytes before the placeholders: the page counts in UTF-16,
// the core in bytes.
const std::string kLetter =
    "# Lettre \xc3\xa0 Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x93\x9c\n\nDear [CLIENT], we owe you "
    "{{AMOUNT:money}}.\nYours, [CLIENT]\n";

// One field of each checked type.
const std::string kBooking =
    "[GUEST] books [ROOMS:number] rooms from {{ARRIVAL:date}}, a [KIND:choice(Single|Double)] "
    "room at [RATE:money] a night.\n";

const std::string kInvoice =
    "---\nid: doc_0123456789ab\ntitle: Invoice for {{CLIENT}}\n---\n# Invoice for {{CLIENT}}\n\n"
    "To [CLIENT]: [AMOUNT:money] due by {{DUE:date}}.\n\n`[CLIENT]` stays as written in code.\n";

// Five rows: the third's name clashes with the first's, the fourth has no amount; quoted
// cells hold the separator.
const std::string kClients =
    "\xEF\xBB\xBF"
    "CLIENT,AMOUNT,DUE\r\n"
    "Acme,100 EUR,2026-01-31\r\n"
    "\"Beta, Ltd\",200 EUR,2026-02-28\r\n"
    "Acme,300 EUR,2026-03-31\r\n"
    "Delta,,2026-04-30\r\n"
    "Echo,\"1,500 EUR\",2026-05-31\r\n";

struct Row {
    std::string client, amount, due, file;
};
const Row kRows[] = {
    {"Acme", "100 EUR", "2026-01-31", "Acme"},
    {"Beta, Ltd", "200 EUR", "2026-02-28", "Beta, Ltd"},
    {"Acme", "300 EUR", "2026-03-31", "Acme-2"},
    {"Delta", "", "2026-04-30", "Delta"},
    {"Echo", "1,500 EUR", "2026-05-31", "Echo"},
};

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }
fs::path out_of(const fs::path& root, const std::string& name) { return root / "out" / name; }

void prepare(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "letter.md", kLetter);
    tavvel_test::write_file(notes / "invoice.md", kInvoice);
    tavvel_test::write_file(notes / "booking.md", kBooking);
    tavvel_test::write_file(notes / "clients.csv", kClients);
    for (const char* name : {"md", "pdf", "stop", "html", "one", "checked"})
        fs::create_directories(out_of(root, name));
    write_root_settings(root, notes);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string pdf_text(const fs::path& pdf) {
    return tavvel_test::run_process("/usr/bin/pdftotext", {"-q", pdf.string(), "-"}).out;
}

class PlaceholderFlow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { desktop = std::make_unique<DesktopSession>(kBinary, prepare); }
    static void TearDownTestSuite() { desktop.reset(); }
    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }
    void TearDown() override {
        report_failure(*desktop);
        // Each flow starts from the documents, the screen closed.
        page.execute(
            "if (!document.getElementById('placeholders')?.hidden)"
            "  document.getElementById('ph-close')?.click(); return true;");
    }

    void show(const fs::path& file) {
        const Json shown =
            page.execute("return document.getElementById('editor-path')?.textContent ?? null;");
        if (shown == file.string()) return;
        ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    }

    // Opens the screen from its header button, its fields read from the shown document.
    void open_screen(const std::string& first_field) {
        ASSERT_TRUE(page.click("#page-button-placeholders"));
        ASSERT_TRUE(eventually([&] { return !page.find("#ph-field-" + first_field).empty(); }))
            << "the screen never showed its fields";
    }

    static bool answer(const std::string& title, const std::string& path) {
        Keyboard keyboard(desktop->env().at("DISPLAY"));
        return keyboard.ok() && answer_dialog(keyboard, title, path);
    }

    static bool dialog_shown(const std::string& title) {
        Keyboard keyboard(desktop->env().at("DISPLAY"));
        return keyboard.ok() && keyboard.find_window(title).has_value();
    }

    std::string text(const std::string& css) {
        const Json t = page.text_of(css);
        return t.is_string() ? t.get<std::string>() : "";
    }

    // Picks the clients table in the open dialog and waits for the screen to describe it.
    void choose_table() {
        ASSERT_TRUE(page.click("#ph-csv-pick"));
        ASSERT_TRUE(answer("Choose a table", (notes_of(desktop->root()) / "clients.csv").string()))
            << desktop->app_log();
        ASSERT_TRUE(eventually([&] { return has(text("#ph-csv-info"), "clients.csv"); }));
    }

    void choose_format(const std::string& value) {
        page.execute(
            "const s = document.getElementById('ph-format'); s.value = arguments[0];"
            "s.dispatchEvent(new Event('change')); return true;",
            Json::array({value}));
    }

    // The ids of the rows of the plan shown, once a plan drawn after this call is shown: the
    // last plan stays on the screen until the next replaces it.
    std::function<Json()> next_plan() {
        page.execute(
            "document.getElementById('ph-plan-table')?.setAttribute('data-seen', '');"
            "return true;");
        return [this] {
            return page.execute(
                "const t = document.getElementById('ph-plan-table');"
                "return !t || t.hasAttribute('data-seen') ? null :"
                "  [...t.tBodies[0].rows].map((r) => r.id);");
        };
    }

    // Plans, then writes into `out` once the folder dialog asks; the summary of what was made.
    std::string plan_and_write(const fs::path& out) {
        const auto plan = next_plan();
        EXPECT_TRUE(page.click("#ph-plan"));
        EXPECT_TRUE(eventually([&] { return plan().size() == 5; })) << plan().dump();
        EXPECT_TRUE(page.click("#ph-write"));
        EXPECT_TRUE(answer("Choose output folder", out.string())) << desktop->app_log();
        EXPECT_TRUE(eventually([&] { return !text("#ph-results-summary").empty(); },
                               std::chrono::seconds(120)));
        return text("#ph-results-summary");
    }

    static std::unique_ptr<DesktopSession> desktop;
    Page page{desktop};
};
std::unique_ptr<DesktopSession> PlaceholderFlow::desktop;

TEST_F(PlaceholderFlow, TheOpenDocumentIsFilledByTheKeyboardAloneAndOneUndoTakesItBack) {
    const auto file = notes_of(desktop->root()) / "letter.md";
    ASSERT_NO_FATAL_FAILURE(show(file));
    // The menu's shortcut, through the display as a user's keyboard sends it.
    ASSERT_TRUE(window_keys(*desktop, "ctrl+shift+p"));
    ASSERT_TRUE(eventually([&] {
        return page.execute("return document.activeElement?.id ?? null;") == "ph-field-CLIENT";
    })) << "the first field never took the focus";
    EXPECT_EQ(text("#ph-hint-CLIENT"), "text, 2 times");
    EXPECT_EQ(text("#ph-hint-AMOUNT"), "amount of money, once");
    ASSERT_TRUE(page.keys("Mueller & Co"));
    ASSERT_TRUE(page.keys(kTab));
    ASSERT_TRUE(page.keys("1 200 EUR"));
    EXPECT_TRUE(page.keep_screen("placeholders"));
    // Tab onwards to the Fill button, each stop a control with a visible focus ring.
    ASSERT_TRUE(page.keys(kTab));
    EXPECT_EQ(page.execute("return document.activeElement?.id ?? null;"), "ph-fill");
    EXPECT_NE(page.execute("return getComputedStyle(document.activeElement).outlineStyle;"),
              "none");
    ASSERT_TRUE(page.keys(kEnter));
    const std::string filled =
        "# Lettre \xc3\xa0 Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x93\x9c\n\nDear Mueller & Co, we owe "
        "you 1 200 "
        "EUR.\nYours, Mueller & Co\n";
    ASSERT_TRUE(eventually([&] { return page.editor_text() == filled; })) << page.editor_text();
    EXPECT_TRUE(page.execute("return document.getElementById('placeholders').hidden;") == true);
    // The editor has the focus: one Ctrl+Z takes back every replacement at once.
    ASSERT_TRUE(page.keys("z", kControl));
    EXPECT_TRUE(eventually([&] { return page.editor_text() == kLetter; })) << page.editor_text();
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    EXPECT_EQ(tavvel_test::read_file(file), kLetter);
    // Escape closes the screen again.
    ASSERT_TRUE(window_keys(*desktop, "ctrl+shift+p"));
    ASSERT_TRUE(eventually([&] {
        return page.execute("return document.activeElement?.id ?? null;") == "ph-field-CLIENT";
    }));
    ASSERT_TRUE(page.keys(kEscape));
    EXPECT_TRUE(eventually([&] {
        return page.execute("return document.getElementById('placeholders').hidden;") == true;
    }));
}

TEST_F(PlaceholderFlow, AMarkdownSeriesIsPlannedInFullBeforeAnyWriteThenWrittenByteForByte) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "invoice.md"));
    ASSERT_NO_FATAL_FAILURE(open_screen("CLIENT"));
    ASSERT_NO_FATAL_FAILURE(choose_table());
    EXPECT_TRUE(has(text("#ph-csv-info"), "clients.csv: 5 rows, separated by commas."))
        << text("#ph-csv-info");
    EXPECT_EQ(page.value_of("#ph-pattern"), "{{CLIENT}}");
    const auto plan = next_plan();
    ASSERT_TRUE(page.click("#ph-plan"));
    ASSERT_TRUE(eventually([&] { return plan().size() == 5; })) << plan().dump();
    // The clash and the empty cell, shown before the folder is asked for.
    const std::string expected[] = {
        "1\tAcme.md\t\xe2\x80\x94",
        "2\tBeta, Ltd.md\t\xe2\x80\x94",
        "3\tAcme-2.md (renamed: the name was taken)\t\xe2\x80\x94",
        "4\tDelta.md\tAMOUNT",
        "5\tEcho.md\t\xe2\x80\x94",
    };
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(page.execute("return [...document.getElementById(arguments[0]).cells]"
                               ".map((c) => c.textContent).join('\\t');",
                               Json::array({"ph-plan-row-" + std::to_string(row)})),
                  expected[row]);
    }
    EXPECT_EQ(text("#ph-plan-summary"),
              "5 rows: 5 files to make, 1 renamed because the name was taken. Planned in the "
              "document\xe2\x80\x99s folder, " +
                  notes_of(desktop->root()).string() +
                  "; the folder is chosen next. Nothing is written yet.");
    EXPECT_TRUE(page.keep_screen("placeholders-plan"));
    // Nothing was asked or written yet.
    EXPECT_FALSE(dialog_shown("Choose output folder"));
    const auto out = out_of(desktop->root(), "md");
    EXPECT_TRUE(names_in(out).empty());
    EXPECT_EQ(names_in(notes_of(desktop->root())),
              (std::set<std::string>{"letter.md", "invoice.md", "booking.md", "clients.csv"}));

    ASSERT_TRUE(page.click("#ph-write"));
    ASSERT_TRUE(answer("Choose output folder", out.string())) << desktop->app_log();
    ASSERT_TRUE(eventually([&] { return !text("#ph-results-summary").empty(); }));
    EXPECT_EQ(text("#ph-results-summary"), "5 files made in " + out.string() + ".");
    std::set<std::string> files;
    for (const auto& row : kRows) {
        files.insert(row.file + ".md");
        const std::string amount = row.amount.empty() ? "[AMOUNT:money]" : row.amount;
        EXPECT_EQ(tavvel_test::read_file(out / (row.file + ".md")),
                  "---\ntitle: Invoice for " + row.client + "\n---\n# Invoice for " + row.client +
                      "\n\nTo " + row.client + ": " + amount + " due by " + row.due +
                      ".\n\n`[CLIENT]` stays as written in code.\n")
            << row.file;
    }
    EXPECT_EQ(names_in(out), files);
}

TEST_F(PlaceholderFlow, APdfSeriesShowsEachRowAndAStopAfterRowTwoLeavesTwoFiles) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "invoice.md"));
    ASSERT_NO_FATAL_FAILURE(open_screen("CLIENT"));
    ASSERT_NO_FATAL_FAILURE(choose_table());
    choose_format("pdf");
    const auto out = out_of(desktop->root(), "pdf");
    EXPECT_EQ(plan_and_write(out), "5 files made in " + out.string() + ".");
    std::set<std::string> files;
    for (const auto& row : kRows) {
        files.insert(row.file + ".pdf");
        const std::string shown = pdf_text(out / (row.file + ".pdf"));
        EXPECT_TRUE(has(shown, "Invoice for " + row.client)) << row.file << ": " << shown;
        EXPECT_TRUE(has(shown, row.amount.empty() ? "[AMOUNT:money]" : row.amount))
            << row.file << ": " << shown;
        EXPECT_TRUE(has(shown, row.due)) << row.file << ": " << shown;
        // The front matter is not part of the page.
        EXPECT_FALSE(has(shown, "doc_0123456789ab")) << shown;
    }
    EXPECT_EQ(names_in(out), files);

    // Again into another folder, Stop pressed the moment the second row is saved: the third
    // row's work already under way is dropped before its file is written.
    const auto stop = out_of(desktop->root(), "stop");
    page.execute(
        "const bar = document.getElementById('ph-progress');"
        "new MutationObserver((_, seen) => {"
        "  if (bar.dataset.done !== '2') return;"
        "  seen.disconnect(); document.getElementById('ph-stop').click();"
        "}).observe(bar, { attributes: true, attributeFilter: ['data-done'] }); return true;");
    EXPECT_EQ(plan_and_write(stop),
              "2 files made in " + stop.string() + "; 3 rows not made (stopped).");
    EXPECT_EQ(names_in(stop), (std::set<std::string>{"Acme.pdf", "Beta, Ltd.pdf"}));
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#ph-failed li')]"
                           ".map((li) => li.textContent);"),
              (Json::array({"Row 3 (Acme-2.pdf): Not made: the series was stopped.",
                            "Row 4 (Delta.pdf): Not made: the series was stopped.",
                            "Row 5 (Echo.pdf): Not made: the series was stopped."})));
    // The rows not made are planned again and written into the same folder.
    const auto retried = next_plan();
    ASSERT_TRUE(page.click("#ph-retry"));
    ASSERT_TRUE(eventually([&] { return !retried().is_null(); }));
    EXPECT_EQ(retried(), Json::array({"ph-plan-row-2", "ph-plan-row-3", "ph-plan-row-4"}));
    EXPECT_TRUE(has(text("#ph-write"), "Write 3 files into " + stop.string())) << text("#ph-write");
    ASSERT_TRUE(page.click("#ph-write"));
    ASSERT_TRUE(eventually([&] { return has(text("#ph-results-summary"), "3 files made"); },
                           std::chrono::seconds(120)))
        << text("#ph-results-summary");
    EXPECT_EQ(names_in(stop), files);
    EXPECT_TRUE(has(pdf_text(stop / "Delta.pdf"), "Invoice for Delta"));
}

TEST_F(PlaceholderFlow, AnHtmlSeriesSavesEachRowAsTheExportGivesIt) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "invoice.md"));
    ASSERT_NO_FATAL_FAILURE(open_screen("CLIENT"));
    ASSERT_NO_FATAL_FAILURE(choose_table());
    choose_format("html");
    const auto out = out_of(desktop->root(), "html");
    EXPECT_EQ(plan_and_write(out), "5 files made in " + out.string() + ".");
    for (const auto& row : kRows) {
        const std::string amount = row.amount.empty() ? "[AMOUNT:money]" : row.amount;
        // The filled body without its front matter, titled by its file's name.
        const Json page_of = desktop->invoke(
            "export_to_html",
            {{"content", "# Invoice for " + row.client + "\n\nTo " + row.client + ": " + amount +
                             " due by " + row.due + ".\n\n`[CLIENT]` stays as written in code.\n"},
             {"title", row.file},
             {"includeMetadata", false}});
        ASSERT_EQ(page_of["ok"], true) << page_of.dump();
        EXPECT_EQ(tavvel_test::read_file(out / (row.file + ".html")), page_of["value"]) << row.file;
    }
}

TEST_F(PlaceholderFlow, TheValuesMakeANewFileInTheChosenFolder) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "letter.md"));
    ASSERT_NO_FATAL_FAILURE(open_screen("CLIENT"));
    page.execute(
        "for (const [id, v] of [['ph-field-CLIENT', 'Acme'], ['ph-field-AMOUNT', '']]) {"
        "  const f = document.getElementById(id); f.value = v;"
        "  f.dispatchEvent(new Event('input')); }"
        "return true;");
    EXPECT_EQ(page.value_of("#ph-new-name"), "letter-filled.md");
    const auto out = out_of(desktop->root(), "one");
    ASSERT_TRUE(page.click("#ph-new"));
    ASSERT_TRUE(answer("Choose output folder", out.string())) << desktop->app_log();
    ASSERT_TRUE(eventually([&] { return has(text("#ph-note"), "Made letter-filled.md"); }))
        << text("#ph-note") << text("#ph-error");
    // An empty field leaves its placeholder as written.
    EXPECT_EQ(tavvel_test::read_file(out / "letter-filled.md"),
              "# Lettre \xc3\xa0 Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x93\x9c\n\nDear Acme, we owe you "
              "{{AMOUNT:money}}.\nYours, Acme\n");
    // Opened from the screen in a tab of its own.
    ASSERT_TRUE(page.click("#ph-new-open"));
    EXPECT_TRUE(eventually([&] { return page.tab_dirty(out / "letter-filled.md") == "false"; }));
    // The same name again: nothing is written, a free name is offered, and taking it makes
    // the file under that name while the first stays as it was.
    const std::string first = tavvel_test::read_file(out / "letter-filled.md");
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "letter.md"));
    ASSERT_NO_FATAL_FAILURE(open_screen("CLIENT"));
    page.execute(
        "const f = document.getElementById('ph-field-CLIENT'); f.value = 'Beta';"
        "f.dispatchEvent(new Event('input')); return true;");
    ASSERT_TRUE(page.click("#ph-new"));
    ASSERT_TRUE(answer("Choose output folder", out.string())) << desktop->app_log();
    ASSERT_TRUE(eventually([&] { return !page.find("#ph-take-free:not([hidden])").empty(); }))
        << text("#ph-note") << text("#ph-error");
    EXPECT_EQ(text("#ph-note"), "letter-filled.md is already in " + out.string() +
                                    "; nothing was written. Save it as letter-filled-2.md, or "
                                    "type another name and save again.");
    EXPECT_EQ(text("#ph-take-free"), "Save as letter-filled-2.md");
    EXPECT_EQ(text("#ph-error"), "");
    EXPECT_EQ(names_in(out), (std::set<std::string>{"letter-filled.md"}));
    ASSERT_TRUE(page.click("#ph-take-free"));
    ASSERT_TRUE(eventually([&] { return has(text("#ph-note"), "Made letter-filled-2.md"); }))
        << text("#ph-note") << text("#ph-error");
    EXPECT_EQ(page.value_of("#ph-new-name"), "letter-filled-2.md");
    EXPECT_EQ(tavvel_test::read_file(out / "letter-filled.md"), first);
    EXPECT_TRUE(has(tavvel_test::read_file(out / "letter-filled-2.md"), "Dear Beta"));
    EXPECT_EQ(names_in(out), (std::set<std::string>{"letter-filled.md", "letter-filled-2.md"}));
}

TEST_F(PlaceholderFlow, AValueThatDoesNotFitItsFieldIsRefusedBesideItAndNothingIsWritten) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "booking.md"));
    ASSERT_NO_FATAL_FAILURE(open_screen("GUEST"));
    // The choice offers its options, and only them.
    EXPECT_EQ(page.execute("return [...document.getElementById('ph-field-KIND').options]"
                           ".map((o) => o.value);"),
              Json::array({"", "Single", "Double"}));
    EXPECT_EQ(page.execute("return document.getElementById('ph-field-ARRIVAL').min + ' ' + "
                           "document.getElementById('ph-field-ARRIVAL').max;"),
              "1900-01-01 2199-12-31");
    // Typed as a user types, then left with Tab: the core's words appear beside the field.
    ASSERT_TRUE(page.click("#ph-field-ROOMS"));
    ASSERT_TRUE(page.keys("Leeds"));
    ASSERT_TRUE(page.keys(kTab));
    const std::string leeds =
        "The value for ROOMS does not fit: \xe2\x80\x9cLeeds\xe2\x80\x9d is not a number. Write "
        "digits with an optional sign and decimal part, such as 1234.5, 1,234.50 or 1 234,50.";
    ASSERT_TRUE(eventually([&] { return text("#ph-check-ROOMS") == leeds; }))
        << text("#ph-check-ROOMS");
    EXPECT_EQ(page.execute("return document.getElementById('ph-field-ROOMS')"
                           ".getAttribute('aria-invalid');"),
              "true");
    page.execute(
        "for (const [id, v] of [['ph-field-GUEST', 'Ann'], ['ph-field-ARRIVAL', '0001-01-01'],"
        "    ['ph-field-RATE', '120 EUR']]) {"
        "  const f = document.getElementById(id); f.value = v;"
        "  f.dispatchEvent(new Event('input')); f.dispatchEvent(new Event('change')); }"
        "return true;");
    EXPECT_TRUE(eventually([&] {
        return text("#ph-check-ARRIVAL") ==
               "The value for ARRIVAL does not fit: 0001-01-01 is outside the dates this field "
               "takes: write one from 1900-01-01 to 2199-12-31.";
    })) << text("#ph-check-ARRIVAL");
    EXPECT_EQ(text("#ph-check-RATE"), "");
    EXPECT_TRUE(page.keep_screen("placeholders-checks"));
    // Neither the document nor a new file is filled: the folder is not even asked for.
    ASSERT_TRUE(page.click("#ph-new"));
    EXPECT_TRUE(eventually([&] {
        return text("#ph-error") ==
               "A value does not fit its field; what it wants is said beside it. Nothing was "
               "written.";
    })) << text("#ph-error");
    EXPECT_FALSE(dialog_shown("Choose output folder"));
    ASSERT_TRUE(page.click("#ph-fill"));
    EXPECT_EQ(page.execute("return document.getElementById('placeholders').hidden;"), false);
    EXPECT_TRUE(names_in(out_of(desktop->root(), "checked")).empty());
    EXPECT_EQ(tavvel_test::read_file(notes_of(desktop->root()) / "booking.md"), kBooking);

    // Put right, the values fill the document.
    page.execute(
        "for (const [id, v] of [['ph-field-ROOMS', '2'], ['ph-field-ARRIVAL', '2026-12-18'],"
        "    ['ph-field-KIND', 'Double']]) {"
        "  const f = document.getElementById(id); f.value = v;"
        "  f.dispatchEvent(new Event('input')); f.dispatchEvent(new Event('change')); }"
        "return true;");
    EXPECT_TRUE(eventually([&] {
        return text("#ph-check-ROOMS").empty() && text("#ph-check-ARRIVAL").empty();
    })) << text("#ph-check-ROOMS")
        << text("#ph-check-ARRIVAL");
    ASSERT_TRUE(page.click("#ph-fill"));
    EXPECT_TRUE(eventually([&] {
        return page.editor_text() ==
               "Ann books 2 rooms from 2026-12-18, a Double room at 120 EUR a night.\n";
    })) << page.editor_text()
        << text("#ph-error");
}

}  // namespace
