// The renderer's own refusals, and the JPEG frame header read that sizes a passed-through
// picture.

#include <gtest/gtest.h>

#include <string>

#include "services/export/pdf_images.hpp"
#include "services/export/pdf_renderer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::services::pdf_export;

const std::string kLiberation = "/usr/share/fonts/truetype/liberation2/";

RenderFonts system_fonts() {
    return {kLiberation + "LiberationSans-Regular.ttf", kLiberation + "LiberationSans-Regular.ttf",
            kLiberation + "LiberationMono-Regular.ttf"};
}

TEST(PdfRenderer, RefusesTextItCannotReadAndImagesItMayNotOpen) {
    const PdfStyle style;
    auto bad = render_pdf("ok \x86 not UTF-8", style, system_fonts(), {});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("could not be read"), std::string::npos)
        << bad.error().message();

    tavvel_test::TempDir dir;
    const std::string missing = (dir.path() / "gone.png").string();
    auto gone = render_pdf("![x](<" + missing + ">)", style, system_fonts(), {missing});
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message().find("gone.png could not be opened"), std::string::npos)
        << gone.error().message();
    // Not allowed: its description is printed and the file is never looked for.
    auto text = render_pdf("![words](<" + missing + ">)", style, system_fonts(), {});
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(text->starts_with("%PDF-"));
}

TEST(JpegSize, ReadsTheFrameHeaderAndRefusesCutOrFalseFiles) {
    const std::string file = tavvel_test::read_file(std::string(TAVVEL_SOURCE_DIR) +
                                                    "/tests/commands/data/export-48x32.jpg");
    auto size = jpeg_size(file);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->width, 48);
    EXPECT_EQ(size->height, 32);
    const std::size_t sof = file.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    struct Case {
        std::string bytes;
        const char* words;
    };
    std::string no_size = file;
    no_size.replace(sof + 5, 4, std::string(4, '\0'));
    std::string two_components = file;
    two_components[sof + 9] = 2;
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
