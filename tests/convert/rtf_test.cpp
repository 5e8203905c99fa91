// Rich Text Format to Markdown: the token walk's text, styles, skipped groups, escapes and
// code pages, the picture warning, and the refusals of the tokenizer.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "convert/converted.hpp"
#include "convert/dispatch.hpp"
#include "convert/html_preview.hpp"
#include "convert/rtf.hpp"
#include "support/process.hpp"
#include "support/source_file.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace rtf = tavvel_lib::convert::rtf;
namespace convert = tavvel_lib::convert;

// Puts the body in an \ansi group and converts it, with the code page detected from that same
// text, so a body may name its own \ansicpg. The function returns a value and so cannot use
// ASSERT; on failure it records the error and returns "<error>", which then fails the caller's
// comparison as well.
std::string md(const std::string& body) {
    const std::string text = "{\\rtf1\\ansi " + body + "}";
    auto walked = rtf::to_markdown(text, rtf::detect_codepage(text));
    EXPECT_TRUE(walked) << walked.error().message();
    return walked ? walked->markdown : "<error>";
}

// One conversion through md(): the body without its outer group, and the exact Markdown expected.
// The name only labels a failure.
struct Case {
    const char* name;
    std::string body;
    std::string markdown;
};

// The space right after a control word belongs to the word, so "\b0  y" needs two spaces to keep
// one in the text. Five \par in a row come out as three line breaks, which is the blank-line
// limit. The first table row becomes the Markdown header, whether or not the source marks it as
// one.
TEST(RtfConvert, TokensGiveTheirMarkdown) {
    const Case cases[] = {
        {"groups restore bold", "{\\b bold} plain", "**bold** plain"},
        {"nested bold and italic", "{\\b a {\\i b} c} d", "**a *b* c** d"},
        {"switches off", "\\b x\\b0  y\\b0  z", "**x** y z"},
        {"bold to the end", "\\i open", "*open*"},
        {"paragraphs and the blank-line limit", "a\\par\\par\\par\\par\\par b", "a\n\n\nb"},
        {"control symbols", "\\\\ \\{ \\}", "\\\\ { }"},
        {"unicode escape and its fallback", "\\uc1 x\\u269?y \\uc0 \\u269 z", "xčy čz"},
        {"two fallback characters", "\\uc2 \\u269\\'e8\\'e8 k", "č k"},
        {"uc restored by a group", "{\\uc0 \\u269}\\u269?", "čč"},
        {"negative escape", "\\u-3913?", "\xEF\x82\xB7"},
        {"surrogate dropped", "a\\u-10179?b", "ab"},
        {"escaped byte without a page", "\\'e8", "è"},
        {"punctuation words",
         "\\lquote a\\rquote  \\ldblquote b\\rdblquote \\bullet \\endash \\emdash x\\~y",
         "‘a’ “b”•–—x\xC2\xA0y"},
        {"cells and rows make a table", "a\\cell b\\cell\\row c", "| a | b |\n| --- | --- |\n\nc"},
        {"skipped tables and groups",
         "{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}{\\stylesheet{\\s0 Normal;}}"
         "{\\info{\\title Meta}{\\author Me}}{\\*\\generator Gen;}{\\listtable{\\list L}}"
         "{\\header Head}{\\footer Foot}{\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt shown}}"
         "body",
         "shownbody"},
        {"an ignorable group does not leak past its end", "{\\*\\x hidden}{visible}", "visible"},
        {"markup-looking text stays text", "<b>x</b> 3 < 4", "\\<b>x\\</b> 3 < 4"},
        {"source line breaks are not text", "a\nb\r\nc", "abc"},
        {"backslash-newline is a paragraph", "a\\\nb", "a\n\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(md(c.body), c.markdown);
    }
}

TEST(RtfConvert, HeadingsTablesAndPlaceholdersKeepTheirStructure) {
    // Style 1 can be known as a heading only by its outline level and style 7 only by its name.
    // The other two must stay body text: 9 is a character style, so \s9 on a paragraph does not
    // refer to it, and "Heading 12" must not be taken for a level 1 heading followed by a 2.
    const std::string sheet =
        "{\\stylesheet{\\s0 Normal;}{\\s1\\outlinelevel0\\b Titel 1;}{\\s7\\b heading 2;}"
        "{\\*\\cs9 Heading 3;}{\\s8 Heading 12;}}";
    // Outline levels count from zero, so \outlinelevel2 gives three hashes. Level 7 would give
    // eight and is held at six, while 9 means body text. Bold inside a heading leaves no
    // asterisks. In a table cell a \par becomes a space and a pipe is escaped, since either would
    // break the Markdown row. The placeholder's name stands in both the instruction and the result
    // but must appear once. Bytes 80, 93 and 94 are printable in code page 1252 and control
    // characters in Latin-1, so the last case tells the two apart.
    const Case cases[] = {
        {"an outline level is a heading", "\\pard\\outlinelevel2 Deep\\par\\pard Body\\par",
         "### Deep\n\nBody"},
        {"levels past six stay at six; nine is body text",
         "\\pard\\outlinelevel7 Seven\\par\\pard\\outlinelevel9 Nine\\par", "###### Seven\n\nNine"},
        {"a style of the sheet by outline level or by name",
         sheet + "\\pard\\s1\\b One\\b0\\par\\pard\\s7{\\b Two}\\par\\pard\\s9 Char\\par\\pard\\s8 "
                 "Twelve\\par"
                 "\\pard\\s0 Body\\par",
         "# One\n\n## Two\n\nChar\n\nTwelve\n\nBody"},
        {"a paragraph's own level wins over its style's",
         sheet + "\\pard\\s7\\outlinelevel3 Four\\par", "#### Four"},
        {"pard ends a heading", sheet + "\\pard\\s1 H\\par\\pard text\\par", "# H\n\ntext"},
        {"a list number before the heading's text",
         sheet + "\\pard\\s7{\\listtext\\pard\\plain 2.\\tab}Two\\par", "## 2. Two"},
        {"a table of paragraphs in cells",
         "\\trowd\\cellx1\\cellx2\\pard\\intbl{\\b H1}\\cell\\pard\\intbl H2\\cell\\row"
         "\\trowd\\cellx1\\cellx2\\pard\\intbl a\\par b\\cell\\pard\\intbl x|y\\cell\\row"
         "\\pard After\\par",
         "| **H1** | H2 |\n| --- | --- |\n| a b | x\\|y |\n\nAfter"},
        {"a table at the end of the text", "text\\par\\pard\\intbl c\\cell\\row",
         "text\n\n| c |\n| --- |"},
        {"a placeholder field keeps its text",
         "Client: {\\field{\\*\\fldinst MACROBUTTON  None Client \\'e9name}{\\fldrslt Client "
         "\\'e9name}} "
         "of Oslo.",
         "Client: Client éname of Oslo."},
        {"other fields keep their result only",
         "{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt shown}} {\\field{\\fldinst "
         "PAGE}{\\fldrslt 3}}",
         "shown 3"},
        {"an ANSI file without a code page is 1252", "\\'80 \\'93q\\'94", "€ “q”"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(md(c.body), c.markdown);
    }
}

// Small files Writer and AbiWord wrote of the same source (fixtures/rtf/outline.fodt):
// headings by outline level (Writer) and by style name only (AbiWord), a table, a placeholder
// and the euro sign.
TEST(RtfConvert, WriterAndAbiWordFilesKeepHeadingsAndTables) {
    const std::string fixtures = std::string(TAVVEL_SOURCE_DIR) + "/tests/convert/fixtures/rtf/";
    // The two results differ on purpose: in the AbiWord file the placeholder is plain text in
    // angle brackets, so its "<" is escaped, and one more line break stands before the table.
    const struct {
        const char* file;
        std::string markdown;
    } cases[] = {
        {"outline.writer.rtf",
         "# Terms\n\nThe fee is 80 € per **hour**.\n\n## Parties\n\nClient: Client name of "
         "Oslo.\n\n| Item | Price |\n| --- | --- |\n| **Crate** | 12 € |\n\nAfter the table."},
        {"outline.abiword.rtf",
         "# Terms\n\nThe fee is 80 € per **hour**.\n\n## Parties\n\nClient: \\<Client name> of "
         "Oslo.\n\n\n| Item | Price |\n| --- | --- |\n| **Crate** | 12 € |\n\nAfter the table."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // convert_path takes a cancel flag; false lets the conversion run to its end.
        convert::CancelFlag cancel{false};
        auto doc = tavvel_test::convert_path(fixtures + c.file, cancel);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->markdown, c.markdown);
    }
}

TEST(RtfConvert, TablesKeepTheirBounds) {
    std::string wide = "{\\rtf1 ";
    // 1001 cells is one more than the limit. The whole file is refused; the row is not cut down to
    // 1000 columns.
    for (int i = 0; i < 1001; ++i) wide += "x\\cell ";
    wide += "\\row}";
    auto walked = rtf::to_markdown(wide, std::nullopt);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(),
              "A table in the document is wider than 1000 columns; the file cannot be converted");
}

TEST(RtfConvert, CodePagesDecodeEscapedBytes) {
    // The same byte, E8, is read under several code pages, so only the page can account for the
    // different letters.
    EXPECT_EQ(md("\\ansicpg1250 \\'e8"), "č");
    EXPECT_EQ(md("\\ansicpg1251 \\'e8"), "и");
    EXPECT_EQ(md("\\ansicpg1252 \\'80\\'81"), "€\xC2\x81");  // 0x81: the C1 control
    // 65001 is UTF-8 and 932 is Japanese, both multi-byte encodings in which E8 is no character by
    // itself. The result is the same è as for a file that names no page.
    EXPECT_EQ(md("\\ansicpg65001 \\'e8"), "è");
    EXPECT_EQ(md("\\ansicpg932 \\'e8"), "è");
    EXPECT_EQ(rtf::decode_byte(0x41, 1250), 0x41u);
    EXPECT_EQ(rtf::decode_byte(0xAA, 1253), 0xFFFDu);  // undefined in Greek, not a C1 byte
    // Only "\ansicpg" and digits wholly inside the first 512 bytes count.
    const std::string late = std::string(502, ' ') + "\\ansicpg1251";
    // "\ansicpg1251" is 12 bytes long. After 502 spaces it ends at byte 514, so the first 512
    // bytes hold "\ansicpg12", and a cut number must not pass for page 12. After 490 spaces it
    // ends at byte 502 and counts.
    EXPECT_EQ(rtf::detect_codepage(late), std::nullopt);
    EXPECT_EQ(rtf::detect_codepage(std::string(490, ' ') + "\\ansicpg1251"), rtf::CodePage{1251});
    // A number too large for a code page gives no page instead of a wrapped value.
    EXPECT_EQ(rtf::detect_codepage("\\ansicpg99999999999"), std::nullopt);
}

// The first case holds one picture in two forms, \shppict and its \nonshppict alternative, and
// must count as one. The second has two separate pictures, which also checks the plural wording.
TEST(RtfConvert, PicturesAreCountedOnceAndLeftOut) {
    tavvel_test::TempDir dir("rtf");
    const struct {
        const char* body;
        std::string markdown;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a{\\*\\shppict{\\pict\\pngblip 89504e47}}{\\nonshppict{\\pict\\wmetafile8 0100}}b",
         "ab",
         {"1 image in the RTF file was left out; Tavvel does not convert images from RTF"}},
        {"{\\pict 00}x{\\pict 11}",
         "x",
         {"2 images in the RTF file were left out; Tavvel does not convert images from RTF"}},
        {"none", "none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The upper-case extension must still give the source format "rtf", and the title is the
        // file name without it.
        tavvel_test::write_file(dir / "a.RTF", std::string("{\\rtf1 ") + c.body + "}");
        convert::CancelFlag cancel{false};
        auto doc = tavvel_test::convert_path(dir / "a.RTF", cancel);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->markdown, c.markdown);
        EXPECT_EQ(doc->warnings, c.warnings);
        EXPECT_EQ(doc->source_format, "rtf");
        EXPECT_EQ(doc->title, "a");
        EXPECT_TRUE(doc->assets.empty());
    }
}

TEST(RtfConvert, RefusalsHaveTheirWords) {
    // 2147483648 is one more than a signed 32-bit number can hold. The nesting of 100,000 is a
    // hundred times the limit, so it has to end in an ordinary error and not exhaust the stack.
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"cut mid-group", "{\\rtf1 {\\b text",
         "The RTF file ends before all its groups are closed."},
        {"closed too often", "{\\rtf1 a}}", "The RTF file closes a group it never opened."},
        {"backslash at the end", "{\\rtf1 a\\",
         "The RTF file ends in the middle of a control word."},
        {"parameter too large", "{\\rtf1 \\u2147483648 }",
         "The RTF file has a control word number out of range."},
        {"broken hex escape", "{\\rtf1 \\'g1}", "The RTF file has a broken hexadecimal escape."},
        {"100,000 deep", std::string(100000, '{') + std::string(100000, '}'),
         "The RTF file nests groups too deeply (more than 1000 levels)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto walked = rtf::to_markdown(c.text, std::nullopt);
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error().message(), c.error);
    }
    // The accepted side of two limits: exactly 1000 levels, and the lowest signed 32-bit number as
    // a parameter.
    EXPECT_TRUE(rtf::to_markdown(std::string(1000, '{') + std::string(1000, '}'), std::nullopt));
    EXPECT_TRUE(rtf::to_markdown("{\\rtf1 \\u-2147483648 x}", std::nullopt));

    tavvel_test::TempDir dir("rtf-errors");
    convert::CancelFlag cancel{false};
    auto missing = tavvel_test::convert_path(dir / "gone.rtf", cancel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    // Only a regular file is read, for the import and for the preview alike.
    for (const auto& special : tavvel_test::special_cases()) {
        SCOPED_TRACE(tavvel_test::special_kind_name(special.kind));
        // The kind's number gives each special file a path of its own, and the .rtf ending makes
        // sure the refusal is about the kind of file and not about its format.
        const auto path = dir / (std::string("special-") +
                                 std::to_string(static_cast<int>(special.kind)) + ".rtf");
        // Stays in scope for both the import and the preview below, which must give the same
        // reason.
        tavvel_test::SpecialFile file(special.kind, path);
        // If the special file could not be set up, the errors below would say nothing about its
        // kind.
        ASSERT_TRUE(file.made());
        auto doc = tavvel_test::convert_path(path, cancel);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message(), special.reason);
        auto page = tavvel_test::preview_path(path);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message(), special.reason);
    }
}

TEST(RtfConvert, ACancelFlagStopsALongWalk) {
    std::string text = "{\\rtf1 ";
    // Many paragraphs, so that a walk which looks at the flag only now and then still comes to a
    // check before the text ends.
    for (int i = 0; i < 10000; ++i) text += "w\\par ";
    text += "}";
    // The flag is set before the walk starts, so the result does not depend on timing or on a
    // second thread.
    convert::CancelFlag cancel{true};
    auto walked = rtf::to_markdown(text, std::nullopt, &cancel);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), "Conversion cancelled");
    // The same text with a clear flag converts, which shows that the refusal above came from the
    // flag and not from the length.
    convert::CancelFlag clear{false};
    EXPECT_TRUE(rtf::to_markdown(text, std::nullopt, &clear));
}

}  // namespace
