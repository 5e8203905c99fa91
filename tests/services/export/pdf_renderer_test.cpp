// The renderer's own refusals, the JPEG frame header read that sizes a passed-through
// picture, and long blocks laid out a window at a time: the same lines as one layout, with
// memory that grows with the text.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "services/export/pdf_images.hpp"
#include "services/export/pdf_renderer.hpp"
#include "support/pdf_values.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::services::pdf_export;

// The file names are added straight onto this, so the slash at its end has to stay. The fonts are
// the machine's own, and the render tests here need them at this path.
const std::string kLiberation = "/usr/share/fonts/truetype/liberation2/";

// Three font paths in the order of RenderFonts: the first two are the same regular sans face, the
// third is the monospaced one.
RenderFonts system_fonts() {
    return {kLiberation + "LiberationSans-Regular.ttf", kLiberation + "LiberationSans-Regular.ttf",
            kLiberation + "LiberationMono-Regular.ttf"};
}

TEST(PdfRenderer, RefusesTextItCannotReadAndImagesItMayNotOpen) {
    const PdfStyle style;
    // 0x86 is a UTF-8 continuation byte with no lead byte before it, so the text is malformed even
    // though the rest is ASCII.
    auto bad = render_pdf("ok \x86 not UTF-8", style, system_fonts(), {});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("could not be read"), std::string::npos)
        << bad.error().message();

    tavvel_test::TempDir dir;
    const std::string missing = (dir.path() / "gone.png").string();
    // The last argument lists the image paths the text may open. With the missing file on it the
    // renderer tries to open it and must fail; the later call passes an empty list for the same
    // kind of text and must succeed.
    auto gone = render_pdf("![x](<" + missing + ">)", style, system_fonts(), {missing});
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message().find("gone.png could not be opened"), std::string::npos)
        << gone.error().message();
    // Not allowed: its description is printed and the file is never looked for.
    auto text = render_pdf("![words](<" + missing + ">)", style, system_fonts(), {});
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(text->starts_with("%PDF-"));
}

// Every word with its box, as poppler reads them from the pages.
std::string word_boxes(const std::string& pdf, const tavvel_test::TempDir& dir) {
    // Each call writes over the same file and reads its words back before it returns, so two calls
    // can share one directory within a single comparison.
    const auto file = dir / "boxes.pdf";
    tavvel_test::write_file(file, pdf);
    const auto r = tavvel_test::run_process("/usr/bin/pdftotext", {"-bbox", file.string(), "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Two renders of one text may differ in their creation time, so the comparison starts at the
    // document element. Without that element the whole output is kept, and a failure shows it.
    const std::size_t doc = r.out.find("<doc>");  // after the head with its creation time
    return doc == std::string::npos ? r.out : r.out.substr(doc);
}

// The first line where two texts differ, or "" when they agree.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool more_a = static_cast<bool>(std::getline(x, la));
        const bool more_b = static_cast<bool>(std::getline(y, lb));
        if (!more_a && !more_b) return "";
        // The flags are compared as well as the lines: a read past the end can leave the old line
        // in its string, and an extra empty line would equal an empty string. Either way one text
        // could end early unnoticed.
        if (la != lb || more_a != more_b)
            return "line " + std::to_string(n) + ":\n  " + la + "\n  " + lb;
    }
}

// The rectangles of the link annotations, in file order.
std::vector<std::string> link_rects(const std::string& pdf, const tavvel_test::TempDir& dir) {
    return tavvel_test::pdf_values(pdf, dir, "/Rect [", ']');
}

struct LongBlock {
    const char* name;
    std::string markdown;
};

TEST(PdfRenderer, LongBlocksInWindowsGiveTheLinesOfOneLayout) {
    std::string prose, unbroken, code, mixed, rtl;
    for (int i = 0; i < 2500; ++i) {
        // The first condition that holds wins: 3 gives emphasis, 5 code, 8 a link and 1 a forced
        // break, whose two spaces before the line feed are Markdown's hard break. The number in
        // each link keeps the targets distinct.
        prose += i % 7 == 3    ? "*emphasised words* "
                 : i % 11 == 5 ? "`some code` "
                 : i % 13 == 8 ? "[a link](https://example.com/" + std::to_string(i) + ") "
                 : i % 97 == 1 ? "a forced  \nbreak "
                               : "plain words here ";
        code += "line " + std::to_string(i) + " of the listing\n";
        // Here one step in five is Hebrew; in the next text all but one in seven are. That one is
        // later put after "Start ", whose Latin letters come first and so make the paragraph
        // left-to-right.
        mixed += i % 5 == 0 ? "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD " : "words ";
        rtl += i % 7 == 0 ? "x " : "\u05E9\u05DC\u05D5\u05DD ";
    }
    // With no space anywhere, lines and windows can end only inside the word.
    unbroken = std::string(30000, 'w');
    const LongBlock blocks[] = {
        {"a paragraph with marks, links and forced breaks", prose + "\n"},
        {"one word longer than many lines", unbroken + "\n"},
        {"a long code block", "```\n" + code + "```\n"},
        {"words of both directions", mixed + "\n"},
        {"a left-to-right paragraph of mostly right-to-left words", "Start " + rtl + "\n"},
    };
    const PdfStyle style;
    tavvel_test::TempDir dir;
    for (const LongBlock& b : blocks) {
        SCOPED_TRACE(b.name);
        std::size_t whole_largest = 0, windowed_largest = 0;
        // The window of 1,048,576 bytes is larger than any of the blocks, so each is laid out in
        // one piece and serves as the reference for the windowed render below.
        auto whole =
            render_pdf(b.markdown, style, system_fonts(), {},
                       {.layout_window_bytes = 1 << 20, .largest_layout_bytes = &whole_largest});
        auto windowed =
            render_pdf(b.markdown, style, system_fonts(), {},
                       {.layout_window_bytes = 1500, .largest_layout_bytes = &windowed_largest});
        ASSERT_TRUE(whole) << whole.error().message();
        ASSERT_TRUE(windowed) << windowed.error().message();
        // The blocks run from about 20,000 bytes upwards, so passing 15,000 shows that the
        // reference really was one large layout and that 1500-byte windows must cut it more than
        // ten times.
        EXPECT_GT(whole_largest, 10 * 1500u);  // many windows
        // A layout may run past its window, but to no more than twice the 1500 bytes asked for.
        EXPECT_LE(windowed_largest, 3000u);
        EXPECT_EQ(first_difference(word_boxes(*windowed, dir), word_boxes(*whole, dir)), "");
        // Link areas are annotations, not words, so the word boxes would not show one that moved
        // or was lost at a window's edge.
        EXPECT_EQ(link_rects(*windowed, dir), link_rects(*whole, dir));
    }
}

// Peak memory of the render in a process of its own, the text read from a file.
long render_peak_kib(const std::string& markdown, const tavvel_test::TempDir& dir) {
    const auto input = dir / "input.md";
    tavvel_test::write_file(input, markdown);
    // The shell is there for the input redirection; exec then puts the program in the shell's
    // place. The single quotes keep paths with spaces whole.
    const auto r = tavvel_test::run_process(
        "/bin/sh", {"-c", "exec '" + tavvel_test::bin_path("export-passes") + "' render < '" +
                              input.string() + "'"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::istringstream fields(r.out);
    // The program prints the size of the PDF, then its peak in KiB. Output that does not start
    // with a number leaves the size at 0, which the check below reports.
    std::size_t pdf_bytes = 0;
    long peak = 0;
    fields >> pdf_bytes >> peak;
    EXPECT_GT(pdf_bytes, 0u) << r.out;
    return peak;
}

TEST(PdfRenderer, OneLongParagraphsMemoryGrowsWithItsText) {
    tavvel_test::TempDir dir;
    // What the program and its fonts take for almost no text; subtracting it leaves the part that
    // grows with the paragraph.
    const long base = render_peak_kib("A short one.\n", dir);
    std::string paragraph;
    // Grows until it holds at least 4 MiB, with no line feed in it, so it stays one paragraph.
    for (int i = 0; paragraph.size() < (std::size_t{4} << 20); ++i)
        paragraph += i % 9 == 3 ? "*stressed* " : i % 17 == 7 ? "`code` " : "lorem ipsum dolor ";
    const long peak = render_peak_kib(paragraph + "\n", dir);
    // The parse, the text and the file each take about the text's size; one layout of the
    // whole paragraph took over a hundred times it.
    const double per_byte = double(peak - base) * 1024.0 / double(paragraph.size());
    // For 4 MiB of text, 25 bytes per byte allows about 102,400 KiB above the short render.
    EXPECT_LT(per_byte, 25.0) << peak - base << " KiB over " << paragraph.size() << " bytes";
}

TEST(JpegSize, ReadsTheFrameHeaderAndRefusesCutOrFalseFiles) {
    const std::string file = tavvel_test::read_file(std::string(TAVVEL_SOURCE_DIR) +
                                                    "/tests/commands/data/export-48x32.jpg");
    auto size = jpeg_size(file);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->width, 48);
    EXPECT_EQ(size->height, 32);
    // FF C0 marks a baseline frame header. After the marker come two bytes of length, one of
    // precision, two of height, two of width and one with the number of components; the edits
    // below count from here.
    const std::size_t sof = file.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    struct Case {
        std::string bytes;
        const char* words;
    };
    std::string no_size = file;
    // Offsets 5 to 8 hold height and width, so both become 0. The case that keeps sof + 6 bytes
    // ends halfway through the height.
    no_size.replace(sof + 5, 4, std::string(4, '\0'));
    std::string two_components = file;
    // Offset 9 is the component count; the size before it stays valid, so the count alone is at
    // fault.
    two_components[sof + 9] = 2;
    // The bytes with a scan marker are built with an explicit length of 4, because a plain C
    // string would end at their zero byte.
    const Case cases[] = {
        {"", "no start marker"},
        {file.substr(0, 2), "no frame header"},
        {file.substr(0, sof + 6), "cut short"},
        {file.substr(0, sof) + std::string("\xFF\xDA\x00\x08", 4),
         "no frame header before the data"},
        {no_size, "no size"},
        {two_components, "2 components"},
        {"\xFF\xD8\x41\x41\x41\x41", "does not start with a marker"},
    };
    for (const Case& c : cases) {
        auto r = jpeg_size(c.bytes);
        ASSERT_FALSE(r) << c.words;
        EXPECT_NE(r.error().message().find(c.words), std::string::npos)
            << c.words << " / " << r.error().message();
    }
}

}  // namespace
