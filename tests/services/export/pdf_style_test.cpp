// The export style: the text read into its settings, every unknown section, key, type or
// value refused with a description, and a faulty text failing each export that uses it.

#include <gtest/gtest.h>

#include <filesystem>

#include "services/export/pdf_export.hpp"
#include "services/export/pdf_style.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::services::pdf_export;

TEST(PdfStyle, TheExportStyleReadsIntoItsSettings) {
    const auto style = read_style(export_style_text());
    ASSERT_TRUE(style) << style.error().message();
    // A4 in points: 210 mm * 72 / 25.4 = 595.276 and 297 mm * 72 / 25.4 = 841.890. The division is
    // not exact, hence the tolerance; margins stay in millimetres and are compared exactly.
    EXPECT_NEAR(style->page_width_pt, 595.276, 0.01);
    EXPECT_NEAR(style->page_height_pt, 841.89, 0.01);
    EXPECT_EQ(style->margin_top_mm, 27.0);
    EXPECT_EQ(style->margin_right_mm, 20.0);
    EXPECT_EQ(style->margin_bottom_mm, 20.0);
    EXPECT_EQ(style->margin_left_mm, 20.0);
    EXPECT_EQ(style->paragraph.font_size_pt, 11.0);
    EXPECT_EQ(style->code_block.font_size_pt, 10.0);
    EXPECT_EQ(style->table_header.font_size_pt, 10.0);
    EXPECT_EQ(style->table_cell.font_size_pt, 10.0);
    EXPECT_EQ(style->image_caption.font_size_pt, 9.0);
    // Index h holds heading level h + 1, so these run from h1 at 16 points to h6 at 11.
    const double sizes[] = {16, 14, 12, 11, 11, 11};
    for (int h = 0; h < 6; ++h) {
        EXPECT_EQ(style->headings[h].font_size_pt, sizes[h]) << h;
        EXPECT_TRUE(style->headings[h].bold) << h;
    }
    EXPECT_EQ(export_style_text().front(), '\n');
}

TEST(PdfStyle, FaultsAreRefusedWithADescription) {
    struct Case {
        const char* text;
        const char* words;  // in the description
    };
    // The cases go from a syntax fault through unknown names and wrong types to values out of
    // range. The last one has two margins that are valid numbers by themselves; only their sum,
    // 200 mm across, leaves too little of the page.
    const Case cases[] = {
        {"[page]\nsize = ", "line 2"},
        {"[pages]\n", "Unknown section pages"},
        {"[page]\ncolour = \"red\"\n", "Unknown key page.colour"},
        {"[page]\nsize = 4\n", "page.size must be a string"},
        {"[page]\nsize = \"a0\"\n", "page size a0"},
        {"[page]\nmargins = { top = 1.0, middle = 2.0 }\n", "page.margins.middle"},
        {"[page]\nmargins = 3\n", "page.margins must be a table"},
        {"[paragraph]\nfont_size_pt = \"big\"\n", "paragraph.font_size_pt must be a number"},
        {"[paragraph]\nfont_weight = \"bold\"\n", "Unknown key paragraph.font_weight"},
        {"[headings.h7]\nfont_size_pt = 3.0\n", "Unknown section headings.h7"},
        {"[headings.h1]\nfont_weight = \"heavy\"\n", "headings.h1.font_weight"},
        {"[headings.h2]\ntext_align = \"middle\"\n", "no alignment middle"},
        {"[table.footer]\nfont_size_pt = 3.0\n", "Unknown section table.footer"},
        {"[image]\ncaption = 3\n", "image.caption must be a table"},
        {"[code_block]\nfont_size_pt = 0.0\n", "between 1 and 200"},
        {"[page]\nmargins = { left = 100.0, right = 100.0 }\n", "no room"},
    };
    for (const Case& c : cases) {
        const auto style = read_style(c.text);
        ASSERT_FALSE(style) << c.text;
        // Only a piece of the description is looked for, so its other wording can change without
        // breaking the table.
        EXPECT_NE(style.error().message().find(c.words), std::string::npos)
            << c.text << " gave " << style.error().message();
    }
    // Kept values are read, integers as numbers.
    const auto style = read_style("[headings.h4]\nfont_size_pt = 13\ntext_align = \"center\"\n");
    ASSERT_TRUE(style) << style.error().message();
    // Level 4 sits at index 3. The text says 13 without a decimal point, and the reader must take
    // that integer where a fraction is also allowed.
    EXPECT_EQ(style->headings[3].font_size_pt, 13.0);
    EXPECT_EQ(style->headings[3].align, TextAlign::Center);
}

TEST(PdfStyle, AFaultyTextFailsThisExportAndEveryLaterOne) {
    tavvel_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "tmp");
    // Only tmp has been created above; the fonts folder is just named.
    const PdfExportFolders folders{dir.path() / "tmp", dir.path() / "fonts"};
    PdfExportRequest request;
    request.content = "text";
    request.title = "T";
    // One object serves the loop and the later call with an image, so a failure has to be kept or
    // found again, not given once and then lost.
    StyleOnce faulty("[page]\nsize = \"tabloid\"\n");
    for (int i = 0; i < 3; ++i) {
        const auto pdf = export_pdf(request, folders, "2026-01-01", faulty);
        ASSERT_FALSE(pdf);
        EXPECT_EQ(pdf.error().message(),
                  "PDF style config error: The page size tabloid is not known (line 2).");
    }
    // The images come before the style, the style before the text.
    request.images.push_back({"short", "image/png", "AAAA"});
    // Both the image id and the style are faulty now, so the message tells which is checked first.
    // Moving the style check ahead of the images would bring back the page size message.
    const auto pdf = export_pdf(request, folders, "2026-01-01", faulty);
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().message(), "invalid export image id");
    // The same request with the good style gives a PDF.
    StyleOnce good{std::string(export_style_text())};
    request.images.clear();
    const auto made = export_pdf(request, folders, "2026-01-01", good);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->starts_with("%PDF-"));
}

TEST(PdfHeader, TitleOnOneLineWithDollarsEscaped) {
    struct Case {
        const char* title;
        const char* header;
    };
    // Each CR and each LF becomes one space, so a CRLF leaves two. Dollars get a backslash while
    // other Markdown and HTML marks pass unchanged, and an empty title still gives its heading
    // line. The empty line after the date matters: directly under "D", the hyphens would turn it
    // into a heading instead of drawing a rule.
    const Case cases[] = {
        {"", "# \n\nD\n\n---\n\n"},
        {"Two\r\nLines", "# Two  Lines\n\nD\n\n---\n\n"},
        {"a\rb\nc", "# a b c\n\nD\n\n---\n\n"},
        {"Cost $5", "# Cost \\$5\n\nD\n\n---\n\n"},
        {"*kept* <b>", "# *kept* <b>\n\nD\n\n---\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(export_header(c.title, "D"), c.header) << c.title;
}

}  // namespace
