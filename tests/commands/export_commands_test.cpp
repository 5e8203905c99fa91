// `export_to_html` through the headless bridge: the page piece by piece for every font row,
// titles that need escaping, the title-and-date header, the content policy, and the
// arguments the bridge refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

using namespace tavvel_lib;

const std::string kLiberation = "/usr/share/fonts/truetype/liberation2/";
const std::string kOpenDyslexic = "/usr/share/fonts/opentype/opendyslexic/";
// The Lexend and Atkinson files come from the source tree, found through the build's
// TAVVEL_SOURCE_DIR. OpenDyslexic is read from the system font folder above, so it has to be
// installed where the tests run.
const std::string kNpm = std::string(TAVVEL_SOURCE_DIR) + "/third_party/fonts/";

// A page without a known font carries this stack twice, in the sheet's own --font-body and in the
// closing :root rule, so both must change together with this text.
const std::string kSystemStack =
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', 'Noto Sans', Helvetica, Arial, sans-serif";

// Gives one rule byte for byte, with the whole font file as base64, so a page matches only if it
// embeds the file unchanged and writes the descriptors in this order.
std::string face_rule(const std::string& family, const std::string& weight, const std::string& mime,
                      const std::string& format, const std::string& file) {
    const std::string bytes = tavvel_test::read_file(file);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string.
    EXPECT_FALSE(bytes.empty()) << file;
    return "@font-face{font-family:'" + family + "';font-weight:" + weight +
           ";font-style:normal;src:url(data:" + mime + ";base64," + util::base64_encode(bytes) +
           ") format('" + format + "');}\n";
}

// One request and what it must produce: `key` goes out as fontFamily, `faces` and `stack` are the
// two places where the page depends on it, and `name` only labels failures.
struct Font {
    const char* name;
    // The discarded state marks "send no key at all", because null is itself a value under test.
    Json key;  // absent when discarded
    std::string faces;
    std::string stack;
};

// The first three rows embed a regular and a bold face, and liberation-sans only names fonts. The
// last four must fall back to the system stack; "Lexend" with a capital is among them, so keys are
// matched by exact case. Each call reads six font files.
std::vector<Font> font_rows() {
    return {
        {"lexend", "lexend",
         face_rule("Lexend", "400", "font/ttf", "truetype",
                   kNpm + "lexend-deca/LexendDeca_400Regular.ttf") +
             face_rule("Lexend", "700", "font/ttf", "truetype",
                       kNpm + "lexend-deca/LexendDeca_700Bold.ttf"),
         "'Lexend', sans-serif"},
        {"atkinson", "atkinson",
         face_rule("Atkinson Hyperlegible", "400", "font/ttf", "truetype",
                   kNpm + "atkinson-hyperlegible/AtkinsonHyperlegible_400Regular.ttf") +
             face_rule("Atkinson Hyperlegible", "700", "font/ttf", "truetype",
                       kNpm + "atkinson-hyperlegible/AtkinsonHyperlegible_700Bold.ttf"),
         "'Atkinson Hyperlegible', sans-serif"},
        {"opendyslexic", "opendyslexic",
         face_rule("OpenDyslexic", "400", "font/otf", "opentype",
                   kOpenDyslexic + "OpenDyslexic-Regular.otf") +
             face_rule("OpenDyslexic", "700", "font/otf", "opentype",
                       kOpenDyslexic + "OpenDyslexic-Bold.otf"),
         "'OpenDyslexic', sans-serif"},
        {"liberation-sans names only", "liberation-sans", "",
         "'Liberation Sans', Arial, Helvetica, sans-serif"},
        {"absent", Json::value_t::discarded, "", kSystemStack},
        {"null", nullptr, "", kSystemStack},
        {"capital L", "Lexend", "", kSystemStack},
        {"empty", "", "", kSystemStack},
    };
}

// The result has the form YYYY-MM-DD, 10 characters and a terminator, which fits the 16-byte
// buffer. strftime returns the length without the terminator, and that becomes the string's
// length.
std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

class ExportCommands : public ::testing::Test {
  protected:
    // TZ is process-wide, and tzset makes the C library read it again. With UTC set, a date taken
    // in local time equals the one from today_utc().
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
    }
    shell::Response invoke(const Json& args) { return app_->invoke("export_to_html", args); }

    // Declared before app_ so that it is destroyed after it: the folder still exists while the app
    // shuts down.
    tavvel_test::TempDir dir_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

// Everything around the style sheet, which is the writer's own layout.
std::string page_around(const std::string& sheet, const std::string& title, const Font& font,
                        const std::string& header, const std::string& body) {
    // The rule with the font stack follows the sheet, so by the cascade it overrides the sheet's
    // own --font-body. An empty `header` still leaves its line feed, which gives two of them after
    // "<body>".
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'; "
           "object-src 'none'; base-uri 'none'; form-action 'none'\">\n<title>" +
           title + "</title>\n<style>\n" + font.faces + sheet +
           "\n:root { --font-body: " + font.stack + "; }\n</style>\n</head>\n<body>\n" + header +
           "\n" + body + "\n</body>\n</html>";
}

// The sheet between the faces and the closing rule of `page`.
std::string sheet_of(const std::string& page, const Font& font) {
    // The faces are part of the search text, so a page with wrong or missing faces isn't found
    // here and yields an empty sheet, which then fails the page comparison.
    const std::string open = "<style>\n" + font.faces;
    const auto begin = page.find(open);
    // Searching from the end finds the closing rule even if similar text stood earlier in the
    // sheet.
    const auto end = page.rfind("\n:root { --font-body: ");
    // The last condition keeps the unsigned subtraction below from wrapping. With no faces `open`
    // is 8 characters, so for a `begin` of 300 the closing rule must start at 308 or later.
    if (begin == std::string::npos || end == std::string::npos || end < begin + open.size())
        return {};
    return page.substr(begin + open.size(), end - begin - open.size());
}

// Runs 8 fonts, 3 titles and 2 header settings, 48 exports in all. The sheet is cut out of each
// page and put back into the expected one, so the page comparison proves only what surrounds it;
// the sheet's own text is checked after the loops.
TEST_F(ExportCommands, PageIsBuiltFromItsPiecesForEveryFontAndTitle) {
    const auto* entry = tavvel_test::program_table().find("export_to_html");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Export);
    EXPECT_EQ(entry->mode, CommandMode::Sync);

    struct Title {
        const char* raw;
        const char* escaped;
    };
    // The second title shows that single quotes stay as they are. The third shows that existing
    // entities aren't recognised: the ampersand of "&eacute;" is escaped again and gives
    // "&amp;eacute;".
    const Title titles[] = {
        {"", ""},
        {"Q&A <b> \"quoted\" 'kept'", "Q&amp;A &lt;b&gt; &quot;quoted&quot; 'kept'"},
        {"Caf&eacute; &amp; more", "Caf&amp;eacute; &amp;amp; more"}};
    // The dollar amounts must come out as plain text, and the single line break inside the
    // paragraph must stay a line feed, not become a <br>.
    const std::string content = "# Head\n\nSome $5 and $6.\nNext line ![pic](a.png)\n";
    const std::string body =
        "<h1>Head</h1>\n<p>Some $5 and $6.\nNext line <img src=\"a.png\" alt=\"pic\" /></p>\n";
    std::string first_sheet;
    for (const Font& font : font_rows()) {
        for (const Title& t : titles) {
            for (bool meta : {false, true}) {
                Json args{{"content", content}, {"title", t.raw}, {"includeMetadata", meta}};
                // The key is left out when discarded, so the command sees a missing argument and
                // not a null one.
                if (!font.key.is_discarded()) args["fontFamily"] = font.key;
                // Midnight may pass during the export, so the day is taken on both sides of the
                // call and either one is accepted.
                const std::string before = today_utc();
                const auto r = invoke(args);
                const std::string after = today_utc();
                ASSERT_TRUE(r.ok) << r.value;
                ASSERT_TRUE(r.value.is_string());
                const std::string page = r.value.get<std::string>();
                const std::string sheet = sheet_of(page, font);
                // The first sheet found becomes the reference that later pages, with other fonts
                // and titles, must equal.
                if (first_sheet.empty()) first_sheet = sheet;
                EXPECT_EQ(sheet, first_sheet) << "one style sheet for every page";
                // The title appears here in the same escaped form as in <title>. Without metadata
                // the result is empty and the date plays no part.
                auto header = [&](const std::string& date) {
                    return meta ? "<div class=\"export-meta\"><h1>" + std::string(t.escaped) +
                                      "</h1><p class=\"date\">" + date + "</p></div>"
                                : std::string();
                };
                // Comparing to a bool keeps a failure message down to the row's name, title and
                // setting; EXPECT_EQ would print whole pages with their base64 fonts.
                const bool matches =
                    page == page_around(sheet, t.escaped, font, header(before), body) ||
                    page == page_around(sheet, t.escaped, font, header(after), body);
                EXPECT_TRUE(matches) << font.name << " / \"" << t.raw << "\" / meta " << meta;
                // "</html>" is 7 characters, so nothing may follow it, not even a line feed.
                EXPECT_EQ(page.substr(page.size() - 7), "</html>");
            }
        }
    }
    // The sheet: starts and ends with a line feed, its properties and rules in order.
    ASSERT_FALSE(first_sheet.empty());
    EXPECT_EQ(first_sheet.front(), '\n');
    EXPECT_EQ(first_sheet.back(), '\n');
    // A leading line feed ties a selector to the start of its line: "\nh1 {" can't match inside
    // ".export-meta h1 {". The pieces indented by two spaces are the rules nested in the print
    // block.
    const char* ordered[] = {":root {",
                             "--font-body: " /* the default stack */,
                             "--font-mono: 'SF Mono', 'Fira Code', 'Fira Mono', 'Roboto Mono', "
                             "Menlo, Consolas, monospace;",
                             "--color-text: #1f2328;",
                             "--color-muted: #636c76;",
                             "--color-border: #d1d9e0;",
                             "--color-bg-code: #f6f8fa;",
                             "--color-bg-blockquote: #f6f8fa;",
                             "--color-link: #0969da;",
                             "* {",
                             "\nbody {",
                             "\nh1, h2, h3, h4, h5, h6 {",
                             "\nh1 {",
                             "\nh2 {",
                             "\nh3 {",
                             "\nh4 {",
                             "\np {",
                             "\na {",
                             "\na:hover {",
                             "\nul, ol {",
                             "\nli {",
                             "\nli > p {",
                             "\ninput[type=\"checkbox\"] {",
                             "\nblockquote {",
                             "\nblockquote > p {",
                             "\ncode {",
                             "\npre {",
                             "\npre code {",
                             "\ntable {",
                             "\nth, td {",
                             "\nth {",
                             "\ntr:nth-child(even) {",
                             "\nhr {",
                             "\nimg {",
                             "\ndel {",
                             "\n.export-meta {",
                             "\n.export-meta h1 {",
                             "\n.export-meta .date {",
                             "\n.formulas {",
                             "\n.formula {",
                             "\n.formula > code {",
                             "\n.formula-comment {",
                             "\n.formula-result {",
                             "\n.formula-result-error {",
                             "\nfigure.chart {",
                             "\nfigure.chart > svg {",
                             "\n@media print {",
                             "  body {",
                             "  pre {",
                             "  a {",
                             "  h1, h2, h3 {",
                             "  pre, blockquote, table, .formulas, figure.chart {"};
    std::size_t at = 0;
    for (const char* piece : ordered) {
        const auto found = first_sheet.find(piece, at);
        // This must stop the test: npos + 1 wraps to 0, and the next piece would be searched from
        // the start again.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        // Moving one past the start of a match keeps it from being found twice. ":root {" stands
        // at index 1, after the opening line feed, so the next search begins at 2.
        at = found + 1;
    }
    EXPECT_NE(first_sheet.find("--font-body: " + kSystemStack + ";"), std::string::npos);
}

// Checks literal text without page_around or sheet_of, so a mistake shared by those helpers and
// the page would still show here.
TEST_F(ExportCommands, EdgesOfThePage) {
    // Without a font the sheet follows "<style>" and its line feed directly; without the
    // header the body follows two line feeds after "<body>".
    auto r = invoke({{"content", "x"}, {"title", "t"}, {"includeMetadata", false}});
    ASSERT_TRUE(r.ok) << r.value;
    std::string page = r.value.get<std::string>();
    EXPECT_NE(page.find("<style>\n\n:root {\n"), std::string::npos);
    EXPECT_NE(page.find("<body>\n\n<p>x</p>\n\n</body>\n</html>"), std::string::npos);

    // Raw HTML passes through; the content policy keeps its scripts from running.
    r = invoke({{"content", "<script>alert(1)</script>\n\n<img src=x onerror=\"alert(2)\">"},
                {"title", "t"},
                {"includeMetadata", false}});
    ASSERT_TRUE(r.ok) << r.value;
    page = r.value.get<std::string>();
    EXPECT_NE(page.find("<script>alert(1)</script>"), std::string::npos);
    EXPECT_NE(page.find("<img src=x onerror=\"alert(2)\">"), std::string::npos);
    const auto policy = page.find("script-src 'none'");
    ASSERT_NE(policy, std::string::npos);
    // A policy in a meta element doesn't cover what comes before it, so it has to stand ahead of
    // the title and of the body's raw HTML.
    EXPECT_LT(policy, page.find("<title>"));

    // A leading front-matter block never reaches the page.
    r = invoke({{"content", "---\nid: doc-7\nmemory:\n  constraints: [private]\n---\nbody\n"},
                {"title", "t"},
                {"includeMetadata", false}});
    ASSERT_TRUE(r.ok) << r.value;
    page = r.value.get<std::string>();
    // Both a top-level value and one nested in a list are looked for, so the whole block must be
    // gone and not just its first line.
    EXPECT_EQ(page.find("doc-7"), std::string::npos);
    EXPECT_EQ(page.find("private"), std::string::npos);
    EXPECT_NE(page.find("\n<p>body</p>\n"), std::string::npos);
}

// Each case has exactly one fault, a missing key or a wrong type, and the refusal must name that
// key. An unknown font name or a null fontFamily is accepted, as font_rows() shows; a number is
// not.
TEST_F(ExportCommands, BridgeRefusesBadArgumentsInOrder) {
    struct Case {
        Json args;
        const char* key;
    };
    const Case cases[] = {
        {Json{{"title", "t"}, {"includeMetadata", true}}, "content"},
        {Json{{"content", 3}, {"title", "t"}, {"includeMetadata", true}}, "content"},
        {Json{{"content", "x"}, {"includeMetadata", true}}, "title"},
        {Json{{"content", "x"}, {"title", "t"}, {"includeMetadata", "yes"}}, "includeMetadata"},
        {Json{{"content", "x"}, {"title", "t"}}, "includeMetadata"},
        {Json{{"content", "x"}, {"title", "t"}, {"includeMetadata", true}, {"fontFamily", 1}},
         "fontFamily"},
    };
    for (const Case& c : cases) {
        const auto r = invoke(c.args);
        EXPECT_FALSE(r.ok) << c.args.dump();
        // Accepts an error given as a plain string or as structured JSON, which is searched in its
        // dumped form.
        const std::string text = r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        EXPECT_NE(
            text.find("invalid args `" + std::string(c.key) + "` for command `export_to_html`"),
            std::string::npos)
            << text;
    }
}

}  // namespace
