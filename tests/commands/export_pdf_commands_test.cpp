// `export_to_pdf` through the headless bridge on real documents, judged by poppler's tools
// and qpdf: the title, the page size, the text as written, the words inside the margins, the
// fonts embedded, the images drawn, and the failures in their order.

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/folders.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;

// Called before and after each export, so that a run across midnight still finds its date in the
// text.
std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// cairo may deliver one PNG in several calls, so each piece is appended to the string that png()
// passes as the closure. Returning success tells cairo to go on.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A PNG of the given size, one colour.
std::string png(int w, int h) {
    // RGB24 has no alpha channel, so the picture needs no separate mask in the PDF.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.2, 0.5, 0.8);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string out;
    // The write is finished when this returns, so passing the address of a local string is fine.
    // The surface must stay alive until then and is released after it.
    cairo_surface_write_to_png_stream(s, append_png, &out);
    cairo_surface_destroy(s);
    return out;
}

// The size in the file's name is the one that the image listing test expects from pdfimages.
std::string jpeg_48x32() {
    return tavvel_test::read_file(fs::path(TAVVEL_SOURCE_DIR) /
                                  "tests/commands/data/export-48x32.jpg");
}

// One entry of the `images` argument. The content refers to it as "export-image:" followed by the
// same id.
Json image(const std::string& id, const std::string& mime, const std::string& bytes) {
    return Json{{"id", id}, {"mime", mime}, {"data", util::base64_encode(bytes)}};
}

// Exports through the bridge, writes the PDF into the test's own folder and lets outside programs
// read it back, so the checks don't rely on the code that made the file.
class ExportPdf : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The temporary folder exists before the app starts. The case without it needs a test
        // outside this fixture, which is ExportPdfFreshData.
        fs::create_directories(dir_.path() / "app" / "tmp");
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path() / "app"),
                                                    tavvel_test::program_dispatch());
    }
    shell::Response invoke(const Json& args) { return app_->invoke("export_to_pdf", args); }

    // The PDF of a successful call, written to a file for the judges.
    fs::path export_ok(const Json& args, const std::string& name = "out.pdf") {
        // A PDF comes back in `raw`, while `value` carries the message of a failure. On failure no
        // file is written but the path is still returned, so the first judge then fails as well.
        const auto r = invoke(args);
        EXPECT_TRUE(r.ok) << r.value;
        EXPECT_TRUE(r.raw.has_value());
        const fs::path file = dir_.path() / name;
        if (r.raw) tavvel_test::write_file(file, std::string(r.raw->begin(), r.raw->end()));
        return file;
    }

    // Runs a tool from /usr/bin and returns its standard output. A nonzero exit is reported
    // together with its error output, and the test goes on with whatever was printed.
    static std::string judge(const std::string& tool, std::vector<std::string> args) {
        const auto r = tavvel_test::run_process("/usr/bin/" + tool, args);
        EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.err;
        return r.out;
    }

    // Image folders this export left in the temporary folder.
    std::vector<fs::path> image_folders() const {
        // The name "tavvel-export-fonts" also begins with "tavvel-export-", so it has to be
        // excluded by hand; only folders made for images count as left over.
        std::vector<fs::path> out;
        // With an error code a missing folder gives an empty list instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_.path() / "app" / "tmp", ec))
            if (e.path().filename().string().starts_with("tavvel-export-") &&
                !e.path().filename().string().starts_with("tavvel-export-fonts"))
                out.push_back(e.path());
        return out;
    }

    // Must stay above app_, so that the app is destroyed while its folders still exist.
    tavvel_test::TempDir dir_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

// Ties a fontFamily value to what pdffonts must list for it. `name` only labels the trace.
struct FamilyRow {
    const char* name;
    Json key;             // discarded when absent
    const char* font;     // the embedded name of its regular face
    bool needs_fallback;  // Cyrillic comes from Liberation Sans
    const char* type;     // its type in pdffonts
};

// Both samples are short enough for one printed line. If they wrapped, pdftotext would put a line
// feed inside them and the search for the whole text would fail.
const std::string kPolish = "Zażółć gęślą jaźń, ŻÓŁW źródło.";
const std::string kCyrillic = "Съешь же ещё этих мягких булок.";

// Makes 16 PDFs, 8 families with and without the header, and reads each with four tools: pdfinfo
// for the document, pdftotext for the words, pdffonts for the faces and qpdf for the structure.
TEST_F(ExportPdf, JudgesAgreeForEveryFamily) {
    const auto* entry = tavvel_test::program_table().find("export_to_pdf");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Export);
    EXPECT_EQ(entry->mode, CommandMode::Sync);

    // Keys must match exactly: "Lexend" and "liberation_sans" get the default family, as do a
    // missing key and null. OpenDyslexic is an OpenType file with the other kind of outlines,
    // which pdffonts lists as Type 1C.
    const FamilyRow rows[] = {
        {"lexend", "lexend", "LexendDeca-Regular", true, "TrueType"},
        {"atkinson", "atkinson", "AtkinsonHyperlegible-Regular", true, "TrueType"},
        {"opendyslexic", "opendyslexic", "OpenDyslexic-Regular", true, "Type 1C"},
        {"liberation-sans", "liberation-sans", "LiberationSans", false, "TrueType"},
        {"capital L", "Lexend", "LiberationSans", false, "TrueType"},
        {"underscore", "liberation_sans", "LiberationSans", false, "TrueType"},
        {"absent", Json::value_t::discarded, "LiberationSans", false, "TrueType"},
        {"null", nullptr, "LiberationSans", false, "TrueType"},
    };
    // The front matter must vanish, the single line break must show as a new line, and the dollar
    // amounts must print as typed.
    const std::string content =
        "---\nid: secret-id\n---\n# Body heading\n\nFirst line\n"
        "Second line costs $5 and $6.\n\n" +
        kPolish + "\n\n" + kCyrillic + "\n";
    for (const FamilyRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool meta : {true, false}) {
            // The title's line break must survive in the document information but turn into spaces
            // in the printed heading, and "$1" must not be replaced in either.
            Json args{
                {"content", content}, {"title", "Two\r\nLines $1"}, {"includeMetadata", meta}};
            if (!row.key.is_discarded()) args["fontFamily"] = row.key;
            const std::string before = today_utc();
            const fs::path pdf = export_ok(args);
            const std::string after = today_utc();

            const std::string info = judge("pdfinfo", {pdf.string()});
            // pdfinfo pads its labels to a fixed column, so the spaces are part of the match.
            EXPECT_NE(info.find("Title:           Two\r\nLines $1\n"), std::string::npos) << info;
            EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
            EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;

            const std::string text = judge("pdftotext", {"-layout", pdf.string(), "-"});
            EXPECT_EQ(text.find("secret-id"), std::string::npos) << "front matter printed";
            // One heading line: the line break became spaces.
            EXPECT_EQ(std::regex_search(text, std::regex("Two +Lines \\$1\n")), meta) << text;
            // Together with the check below this works both ways: the date must be there with the
            // header and absent without it.
            const bool dated =
                text.find(before) != std::string::npos || text.find(after) != std::string::npos;
            EXPECT_EQ(dated, meta) << text;
            EXPECT_NE(text.find("First line\n"), std::string::npos) << "the break is kept";
            EXPECT_NE(text.find("Second line costs $5 and $6."), std::string::npos) << text;
            EXPECT_NE(text.find(kPolish), std::string::npos) << text;
            EXPECT_NE(text.find(kCyrillic), std::string::npos) << text;
            EXPECT_EQ(text.find("\\$"), std::string::npos) << "escapes are not printed";

            const std::string fonts = judge("pdffonts", {pdf.string()});
            std::istringstream lines(fonts);
            std::string line;
            bool family = false, fallback = false;
            while (std::getline(lines, line)) {
                // Subset fonts are listed with a tag and a plus sign before the name. The table's
                // heading and its dashed line have no plus and are passed over.
                if (line.find('+') == std::string::npos) continue;
                EXPECT_NE(line.find(" yes "), std::string::npos) << "not embedded: " << line;
                // The plus sign and the trailing space enclose the whole name, so "LiberationSans
                // " doesn't match "LiberationSans-Bold". The type is a substring match, so "CID
                // TrueType" counts as TrueType too.
                if (line.find(std::string("+") + row.font + " ") != std::string::npos &&
                    line.find(row.type) != std::string::npos)
                    family = true;
                if (line.find("+LiberationSans ") != std::string::npos) fallback = true;
            }
            EXPECT_TRUE(family) << fonts;
            // Reads as "if a fallback is needed, it must be there". Rows set in Liberation Sans
            // itself pass either way.
            EXPECT_TRUE(fallback || !row.needs_fallback) << fonts;

            // Run directly and not through judge(), so that a failure shows both output streams.
            const auto check = tavvel_test::run_process("/usr/bin/qpdf", {"--check", pdf.string()});
            EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        }
    }
}

// Words of a long document with every element, each inside the margins of its page.
TEST_F(ExportPdf, EveryWordStaysInsideTheMarginsOnEveryPage) {
    std::string content = "# Every element\n\nSetext heading\n--------------\n\n";
    // Twelve rounds put the same elements at different heights on the page. The run of 120 letters
    // has no space to break at, yet must still stay inside the right margin.
    for (int i = 0; i < 12; ++i) {
        content +=
            "A paragraph with *emphasis*, **strong**, ~~struck~~, `inline code`, a "
            "[link](https://example.com/" +
            std::to_string(i) +
            ") and an escaped \\* star, long enough that the line must wrap at the "
            "right margin of the page.  \nA hard break came before this line.\\\n"
            "And a backslash break.\n\n> A quote that goes on and on so that it also "
            "wraps inside its bar.\n\n1. one\n2. two\n   - nested\n- [x] done\n"
            "- [ ] open\n\n```\nfenced code " +
            std::string(120, 'x') +
            "\n```\n\n    indented code\n\n| Head A | Head B |\n|---|---:|\n| a cell that "
            "wraps because it holds many words in a narrow column | 2 |\n| x | y |\n\n"
            "<div>raw html</div>\n\n---\n\n## Section " +
            std::to_string(i) + "\n\n";
    }
    // A table over several pages.
    content += "| Long A | Long B |\n|---|---|\n";
    // Rows item-0 to item-149, with one extra row of 1200 words after item-70 that has to be split
    // between pages.
    for (int r = 0; r < 150; ++r) {
        content += "| item-" + std::to_string(r) + " | cell |\n";
        // A row taller than a page goes on over the next one.
        if (r == 70) {
            content += "| ";
            for (int w = 0; w < 1200; ++w) content += "tall" + std::to_string(w) + " ";
            content += "| end |\n";
        }
    }
    const fs::path pdf =
        export_ok({{"content", content}, {"title", "Margins"}, {"includeMetadata", true}});
    // With -bbox each word comes on its own line with its box in points, measured from the top
    // left corner, so larger y values are lower on the page.
    const std::string bbox = judge("pdftotext", {"-bbox", pdf.string(), "-"});
    const double mm = 72.0 / 25.4;
    // One millimetre is about 2.835 points. On A4 this allows x from 56.7 to 538.6 and y from 76.5
    // to 785.2.
    const double left = 20 * mm, right = 595.276 - 20 * mm, top = 27 * mm,
                 bottom = 841.89 - 20 * mm;
    std::size_t words = 0, pages = 0;
    std::istringstream lines(bbox);
    std::string line;
    // The lowest word of each page: never a section heading's.
    std::vector<std::pair<double, std::string>> lowest;
    std::size_t headings = 0;
    while (std::getline(lines, line)) {
        if (line.find("<page ") != std::string::npos) {
            ++pages;
            lowest.emplace_back(0.0, "");
        }
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // The leading space in the format skips any indentation. Fewer than four numbers means the
        // line isn't a word, which also drops the page lines counted just above.
        if (std::sscanf(line.c_str(), " <word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"",
                        &x0, &y0, &x1, &y1) != 4)
            continue;
        ++words;
        const auto gt = line.find('>'), lt = line.rfind('<');
        const std::string word = gt < lt ? line.substr(gt + 1, lt - gt - 1) : "";
        // The capitalised word stands only in the twelve "## Section" lines, so the count checked
        // below shows that each heading was printed once.
        if (word == "Section") ++headings;
        if (!lowest.empty() && y0 >= lowest.back().first) lowest.back() = {y0, word};
        // Half a point, about 0.18 mm, is allowed for rounding on each side.
        EXPECT_GE(x0, left - 0.5) << line;
        EXPECT_LE(x1, right + 0.5) << line;
        EXPECT_GE(y0, top - 0.5) << line;
        EXPECT_LE(y1, bottom + 0.5) << line;
    }
    // Without these floors the margin checks would also pass on an output with no words in it.
    EXPECT_GT(pages, 3u);
    EXPECT_GT(words, 1000u);
    EXPECT_EQ(headings, 12u);
    for (std::size_t p = 0; p < lowest.size(); ++p)
        EXPECT_NE(lowest[p].second, "Section") << "a heading ends page " << p + 1;
    // The long table's header row is printed again on each page its rows reach.
    std::size_t table_pages = 0;
    // Page numbers start at 1, and equal -f and -l values pick out a single page.
    for (std::size_t p = 1; p <= pages; ++p) {
        const std::string page = judge(
            "pdftotext", {"-f", std::to_string(p), "-l", std::to_string(p), pdf.string(), "-"});
        // Pages without an item row aren't judged, such as one filled by the tall row alone.
        if (page.find("item-") == std::string::npos) continue;
        ++table_pages;
        EXPECT_NE(page.find("Long A"), std::string::npos) << "page " << p;
    }
    // On a single page the repeated header would prove nothing, so the table must reach at least
    // two.
    EXPECT_GE(table_pages, 2u);
    const std::string text = judge("pdftotext", {"-layout", pdf.string(), "-"});
    // The source line ends in a backslash. Finding the line feed right after the full stop shows
    // that the backslash made a break and wasn't printed.
    EXPECT_NE(text.find("A hard break came before this line.\n"), std::string::npos);
    EXPECT_NE(text.find("And a backslash break."), std::string::npos);
    // Unlike in the HTML export, raw HTML is printed here as plain text.
    EXPECT_NE(text.find("<div>raw html</div>"), std::string::npos);
    EXPECT_NE(text.find("[x] done"), std::string::npos);
    const auto check = tavvel_test::run_process("/usr/bin/qpdf", {"--check", pdf.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST_F(ExportPdf, AHeadingStaysWithTheTextAfterIt) {
    // Sections of changing length, so that page ends fall at many places around headings.
    std::string content;
    // Section i gets i % 5 + 1 lines: one for section 0, five for section 4, one again for section
    // 5.
    for (int i = 0; i < 80; ++i) {
        content += "## Heading " + std::to_string(i) + "\n\n";
        for (int p = 0; p <= i % 5; ++p)
            content += "Line of section " + std::to_string(i) + ".\n\n";
    }
    const fs::path pdf =
        export_ok({{"content", content}, {"title", "Keep"}, {"includeMetadata", false}});
    const std::string bbox = judge("pdftotext", {"-bbox", pdf.string(), "-"});
    std::vector<std::pair<double, std::string>> lowest;
    std::istringstream lines(bbox);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("<page ") != std::string::npos) lowest.emplace_back(0.0, "");
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (std::sscanf(line.c_str(), " <word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"",
                        &x0, &y0, &x1, &y1) != 4 ||
            lowest.empty())
            continue;
        const auto gt = line.find('>'), lt = line.rfind('<');
        // On equal height the later word wins, so this ends as the last word of the lowest line:
        // "12." for a body line but "12" for a heading. The full stop is what tells them apart.
        if (y0 >= lowest.back().first) lowest.back() = {y0, line.substr(gt + 1, lt - gt - 1)};
    }
    // At least five pages are needed, so that four or more page ends are tested.
    ASSERT_GT(lowest.size(), 4u);
    // The last page is left out because it ends where the document does. Writing p + 1 on the left
    // also avoids subtracting from an unsigned size.
    for (std::size_t p = 0; p + 1 < lowest.size(); ++p)
        EXPECT_TRUE(lowest[p].second.ends_with("."))
            << "page " << p + 1 << " ends with " << lowest[p].second;
}

// Of four references only two have staged bytes; the web address and the unknown id must leave
// just their words. The third staged image is never referenced and must not be drawn.
TEST_F(ExportPdf, DrawsExactlyTheStagedReferencedImagesAtTheirSizes) {
    const std::string png_id = "aaaaaaaaaaaaaaaa", jpg_id = "bbbbbbbbbbbbbbbb",
                      unused_id = "cccccccccccccccc";
    const std::string content = "Before.\n\n![A blue square](export-image:" + png_id +
                                ")\n\nText ![A photo](export-image:" + jpg_id +
                                ") after.\n\n![Far away](https://example.com/x.png)\n\n"
                                "![Not given](export-image:dddddddddddddddd)\n";
    // The title holds image markup too. It must print as "Images t" and draw nothing.
    const fs::path pdf =
        export_ok({{"content", content},
                   {"title", "Images ![t](https://example.com/t.png)"},
                   {"includeMetadata", true},
                   {"images", Json::array({image(png_id, "image/png", png(40, 20)),
                                           image(jpg_id, "image/jpeg", jpeg_48x32()),
                                           image(unused_id, "image/png", png(8, 8))})}});
    const std::string list = judge("pdfimages", {"-list", pdf.string()});
    std::istringstream lines(list);
    std::string line;
    std::vector<std::string> images;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string page, num, type, width, height, color, comp, bpc, enc;
        // The dashed line under the heading has too few fields and is dropped here. The heading
        // itself parses but has "type" in the third column, so the next check drops it.
        if (!(f >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc)) continue;
        if (type != "image") continue;
        images.push_back(width + "x" + height + " " + enc);
    }
    // Comparing the whole list fixes the number and order as well as the sizes, so an extra 8x8
    // entry would fail. The last word is the encoding: "jpeg" for the JPEG, "image" for the PNG.
    EXPECT_EQ(images, (std::vector<std::string>{"40x20 image", "48x32 jpeg"})) << list;
    // The JPEG is passed through as it is.
    const std::string raw = tavvel_test::read_file(pdf);
    EXPECT_NE(raw.find(jpeg_48x32()), std::string::npos);
    const std::string text = judge("pdftotext", {"-layout", pdf.string(), "-"});
    for (const char* words : {"A blue square", "A photo", "Far away", "Not given", "Images t"})
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
    // The folder that held the staged images must be gone after a successful export too.
    EXPECT_TRUE(image_folders().empty());
}

// A picture as the first thing of the page, alone or before text, in a quote or a list, and
// with the header before it.
TEST_F(ExportPdf, ADocumentMayStartWithAPicture) {
    const std::string id = "ffffffffffffffff";
    struct Start {
        const char* name;
        std::string content;
        bool meta;
    };
    const std::string picture = "![A blue square](export-image:" + id + ")";
    // In the first five rows nothing is printed before the picture's own block; the last row puts
    // the title and date there.
    const Start starts[] = {
        {"picture alone", picture + "\n", false},
        {"picture then text", picture + "\n\nText after the picture.\n", false},
        {"picture and words in one paragraph", picture + " words beside it\n", false},
        {"picture in a quote", "> " + picture + "\n", false},
        {"picture in a list", "- " + picture + "\n- next\n", false},
        {"picture after the header", picture + "\n\nText after the picture.\n", true},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.name);
        const fs::path pdf =
            export_ok({{"content", s.content},
                       {"title", "Starts with a picture"},
                       {"includeMetadata", s.meta},
                       {"images", Json::array({image(id, "image/png", png(40, 20))})}});
        const auto check = tavvel_test::run_process("/usr/bin/qpdf", {"--check", pdf.string()});
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        const std::string list = judge("pdfimages", {"-list", pdf.string()});
        // pdfimages aligns width and height in padded columns, so the spaces are part of the
        // match.
        EXPECT_NE(list.find("   40    20 "), std::string::npos) << list;
        const std::string text = judge("pdftotext", {pdf.string(), "-"});
        EXPECT_NE(text.find("A blue square"), std::string::npos) << text;
    }
}

// A data folder that was never used has no temporary folder yet; the export makes it.
TEST(ExportPdfFreshData, PicturesExportFromADataFolderWithoutItsTemporaryFolder) {
    // A plain TEST, because the ExportPdf fixture would create the temporary folder in its SetUp.
    tavvel_test::TempDir dir;
    shell::HeadlessApp app(shell::Folders::under(dir.path() / "fresh"),
                           tavvel_test::program_dispatch());
    const fs::path temp = app.app().folders().temp;
    // Confirms the starting point: building the app must not have made the folder, or the export
    // would have nothing to create.
    ASSERT_FALSE(fs::exists(temp));
    const std::string id = "abababababababab";
    const Json args{{"content", "Text.\n\n![A square](export-image:" + id + ")\n"},
                    {"title", "T"},
                    {"includeMetadata", false},
                    {"images", Json::array({image(id, "image/png", png(8, 8))})}};
    const auto r = app.invoke("export_to_pdf", args);
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_TRUE(r.raw.has_value());
    EXPECT_TRUE(std::string(r.raw->begin(), r.raw->end()).starts_with("%PDF-"));
    // Made for the user alone, and left without the export's own folder in it.
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. A folder made with common
    // defaults, such as 0755, would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(ExportPdf, FailuresComeInOrderAndLeaveNoImageFolder) {
    std::string bad_png = png(16, 16);
    // Overwrites 20 bytes, starting 40 before the end. The signature at the front and the 12-byte
    // end chunk stay whole, so the data still looks like a PNG and fails only when the PDF is
    // made.
    bad_png.replace(bad_png.size() - 40, 20, std::string(20, 'Z'));
    const std::string id = "eeeeeeeeeeeeeeee";
    const Json bad_image{{"content", "![x](export-image:" + id + ")"},
                         {"title", "T"},
                         {"includeMetadata", false},
                         {"images", Json::array({image(id, "image/png", bad_png)})}};
    auto r = invoke(bad_image);
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("PDF generation failed: ")) << r.value;
    // The folder is removed when generation fails, not only on success.
    EXPECT_TRUE(image_folders().empty());

    // A font folder that cannot be made: a file stands in its place.
    const fs::path fonts = shell::export_fonts_dir(app_->app().folders());
    // The file stays in place for the rest of the test, so each later call would meet the font
    // error if nothing stopped it sooner.
    fs::remove_all(fonts);
    tavvel_test::write_file(fonts, "not a folder");
    r = invoke({{"content", "x"}, {"title", "T"}, {"includeMetadata", false}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Font dir error: ")) << r.value;
    // With a faulty image as well, the image's message comes first.
    r = invoke({{"content", "x"},
                {"title", "T"},
                {"includeMetadata", false},
                {"images", Json::array({image(id, "image/png", "not a png at all")})}});
    ASSERT_FALSE(r.ok);
    // These bytes lack even a PNG signature, so they are refused before any folder is touched.
    // This message has no prefix, hence the exact comparison.
    EXPECT_EQ(r.value.get<std::string>(), "image bytes do not match image/png");
    // With a good image, the font fault comes after the staging and the folder goes.
    r = invoke({{"content", "x"},
                {"title", "T"},
                {"includeMetadata", false},
                {"images", Json::array({image(id, "image/png", png(4, 4))})}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Font dir error: ")) << r.value;
    EXPECT_TRUE(image_folders().empty());

    // Arguments the bridge refuses before the body runs.
    r = invoke({{"content", "x"}, {"title", "T"}});
    // The font fault is still in place, yet the missing argument is what gets reported, because
    // arguments are checked first.
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.dump().find("includeMetadata"), std::string::npos) << r.value;
}

}  // namespace
