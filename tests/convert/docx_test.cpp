// Word packages written by the test and converted in process: the body walk (runs, lists,
// links, tables, drawings, notes, text boxes), the warnings, the picture paths and the
// escaping of text that looks like markup.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "convert/converted.hpp"
#include "convert/docx.hpp"
#include "support/source_file.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"

namespace {

namespace convert = tavvel_lib::convert;
using tavvel_test::PackageMembers;
using tavvel_test::word_document;

// Only the eight-byte PNG signature is genuine, which is enough because the pictures are
// recognised and copied, not decoded. The explicit length takes exactly those eight bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-a-png";
const std::string kPng2 = std::string("\x89PNG\r\n\x1a\n", 8) + "another-png";

// The text is put in unescaped, so callers write entities such as &lt; themselves.
// xml:space="preserve" matters to the emphasis cases, which depend on spaces at the edges of a
// run. w:rPr is left out when there are no properties.
std::string run(const std::string& text, const std::string& props = "") {
    return "<w:r>" + (props.empty() ? "" : "<w:rPr>" + props + "</w:rPr>") +
           "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// `runs` can be any content a paragraph may hold, such as hyperlinks, drawings or tracked changes,
// not just the output of run().
std::string para(const std::string& runs, const std::string& ppr = "") {
    return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + runs + "</w:p>";
}
// Maps relationship ids to targets. `external` applies to the whole list, so one part cannot mix
// linked and packaged targets here. Targets are not escaped, so a case that needs an ampersand
// writes &amp; itself.
std::string rels(const std::vector<std::pair<std::string, std::string>>& entries,
                 bool external = false) {
    std::string out =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const auto& [id, target] : entries)
        out += "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"" +
               (external ? " TargetMode=\"External\"" : "") + "/>";
    return out + "</Relationships>";
}
// `id` must match an entry in the relationships part for the picture to be found; `descr` becomes
// the alternative text in the Markdown.
std::string drawing(const std::string& id, const std::string& descr = "") {
    return "<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"p\" descr=\"" + descr +
           "\"/><a:graphic><a:graphicData><a:blip r:embed=\"" + id +
           "\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}
// The graphic holds a c:chart where a picture would have an a:blip, so there is nothing to copy
// and the walk has to report a left-out drawing instead.
const std::string kChart =
    "<w:r><w:drawing><wp:inline><wp:docPr id=\"2\" name=\"c\"/><a:graphic><a:graphicData>"
    "<c:chart xmlns:c=\"c\" r:id=\"rIdC\"/></a:graphicData></a:graphic></wp:inline>"
    "</w:drawing></w:r>";

// Instance 1 counts "1.", "2." on a single level; instance 2 is a bullet list with two levels. Any
// other instance id is unknown, which the orphan case relies on.
const std::string kNumbering =
    "<w:numbering xmlns:w=\"w\">"
    "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
    "<w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"2\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
    "<w:lvlText w:val=\"*\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
    "</w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"2\"/></w:num></w:numbering>";
// Direct numbering is written with both level and instance. A style can be added to make the same
// paragraph a numbered heading, as in "# 1. Intro".
std::string numbered(const std::string& num, const std::string& text, int ilvl = 0,
                     const std::string& style = "") {
    return para(run(text), (style.empty() ? "" : "<w:pStyle w:val=\"" + style + "\"/>") +
                               "<w:numPr><w:ilvl w:val=\"" + std::to_string(ilvl) +
                               "\"/><w:numId w:val=\"" + num + "\"/></w:numPr>");
}
// The part opens with a separator note, as Word's own files do. Its text appears in no expected
// Markdown, so a converter that treated it as an ordinary note would fail.
std::string footnotes(const std::vector<std::pair<std::string, std::string>>& notes) {
    std::string out =
        "<w:footnotes xmlns:w=\"w\"><w:footnote w:type=\"separator\" w:id=\"-1\">"
        "<w:p><w:r><w:t>SEPARATOR</w:t></w:r></w:p></w:footnote>";
    for (const auto& [id, text] : notes)
        out += "<w:footnote w:id=\"" + id + "\">" + para(run(text)) + "</w:footnote>";
    return out + "</w:footnotes>";
}
// The id only finds the note; the number shown in the text depends on the order in which notes are
// first referred to.
std::string note_ref(const std::string& id) {
    return "<w:r><w:footnoteReference w:id=\"" + id + "\"/></w:r>";
}
// `tcpr` carries the cell's w:gridSpan or w:vMerge. The text is written even for a merge
// continuation, so that a case can show it being dropped.
std::string cell(const std::string& text, const std::string& tcpr = "") {
    return "<w:tc>" + (tcpr.empty() ? "" : "<w:tcPr>" + tcpr + "</w:tcPr>") + para(run(text)) +
           "</w:tc>";
}

// Character styles, one based on another, and paragraph styles for code: by name, by a
// monospace font, and through the styles they are based on.
const std::string kCharacterStyles =
    "<w:styles xmlns:w=\"w\">"
    "<w:style w:type=\"character\" w:styleId=\"StrongEmphasis\"><w:name w:val=\"Strong\"/>"
    "<w:rPr><w:b/></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"KeyTerm\"><w:name w:val=\"Key Term\"/>"
    "<w:basedOn w:val=\"StrongEmphasis\"/><w:rPr></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"Quoted\"><w:basedOn w:val=\"KeyTerm\"/>"
    "<w:rPr><w:i/></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"LoopA\"><w:basedOn w:val=\"LoopB\"/></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"LoopB\"><w:basedOn w:val=\"LoopA\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"PreformattedText\">"
    "<w:name w:val=\"Preformatted Text\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Listing\"><w:basedOn w:val=\"PreformattedText\"/>"
    "</w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Mono\"><w:rPr><w:rFonts w:ascii=\"Courier New\"/>"
    "</w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Sans\"><w:basedOn w:val=\"Mono\"/>"
    "<w:rPr><w:rFonts w:ascii=\"Liberation Sans\"/></w:rPr></w:style>"
    "<w:style w:type=\"table\" w:styleId=\"Grid\"><w:tblStylePr w:type=\"firstRow\">"
    "<w:rPr><w:b/></w:rPr></w:tblStylePr></w:style>"
    "</w:styles>";

// One document body with everything the conversion should give back for it.
struct Case {
    const char* name;
    PackageMembers extra;  // members beside word/document.xml
    std::string body;
    std::string markdown;
    std::vector<std::string> warnings;
    // Expected file names in order, each listed once however often the picture is shown. The
    // default lets cases without pictures leave it out.
    std::vector<std::string> assets = {};
};

tavvel_lib::Result<convert::ConvertedDocument> convert_members(const PackageMembers& members,
                                                               bool cancelled = false) {
    tavvel_test::TempDir dir("docx-test");
    const auto path = dir / "doc.docx";
    tavvel_test::write_package(path, members);
    convert::CancelFlag cancel{cancelled};
    return tavvel_test::with_source(path, [&](const convert::SourceFile& s) {
        return convert::docx::convert(s, convert::fallback_title(path),
                                      convert::source_path_text(path), cancel);
    });
}

// The table runs from inline text through lists, links, tables, pictures and notes to escaping and
// code. Each case compares the full Markdown, so blank lines between blocks count as much as the
// words.
TEST(DocxConvert, BodiesGiveTheirMarkdownAndWarnings) {
    // The name is worked out from the bytes with the library's own function, so the cases do not
    // fix its form. Two targets that lead to the same bytes share this one name.
    const std::string png_name =
        convert::assets::asset_file_name(std::vector<uint8_t>(kPng.begin(), kPng.end()), "png");
    // A few results traced. References to notes 2, 1, 2, 7 become [^1], [^2], [^1] and nothing,
    // because numbers follow first use and 7 has no text. A cell spanning two columns is followed
    // by an empty one, to keep the row as wide as the table. A code paragraph holding three
    // backticks gets a fence of four, or it would close its own block. In the picture case, "e-mf"
    // after the markup becomes BEMF, so nothing from the file name can end the HTML comment early.
    const std::vector<Case> cases = {
        {"adjacent bold runs share one marker",
         {},
         para(run("Hello ", "<w:b/>") + run("world", "<w:b/>")),
         "**Hello world**",
         {}},
        {"emphasis keeps its spaces outside; spaces alone stay unmarked",
         {},
         para(run("a") + run(" x ", "<w:i/>") + run("b") + run("   ", "<w:b/>") + run("c")),
         "a *x* b   c",
         {}},
        {"b with val 0 turns bold off; paragraph-mark bold does nothing",
         {},
         para(run("plain", "<w:b w:val=\"0\"/>"), "<w:rPr><w:b/></w:rPr>"),
         "plain",
         {}},
        {"deleted runs go, inserted runs stay, one warning",
         {},
         para(run("keep ") + "<w:del>" + run("gone") + "</w:del><w:ins>" + run("new") + "</w:ins>"),
         "keep new",
         {"The document contains tracked changes; it was converted as if all changes were "
          "accepted"}},
        {"a line break splits the paragraph, trailing spaces trimmed",
         {},
         para(run("one  ") + "<w:r><w:br/></w:r>" + run("two")),
         "one\ntwo",
         {}},
        {"bullets, levels and the blank line after a list",
         {{"word/numbering.xml", kNumbering}},
         numbered("2", "a") + numbered("2", "b") + numbered("2", "c", 1) + para(run("Next")),
         "- a\n- b\n  - c\n\nNext",
         {}},
        {"numbered heading, empty numbered and empty bullet paragraphs",
         {{"word/numbering.xml", kNumbering}},
         numbered("1", "Intro", 0, "Heading1") + numbered("1", "") + numbered("2", ""),
         "# 1. Intro\n\n2.",
         {}},
        {"an instance missing from numbering.xml is a plain list item",
         {{"word/numbering.xml", kNumbering}},
         numbered("9", "orphan", 3),
         "- orphan",
         {}},
        {"links: escaped URL, anchors and other schemes stay text, brackets escaped",
         {{"word/_rels/document.xml.rels", rels({{"r1", "https://example.com/a b(c)"},
                                                 {"r2", "file:///etc/passwd"},
                                                 {"r3", "mailto:x@example.com"}},
                                                true)}},
         para(run("see ") + "<w:hyperlink r:id=\"r1\">" + run("a]b", "<w:b/>") + "</w:hyperlink>" +
              run(" and ") + "<w:hyperlink w:anchor=\"x\">" + run("here") + "</w:hyperlink>" +
              run(" or ") + "<w:hyperlink r:id=\"r2\">" + run("file") + "</w:hyperlink>" +
              run(" or ") + "<w:hyperlink r:id=\"r3\">" + run(" mail ") + "</w:hyperlink>"),
         "see [**a\\]b**](https://example.com/a%20b%28c%29) and here or file or  [mail](mailto:"
         "x@example.com)",
         {}},
        {"a grid span adds an empty cell; a vertical merge continuation is empty",
         {},
         "<w:tbl><w:tr>" + cell("wide", "<w:gridSpan w:val=\"2\"/>") + "</w:tr><w:tr>" +
             cell("x", "<w:vMerge w:val=\"restart\"/>") + cell("y") + "</w:tr><w:tr>" +
             cell("hidden", "<w:vMerge/>") + cell("z") + "</w:tr></w:tbl>" + para(run("after")),
         "| wide |  |\n| --- | --- |\n| x | y |\n|  | z |\n\nafter",
         {}},
        {"a nested table flattens into its cell",
         {},
         "<w:tbl><w:tr><w:tc>" + para(run("outer")) + "<w:tbl><w:tr>" + cell("a") + cell("b") +
             "</w:tr><w:tr>" + cell("c") + "</w:tr></w:tbl></w:tc></w:tr></w:tbl>",
         "| outer a b / c |\n| --- |",
         {"Nested tables were flattened into the text of their cell"}},
        {"a chart gives the marker and the drawing warning",
         {},
         para(run("Chart: ") + kChart) + para(kChart),
         "Chart: <!-- [image omitted] -->\n\n<!-- [image omitted] -->",
         {"2 drawings (charts, shapes or other drawings) were left out"}},
        {"a target above the part's folder stays inside the package; one read per member",
         {{"word/_rels/document.xml.rels",
           rels({{"p1", "../media/a.png"}, {"p2", "/media/a.png"}})},
          {"media/a.png", kPng}},
         para(run("Logo ") + drawing("p1", "Chart [old]\n")) + para(drawing("p2")),
         "Logo\n\n![Chart \\[old\\]](assets/" + png_name + ")\n\n![](assets/" + png_name + ")",
         {},
         {png_name}},
        {"references in a target are resolved before it names a member",
         {{"word/_rels/document.xml.rels", rels({{"p1", "media/a&amp;b.png"}})},
          {"word/media/a&b.png", kPng}},
         para(drawing("p1")),
         "![](assets/" + png_name + ")",
         {},
         {png_name}},
        {"missing, linked and unsupported pictures; a label keeps letters and digits only",
         {{"word/_rels/document.xml.rels",
           rels({{"m", "media/none.png"}, {"u", "media/x.--><b>e-mf"}})},
          {"word/media/x.--><b>e-mf", "not a picture"}},
         para(drawing("m")) + para(drawing("gone")) + para(drawing("u")) +
             para("<w:r><w:pict><v:imagedata xmlns:v=\"v\"/></w:pict></w:r>"),
         "<!-- [image omitted] -->\n\n<!-- [image omitted] -->\n\n"
         "<!-- [image omitted: BEMF] -->\n\n<!-- [image omitted: linked file] -->",
         {"1 image in a format Tavvel cannot display (BEMF) was left out",
          "1 image linked from outside the file was not downloaded",
          "2 images could not be read from the file and were left out"}},
        {"notes are numbered by first reference and always written as definitions",
         {{"word/footnotes.xml", footnotes({{"1", "First note text"}, {"2", "Ibid."}})}},
         para(run("x") + note_ref("2") + run(" y") + note_ref("1") + run(" z") + note_ref("2") +
              note_ref("7")),
         "x[^1] y[^2] z[^1]\n\n[^1]: Ibid.\n[^2]: First note text",
         {"1 footnote or endnote reference(s) had no note text and were left out"}},
        {"one comment and three comments",
         {{"word/comments.xml",
           "<w:comments xmlns:w=\"w\"><w:comment w:id=\"1\"/><w:comment w:id=\"2\"/>"
           "<w:comment w:id=\"3\"/></w:comments>"}},
         para(run("text")),
         "text",
         {"The document has 3 comments; they were not carried over"}},
        {"a text box paragraph becomes a line of its paragraph",
         {},
         para(run("Outer") + "<w:r><w:pict><v:textbox xmlns:v=\"v\"><w:txbxContent>" +
              para(run("Inside")) + "</w:txbxContent></v:textbox></w:pict></w:r>"),
         "Outer\nInside",
         {}},
        {"text that looks like markup is escaped, also across runs and references",
         {},
         para(run("a &lt;script&gt; b &lt; c &lt;!x &lt;?y &lt;/z")) + para(run("&lt;b&gt;bold")) +
             para(run("&lt;") + run("i&gt;", "<w:b/>") + run("&lt;") + run("p&gt;")),
         "a \\<script> b < c \\<!x \\<?y \\</z\n\n\\<b>bold\n\n\\<**i>**\\<p>",
         {}},
        {"character styles give emphasis through their based-on chain; direct properties win",
         {{"word/styles.xml", kCharacterStyles}},
         para(run("strong", "<w:rStyle w:val=\"StrongEmphasis\"/>") + run(" ") +
              run("key", "<w:rStyle w:val=\"KeyTerm\"/>") + run(" ") +
              run("plain", "<w:rStyle w:val=\"KeyTerm\"/><w:b w:val=\"0\"/>") + run(" ") +
              run("both", "<w:rStyle w:val=\"Quoted\"/>") + run(" ") +
              run("loop", "<w:rStyle w:val=\"LoopA\"/>")),
         "**strong** **key** plain ***both*** loop",
         {}},
        {"paragraphs in a code style make one fenced block, shown as they are",
         {{"word/styles.xml", kCharacterStyles}},
         para(run("# comment"), "<w:pStyle w:val=\"PreformattedText\"/>") +
             para(run("  a &lt;b&gt; `c` *d*"), "<w:pStyle w:val=\"Listing\"/>") +
             para("", "<w:pStyle w:val=\"PreformattedText\"/>") +
             para(run("#"), "<w:pStyle w:val=\"PreformattedText\"/>") + para(run("# text")) +
             para(run("```"), "<w:pStyle w:val=\"Mono\"/>") +
             para(run("not code"), "<w:pStyle w:val=\"Sans\"/>"),
         "```\n# comment\n  a <b> `c` *d*\n\n#\n```\n\n\\# text\n\n````\n```\n````\n\nnot code",
         {}},
        {"text that would open a block or inline Markdown is escaped",
         {},
         para(run("# postmap hash:/etc/postfix/generic")) + para(run("#")) +
             para(run("&gt; quote")) + para(run("- item")) + para(run("1. first")) +
             para(run("[a] `b` *c* ~d~ _e_ &amp;f;")) +
             para(run("Title #"), "<w:pStyle w:val=\"Heading1\"/>"),
         "\\# postmap hash:/etc/postfix/generic\n\n\\#\n\n\\> quote\n\n\\- item\n\n1\\. first\n\n"
         "\\[a\\] \\`b\\` \\*c\\* \\~d\\~ \\_e\\_ \\&f;\n\n# Title \\#",
         {}},
        {"a cut-off part keeps the text before the damage",
         {},
         para(run("whole")) + "<w:p><w:r><w:t>cut sho",
         "whole\n\ncut sho",
         {"The document's XML is malformed; conversion stopped at the damaged part"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, and the document part still has to be added, so the extra members
        // are copied first.
        PackageMembers members = c.extra;
        // The helper wraps the body in a complete document part. The cut-off case then loses
        // everything from </w:body> on, which leaves its last w:t, w:r and w:p open.
        std::string doc = word_document(c.body);
        // The cut-off case ends the document part where its body does.
        if (std::string(c.name).rfind("a cut-off", 0) == 0)
            doc = doc.substr(0, doc.find("</w:body>"));
        members.insert(members.begin(), {"word/document.xml", doc});
        auto result = convert_members(members);
        // An ASSERT leaves the whole test, not just this case, and it has to come first because
        // the lines below read the value that a failed result does not have.
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->markdown, c.markdown);
        // Order counts here: the picture case expects the unsupported format first, then the
        // linked file, then the unreadable images.
        EXPECT_EQ(result->warnings, c.warnings);
        // Only the names are compared. As they are derived from the content, a picture with other
        // bytes would be expected to show up under another name.
        std::vector<std::string> names;
        for (const auto& a : result->assets) names.push_back(a.name);
        EXPECT_EQ(names, c.assets);
        EXPECT_EQ(result->source_format, "docx");
    }
}

// The title is trimmed and its character references are resolved, so R&amp;D &#x41; reads "R&D A".
// A blank title counts as none, and an empty second dc:title does not wipe out the first.
TEST(DocxConvert, TitleComesFromCorePropertiesElseTheFileStem) {
    const std::string doc = word_document(para(run("x")));
    // The element is left open on purpose; each case appends its titles and the closing tag.
    const std::string core_head = "<cp:coreProperties xmlns:cp=\"cp\" xmlns:dc=\"dc\">";
    struct TitleCase {
        std::string core;
        std::string title;
    } cases[] = {
        {"", "doc"},
        {core_head + "<dc:title>  Annual report  </dc:title></cp:coreProperties>", "Annual report"},
        {core_head + "<dc:title>R&amp;D &#x41;</dc:title></cp:coreProperties>", "R&D A"},
        {core_head + "<dc:title>   </dc:title></cp:coreProperties>", "doc"},
        {core_head + "<dc:title>First</dc:title><dc:title/></cp:coreProperties>", "First"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.core);
        PackageMembers members = {{"word/document.xml", doc}};
        // An empty string stands for a package with no core properties part at all, which is
        // different from a part with a blank title.
        if (!c.core.empty()) members.push_back({"docProps/core.xml", c.core});
        auto result = convert_members(members);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->title, c.title);
    }
}

// The messages are compared word for word, since they are what the user gets to read.
TEST(DocxConvert, RefusalsHaveTheirWords) {
    // The sizes are picked around the limits. 4 MiB of one repeated letter is far below 64 MiB but
    // packs at well over 200 to 1, so the ratio is what refuses it. 64 MiB plus one byte of text
    // is over the part limit even before its markup is counted, and although it packs just as
    // steeply, the size is the reason given. A document part with invalid UTF-8 is reported in the
    // same words as a missing one.
    struct Refusal {
        const char* name;
        PackageMembers members;
        bool cancelled;
        std::string error;
    } cases[] = {
        {"no document part",
         {{"word/other.xml", "<x/>"}},
         false,
         "No word/document.xml found in DOCX"},
        {"a document part that is not UTF-8",
         {{"word/document.xml", std::string("<w:document>\xff\xfe</w:document>")}},
         false,
         "No word/document.xml found in DOCX"},
        {"cancelled before the document is read",
         {{"word/document.xml", word_document(para(run("x")))}},
         true,
         "Conversion cancelled"},
        // A bomb is refused with the bound it broke, never as a package without a document.
        {"a document part that inflates too steeply",
         {{"word/document.xml", word_document(para(run(std::string(4 << 20, 'a'))))}},
         false,
         "word/document.xml inflates to more than 200 times its packed size; the file cannot "
         "be converted"},
        {"a document part larger than the part limit",
         {{"word/document.xml", word_document(para(run(std::string((64 << 20) + 1, 'a'))))}},
         false,
         "word/document.xml is larger than 64 MiB; the file cannot be converted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = convert_members(c.members, c.cancelled);
        // The error can only be read from a failed result, so a conversion that succeeds must end
        // the test here.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
    // The remaining inputs are not packages with odd members but paths that are no package at all,
    // so they are created directly instead of through convert_members.
    tavvel_test::TempDir dir("docx-test");
    tavvel_test::write_file(dir / "plain.docx", "not a zip at all, just text");
    convert::CancelFlag cancel{false};
    // The title and source text are fixed to "s" because each of these calls is expected to fail
    // before either could matter. The cancel flag is shared and stays unset, so no refusal can
    // come from it.
    const auto docx = [&](const std::filesystem::path& path) {
        return tavvel_test::with_source(path, [&](const convert::SourceFile& s) {
            return convert::docx::convert(s, "s", "s", cancel);
        });
    };
    auto not_zip = docx(dir / "plain.docx");
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error().message(), "Not a zip archive");
    // Nothing was written under this name, and the message is the system's own for a path that
    // does not exist.
    auto missing = docx(dir / "none.docx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    // Only a regular file is opened as a package; a pipe or a device neither stalls nor
    // floods the reader.
    for (const auto& special : tavvel_test::special_cases()) {
        SCOPED_TRACE(tavvel_test::special_kind_name(special.kind));
        // The kind's number is part of the name, so each special file gets its own path in the
        // shared directory.
        const auto path = dir / ("special" + std::to_string(static_cast<int>(special.kind)));
        // The object lives until the end of the loop body, so it spans the conversion attempt
        // below.
        tavvel_test::SpecialFile file(special.kind, path);
        // Without this check, a special file that could not be created would be mistaken for a
        // wrong refusal of a missing path.
        ASSERT_TRUE(file.made());
        auto refused = docx(path);
        ASSERT_FALSE(refused);
        // The expected reason belongs to the kind, so a pipe and a device may be refused in
        // different words.
        EXPECT_EQ(refused.error().message(), special.reason);
    }
}

// The note and the body both use instance 1. The note counts 1 and 2 and the body still begins at
// 1; with shared counters, whichever was converted later would carry on from the other.
TEST(DocxConvert, NotesNumberedListsDoNotDisturbTheBody) {
    // Two numbered paragraphs are needed: the second shows that counting does work inside a note,
    // and that its paragraphs are joined by a space into one definition.
    const std::string notes = "<w:footnotes xmlns:w=\"w\"><w:footnote w:id=\"1\">" +
                              numbered("1", "in note") + numbered("1", "again") +
                              "</w:footnote></w:footnotes>";
    auto result =
        convert_members({{"word/document.xml",
                          word_document(para(run("x") + note_ref("1")) + numbered("1", "body"))},
                         {"word/numbering.xml", kNumbering},
                         {"word/footnotes.xml", notes}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->markdown, "x[^1]\n\n1. body\n\n[^1]: 1. in note 2. again");
}

}  // namespace

namespace {

// Calls the walk directly instead of converting a package, because the test's own picture reader
// can then raise the flag at a known point in the middle of the document.
TEST(DocxConvert, ACancelFlagSetDuringTheWalkStopsIt) {
    namespace docx = convert::docx;
    // Both ids are known, so a walk that went on after the flag would ask for the second picture
    // and raise the count to 2.
    docx::Rels rels = {{"p1", {"media/a.png", false}}, {"p2", {"media/b.png", false}}};
    std::string many;
    // The long tail leaves the walk plenty to do after the picture, so a flag that is checked only
    // now and then still has to be noticed before the end.
    for (int i = 0; i < 100000; ++i) many += para(run("paragraph " + std::to_string(i)));
    // `reads` is the number of times the picture reader may be called: once, for the picture that
    // sets the flag.
    struct Case {
        const char* name;
        std::string body;
        int reads;
    } cases[] = {
        {"the next picture is not read", para(drawing("p1")) + para(drawing("p2")), 1},
        {"the text after the picture is not walked to its end", para(drawing("p1")) + many, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        convert::CancelFlag cancel{false};
        int reads = 0;
        // The count goes up before the flag is set, and the picture is still returned as found, so
        // the walk can only stop because of the flag and not because a read failed.
        const docx::ReadMedia read_media = [&](const std::string&) {
            ++reads;
            cancel.store(true);
            return docx::MediaRead{docx::MediaRead::Kind::Found,
                                   std::vector<uint8_t>(kPng.begin(), kPng.end())};
        };
        // Empty numbering and notes are enough, as these bodies hold no lists and no note
        // references. They are made anew for each case, together with the collector and the output
        // count, so nothing carries over.
        convert::docx_numbering::Numbering numbering;
        docx::Notes notes;
        convert::assets::AssetCollector collector;
        uint64_t output_bytes = 0;
        const docx::WalkContext context{numbering, rels,   notes,       read_media,
                                        collector, cancel, output_bytes};
        // The walk takes the full document part, not the bare body, so the same wrapper is used as
        // for whole packages.
        auto result = docx::walk(context, docx::WalkMode::Body, word_document(c.body));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Conversion cancelled");
        // The error alone would not show when the walk stopped; the count shows that no further
        // picture was asked for.
        EXPECT_EQ(reads, c.reads);
    }
}

// Relative targets start from the folder "word", and a leading slash starts from the package root.
// Each ".." removes one folder and has no effect at the root, so "../../../../a.png" ends as
// "a.png" and cannot leave the package. Single dots and doubled slashes vanish, outer spaces are
// trimmed and %20 becomes a space.
TEST(DocxConvert, TargetsResolveInsideThePackage) {
    struct Case {
        const char* target;
        const char* member;
    } cases[] = {
        {"media/a.png", "word/media/a.png"},     {"../media/a.png", "media/a.png"},
        {"../../../../a.png", "a.png"},          {"/word/media/a.png", "word/media/a.png"},
        {"./media/./a.png", "word/media/a.png"}, {" media/a%20b.png ", "word/media/a b.png"},
        {"media//a.png", "word/media/a.png"}};
    for (const auto& c : cases)
        EXPECT_EQ(convert::docx::resolve_target("word", c.target), c.member) << c.target;
}

// Only the last extension is removed, so "tricky.final.pdf" keeps "tricky.final", while the
// leading dot of ".hidden" does not begin an extension. In ".docx." the final dot alone is the
// extension. A name that is not valid UTF-8 gives "Untitled", but the source path keeps its
// readable parts and shows the bad byte as U+FFFD, the bytes EF BF BD.
TEST(ConverterContract, FallbackTitleAndSourcePath) {
    struct Case {
        std::string path;
        std::string title;
        std::string source;
    } cases[] = {
        {"/d/tricky.final.pdf", "tricky.final", "/d/tricky.final.pdf"},
        {"/d/.hidden", ".hidden", "/d/.hidden"},
        {"/d/report", "report", "/d/report"},
        {"/d/bad\xff.docx", "Untitled", "/d/bad\xEF\xBF\xBD.docx"},
        {"/d/.docx.", ".docx", "/d/.docx."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert::fallback_title(c.path), c.title) << c.path;
        EXPECT_EQ(convert::source_path_text(c.path), c.source) << c.path;
    }
    // The limit is passed in MiB and not in bytes, and the sentence is the same one the oversized
    // document part gets above, with the part's name put in front.
    EXPECT_EQ(convert::part_too_large("content.xml", 64).message(),
              "content.xml is larger than 64 MiB; the file cannot be converted");
}

}  // namespace
