// The import dispatch: which converter a file name reaches, and the refusals given before
// any file is touched.

#include <gtest/gtest.h>

#include <string>

#include "convert/dispatch.hpp"
#include "convert/docx.hpp"
#include "convert/pdf.hpp"
#include "convert/zip.hpp"
#include "support/process.hpp"
#include "support/source_file.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"

namespace {

namespace convert = tavvel_lib::convert;

// Writes small packages and pages into a temporary directory and sends them through the import
// dispatch by file name. A table pairs each name with either the converter it must reach or the
// exact refusal it must get. Accepted files are opened through a test helper, while refused names
// go straight to the dispatch with no open file. A second test compares errors from the dispatch
// with those of the ZIP reader and the PDF converter called directly.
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
    // Only the part after the last dot decides, in lower case even outside ASCII (ÄBC is reported
    // as äbc). "trailing." has an empty extension and is refused as an unsupported format, while
    // "notes", ".docx" and a name that is not valid UTF-8 count as having none.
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
        // A name refused by its extension alone has no file behind it: nothing is read.
        auto doc = c.format.empty() ? convert::convert_to_markdown_with({dir / c.name, -1}, cancel)
                                    : tavvel_test::convert_path(dir / c.name, cancel);
        if (c.format.empty()) {
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->source_format, c.format);
        // Every fixture holds the same single word, so one expected text serves all three formats.
        EXPECT_EQ(doc->markdown, "Hello");
        EXPECT_EQ(doc->title, convert::fallback_title(dir / c.name));
        // The path is reported as given, with its upper-case letters, though the extension was
        // matched without regard to case.
        EXPECT_EQ(doc->source_path, (dir / c.name).string());
    }
}

TEST(ImportDispatch, AConvertersErrorComesBackUnchanged) {
    tavvel_test::TempDir dir("dispatch-errors");
    // Plain text under a packaged extension fails with the ZIP reader's words.
    tavvel_test::write_file(dir / "plain.odt", "just some text\n");
    tavvel_test::write_file(dir / "plain.PDF", "just some text\n");
    convert::CancelFlag cancel{false};
    auto odt = tavvel_test::convert_path(dir / "plain.odt", cancel);
    ASSERT_FALSE(odt);
    // The expected words come from opening the archive directly, so a change of wording in the ZIP
    // reader does not break this test.
    auto archive = tavvel_test::with_source(dir / "plain.odt", [](const convert::SourceFile& s) {
        return convert::zip::Archive::open(s.fd);
    });
    ASSERT_FALSE(archive);
    EXPECT_EQ(odt.error().message(), archive.error().message());
    // The dispatch must not replace the reader's error with a refusal of its own.
    EXPECT_EQ(odt.error().message().find("Unsupported"), std::string::npos);

    auto pdf = tavvel_test::convert_path(dir / "plain.PDF", cancel);
    // Title and path differ from those the dispatch would pass, as only the error is compared.
    auto direct = tavvel_test::with_source(dir / "plain.PDF", [&](const convert::SourceFile& s) {
        return convert::pdf::convert(s, "plain", "p", cancel);
    });
    ASSERT_FALSE(pdf);
    ASSERT_FALSE(direct);
    EXPECT_EQ(pdf.error().message(), direct.error().message());

    // A missing file is refused by the one open, in the system's words, before any converter.
    auto missing = tavvel_test::convert_path(dir / "gone.docx", cancel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    // The kind is checked besides the text, so callers can tell a missing file without matching
    // words.
    EXPECT_TRUE(missing.error().is(tavvel_lib::ErrorKind::NotFound));
}

}  // namespace
