// The document's title is written into the exported page as text, never as markup: in the
// page's <title> and in the header shown with the metadata.

#include <gtest/gtest.h>

#include <string>

#include "services/export/html_page.hpp"

namespace {

namespace html_export = tavvel_lib::services::html_export;

// Takes the text from just after the first `open` up to the first `close` that follows it. When a
// marker is absent, the text returned begins with "<missing" or "<unclosed" and equals no expected
// title, so the failed comparison names the marker.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
    const std::size_t from = page.find(open);
    if (from == std::string::npos) return "<missing " + open + ">";
    const std::size_t start = from + open.size();
    const std::size_t end = page.find(close, start);
    if (end == std::string::npos) return "<unclosed " + open + ">";
    return page.substr(start, end - start);
}

TEST(HtmlExportTitle, TheTitleIsEscapedWhereverItIsShown) {
    const struct {
        const char* title;
        const char* written;
    } cases[] = {
        {"Plain title", "Plain title"},
        {"</title><script>alert(1)</script>",
         "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"Q&A \"draft\" <v2>", "Q&amp;A &quot;draft&quot; &lt;v2&gt;"},
        {"Already &amp; escaped", "Already &amp;amp; escaped"},
        {"Owner's notes", "Owner's notes"},
    };
    for (const bool with_metadata : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.title) + (with_metadata ? " (with metadata)" : ""));
            auto page =
                html_export::export_page("Body text.\n", c.title, with_metadata, {}, "2026-01-02");
            // Ends the test on an error, since the checks below dereference the page.
            ASSERT_TRUE(page) << page.error().message();
            EXPECT_EQ(between(*page, "<title>", "</title>"), c.written);
            // The whole page is searched, so a script title written raw in a second place would
            // fail too.
            EXPECT_EQ(page->find("<script"), std::string::npos);
            // First and last closing tag at one position means the title added none of its own;
            // the comparison above already fails if there is none.
            EXPECT_EQ(page->find("</title>"), page->rfind("</title>"));
            if (with_metadata)
                EXPECT_EQ(between(*page, "<div class=\"export-meta\"><h1>", "</h1>"), c.written);
            else
                EXPECT_EQ(page->find("export-meta\"><h1>"), std::string::npos);
        }
    }
}

}  // namespace
