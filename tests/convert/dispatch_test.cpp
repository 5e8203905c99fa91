// The import dispatch: which converter a file name reaches, and the refusals given before
// any file is touched.

#include <gtest/gtest.h>

#include <string>

#include "convert/dispatch.hpp"
#include "convert/docx.hpp"
#include "convert/pdf.hpp"
#include "convert/zip.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"

namespace {

namespace convert = tavvel_lib::convert;

struct Routed {
    const char* name;
    std::string format;  // the converter reached, or empty for a refusal
    std::string error;
};

TEST(ImportDispatch, NamesReachTheirConverterOrTheirRefusal) {
    tavvel_test::TempDir dir("dispatch");
    const tavvel_test::PackageMembers word = {
        {"word/document.xml",
         tavvel_test::word_document("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>")}};
    const tavvel_test::PackageMembers odt = {
        {"content.xml",
         "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\"><office:body>"
         "<office:text><text:p>Hello</text:p></office:text></office:body>"
         "</office:document-content>"}};
    tavvel_test::write_package(dir / "Report.DOCX", word);
    tavvel_test::write_package(dir / "Notes.Odt", odt);
    tavvel_test::write_package(dir / "a.b.docx", word);
    tavvel_test::write_file(dir / "page.HTM", "<p>Hello</p>");
    tavvel_test::write_file(dir / "page.html", "<html><body><p>Hello</body>");
    const Routed cases[] = {
        {"Report.DOCX", "docx", ""},
        {"Notes.Odt", "odt", ""},
        {"a.b.docx", "docx", ""},
        {"page.HTM", "html", ""},
        {"page.html", "html", ""},
        {"old.doc", "", std::string(convert::kLegacyDoc)},
        {"OLD.DOC", "", std::string(convert::kLegacyDoc)},
        {"slides.pptx", "", "Unsupported format: pptx"},
        {"weird.ÄBC", "", "Unsupported format: äbc"},
        {"trailing.", "", "Unsupported format: "},
        {"notes", "", "File has no extension"},
        {".docx", "", "File has no extension"},
        {"bad.\xff", "", "File has no extension"},
    };
    for (const Routed& c : cases) {
        SCOPED_TRACE(c.name);
        convert::CancelFlag cancel{false};
        auto doc = convert::convert_to_markdown_with(dir / c.name, cancel);
        if (c.format.empty()) {
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->source_format, c.format);
        EXPECT_EQ(doc->markdown, "Hello");
        EXPECT_EQ(doc->title, convert::fallback_title(dir / c.name));
        EXPECT_EQ(doc->source_path, (dir / c.name).string());
    }
}

TEST(ImportDispatch, AConvertersErrorComesBackUnchanged) {
    tavvel_test::TempDir dir("dispatch-errors");
    // Plain text under a packaged extension fails with the ZIP reader's words.
    tavvel_test::write_file(dir / "plain.odt", "just some text\n");
    tavvel_test::write_file(dir / "plain.PDF", "just some text\n");
    convert::CancelFlag cancel{false};
    auto odt = convert::convert_to_markdown_with(dir / "plain.odt", cancel);
    ASSERT_FALSE(odt);
    auto archive = convert::zip::Archive::open(dir / "plain.odt");
    ASSERT_FALSE(archive);
    EXPECT_EQ(odt.error().message(), archive.error().message());
    EXPECT_EQ(odt.error().message().find("Unsupported"), std::string::npos);

    auto pdf = convert::convert_to_markdown_with(dir / "plain.PDF", cancel);
    auto direct = convert::pdf::convert(dir / "plain.PDF", "plain", "p", cancel);
    ASSERT_FALSE(pdf);
    ASSERT_FALSE(direct);
    EXPECT_EQ(pdf.error().message(), direct.error().message());

    // A missing file under a known extension reaches the converter, which names the fault.
    auto missing = convert::convert_to_markdown_with(dir / "gone.docx", cancel);
    ASSERT_FALSE(missing);
    auto missing_direct = convert::docx::convert(dir / "gone.docx", "gone", "g", cancel);
    ASSERT_FALSE(missing_direct);
    EXPECT_EQ(missing.error().message(), missing_direct.error().message());
}

}  // namespace
