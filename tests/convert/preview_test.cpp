// The read-only HTML preview of RTF and ODT files: the fixed heads, the body of each walk,
// the refusals, and a scan of every page made from the fixtures and fuzz seeds for tags and
// attributes outside the short list the page may hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "convert/html_preview.hpp"
#include "convert/limits.hpp"
#include "convert/odt_preview.hpp"
#include "convert/rtf.hpp"
#include "support/process.hpp"
#include "support/source_file.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"

namespace {

namespace fs = std::filesystem;
namespace convert = tavvel_lib::convert;

// The exact end of every page. The equality tests append it to the expected body, and the markup
// scan cuts it off before looking at tags.
const std::string kTail = "</body>\n</html>";

// Wraps a body in the least content.xml these tests need. The body goes in as raw XML, so a caller
// that wants a literal "<" must write it escaped.
std::string odt_content(const std::string& body) {
    return "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\" xmlns:table=\"tb\">"
           "<office:body><office:text>" +
           body + "</office:text></office:body></office:document-content>";
}

TEST(HtmlPreview, RtfPagesHaveTheirHeadAndBody) {
    // A closing \par leaves an empty last paragraph in the page, as the third case shows. Picture
    // data vanishes without splitting the text around it, and byte E8 becomes č only because the
    // file names code page 1250.
    const struct {
        const char* rtf;
        std::string body;
    } cases[] = {
        {"{\\rtf1 {\\b bold} plain\\par x}", "<p><strong>bold</strong> plain</p><p>x</p>"},
        {"{\\rtf1 \\b\\i both\\par after}", "<p><strong><em>both</em></strong></p><p>after</p>"},
        {"{\\rtf1 a < b & \"c\"\\par}", "<p>a &lt; b &amp; &quot;c&quot;</p><p></p>"},
        {"{\\rtf1 x{\\pict 0a0b}{\\*\\shppict{\\pict 0c}}y}", "<p>xy</p>"},
        {"{\\rtf1\\ansicpg1250 \\'e8}", "<p>č</p>"},
    };
    tavvel_test::TempDir dir("preview-rtf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtf);
        // The upper-case extension checks that the format is recognised whatever its case.
        tavvel_test::write_file(dir / "a.RTF", c.rtf);
        auto page = tavvel_test::preview_path(dir / "a.RTF");
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(*page, std::string(convert::rtf::kPreviewHead) + c.body + kTail);
    }
    // The comparisons above use this same constant on the expected side, so they could not notice
    // a damaged head; its two ends are checked against literal text here.
    EXPECT_TRUE(convert::rtf::kPreviewHead.starts_with("<!DOCTYPE html>\n<html>\n"));
    EXPECT_TRUE(convert::rtf::kPreviewHead.ends_with("</style>\n</head>\n<body>"));
}

TEST(HtmlPreview, OdtPagesHaveTheirHeadAndBody) {
    // Builds one cell with one paragraph. The attributes are glued to the tag name, so a non-empty
    // string must begin with a space.
    const auto cell = [](const std::string& text, const std::string& attrs = "") {
        return "<table:table-cell" + attrs + "><text:p>" + text + "</text:p></table:table-cell>";
    };
    // A heading without an outline level becomes h1, a list item's paragraph loses its own p tags,
    // and a tab turns into four no-break spaces. In the table case a repeat of 2 on a cell
    // spanning 3 columns writes the cell twice, each copy with its colspan, and not one cell of
    // colspan 6.
    const struct {
        const char* name;
        std::string body;
        std::string html;
    } cases[] = {
        {"empty heading", "<text:h text:outline-level=\"2\"/><text:h>T</text:h>",
         "<h2></h2><h1>T</h1>"},
        {"paragraph in a list item",
         "<text:list><text:list-item><text:p>a &lt; b &amp; "
         "c</text:p></text:list-item></text:list>",
         "<ul><li>a &lt; b &amp; c</li></ul>"},
        {"line break and tab", "<text:p>a<text:line-break/>b<text:tab/>c</text:p>",
         "<p>a<br>b\u00A0\u00A0\u00A0\u00A0c</p>"},
        {"span and repeat",
         "<table:table><table:table-row>" +
             cell("v", " table:number-columns-spanned=\"3\" table:number-columns-repeated=\"2\"") +
             cell("w") + "</table:table-row></table:table>",
         "<table><tr><td colspan=\"3\">v</td><td colspan=\"3\">v</td><td>w</td></tr></table>"},
        {"markup stays text", "<text:p>&lt;script&gt;x&lt;/script&gt;</text:p>",
         "<p>&lt;script&gt;x&lt;/script&gt;</p>"},
    };
    tavvel_test::TempDir dir("preview-odt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A package with content.xml as its only entry is enough for a page.
        tavvel_test::write_package(dir / "a.odt", {{"content.xml", odt_content(c.body)}});
        auto page = tavvel_test::preview_path(dir / "a.odt");
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(*page, std::string(convert::odt::kPreviewHead) + c.html + kTail);
    }
    // Rows past 1000 columns, as the import takes them: empty repeats and spans stop at the
    // edge, and a value beyond it refuses the page instead of being dropped.
    const std::string repeated = " table:number-columns-repeated=\"4294967295\"";
    // The repeat and span of 4294967295 are the largest 32-bit unsigned value, far past the
    // 1000-column edge. In the third row the span of "a" already fills all 1000 columns, so "b"
    // lands outside and the page is refused. In the fourth, 999 columns and "b" make exactly 1000,
    // and the cell left over is empty, so it is dropped and two cells remain.
    const struct {
        const char* name;
        std::string row;
        std::size_t cells;  // the <td> elements of the page, when it is made
        std::string error;
    } wide_rows[] = {
        {"an empty cell repeated", cell("", repeated), 1000, ""},
        {"a value repeated", cell("x", repeated), 0, std::string(convert::limits::kTableTooWide)},
        {"a value after a span to the edge",
         cell("a", " table:number-columns-spanned=\"4294967295\"") + cell("b"), 0,
         std::string(convert::limits::kTableTooWide)},
        {"an empty cell after a span to the edge",
         cell("a", " table:number-columns-spanned=\"999\"") + cell("b") + cell(""), 2, ""},
    };
    for (const auto& w : wide_rows) {
        SCOPED_TRACE(w.name);
        tavvel_test::write_package(
            dir / "wide.odt",
            {{"content.xml", odt_content("<table:table><table:table-row>" + w.row +
                                         "</table:table-row></table:table>")}});
        auto wide = tavvel_test::preview_path(dir / "wide.odt");
        // An empty error text marks a row that must give a page; the cell count is compared only
        // for those.
        if (!w.error.empty()) {
            ASSERT_FALSE(wide);
            EXPECT_EQ(wide.error().message(), w.error);
            continue;
        }
        ASSERT_TRUE(wide) << wide.error().message();
        std::size_t cells = 0;
        // Searches for "<td" without the closing bracket so that cells carrying a colspan count
        // too. "<table" and "<tr" do not match it.
        for (std::size_t at = wide->find("<td"); at != std::string::npos;
             at = wide->find("<td", at + 1))
            ++cells;
        EXPECT_EQ(cells, w.cells);
    }
}

TEST(HtmlPreview, RefusalsHaveTheirWords) {
    tavvel_test::TempDir dir("preview-refusals");
    // The content is no real document; the expected refusal is about the extension.
    tavvel_test::write_file(dir / "a.docx", "x");
    tavvel_test::write_file(dir / "plain.odt", "not a package");
    tavvel_test::write_file(dir / "cut.rtf", "{\\rtf1 {\\b x");
    // A readable package that lacks content.xml, unlike plain.odt, which is no package at all.
    tavvel_test::write_package(dir / "empty.odt", {{"meta.xml", "<m/>"}});
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"a.docx", "HTML preview not supported for docx files"},
        {"notes", "File has no extension"},
        {"cut.rtf", "The RTF file ends before all its groups are closed."},
        {"empty.odt", "No content.xml found in ODT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "notes" names no file: its refusal comes from the name alone.
        auto page = fs::exists(dir / c.name) ? tavvel_test::preview_path(dir / c.name)
                                             : convert::convert_to_html({dir / c.name, -1});
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message(), c.error);
    }
    // Only the failure is checked here, not its wording.
    EXPECT_FALSE(tavvel_test::preview_path(dir / "plain.odt"));
}

// Every tag of the body is one of the list; the only attribute is a digits-only colspan.
void expect_only_allowed_markup(const std::string& page, std::string_view head) {
    // The scan covers the body alone, as the head holds tags outside the list. A failed ASSERT
    // leaves just this helper, and the caller goes on with its next file.
    ASSERT_TRUE(page.starts_with(head));
    ASSERT_TRUE(page.ends_with(kTail));
    const std::string body = page.substr(head.size(), page.size() - head.size() - kTail.size());
    static const std::set<std::string> kAllowed = {"p",  "strong", "em", "h1", "h2",
                                                   "h3", "h4",     "h5", "h6", "ul",
                                                   "li", "table",  "tr", "td", "br"};
    // The groups are the slash, the name and everything up to the bracket: <td colspan="3"> gives
    // "", "td" and " colspan="3"" with its leading space. A comment or doctype gives an empty
    // name, which is not in the list and so fails.
    static const std::regex kTag("<(/?)([a-zA-Z0-9]*)([^>]*)>");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kTag);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        const std::string attrs = (*it)[3];
        EXPECT_TRUE(kAllowed.count(name)) << "tag " << it->str();
        // regex_match must cover the whole attribute text, so a second attribute beside colspan
        // fails, as does any attribute on a closing tag.
        if (!attrs.empty())
            EXPECT_TRUE(name == "td" && (*it)[1].length() == 0 &&
                        std::regex_match(attrs, std::regex(" colspan=\"[0-9]+\"")))
                << "attributes " << it->str();
    }
    // No "<" reaches the body except as one of the tags above.
    std::size_t tags = 0, angles = 0;
    // Counts whole matches to compare with the bare "<" characters. Text such as "<p<b>" is one
    // match but holds two of them, and a "<" that is never closed is no match, so either makes the
    // counts differ.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kTag);
         it != std::sregex_iterator(); ++it)
        ++tags;
    for (char c : body) angles += c == '<';
    EXPECT_EQ(angles, tags);
}

TEST(HtmlPreview, PagesOfFixturesAndSeedsHoldOnlyTheListedMarkup) {
    const fs::path root(TAVVEL_SOURCE_DIR);
    const fs::path made = fs::path(TAVVEL_BIN_DIR).parent_path() / "convert-fixtures";
    std::vector<fs::path> files;
    tavvel_test::TempDir dir("preview-seeds");
    // Seeds of the two walks: RTF files as they are, ODT bodies placed in a package.
    for (const char* seeds : {"fuzz/corpus/rtf", "fuzz/corpus/odt"}) {
        // A missing seed directory throws and fails the test, whereas a missing fixture directory
        // further down is skipped.
        for (const auto& e : fs::directory_iterator(root / seeds)) {
            const bool rtf = std::string(seeds).ends_with("rtf");
            // The ending is added to the seed's full name, so seeds that differ only in their
            // extension keep separate files. It also decides which head is expected at the end.
            const fs::path target = dir / (e.path().filename().string() + (rtf ? ".rtf" : ".odt"));
            if (rtf)
                fs::copy_file(e.path(), target);
            else
                tavvel_test::write_package(target,
                                           {{"content.xml", tavvel_test::read_file(e.path())}});
            files.push_back(target);
        }
    }
    for (const char* format : {"odt", "rtf"}) {
        if (!fs::exists(made / format))
            continue;  // made by the fixture tests when LibreOffice is here
        for (const auto& e : fs::directory_iterator(made / format)) files.push_back(e.path());
    }
    // With an empty list the loop below would pass without checking a page.
    ASSERT_GE(files.size(), 2u);
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        auto page = tavvel_test::preview_path(f);
        // Every seed must give a page, not just avoid a crash, so a seed that the converter
        // refuses cannot be added to these two corpus directories without failing here.
        ASSERT_TRUE(page) << page.error().message();
        expect_only_allowed_markup(*page, f.extension() == ".rtf" ? convert::rtf::kPreviewHead
                                                                  : convert::odt::kPreviewHead);
    }
}

}  // namespace
