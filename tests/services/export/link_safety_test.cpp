// The schemes an export keeps live: link targets and picture sources judged the way a browser
// reads them, raw HTML's URL attributes renamed out of play, and the HTML page and the PDF
// that carry only safe links whatever the Markdown holds.

#include <gtest/gtest.h>

#include <string>

#include "services/export/html_page.hpp"
#include "services/export/link_safety.hpp"
#include "services/export/pdf_renderer.hpp"
#include "support/pdf_values.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::services;
using export_links::neutralize_raw_html;
using export_links::safe_image_source;
using export_links::safe_link_target;

// One URL has two verdicts because the rules differ: `mailto:` is accepted as a link but not as a
// picture, and a base64 PNG in a `data:` URL the other way round.
struct Target {
    const char* url;
    bool link;
    bool picture;
};

TEST(LinkSafety, KeepsOnlySchemesThatRunNothingAndReadNoLocalFile) {
    // The verdict rests on a list of accepted schemes, so an unknown one such as `tel:` is refused
    // as well. Leading spaces and control characters are skipped, and tabs and line breaks inside
    // the scheme are ignored, as browsers do; `java\tscr\nipt\r:` therefore counts as
    // `javascript:`. A target with no scheme is a path and is kept, unless it begins with two
    // slashes or backslashes in any mix, since that names another host.
    const Target cases[] = {
        {"https://example.com/a?b=1#c", true, true},
        {"HTTP://example.com", true, true},
        {"mailto:a@b.c", true, false},
        {"MailTo:a@b.c", true, false},
        {"#section-2", true, true},
        {"", true, true},
        {"notes/a.md", true, true},
        {"../up/a.png", true, true},
        {"?q=1", true, true},
        {"a/b:c", true, true},                        // the colon comes after a slash: a path
        {"java script:alert(1)", true, true},         // a space is no scheme character: a path
        {"%6Aavascript:alert(1)", true, true},        // escapes are not decoded into a scheme
        {"\xC2\xA0javascript:alert(1)", true, true},  // no-break space is no control: a path
        {"javascript:alert(1)", false, false},
        {"JaVaScRiPt:alert(1)", false, false},
        {"  javascript:alert(1)", false, false},
        {"\x01\x1F javascript:alert(1)", false, false},
        {"java\tscr\nipt\r:alert(1)", false, false},
        {"javascript:alert(1) \x7F", false, false},
        {"vbscript:msgbox", false, false},
        {"VBScript:msgbox", false, false},
        {"file:///etc/passwd", false, false},
        {"FILE:/etc/passwd", false, false},
        {"data:text/html,<script>alert(1)</script>", false, false},
        {"data:image/svg+xml,<svg onload=alert(1)>", false, false},
        {"data:image/png;base64,iVBORw0KGgo=", false, true},
        {"DATA:Image/JPEG,abc", false, true},
        {"data:image/webp;base64,UklGRg==", false, true},
        {"data:image/png", false, false},
        {"//evil.example/share", false, false},
        {"\\\\evil.example\\share", false, false},
        {"/\\evil.example", false, false},
        {"/absolute/path.png", true, true},
        {"tel:+481234", false, false},
        {"x-custom+scheme.1:thing", false, false},
    };
    for (const Target& t : cases) {
        // PrintToString shows control characters as escapes, so a failing row with a tab or a
        // no-break space can be told apart in the log.
        EXPECT_EQ(safe_link_target(t.url), t.link) << "link " << testing::PrintToString(t.url);
        EXPECT_EQ(safe_image_source(t.url), t.picture)
            << "picture " << testing::PrintToString(t.url);
    }
}

// The expected text repeats the input except for the attribute's new name; the value is left as it
// was written.
struct Raw {
    const char* html;
    const char* expected;  // nullptr: unchanged
};

TEST(LinkSafety, RenamesRawUrlAttributesWithUnsafeValues) {
    // Values are judged after their character references are decoded: `&#106;` is `j`, so
    // `&#106;avascript:x` is refused. Numeric references count even without a semicolon, but
    // `&colonx` stays plain text. In `srcset` and `values`, which hold lists, one refused entry
    // renames the whole attribute. The prefix goes in front of the name as written, so its case
    // and an `xlink:` remain. Markup that ends inside a tag is escaped instead, because the page's
    // next characters would otherwise become part of that tag.
    const Raw cases[] = {
        {"<a href=\"https://ok.example\">", nullptr},
        {"<a href=\"javascript:alert(1)\">", "<a data-unsafe-href=\"javascript:alert(1)\">"},
        {"<A HREF='JaVaScRiPt:x'>", "<A data-unsafe-HREF='JaVaScRiPt:x'>"},
        {"<a href=javascript:x>", "<a data-unsafe-href=javascript:x>"},
        {"<a href = \"javascript:x\">", "<a data-unsafe-href = \"javascript:x\">"},
        {"<a/href=\"javascript:x\">", "<a/data-unsafe-href=\"javascript:x\">"},
        {"<a title=\"t\"href=\"javascript:x\">",
         "<a title=\"t\"data-unsafe-href=\"javascript:x\">"},
        {"<a href=\"&#106;avascript:x\">", "<a data-unsafe-href=\"&#106;avascript:x\">"},
        {"<a href=\"&#x6A&#X61vascript:x\">", "<a data-unsafe-href=\"&#x6A&#X61vascript:x\">"},
        {"<a href=\"javascript&colon;x\">", "<a data-unsafe-href=\"javascript&colon;x\">"},
        {"<a href=\"java&Tab;script:x\">", "<a data-unsafe-href=\"java&Tab;script:x\">"},
        {"<a href=\"java&#9;script:x\">", "<a data-unsafe-href=\"java&#9;script:x\">"},
        {"<a href=\"&#0000032;javascript:x\">", "<a data-unsafe-href=\"&#0000032;javascript:x\">"},
        {"<a href=\"javascript&colonx\">", nullptr},  // no reference without its semicolon
        {"<a href=\"page?a=1&b=2\">", nullptr},
        {"<img src=\"data:text/html,x\">", "<img data-unsafe-src=\"data:text/html,x\">"},
        {"<img src=\"data:image/png;base64,AA==\">", nullptr},
        {"<img srcset=\"a.png 1x, javascript:x 2x\">",
         "<img data-unsafe-srcset=\"a.png 1x, javascript:x 2x\">"},
        {"<form action=\"javascript:x\"><button formaction=vbscript:y>",
         "<form data-unsafe-action=\"javascript:x\"><button data-unsafe-formaction=vbscript:y>"},
        {"<iframe src=\"file:///etc/passwd\">", "<iframe data-unsafe-src=\"file:///etc/passwd\">"},
        {"<svg><a xlink:href=\"javascript:x\">",
         "<svg><a data-unsafe-xlink:href=\"javascript:x\">"},
        {"<svg><set attributeName=\"href\" to=\"javascript:x\">",
         "<svg><set attributeName=\"href\" data-unsafe-to=\"javascript:x\">"},
        {"<animate values=\"https://a;javascript:x\">",
         "<animate data-unsafe-values=\"https://a;javascript:x\">"},
        {"<a title=\"javascript:fine as words\" href=\"#top\">", nullptr},
        // A tag a browser sees where a naive reader sees a comment or an attribute value.
        {"<style><!-- </style><a href=\"javascript:x\"> -->",
         "<style><!-- </style><a data-unsafe-href=\"javascript:x\"> -->"},
        {"<x title=\"</style><a href=javascript:x>\">",
         "<x title=\"</style><a data-unsafe-href=javascript:x>\">"},
        {"<div>text</div>", nullptr},
        {"</a href=\"javascript:x\">", nullptr},  // an end tag's attributes do nothing
        // Markup that would run on into the page after it is written as text.
        {"<a href=\"https://ok.example\"", "&lt;a href=&quot;https://ok.example&quot;"},
        {"<div>\n<a title=\"", "&lt;div&gt;\n&lt;a title=&quot;"},
        {"x <", "x &lt;"},
    };
    for (const Raw& c : cases) {
        // A null `expected` falls back to the input, so those rows check that the text comes back
        // unchanged.
        EXPECT_EQ(neutralize_raw_html(c.html), c.expected ? c.expected : c.html) << c.html;
    }
}

TEST(LinkSafety, ScanningRawHtmlStaysBoundedOnUnclosedTagStarts) {
    // Every "<a" starts a tag that runs to the one ">" at the end: read again and again,
    // this would cost the square of its length; it is written as text instead.
    std::string many;
    // This gives 200000 tag starts in about 600000 characters. If the scan ran to the end from
    // each one, it would pass over some 300000 characters on average, about 60 billion steps in
    // total.
    for (int i = 0; i < 200000; ++i) many += "<a ";
    many += ">";
    const std::string out = neutralize_raw_html(many);
    // No bracket may be left, so the text was escaped to its end and not just up to some limit.
    EXPECT_EQ(out.find('<'), std::string::npos);
    EXPECT_NE(out.find("&lt;a "), std::string::npos);
}

// `body` is the rendered fragment without the surrounding page, as render_body returns it.
struct Page {
    const char* name;
    const char* markdown;
    const char* body;
};

TEST(LinkSafety, TheHtmlPageWritesUnsafeLinksAndPicturesAsText) {
    // A refused link loses its anchor but keeps the marks and pictures inside it, whereas a
    // refused picture is reduced to the plain words of its description. An autolink's words are
    // its address, so that address stays readable as text. In the last row the raw block ends at
    // the blank line, inside an open quote. Escaping it keeps the next paragraph from being read
    // as an attribute value. The link there is kept because `=` cannot occur in a scheme, which
    // makes `href=javascript:alert(1)` a path.
    const Page cases[] = {
        {"inline link", "[click here](javascript:alert(1))\n", "<p>click here</p>\n"},
        {"mixed case and spaces", "[a](<  JaVaScRiPt:alert(1)>)\n", "<p>a</p>\n"},
        {"entity-encoded", "[a](&#106;avascript:alert(1))\n", "<p>a</p>\n"},
        {"entity-encoded colon", "[a](javascript&colon;alert(1))\n", "<p>a</p>\n"},
        {"vbscript", "[a](vbscript:msgbox)\n", "<p>a</p>\n"},
        {"file", "[a](file:///etc/passwd)\n", "<p>a</p>\n"},
        {"data link", "[a](data:text/html;base64,PHNjcmlwdD4=)\n", "<p>a</p>\n"},
        {"autolink", "<javascript:alert(1)>\n", "<p>javascript:alert(1)</p>\n"},
        {"reference link", "[a][r]\n\n[r]: javascript:alert(1)\n", "<p>a</p>\n"},
        {"marks inside stay", "[*b* `c`](javascript:x)\n", "<p><em>b</em> <code>c</code></p>\n"},
        {"a picture inside an unsafe link stays", "[![p](https://x/p.png)](javascript:x)\n",
         "<p><img src=\"https://x/p.png\" alt=\"p\" /></p>\n"},
        {"unsafe picture", "![the *alt* text](javascript:alert(1))\n", "<p>the alt text</p>\n"},
        {"unsafe picture in a safe link", "[![p](file:///x.png)](https://ok)\n",
         "<p><a href=\"https://ok\">p</a></p>\n"},
        {"raster data picture", "![p](data:image/png;base64,AA==)\n",
         "<p><img src=\"data:image/png;base64,AA==\" alt=\"p\" /></p>\n"},
        {"safe ones stay", "[a](https://x) [b](mailto:a@b.c) [c](#top) [d](notes.md) <https://y>\n",
         "<p><a href=\"https://x\">a</a> <a href=\"mailto:a@b.c\">b</a> <a href=\"#top\">c</a> "
         "<a href=\"notes.md\">d</a> <a href=\"https://y\">https://y</a></p>\n"},
        {"raw inline HTML", "a <a href=\"javascript:x\">b</a>\n",
         "<p>a <a data-unsafe-href=\"javascript:x\">b</a></p>\n"},
        {"raw HTML block", "<div><a href='vbscript:x'>b</a></div>\n",
         "<div><a data-unsafe-href='vbscript:x'>b</a></div>\n"},
        {"raw block left open inside a tag", "<div title=\"\n\n[x](href=javascript:alert(1))\n",
         "&lt;div title=&quot;\n<p><a href=\"href=javascript:alert(1)\">x</a></p>\n"},
    };
    for (const Page& c : cases) {
        // These rows pass through parser and writer together, so they also show that the parser's
        // decoding of entities and reference links happens before the target is judged.
        auto body = html_export::render_body(c.markdown);
        ASSERT_TRUE(body) << c.name;
        EXPECT_EQ(*body, c.body) << c.name;
    }
}

TEST(LinkSafety, ThePdfCarriesNoLinkAnnotationWithAnUnsafeScheme) {
    // The fonts are read from fixed system paths, so the test needs the Liberation fonts installed
    // there.
    const std::string lib = "/usr/share/fonts/truetype/liberation2/";
    const pdf_export::RenderFonts fonts{lib + "LiberationSans-Regular.ttf",
                                        lib + "LiberationSans-Regular.ttf",
                                        lib + "LiberationMono-Regular.ttf"};
    // Refused links stand both in a paragraph and in table cells, and one accepted link is placed
    // in each, so the check cannot pass merely because links are missing altogether.
    const std::string markdown =
        "Go [safe](https://ok.example/page) or [bad](JaVaScRiPt:alert(1)) or "
        "[file](file:///etc/passwd) or <vbscript:x> or [data](data:text/html,x).\n\n"
        "| [cell](javascript:y) | [mail](mailto:a@b.c) |\n|---|---|\n";
    auto pdf = pdf_export::render_pdf(markdown, pdf_export::PdfStyle{}, fonts, {});
    ASSERT_TRUE(pdf) << pdf.error().message();
    tavvel_test::TempDir dir;
    auto uris = tavvel_test::pdf_values(*pdf, dir, "/URI (", ')');
    // Sorting makes the comparison independent of the order in which the annotations are stored in
    // the PDF.
    std::sort(uris.begin(), uris.end());
    // The full list is compared instead of searching for refused schemes, so an extra link of any
    // kind, or a lost accepted one, fails as well.
    EXPECT_EQ(uris, (std::vector<std::string>{"https://ok.example/page", "mailto:a@b.c"}));
    // The words of the dropped links are still printed.
    const auto in = dir / "in.pdf";
    tavvel_test::write_file(in, *pdf);
    // The `-` sends the extracted text to standard output, where run_process collects it.
    const auto text = tavvel_test::run_process("/usr/bin/pdftotext", {in.string(), "-"});
    for (const char* words : {"bad", "file", "vbscript:x", "data", "cell"})
        EXPECT_NE(text.out.find(words), std::string::npos) << words << "\n" << text.out;
}

}  // namespace
