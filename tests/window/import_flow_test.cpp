// The import screen of the real executable: a Word file with two pictures, made by LibreOffice
// from a small source, chosen in the native open dialog and saved where suggested, gives the
// front matter and body the one-command runner gives for it and its pictures beside it, with
// no staging folder left; a Word file from a folder outside the workspace goes into the
// workspace folder picked on the screen, under a free name, its picture shown before and
// placed where its link points after, and the file is then in the tree and found by search; an
// HTML page's linked picture is said in words, never as a comment; an OpenDocument file whose text
// is markup shows that markup as text in the Markdown and in the original, and nothing of it runs
// or loads; a file over the limit gives the size message on the screen; an HTML file is saved where
// the save dialog says; and an RTF file is imported by the keyboard alone, its original shown
// beside it, after which the screen offers the earlier import and Escape closes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/png.hpp"
#include "support/process.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "window/desktop_session.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";
const std::string kOpenTitle = "Choose a Document to Import";

// Two different 4 by 4 PNG pictures, red and blue.
const std::string kRed =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGM4IScHRwzEcQCxYxBBO0tjggAAAABJRU5E"
    "rkJggg==";
const std::string kBlue =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGOQszkBRwzEcQDM4xIhBMI9HwAAAABJRU5E"
    "rkJggg==";

// A 160 by 96 PNG picture of coloured bands, large enough to be seen on the screen, as Base64.
std::string banded_picture() {
    constexpr uint32_t kWidth = 160, kHeight = 96;
    std::vector<uint8_t> rgba;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool band = (x / 20 + y / 24) % 2 == 0;
            for (const uint8_t c : {uint8_t(band ? 40 : 230), uint8_t(band ? 110 : 180),
                                    uint8_t(band ? 90 : 60), uint8_t(255)})
                rgba.push_back(c);
        }
    }
    const auto png = tavvel_lib::convert::png::encode_png(rgba, kWidth, kHeight);
    if (!png) return {};
    return tavvel_lib::util::base64_encode(
        std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

// A flat OpenDocument text around `body` (its office:text content).
std::string flat_odt(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
           "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
           "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
           "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" office:version=\"1.3\" "
           "office:mimetype=\"application/vnd.oasis.opendocument.text\">\n"
           "<office:body><office:text>\n" +
           body + "\n</office:text></office:body></office:document>\n";
}

std::string picture(const std::string& name, const std::string& base64) {
    return "<draw:frame draw:name=\"" + name +
           "\" text:anchor-type=\"as-char\" svg:width=\"1cm\" svg:height=\"1cm\"><draw:image>"
           "<office:binary-data>" +
           base64 + "</office:binary-data></draw:image></draw:frame>";
}

// XML text for `raw`.
std::string xml_text(const std::string& raw) {
    std::string out;
    for (char c : raw) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// LibreOffice headless writes `source` (a flat ODT) as `format` into `out`, with a profile of
// its own under `scratch`; the made file's path, or empty with the reason in `error`.
fs::path libreoffice(const fs::path& source, const std::string& format, const fs::path& out,
                     const fs::path& scratch, std::string& error) {
    auto p = tavvel_test::BackgroundProcess::start(
        "/usr/bin/env",
        {"soffice", "-env:UserInstallation=file://" + (scratch / "lo-profile").string(),
         "--headless", "--norestore", "--convert-to", format, "--outdir", out.string(),
         source.string()});
    const auto r = p.finish(std::chrono::seconds(180));
    const fs::path made = out / (source.stem().string() + "." + format);
    if (r.exit_code != 0 || !fs::exists(made)) {
        error = "LibreOffice made no " + format + " of " + source.string() + ": " + r.out;
        return {};
    }
    return made;
}

// What a program printed last (anything it logged comes before).
std::string last_line(std::string out) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::size_t nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// The front matter `block` with the values of the keys that differ between two conversions
// of one file (its id and its times) taken from `from`.
std::string with_fresh_values_of(const std::string& block, const std::string& from) {
    const auto theirs = lines_of(from);
    std::string out;
    bool first = true;
    for (const auto& line : lines_of(block)) {
        std::string kept = line;
        for (const std::string key : {"id: ", "created: ", "modified: ", "converted: "}) {
            if (!line.starts_with(key)) continue;
            for (const auto& other : theirs)
                if (other.starts_with(key)) kept = other;
        }
        out += (first ? "" : "\n") + kept;
        first = false;
    }
    return out;
}

std::vector<std::string> contents_of(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(tavvel_test::read_file(it->path()));
    std::sort(out.begin(), out.end());
    return out;
}

// The bytes of every member of the package under word/media/, as `unzip -p` gives them.
std::vector<std::string> media_of(const fs::path& docx) {
    auto list = tavvel_test::BackgroundProcess::start("/usr/bin/unzip", {"-Z1", docx.string()});
    std::vector<std::string> out;
    for (const auto& name : lines_of(list.finish(std::chrono::seconds(30)).out)) {
        if (!name.starts_with("word/media/")) continue;
        auto one =
            tavvel_test::BackgroundProcess::start("/usr/bin/unzip", {"-p", docx.string(), name});
        out.push_back(one.finish(std::chrono::seconds(30)).out);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ImportFlow : public ::testing::Test {
  protected:
    // Starts the program with `notes` as its one root, after `prepare` wrote into it.
    void start(const std::function<void(const fs::path& notes, const fs::path& scratch)>& prepare) {
        desktop_ = std::make_unique<DesktopSession>(kBinary, [&](const fs::path& root) {
            const fs::path notes = root / "home" / "notes";
            fs::create_directories(notes);
            fs::create_directories(root / "scratch");
            write_root_settings(root, notes);
            prepare(notes, root / "scratch");
        });
        ASSERT_TRUE(desktop_->ok()) << desktop_->error();
        ASSERT_TRUE(page_.ready()) << "the page never became ready";
        ASSERT_TRUE(fixture_error_.empty()) << fixture_error_;
    }
    void TearDown() override {
        if (desktop_ && desktop_->ok()) report_failure(*desktop_);
    }

    fs::path notes() const { return desktop_->root() / "home" / "notes"; }
    fs::path staging() const {
        return desktop_->root() / "data" / "com.tavvel.app" / "import-staging";
    }
    // Whether an element matches `css` now (find waits for one to come).
    bool present(const std::string& css) const {
        return desktop_->execute("return !!document.querySelector(arguments[0]);",
                                 Json::array({css})) == true;
    }
    static std::string item(const fs::path& path) {
        return ".ws-item[data-path=\"" + path.string() + "\"]";
    }
    Json state() const {
        return desktop_->execute(
            "const d = document.getElementById('import-screen');"
            "return d ? d.dataset.state ?? '' : null;");
    }
    std::string focused_id() const {
        const Json id = desktop_->execute("return document.activeElement?.id ?? '';");
        return id.is_string() ? id.get<std::string>() : "";
    }
    // Whatever has the focus, told apart from its neighbours.
    std::string focused() const {
        const Json seen = desktop_->execute(
            "const e = document.activeElement;"
            "return e ? e.tagName + '|' + e.id + '|' + (e.dataset?.path ?? '') + '|' +"
            " (e.textContent ?? '').slice(0, 40) : '';");
        return seen.is_string() ? seen.get<std::string>() : "";
    }
    bool wait_state(const std::string& want) const {
        return eventually([&] { return state() == want; }, std::chrono::seconds(90));
    }

    // Opens the import screen by its button and picks `file` in the native dialog by typing
    // its path, again until the dialog takes it (the first keys may come before it listens).
    void import_by_dialog(const fs::path& file) {
        Keyboard keyboard(desktop_->env().at("DISPLAY"));
        ASSERT_TRUE(keyboard.ok());
        ASSERT_TRUE(page_.click("#import-file"));
        ASSERT_TRUE(eventually([&] { return keyboard.find_window(kOpenTitle).has_value(); }))
            << desktop_->app_log();
        ASSERT_TRUE(eventually(
            [&] {
                if (auto shown = keyboard.find_window(kOpenTitle)) {
                    keyboard.focus(*shown);
                    keyboard.replace_and_enter(file.string());
                }
                return eventually(
                    [&] { return page_.text_of("#import-title") != "Import a document"; },
                    std::chrono::seconds(2));
            },
            std::chrono::seconds(40)))
            << desktop_->app_log();
    }

    // Picks `folder` in the screen's folder choice as a person would, by its list.
    bool choose_folder(const fs::path& folder) const {
        return desktop_->execute(
                   "const s = document.getElementById('import-folder');"
                   "if (![...s.options].some((o) => o.value === arguments[0])) return false;"
                   "s.focus(); s.value = arguments[0];"
                   "s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                   Json::array({folder.string()})) == true;
    }
    // The screen kept at 800x600 as `name`-800x600, with `css` inside the window there; the
    // window's size is put back after.
    void keep_small_screen(const std::string& name, const std::string& css) {
        const auto size = [&](int width, int height) {
            Json rect = {{"width", width}, {"height", height}};
            desktop_->command("POST", "/window/rect", &rect);
            return eventually(
                [&] { return desktop_->execute("return window.innerWidth;") == width; });
        };
        const Json was = desktop_->execute("return [window.outerWidth, window.outerHeight];");
        ASSERT_TRUE(size(800, 600)) << "the window did not take 800x600";
        EXPECT_TRUE(page_.keep_screen(name + "-800x600"));
        EXPECT_EQ(desktop_->execute("const r = document.querySelector(arguments[0])"
                                    "?.getBoundingClientRect();"
                                    "return !!r && r.width > 0 && r.top >= 0 && r.left >= 0 &&"
                                    " r.bottom <= window.innerHeight &&"
                                    " r.right <= window.innerWidth;",
                                    Json::array({css})),
                  true)
            << css << " is not inside the 800x600 window";
        size(was[0].get<int>(), was[1].get<int>());
    }

    std::unique_ptr<DesktopSession> desktop_;
    const Page page_{desktop_};
    std::string fixture_error_;
};

TEST_F(ImportFlow, WordFileWithTwoPicturesIsSavedAsTheConversionGivesItWithItsPictures) {
    fs::path docx;
    ASSERT_NO_FATAL_FAILURE(start([&](const fs::path& notes, const fs::path& scratch) {
        tavvel_test::write_file(
            scratch / "report.fodt",
            flat_odt(
                "<text:h text:outline-level=\"1\">Quarterly report</text:h>"
                "<text:p>Red: " +
                picture("Red", kRed) + "</text:p><text:p>Blue: " + picture("Blue", kBlue) +
                "</text:p><text:p>Sales rose in <text:span>every</text:span> region.</text:p>"));
        const fs::path made =
            libreoffice(scratch / "report.fodt", "docx", scratch, scratch, fixture_error_);
        if (made.empty()) return;
        docx = notes / "report.docx";
        fs::copy_file(made, docx);
    }));
    const auto media = media_of(docx);
    ASSERT_EQ(media.size(), 2u) << "the package does not hold two pictures";

    ASSERT_NO_FATAL_FAILURE(import_by_dialog(docx));
    ASSERT_TRUE(wait_state("preview")) << page_.text_of("#import-error").dump();
    // The package names no title: the file's stem is the title.
    EXPECT_EQ(page_.text_of("#import-title"), "Import: report");
    const Json shown = page_.text_of("#import-markdown");
    ASSERT_TRUE(shown.is_string());
    EXPECT_NE(shown.get<std::string>().find("Sales rose in every region."), std::string::npos)
        << shown.dump();
    EXPECT_FALSE(present("#import-original")) << "a Word file has no original shown";
    EXPECT_FALSE(fs::exists(notes() / "report.md")) << "saved before Save";

    ASSERT_TRUE(page_.click("#import-save"));
    const fs::path md = notes() / "report.md";
    ASSERT_TRUE(
        eventually([&] { return page_.tab_dirty(md) == "false"; }, std::chrono::seconds(30)))
        << "the saved document did not open; " << page_.text_of("#import-error").dump();
    EXPECT_FALSE(present("#import-screen")) << "the screen stayed open";

    // The same file through the one-command runner, on a data folder of its own.
    auto invoked = tavvel_test::BackgroundProcess::start(
        tavvel_test::bin_path("tavvel-invoke"),
        {"--data-dir", (desktop_->root() / "scratch" / "invoke").string(), "convert_for_import",
         Json{{"path", docx.string()}}.dump()});
    const auto r = invoked.finish(std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto answer = tavvel_lib::util::json::parse_strict(last_line(r.out));
    ASSERT_TRUE(answer) << r.out;
    const std::string block = (*answer)["frontmatter"];
    const std::string body = (*answer)["content"];
    const std::string saved = tavvel_test::read_file(md);
    ASSERT_TRUE(saved.ends_with(body)) << saved;
    const std::string saved_block = saved.substr(0, saved.size() - body.size());
    EXPECT_EQ(saved_block, with_fresh_values_of(block, saved_block));
    EXPECT_NE(saved_block.find("source_file: report.docx"), std::string::npos) << saved_block;

    // The pictures beside it are the package's own, and nothing is left staged.
    EXPECT_EQ(contents_of(notes() / "assets"), media);
    EXPECT_TRUE(contents_of(staging()).empty()) << "a staging folder was left";

    // The tree pairs the source with the Markdown made from it.
    EXPECT_TRUE(eventually([&] {
        return page_.text_of(item(docx) + " .ws-pair") == "→ report.md";
    })) << "the tree does not pair the source";
    EXPECT_EQ(page_.text_of(item(md) + " .ws-pair"), "from report.docx");
}

TEST_F(ImportFlow, AWordFileFromOutsideGoesIntoTheChosenWorkspaceFolderWithItsPicture) {
    fs::path docx;
    ASSERT_NO_FATAL_FAILURE(start([&](const fs::path& notes, const fs::path& scratch) {
        fs::create_directories(notes / "reports");
        tavvel_test::write_file(notes / "reports" / "old.md", "# Old\n");
        fs::create_directories(notes / "filed");
        tavvel_test::write_file(notes / "filed" / "survey.md", "# Taken\n");
        tavvel_test::write_file(scratch / "survey.fodt",
                                flat_odt("<text:h text:outline-level=\"1\">Field survey</text:h>"
                                         "<text:p>The quokkaline count rose.</text:p><text:p>" +
                                         picture("Map", banded_picture()) + "</text:p>"));
        const fs::path made =
            libreoffice(scratch / "survey.fodt", "docx", scratch, scratch, fixture_error_);
        if (made.empty()) return;
        const fs::path downloads = notes.parent_path() / "Downloads";
        fs::create_directories(downloads);
        docx = downloads / "survey.docx";
        fs::copy_file(made, docx);
    }));
    const auto media = media_of(docx);
    ASSERT_EQ(media.size(), 1u) << "the package does not hold one picture";
    const fs::path reports = notes() / "reports";
    const fs::path filed = notes() / "filed";

    // The folder selected in the tree is where the screen offers to save.
    ASSERT_TRUE(eventually([&] { return present(item(reports)); }));
    ASSERT_TRUE(page_.click(item(reports)));
    ASSERT_NO_FATAL_FAILURE(import_by_dialog(docx));
    ASSERT_TRUE(wait_state("preview")) << page_.text_of("#import-error").dump();
    EXPECT_EQ(page_.value_of("#import-folder"), reports.string());
    EXPECT_EQ(page_.text_of("#import-name"), "as survey.md");

    // Another folder, where the name is taken: the core names it afresh there.
    ASSERT_TRUE(choose_folder(filed));
    ASSERT_TRUE(eventually([&] { return page_.text_of("#import-name") == "as survey-2.md"; }))
        << page_.text_of("#import-name").dump() << page_.text_of("#import-error").dump();
    ASSERT_TRUE(wait_state("preview"));

    // The preview shows the picture itself and no comment.
    const Json shown = page_.text_of("#import-markdown");
    ASSERT_TRUE(shown.is_string());
    EXPECT_NE(shown.get<std::string>().find("quokkaline"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown.get<std::string>().find("<!--"), std::string::npos) << shown.dump();
    EXPECT_TRUE(eventually([&] {
        return desktop_->execute(
                   "const i = document.querySelector('#import-markdown img.md-picture');"
                   "return !!i && i.complete && i.naturalWidth === 160;") == true;
    })) << "the picture is not shown";
    EXPECT_EQ(page_.text_of("#import-pictures"),
              "Brings 1 picture, saved in the folder assets beside the document.");
    // No cloud sign-in is stored: no classification is offered.
    EXPECT_EQ(desktop_->execute("return document.querySelector('.import-classify').hidden;"), true);
    EXPECT_TRUE(page_.keep_screen("import"));
    ASSERT_NO_FATAL_FAILURE(keep_small_screen("import", "#import-save"));

    ASSERT_TRUE(page_.click("#import-save"));
    const fs::path md = filed / "survey-2.md";
    ASSERT_TRUE(
        eventually([&] { return page_.tab_dirty(md) == "false"; }, std::chrono::seconds(30)))
        << "the saved document did not open; " << page_.text_of("#import-error").dump();
    EXPECT_FALSE(present("#import-screen")) << "the screen stayed open";
    EXPECT_FALSE(fs::exists(docx.parent_path() / "survey.md")) << "saved beside the source";
    EXPECT_EQ(tavvel_test::read_file(filed / "survey.md"), "# Taken\n");

    // Its picture link leads to the picture, beside it.
    const std::string saved = tavvel_test::read_file(md);
    const std::size_t link = saved.find("](assets/img-");
    ASSERT_NE(link, std::string::npos) << saved;
    const std::size_t end = saved.find(')', link);
    ASSERT_NE(end, std::string::npos) << saved;
    const fs::path target = filed / saved.substr(link + 2, end - link - 2);
    ASSERT_TRUE(fs::is_regular_file(target)) << target;
    EXPECT_EQ(std::vector<std::string>{tavvel_test::read_file(target)}, media);

    // The tree lists it, and the workspace search finds it.
    EXPECT_TRUE(eventually([&] { return present(item(md)); }, std::chrono::seconds(30)))
        << "the tree does not list " << md;
    ASSERT_TRUE(page_.click("#view-tab-search"));
    ASSERT_TRUE(page_.click("#search-field"));
    ASSERT_TRUE(page_.keys("quokkaline"));
    EXPECT_TRUE(eventually(
        [&] {
            return desktop_->execute(
                       "return [...document.querySelectorAll('.search-hit')]"
                       ".some((b) => b.dataset.path === arguments[0]);",
                       Json::array({md.string()})) == true;
        },
        std::chrono::seconds(60)))
        << "the search does not find " << md;
}

// Refused folders are said on the screen: a link in the workspace that leads out of it.
TEST_F(ImportFlow, AFolderThatLeadsOutOfTheWorkspaceIsRefusedOnTheScreen) {
    ASSERT_NO_FATAL_FAILURE(start([](const fs::path& notes, const fs::path& scratch) {
        tavvel_test::write_file(notes / "page.html", "<html><body><p>Words.</p></body></html>");
        fs::create_symlink(scratch, notes / "away");
    }));
    const fs::path away = notes() / "away";
    ASSERT_NO_FATAL_FAILURE(import_by_dialog(notes() / "page.html"));
    ASSERT_TRUE(wait_state("preview")) << page_.text_of("#import-error").dump();
    ASSERT_TRUE(choose_folder(away)) << "the tree does not offer " << away;
    ASSERT_TRUE(wait_state("error"));
    const Json said = page_.text_of("#import-error");
    ASSERT_TRUE(said.is_string());
    EXPECT_NE(said.get<std::string>().find("a link in it leads out of the workspace folder"),
              std::string::npos)
        << said.dump();
    EXPECT_FALSE(present("#import-save")) << "a save is still offered";
    EXPECT_FALSE(fs::exists(desktop_->root() / "scratch" / "page.md"));
}

// A picture an HTML page links to is not brought, and the preview says so in words.
TEST_F(ImportFlow, ALinkedPictureIsSaidInWordsAndNoCommentShows) {
    ASSERT_NO_FATAL_FAILURE(start([](const fs::path& notes, const fs::path&) {
        tavvel_test::write_file(notes / "trip.html",
                                "<html><head><title>Trip</title></head><body><p>Before.</p>"
                                "<p><img src=\"map.png\" alt=\"Map\"></p><p>After.</p>"
                                "</body></html>");
    }));
    ASSERT_NO_FATAL_FAILURE(import_by_dialog(notes() / "trip.html"));
    ASSERT_TRUE(wait_state("preview")) << page_.text_of("#import-error").dump();
    const Json shown = page_.text_of("#import-markdown");
    ASSERT_TRUE(shown.is_string());
    EXPECT_EQ(shown.get<std::string>().find("<!--"), std::string::npos) << shown.dump();
    EXPECT_EQ(page_.text_of("#import-markdown .md-note"), "Picture left out (linked file)");
}

TEST_F(ImportFlow, MarkupInAnOpenDocumentFileShowsAsTextAndNothingOfItRunsOrLoads) {
    tavvel_test::LoopbackFeed other;
    other.route("/i.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "image/png");
    });
    const std::string image = "<img src=" + other.url("/i.png") + " onerror=document.title='hit'>";
    const std::string svg =
        "<svg onload=document.title='hit'><script>document.title='hit'</script>";
    fs::path odt;
    ASSERT_NO_FATAL_FAILURE(start([&](const fs::path& notes, const fs::path& scratch) {
        tavvel_test::write_file(
            scratch / "markup.fodt",
            flat_odt("<text:h text:outline-level=\"2\">" + xml_text(image) + "</text:h><text:p>" +
                     xml_text(image) + "</text:p><text:p>" + xml_text(svg) +
                     "</text:p><table:table><table:table-row><table:table-cell><text:p>" +
                     xml_text("<a href=javascript:document.title='hit'>cell</a>") +
                     "</text:p></table:table-cell></table:table-row></table:table>"));
        const fs::path made =
            libreoffice(scratch / "markup.fodt", "odt", scratch, scratch, fixture_error_);
        if (made.empty()) return;
        odt = notes / "markup.odt";
        fs::copy_file(made, odt);
    }));
    page_.watch_policy_violations();
    const Json title = desktop_->execute("return document.title;");

    ASSERT_NO_FATAL_FAILURE(import_by_dialog(odt));
    ASSERT_TRUE(wait_state("preview")) << page_.text_of("#import-error").dump();
    ASSERT_FALSE(page_.find("#import-original .import-html p").empty())
        << "the original is not shown";
    for (const char* region : {"#import-markdown", "#import-original"}) {
        SCOPED_TRACE(region);
        const Json text = page_.text_of(region);
        ASSERT_TRUE(text.is_string());
        EXPECT_NE(text.get<std::string>().find(image), std::string::npos) << text.dump();
        EXPECT_NE(text.get<std::string>().find("<script>"), std::string::npos) << text.dump();
    }
    // A walker of its own over what the screen shows of the file.
    const Json faults = desktop_->execute(R"JS(
      const allowed = new Set(["H1","H2","H3","H4","H5","H6","P","BR","UL","OL","LI","TABLE",
        "THEAD","TBODY","TR","TH","TD","EM","STRONG"]);
      const out = [];
      const walk = (el) => {
        for (const c of el.children) {
          if (!allowed.has(c.tagName)) out.push(c.tagName);
          for (const a of c.attributes)
            if (!(a.name === "colspan" && /^[0-9]+$/.test(a.value))) out.push(c.tagName + " " + a.name);
          walk(c);
        }
      };
      walk(document.querySelector("#import-original .import-html"));
      const screen = document.getElementById("import-screen");
      for (const tag of ["img", "svg", "script", "a", "iframe", "object"])
        if (screen.querySelector(tag)) out.push("a " + tag + " on the screen");
      return out;
    )JS");
    EXPECT_EQ(faults, Json::array());
    EXPECT_TRUE(page_.keep_screen("import-markup"));
    EXPECT_EQ(desktop_->execute("return document.title;"), title);
    EXPECT_EQ(page_.policy_violations(), Json::array());
    EXPECT_TRUE(other.asked().empty()) << other.asked().size();
}

TEST_F(ImportFlow, SaveAsWritesWhereTheSaveDialogSaysAndOpensIt) {
    ASSERT_NO_FATAL_FAILURE(start([](const fs::path& notes, const fs::path&) {
        tavvel_test::write_file(notes / "letter.html",
                                "<html><head><title>A letter</title></head>"
                                "<body><h1>Dear reader</h1><p>Kind words.</p></body></html>");
        fs::create_directories(notes / "kept");
    }));
    ASSERT_NO_FATAL_FAILURE(import_by_dialog(notes() / "letter.html"));
    ASSERT_TRUE(wait_state("preview")) << page_.text_of("#import-error").dump();
    EXPECT_EQ(page_.text_of("#import-title"), "Import: A letter");

    const fs::path chosen = notes() / "kept" / "chosen.md";
    Keyboard keyboard(desktop_->env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(page_.click("#import-save-as"));
    const std::string title = "Save Document";
    ASSERT_TRUE(eventually([&] { return keyboard.find_window(title).has_value(); }))
        << desktop_->app_log();
    ASSERT_TRUE(eventually(
        [&] {
            if (auto shown = keyboard.find_window(title)) {
                keyboard.focus(*shown);
                keyboard.replace_and_enter(chosen.string());
            }
            return eventually([&] { return page_.tab_dirty(chosen) == "false"; },
                              std::chrono::seconds(2));
        },
        std::chrono::seconds(40)))
        << page_.text_of("#import-error").dump() << desktop_->app_log();
    const std::string saved = tavvel_test::read_file(chosen);
    EXPECT_TRUE(saved.starts_with("---\n")) << saved;
    EXPECT_NE(saved.find("Kind words."), std::string::npos) << saved;
    EXPECT_FALSE(fs::exists(notes() / "letter.md")) << "the suggested name was written too";
    EXPECT_FALSE(present("#import-screen"));
}

TEST_F(ImportFlow, AFileOverTheLimitGivesTheSizeMessage) {
    ASSERT_NO_FATAL_FAILURE(start([](const fs::path& notes, const fs::path&) {
        ASSERT_TRUE(tavvel_test::make_sparse_file(notes / "big.docx", off_t{51} << 20));
    }));
    ASSERT_NO_FATAL_FAILURE(import_by_dialog(notes() / "big.docx"));
    ASSERT_TRUE(wait_state("error"));
    EXPECT_EQ(page_.text_of("#import-error"),
              "File too large (51.0 MB). Maximum supported size is 50 MB.");
    EXPECT_FALSE(present("#import-save"));
    EXPECT_FALSE(fs::exists(notes() / "big.md"));
}

TEST_F(ImportFlow, ByTheKeyboardAloneAnRtfFileIsImportedAndTheEarlierImportOffered) {
    ASSERT_NO_FATAL_FAILURE(start([](const fs::path& notes, const fs::path&) {
        tavvel_test::write_file(notes / "minutes.rtf",
                                "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}"
                                "\\pard Minutes of the meeting\\par"
                                "\\pard {\\b Decided:} the budget stands.\\par}");
    }));
    const fs::path rtf = notes() / "minutes.rtf";
    const fs::path md = notes() / "minutes.md";
    const auto focused_path = [&] {
        return desktop_->execute("return document.activeElement?.dataset?.path ?? null;");
    };
    // To the file in the tree, its menu, and the menu's import.
    const auto open_import = [&] {
        // The chord shows the Files view and focuses its button; Tab goes on into the tree.
        ASSERT_TRUE(page_.keys("E", {kControl, kShift}));
        for (int i = 0; i < 10 && !focused_path().is_string(); ++i) {
            const std::string was = focused();
            ASSERT_TRUE(window_keys(*desktop_, "Tab"));
            eventually([&] { return focused() != was; });
        }
        ASSERT_TRUE(focused_path().is_string()) << "Tab did not reach the tree";
        for (int i = 0; i < 8 && focused_path() != rtf.string(); ++i)
            ASSERT_TRUE(page_.keys(kArrowDown));
        ASSERT_EQ(focused_path(), rtf.string());
        ASSERT_TRUE(page_.keys(kF10, {kShift}));
        ASSERT_TRUE(eventually([&] { return focused_id().starts_with("menu-"); }));
        for (int i = 0; i < 10 && focused_id() != "menu-import"; ++i)
            ASSERT_TRUE(page_.keys(kArrowDown));
        ASSERT_EQ(focused_id(), "menu-import");
        ASSERT_TRUE(page_.keys(kEnter));
    };
    ASSERT_NO_FATAL_FAILURE(open_import());
    ASSERT_TRUE(wait_state("preview")) << page_.text_of("#import-error").dump();
    EXPECT_EQ(focused_id(), "import-save");
    // The original beside the Markdown, its bold kept.
    const Json original = page_.text_of("#import-original .import-html");
    ASSERT_TRUE(original.is_string());
    EXPECT_NE(original.get<std::string>().find("Minutes of the meeting"), std::string::npos)
        << original.dump();
    EXPECT_EQ(desktop_->execute("return document.querySelector('#import-original strong')"
                                "?.textContent ?? null;"),
              "Decided:");

    // Every control of the screen comes by Tab, and the focus stays on the screen.
    std::vector<std::string> seen;
    for (int i = 0; i < 12; ++i) {
        const std::string was = focused_id();
        seen.push_back(was);
        ASSERT_TRUE(window_keys(*desktop_, "Tab"));
        ASSERT_TRUE(eventually([&] { return focused_id() != was; }));
    }
    for (const char* id : {"import-choose", "import-close", "import-markdown", "import-original",
                           "import-save", "import-save-as"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), id), seen.end()) << id;
    for (const auto& id : seen) EXPECT_TRUE(id.starts_with("import-")) << id << " got the focus";

    // Keys through the display arrive later: each Tab is waited for, or the loop overshoots.
    for (int i = 0; i < 12 && focused_id() != "import-save"; ++i) {
        const std::string was = focused_id();
        ASSERT_TRUE(window_keys(*desktop_, "Tab"));
        ASSERT_TRUE(eventually([&] { return focused_id() != was; }));
    }
    ASSERT_EQ(focused_id(), "import-save");
    ASSERT_TRUE(window_keys(*desktop_, "Return"));
    ASSERT_TRUE(
        eventually([&] { return page_.tab_dirty(md) == "false"; }, std::chrono::seconds(30)))
        << page_.text_of("#import-error").dump();
    const std::string saved = tavvel_test::read_file(md);
    EXPECT_TRUE(saved.starts_with("---\n")) << saved;
    EXPECT_NE(saved.find("Minutes of the meeting"), std::string::npos) << saved;

    // Again: the earlier import is offered first, and Escape closes the screen.
    ASSERT_NO_FATAL_FAILURE(open_import());
    ASSERT_TRUE(wait_state("earlier"));
    EXPECT_EQ(page_.text_of("#import-status"),
              "minutes.rtf was imported before as " + md.string() + ".");
    EXPECT_EQ(focused_id(), "import-open-earlier");
    ASSERT_TRUE(window_keys(*desktop_, "Escape"));
    EXPECT_TRUE(eventually([&] { return !present("#import-screen"); }));
}

}  // namespace
