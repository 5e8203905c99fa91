// OpenDocument packages written by the test and converted in process: the body walk
// (paragraphs, headings, lists, tables, notes, pictures, objects), the title, the bounds of
// a table row and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "convert/converted.hpp"
#include "convert/limits.hpp"
#include "convert/odt.hpp"
#include "support/source_file.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"

namespace {

namespace convert = tavvel_lib::convert;
using tavvel_test::PackageMembers;

// The eight-byte PNG signature followed by plain text. The tests below expect it to be stored as a
// picture, so the converter must not need a decodable image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-a-png";

// Puts a body fragment inside a minimal content.xml. The namespace URIs are short made-up strings,
// so these tests depend on the reader going by the usual prefixes and not by the real URIs. The
// fragment is inserted as it stands and must already be escaped XML.
std::string content(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
           "xmlns:office=\"o\" xmlns:text=\"t\" xmlns:table=\"tb\" xmlns:draw=\"d\" "
           "xmlns:xlink=\"x\"><office:body><office:text>" +
           body + "</office:text></office:body></office:document-content>";
}
std::string p(const std::string& inner) { return "<text:p>" + inner + "</text:p>"; }
// The level is a string so that cases can pass values that are not plain numbers, such as "x" and
// "+2".
std::string h(const std::string& level, const std::string& inner) {
    return "<text:h text:outline-level=\"" + level + "\">" + inner + "</text:h>";
}
// href goes in unescaped, which lets a case write a character reference inside the path.
std::string img(const std::string& href) {
    return "<draw:frame><draw:image xlink:href=\"" + href + "\"/></draw:frame>";
}
// attrs is joined straight onto the element's name, so it must start with a space when it is not
// empty.
std::string cell(const std::string& inner, const std::string& attrs = "") {
    return "<table:table-cell" + attrs + ">" + p(inner) + "</table:table-cell>";
}
// Each string is one row, made of cells already joined together.
std::string table(const std::vector<std::string>& rows) {
    std::string out = "<table:table>";
    for (const auto& r : rows) out += "<table:table-row>" + r + "</table:table-row>";
    return out + "</table:table>";
}

// The outcome of one conversion in plain values. On failure error holds the message and the rest
// keep their defaults; on success error is empty.
struct Converted {
    std::string markdown, error;
    std::vector<std::string> warnings;
    std::size_t assets = 0;
    std::string title;
};

// Writes the members to a zip file in a temporary directory and converts it through the ODT entry
// point, with "fallback" as the title to use when the document has none. The directory is local to
// the call, so the results are copied out before it goes.
Converted convert_package(const PackageMembers& members, bool cancelled = false) {
    tavvel_test::TempDir dir("odt");
    const auto file = dir / "doc.odt";
    tavvel_test::write_package(file, members);
    // Set before the conversion starts, so a cancelled run does not depend on timing.
    convert::CancelFlag cancel{cancelled};
    // Calls the ODT converter directly on the opened file, without a lookup by extension.
    auto doc = tavvel_test::with_source(file, [&](const convert::SourceFile& s) {
        return convert::odt::convert(s, "fallback", "src", cancel);
    });
    Converted out;
    // Returns early with the message alone, since a failed result has no document to read.
    if (!doc) {
        out.error = doc.error().message();
        return out;
    }
    // Checked here so that every successful conversion in these tests confirms the format and that
    // the source path is passed through.
    EXPECT_EQ(doc->source_format, "odt");
    EXPECT_EQ(doc->source_path, "src");
    out.markdown = doc->markdown;
    out.warnings = doc->warnings;
    out.assets = doc->assets.size();
    out.title = doc->title;
    return out;
}

// A body fragment with its exact Markdown and its full list of warnings. Markdown ending in "img-"
// is matched as a prefix.
struct BodyCase {
    const char* name;
    std::string body;
    std::string markdown;
    std::vector<std::string> warnings;
};

TEST(OdtConvert, BodiesGiveTheirMarkdownAndWarnings) {
    // The opening tag is kept apart from its end so that a case can place several paragraphs or a
    // nested list inside one item.
    const std::string li = "<text:list-item>";
    // Outline levels show the bounds: 9 is cut to 6, "+2" reads as 2, and 0, "x", a missing level
    // and 256 all give 1. In the table case a span of 2 writes its value once and leaves one empty
    // cell, a repeat of 3 writes the value three times, and a repeat of 0 drops the cell, so
    // "kept" moves to the first column. The short rows are then filled up to three columns.
    const BodyCase cases[] = {
        {"paragraphs", p("one") + p("  two  ") + p(""), "one\n\ntwo", {}},
        {"heading levels",
         h("9", "A") + h("0", "B") + h("x", "C") + "<text:h>D</text:h>" + h("+2", "E") +
             h("256", "F"),
         "###### A\n\n# B\n\n# C\n\n# D\n\n## E\n\n# F",
         {}},
        {"spaces kept without a picture",
         p("a<text:s/><text:s/>b") + p("c<text:tab/>d"),
         "a  b\n\nc\td",
         {}},
        {"spaces collapsed beside a picture",
         p("a<text:s/><text:s/>b" + img("Pictures/a.png")),
         "a b\n\n![](assets/img-",
         {}},
        {"two paragraphs in one item",
         "<text:list>" + li + p("first") + p("second") + "</text:list-item></text:list>" +
             p("after"),
         "- first second\n\nafter",
         {}},
        {"a nested list stays in its item",
         "<text:list>" + li + p("outer") + "<text:list>" + li + p("inner") +
             "</text:list-item></text:list></text:list-item>" + li + p("next") +
             "</text:list-item></text:list>" + p("after"),
         "- outer inner\n- next\n\nafter",
         {}},
        {"a note's body does not swallow its paragraph",
         p("Before<text:note><text:note-citation>1</text:note-citation><text:note-body>" +
           p("Note text") + "</text:note-body></text:note> after"),
         "Note text\n\nBefore1 after",
         {}},
        {"span and repeat",
         table({cell("H1") + cell("H2") + cell("H3"),
                cell("s", " table:number-columns-spanned=\"2\"") + cell("t"),
                cell("r", " table:number-columns-repeated=\"3\""),
                cell("gone", " table:number-columns-repeated=\"0\"") + cell("kept")}),
         "| H1 | H2 | H3 |\n| --- | --- | --- |\n| s |  | t |\n| r | r | r |\n| kept |  |  |",
         {}},
        {"a self-closing cell is an empty cell",
         table({cell("a") + "<table:table-cell/>" + cell("c")}),
         "| a |  | c |\n| --- | --- | --- |",
         {}},
        {"a nested table goes into its cell",
         table({cell("x") + "<table:table-cell>" + table({cell("in1") + cell("in2")}) +
                "</table:table-cell>"}) +
             p("after"),
         "| x | in1 in2 |\n| --- | --- |\n\nafter",
         {}},
        {"markup-looking text stays text",
         p("a &lt;b&gt; tag &amp; <text:span>1 &lt; 2</text:span>"),
         "a \\<b> tag & 1 < 2",
         {}},
        {"linked and missing pictures",
         p("L" + img("https://example.com/a.png") + img("data:image/png;base64,AA") +
           img("Pictures/none.png") + "<draw:image/>"),
         "L<!-- [image omitted: linked file] --><!-- [image omitted: linked file] --><!-- "
         "[image omitted] --><!-- [image omitted] -->",
         {"2 images linked from outside the file were not downloaded",
          "2 images could not be read from the file and were left out"}},
        {"embedded objects",
         p("c<draw:frame><draw:object/></draw:frame>") + p("<draw:object/>"),
         "c<!-- [image omitted] -->\n\n<!-- [image omitted] -->",
         {"2 embedded objects (charts, formulas) were left out"}},
        {"no text", "", "", {}},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The picture is in every package, even where the body does not refer to it; an unused
        // member must cause no warning.
        const Converted got =
            convert_package({{"content.xml", content(c.body)}, {"Pictures/a.png", kPng}});
        // Fatal, so that a refused package shows its message and not a mismatch against empty
        // Markdown.
        ASSERT_EQ(got.error, "");
        // The rest of a stored picture's name is not spelled out in the cases, so these compare
        // just the text up to it.
        if (c.markdown.ends_with("img-"))
            EXPECT_TRUE(got.markdown.starts_with(c.markdown)) << got.markdown;
        else
            EXPECT_EQ(got.markdown, c.markdown);
        // Compares the whole list, so an extra warning or a different order fails too.
        EXPECT_EQ(got.warnings, c.warnings);
    }
}

// Common styles in styles.xml, automatic ones before the body of content.xml.
const std::string kCommonStyles =
    "<office:document-styles xmlns:office=\"o\" xmlns:style=\"s\" xmlns:fo=\"f\">"
    "<office:font-face-decls><style:font-face style:name=\"Typewriter\" "
    "style:font-pitch=\"fixed\"/></office:font-face-decls><office:styles>"
    "<style:style style:name=\"Strong_20_Emphasis\" style:family=\"text\">"
    "<style:text-properties fo:font-weight=\"bold\"/></style:style>"
    "<style:style style:name=\"Key\" style:family=\"text\" "
    "style:parent-style-name=\"Strong_20_Emphasis\"/>"
    "<style:style style:name=\"Unbold\" style:family=\"text\" style:parent-style-name=\"Key\">"
    "<style:text-properties fo:font-weight=\"normal\" fo:font-style=\"italic\"/></style:style>"
    "<style:style style:name=\"LoopA\" style:family=\"text\" style:parent-style-name=\"LoopB\"/>"
    "<style:style style:name=\"LoopB\" style:family=\"text\" style:parent-style-name=\"LoopA\"/>"
    "<style:style style:name=\"Preformatted_20_Text\" style:display-name=\"Preformatted Text\" "
    "style:family=\"paragraph\"/>"
    "<style:style style:name=\"Typed\" style:family=\"paragraph\">"
    "<style:text-properties style:font-name=\"Typewriter\"/></style:style>"
    "<style:style style:name=\"Key\" style:family=\"paragraph\"/>"
    "<style:style style:name=\"AgendaTitle\" style:family=\"paragraph\">"
    "<style:text-properties fo:font-weight=\"bold\"/></style:style>"
    "<style:style style:name=\"Table_20_Heading\" style:family=\"paragraph\">"
    "<style:text-properties fo:font-weight=\"bold\" fo:font-style=\"italic\"/></style:style>"
    "<style:style style:name=\"Note\" style:family=\"paragraph\" "
    "style:parent-style-name=\"Table_20_Heading\">"
    "<style:text-properties fo:font-style=\"italic\"/></style:style>"
    "</office:styles></office:document-styles>";

// Like content, but with automatic styles ahead of the body. T1 is bold by the numeric weight 700
// and P2 by keyword, while P1 and P3 set nothing themselves and take their effect from parents in
// kCommonStyles. A package built from this therefore needs styles.xml beside it.
std::string styled_content(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
           "xmlns:office=\"o\" xmlns:text=\"t\" xmlns:style=\"s\" xmlns:fo=\"f\" "
           "xmlns:dc=\"dc\"><office:automatic-styles>"
           "<style:style style:name=\"T1\" style:family=\"text\">"
           "<style:text-properties fo:font-weight=\"700\"/></style:style>"
           "<style:style style:name=\"P2\" style:family=\"paragraph\">"
           "<style:text-properties fo:font-weight=\"bold\"/></style:style>"
           "<style:style style:name=\"P1\" style:family=\"paragraph\" "
           "style:parent-style-name=\"Preformatted_20_Text\"/>"
           "<style:style style:name=\"P3\" style:family=\"paragraph\" "
           "style:parent-style-name=\"AgendaTitle\"/>"
           "</office:automatic-styles><office:body><office:text>" +
           body + "</office:text></office:body></office:document-content>";
}
// The style is given by its internal name, in which OpenDocument writes a space as _20_.
std::string span(const std::string& style, const std::string& inner) {
    return "<text:span text:style-name=\"" + style + "\">" + inner + "</text:span>";
}
// Looks up the paragraph family, which is separate from the text one: "Key" is bold in a span but
// plain on a paragraph.
std::string styled_p(const std::string& style, const std::string& inner) {
    return "<text:p text:style-name=\"" + style + "\">" + inner + "</text:p>";
}
// Carries an author, a date and a paragraph of its own, none of which may show up in the Markdown.
const std::string kAnnotation =
    "<office:annotation><dc:creator>Reviewer</dc:creator><dc:date>2026-12-17T19:36:37.78"
    "</dc:date><text:p>A remark.</text:p></office:annotation>";

// Covers how styles are resolved through parents, which of them give emphasis or code, and what is
// left out of the text.
TEST(OdtConvert, StylesGiveEmphasisAndCodeWhileCommentsAndDeletionsStayOut) {
    // Key has no properties and becomes bold through Strong_20_Emphasis. Unbold inherits from Key
    // but sets the weight back to normal and adds italic, so it gives *quoted*. LoopA and LoopB
    // name each other as parent; the lookup must end, and the text stays plain. Table_20_Heading's
    // own bold and italic are ignored, while its child Note is italic by its own setting and gives
    // *note*. In the code case, text:c="2" becomes two spaces and the empty paragraph an empty
    // line inside one fence.
    const BodyCase cases[] = {
        {"emphasis through common, inherited and automatic styles",
         p(span("Strong_20_Emphasis", "strong") + " " + span("Key", "key") + " " +
           span("Unbold", "quoted") + " " + span("T1", " heavy ") + " " +
           span("Key", "outer " + span("Unbold", "inner")) + " " + span("LoopA", "loop") + " " +
           span("Missing", "plain")),
         "**strong** **key** *quoted*  **heavy**  **outer** *inner* loop plain",
         {}},
        {"a bold paragraph style makes its text bold, a heading's does not",
         styled_p("P2", "all " + span("Unbold", "but")) +
             "<text:h text:style-name=\"P2\">Title</text:h>",
         "**all** *but*\n\n# Title",
         {}},
        {"a named paragraph style gives emphasis through its children; a table heading's "
         "does not",
         styled_p("P3", "agenda") + styled_p("AgendaTitle", "named") +
             styled_p("Table_20_Heading", "head") + styled_p("Note", "note"),
         "**agenda**\n\n**named**\n\nhead\n\n*note*",
         {}},
        {"paragraphs in a code style are one fenced block, shown as they are",
         styled_p("Preformatted_20_Text", "# comment") +
             styled_p("P1", "<text:s text:c=\"2\"/>a &lt;b&gt; `c` " + span("T1", "*d*")) +
             styled_p("P1", "") + styled_p("Typed", "#") + p("# text") +
             styled_p("Key", "not code"),
         "```\n# comment\n  a <b> `c` *d*\n\n#\n```\n\n\\# text\n\nnot code",
         {}},
        {"comments in headings and paragraphs and deleted text are left out",
         "<text:tracked-changes><text:changed-region text:id=\"c1\"><text:deletion>"
         "<office:change-info><dc:creator>Editor</dc:creator></office:change-info>"
         "<text:p>Withdrawn</text:p></text:deletion></text:changed-region></text:tracked-changes>"
         "<text:h text:outline-level=\"1\">" +
             kAnnotation + "Page Breaks</text:h>" +
             p("A <office:annotation office:name=\"r\"><dc:creator>R</dc:creator>"
               "<text:p>x</text:p></office:annotation>ranged<office:annotation-end "
               "office:name=\"r\"/> word<text:change text:change-id=\"c1\"/>."),
         "# Page Breaks\n\nA ranged word.",
         {"The document has 2 comments; they were not carried over",
          "The document contains tracked changes; it was converted as if all changes were "
          "accepted"}},
        {"text that would open a block is escaped in paragraphs, items and headings",
         p("# postmap hash:/etc/postfix/generic") + p("#") + p("&gt; q") + p("1. one") +
             "<text:list><text:list-item>" + p("- two") + "</text:list-item></text:list>" +
             h("2", "Number #"),
         "\\# postmap hash:/etc/postfix/generic\n\n\\#\n\n\\> q\n\n1\\. one\n\n- \\- two\n\n"
         "## Number \\#",
         {}},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both members are needed: the automatic styles in content.xml name parents that are
        // defined in styles.xml.
        const Converted got = convert_package(
            {{"content.xml", styled_content(c.body)}, {"styles.xml", kCommonStyles}});
        // Stops before the comparisons when the package was refused, so the message is what gets
        // shown.
        ASSERT_EQ(got.error, "");
        EXPECT_EQ(got.markdown, c.markdown);
        EXPECT_EQ(got.warnings, c.warnings);
    }
}

TEST(OdtConvert, MalformedXmlKeepsWhatCameBefore) {
    // A well-formed document that the next statement cuts short, which leaves the paragraph, the
    // body and the root element without end tags.
    const std::string whole = content(p("kept") + p("cut here"));
    // Keeps three characters from the start of "cut here", so the XML ends right after "cut".
    const Converted got =
        convert_package({{"content.xml", whole.substr(0, whole.find("cut here") + 3)}});
    // Broken XML is not a refusal here: the conversion succeeds with the text read up to the
    // break, including the unfinished paragraph.
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.markdown, "kept\n\ncut");
}

// Three spellings of one path, with a leading "./", with a leading slash and with the dot written
// as &#46;, must all lead to the member Pictures/a.png.
TEST(OdtConvert, APictureUsedTwiceIsStoredOnceAndPathsResolve) {
    const Converted got =
        convert_package({{"content.xml", content(p("a" + img("./Pictures/a.png")) +
                                                 p("b" + img("/Pictures/a.png")) +
                                                 p("c" + img("Pictures/a&#46;png")))},
                         {"Pictures/a.png", kPng}});
    ASSERT_EQ(got.error, "");
    // One stored picture for three references, so sharing goes by the resolved member and not by
    // the text of the href.
    EXPECT_EQ(got.assets, 1u);
    const std::string ref = "![](assets/img-";
    std::size_t count = 0;
    // Counts the references; searching again from at + 1 moves past the match just found.
    for (std::size_t at = got.markdown.find(ref); at != std::string::npos;
         at = got.markdown.find(ref, at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << got.markdown;
    // The picture follows its paragraph's text as a block of its own.
    EXPECT_TRUE(got.markdown.starts_with("a\n\n![](assets/img-")) << got.markdown;
    EXPECT_TRUE(got.warnings.empty());
}

// The title is trimmed and its entities are decoded, so " Plan &amp; scope " gives "Plan & scope".
// With two titles the later one is used. One that is blank or not valid UTF-8 gives way to the
// fallback and does not make the conversion fail.
TEST(OdtConvert, TitleComesFromMetaElseTheFallback) {
    const std::string meta_open =
        "<office:document-meta xmlns:office=\"o\" xmlns:dc=\"dc\"><office:meta>";
    const std::string meta_close = "</office:meta></office:document-meta>";
    const struct {
        const char* name;
        // nullopt means the package has no meta.xml at all, which differs from one with an empty
        // title.
        std::optional<std::string> meta;
        std::string title;
    } cases[] = {
        {"title", meta_open + "<dc:title> Plan &amp; scope </dc:title>" + meta_close,
         "Plan & scope"},
        {"last title wins", meta_open + "<dc:title>A</dc:title><dc:title>B</dc:title>" + meta_close,
         "B"},
        {"blank title", meta_open + "<dc:title>  </dc:title>" + meta_close, "fallback"},
        {"not UTF-8", meta_open + "<dc:title>\xff</dc:title>" + meta_close, "fallback"},
        {"no meta", std::nullopt, "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // content.xml is there in every case, because a package without it is refused before a
        // title could matter.
        PackageMembers members{{"content.xml", content(p("x"))}};
        if (c.meta) members.emplace_back("meta.xml", *c.meta);
        EXPECT_EQ(convert_package(members).title, c.title);
    }
}

// Checks the exact message of each refusal, then the neighbouring case of an oversized empty cell,
// which is cut instead of refused.
TEST(OdtConvert, RefusalsHaveTheirWords) {
    // A readable zip that holds another member but not the one with the body.
    EXPECT_EQ(convert_package({{"meta.xml", "<m/>"}}).error, "No content.xml found in ODT");
    // The byte \xc3 opens a two-byte sequence and "(" cannot continue it. In the body this is a
    // refusal, unlike in the title.
    EXPECT_EQ(convert_package({{"content.xml", content(p("a\xc3("))}}).error,
              "The document's content.xml is not valid UTF-8 text.");
    // The package itself is good, so the set flag is the one reason to refuse it.
    EXPECT_EQ(convert_package({{"content.xml", content(p("x"))}}, true).error,
              "Conversion cancelled");
    // 4 MiB of a single letter deflates far better than 200 to 1, so the ratio check refuses it
    // although the text is harmless XML.
    EXPECT_EQ(convert_package({{"content.xml", content(p(std::string(4 << 20, 'a')))}}).error,
              "content.xml inflates to more than 200 times its packed size; the file cannot be "
              "converted");
    // A value repeated past the widest row would lose text; empty repeats are cut.
    EXPECT_EQ(convert_package(
                  {{"content.xml",
                    content(table({cell("v", " table:number-columns-repeated=\"4294967295\"")}))}})
                  .error,
              std::string(convert::limits::kTableTooWide));
    // The cell is empty, and both its repeat and its span are 4294967295, the largest unsigned
    // 32-bit value. Their product does not fit in 32 bits, so the column count has to be capped
    // without wrapping round to a small number.
    const Converted wide = convert_package(
        {{"content.xml",
          content(table({"<table:table-cell table:number-columns-repeated=\"4294967295\" "
                         "table:number-columns-spanned=\"4294967295\"/>"}))}});
    ASSERT_EQ(wide.error, "");
    // One newline means two lines, the header and its rule, with none at the end.
    EXPECT_EQ(std::count(wide.markdown.begin(), wide.markdown.end(), '\n'), 1);
    // The header line is one opening bar plus two spaces and a bar per column, which is 1 + 3 ×
    // kMaxTableColumns characters when the row is cut exactly at the limit.
    EXPECT_EQ(wide.markdown.substr(0, wide.markdown.find('\n')).size(),
              1 + convert::limits::kMaxTableColumns * 3);
}

// Calls the content parser directly, so the cancellation must come from the parser itself and not
// from a check made earlier in convert.
TEST(OdtConvert, ACancelFlagSetBeforeTheWalkStopsIt) {
    tavvel_test::TempDir dir("odt-cancel");
    // The archive is there because the parser takes one as an argument; the XML it walks is the
    // separate string built below.
    tavvel_test::write_package(dir / "a.odt", {{"content.xml", content(p("x"))}});
    auto archive = tavvel_test::with_source(dir / "a.odt", [](const convert::SourceFile& s) {
        return convert::zip::Archive::open(s.fd);
    });
    // Fatal, since the archive is dereferenced in the call to the parser.
    ASSERT_TRUE(archive);
    std::string body;
    // 5,000 paragraphs give the walk a long run of elements in which to notice the flag.
    for (int i = 0; i < 5000; ++i) body += p("w");
    convert::assets::AssetCollector collector;
    // Set before the parser is called, so the result is the same on each run.
    convert::CancelFlag cancel{true};
    auto got = convert::odt::parse_odt_content_xml(content(body), *archive, collector, &cancel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Conversion cancelled");
}

}  // namespace
