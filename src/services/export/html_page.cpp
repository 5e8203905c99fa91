/*
 * Builds a self-contained HTML page from a Markdown document. export_page renders the body, picks
 * the font CSS, escapes the title and joins them with the policy, the style sheet and the page
 * language. Front matter is kept out of the body, but page_language still reads it, so export_page
 * hands the full content to both. The Base64 font rules are built once and shared by later
 * exports.
 */
#include "services/export/html_page.hpp"

#include <ctime>

#include "filesystem/frontmatter.hpp"
#include "markdown/document.hpp"
#include "services/documents/memory_block.hpp"
#include "services/export/embedded_fonts.hpp"
#include "services/export/html_writer.hpp"
#include "util/hash.hpp"

namespace tavvel_lib::services::html_export {

namespace {

using export_fonts::EmbeddedFont;

// Names installed fonts only, so a page with this stack carries no font data. The style sheet
// repeats it as the default for --font-body.
constexpr std::string_view kSystemStack =
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', 'Noto Sans', Helvetica, Arial, sans-serif";

// A family whose regular and bold files are embedded in the page. css_name must be the same name
// that stack quotes first, or the browser would not connect the rule with the text.
struct FaceFamily {
    std::string_view key;
    std::string_view css_name;
    EmbeddedFont regular;
    EmbeddedFont bold;
    std::string_view mime;
    std::string_view format;
    std::string_view stack;
};

constexpr FaceFamily kLexend{
    "lexend",   "Lexend",   EmbeddedFont::LexendRegular, EmbeddedFont::LexendBold,
    "font/ttf", "truetype", "'Lexend', sans-serif"};
constexpr FaceFamily kAtkinson{"atkinson",
                               "Atkinson Hyperlegible",
                               EmbeddedFont::AtkinsonRegular,
                               EmbeddedFont::AtkinsonBold,
                               "font/ttf",
                               "truetype",
                               "'Atkinson Hyperlegible', sans-serif"};
constexpr FaceFamily kOpenDyslexic{"opendyslexic",
                                   "OpenDyslexic",
                                   EmbeddedFont::OpenDyslexicRegular,
                                   EmbeddedFont::OpenDyslexicBold,
                                   "font/otf",
                                   "opentype",
                                   "'OpenDyslexic', sans-serif"};
constexpr std::string_view kLiberationStack = "'Liberation Sans', Arial, Helvetica, sans-serif";

void append_face_rule(std::string& out, const FaceFamily& f, std::string_view weight,
                      EmbeddedFont font) {
    out.append("@font-face{font-family:'").append(f.css_name).append("';font-weight:");
    out.append(weight);
    out.append(";font-style:normal;src:url(data:").append(f.mime).append(";base64,");
    // Base64 has no quotes, brackets or spaces, so the data can stand in url() unquoted. It takes
    // 4 characters for every 3 font bytes.
    out.append(util::base64_encode(export_fonts::embedded_font(font)));
    out.append(") format('").append(f.format).append("');}\n");
}

std::string build_faces(const FaceFamily& f) {
    std::string out;
    // Two rules under one family name, told apart by weight, let the browser use the real bold
    // face instead of thickening the regular one.
    append_face_rule(out, f, "400", f.regular);
    append_face_rule(out, f, "700", f.bold);
    return out;
}

// Built once per process on first use; a concurrent first caller waits for the builder.
const std::string& faces_of(const FaceFamily& f) {
    // Compares addresses, not keys, so callers must pass the constants themselves; a copy would
    // fall through to OpenDyslexic. A new family needs its own branch here and a place in the list
    // in html_font_css.
    if (&f == &kLexend) {
        static const std::string text = build_faces(kLexend);
        return text;
    }
    if (&f == &kAtkinson) {
        static const std::string text = build_faces(kAtkinson);
        return text;
    }
    static const std::string text = build_faces(kOpenDyslexic);
    return text;
}

// The print block stays last: its selectors weigh the same as those above, and among equals the
// later rule wins. That is how body drops its 780px limit and goes from 16px to 12pt on paper.
constexpr std::string_view kStyleSheet = R"css(
:root {
  --font-body: -apple-system, BlinkMacSystemFont, 'Segoe UI', 'Noto Sans', Helvetica, Arial, sans-serif;
  --font-mono: 'SF Mono', 'Fira Code', 'Fira Mono', 'Roboto Mono', Menlo, Consolas, monospace;
  --color-text: #1f2328;
  --color-muted: #636c76;
  --color-border: #d1d9e0;
  --color-bg-code: #f6f8fa;
  --color-bg-blockquote: #f6f8fa;
  --color-link: #0969da;
}
* { box-sizing: border-box; }
body {
  font-family: var(--font-body);
  font-size: 16px;
  line-height: 1.7;
  color: var(--color-text);
  max-width: 780px;
  margin: 0 auto;
  padding: 3rem 2rem;
  -webkit-font-smoothing: antialiased;
  -moz-osx-font-smoothing: grayscale;
}
h1, h2, h3, h4, h5, h6 { margin-top: 1.5em; margin-bottom: 0.5em; font-weight: 600; line-height: 1.3; }
h1 { font-size: 2em; border-bottom: 1px solid var(--color-border); padding-bottom: 0.3em; }
h2 { font-size: 1.5em; border-bottom: 1px solid var(--color-border); padding-bottom: 0.3em; }
h3 { font-size: 1.25em; }
h4 { font-size: 1em; }
p { margin: 0.8em 0; }
a { color: var(--color-link); text-decoration: none; }
a:hover { text-decoration: underline; }
ul, ol { padding-left: 2em; margin: 0.5em 0; }
li { margin: 0.25em 0; }
li > p { margin: 0.25em 0; }
input[type="checkbox"] { margin-right: 0.5em; }
blockquote {
  margin: 1em 0;
  padding: 0.5em 1em;
  border-left: 4px solid var(--color-border);
  background: var(--color-bg-blockquote);
  color: var(--color-muted);
}
blockquote > p { margin: 0.3em 0; }
code {
  font-family: var(--font-mono);
  font-size: 0.875em;
  background: var(--color-bg-code);
  padding: 0.2em 0.4em;
  border-radius: 4px;
}
pre {
  background: var(--color-bg-code);
  padding: 1em;
  border-radius: 6px;
  overflow-x: auto;
  line-height: 1.5;
  margin: 1em 0;
}
pre code { background: none; padding: 0; font-size: 0.85em; }
table { border-collapse: collapse; width: 100%; margin: 1em 0; }
th, td { border: 1px solid var(--color-border); padding: 0.5em 0.75em; text-align: left; }
th { background: var(--color-bg-code); font-weight: 600; }
tr:nth-child(even) { background: #f9fafb; }
hr { border: none; border-top: 1px solid var(--color-border); margin: 2em 0; }
img { max-width: 100%; height: auto; }
del { color: var(--color-muted); }
.export-meta { margin-bottom: 2em; padding-bottom: 1em; border-bottom: 2px solid var(--color-border); }
.export-meta h1 { border-bottom: none; margin-top: 0; }
.export-meta .date { color: var(--color-muted); font-size: 0.9em; }
.formulas {
  margin: 1em 0;
  padding: 0.5em 0.75em;
  background: var(--color-bg-code);
  border-radius: 6px;
}
.formula {
  display: flex;
  flex-direction: row;
  align-items: baseline;
  justify-content: space-between;
  gap: 1.5em;
  padding: 0.15em 0;
}
.formula > code {
  background: none;
  padding: 0;
  font-size: 0.875em;
  white-space: pre-wrap;
  word-break: break-word;
}
.formula-comment { color: var(--color-muted); }
.formula-result {
  flex: none;
  font-family: var(--font-mono);
  font-size: 0.875em;
  font-variant-numeric: tabular-nums;
  color: var(--color-text);
}
.formula-result-error { color: #b42318; }
figure.chart { margin: 1em 0; text-align: center; }
figure.chart > svg { max-width: 100%; height: auto; }
@media print {
  body { padding: 0; max-width: none; font-size: 12pt; }
  pre { white-space: pre-wrap; word-break: break-word; }
  a { color: inherit; }
  h1, h2, h3 { page-break-after: avoid; }
  pre, blockquote, table, .formulas, figure.chart { page-break-inside: avoid; }
}
)css";

// Nothing the page holds runs: the content's raw HTML passes through, but no script, handler
// or javascript: link in it does anything.
constexpr std::string_view kContentPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'; object-src "
    "'none'; base-uri 'none'; form-action 'none'\">\n";

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    // The plain length is a lower bound, as escapes only make the text longer.
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

// Returns the font rules and the stack to use with them. The rules are empty unless the family is
// embedded, so no key, an unknown key and liberation-sans add no font data. Keys are compared
// exactly, so "Lexend" with a capital counts as unknown and gets the system stack, whereas
// family_for gives Liberation Sans for it.
FontCss html_font_css(std::optional<std::string_view> key) {
    if (!key) return {{}, kSystemStack};
    for (const FaceFamily* f : {&kLexend, &kAtkinson, &kOpenDyslexic})
        if (*key == f->key) return {faces_of(*f), f->stack};
    if (*key == "liberation-sans") return {{}, kLiberationStack};
    return {{}, kSystemStack};
}

// Starts from plain CommonMark and switches on the extensions an export supports.
markdown::ParseOptions export_parse_options() {
    markdown::ParseOptions options = markdown::ParseOptions::commonmark();
    // render_body removes the front matter before parsing, so the parser need not look for it, and
    // a rule of dashes opening the body stays ordinary Markdown.
    options.mask_front_matter = false;
    options.tables = true;
    options.strikethrough = true;
    options.task_lists = true;
    options.heading_attributes = true;
    return options;
}

Result<std::string> render_body(std::string_view content) {
    // Moves only this function's own view; the caller's content keeps its front matter.
    content.remove_prefix(markdown::front_matter_length(content));
    const markdown::Document doc = TRY(markdown::Document::parse(content, export_parse_options()));
    return render_html(doc);
}

// Picks the lang attribute from the first source that yields one: the language recorded in the
// front matter, then a guess from the body, then "en". It cannot fail, because a missing or
// unreadable block just leads to the next source.
std::string page_language(std::string_view content) {
    namespace mb = memory_block;
    // Every step must succeed for this source to count. A recorded language without a known code
    // returns nothing here and leaves the choice to the guess.
    if (auto parsed = filesystem::frontmatter::try_parse_frontmatter(content);
        parsed && parsed->first.tavvel)
        if (auto block = mb::from_yaml(*parsed->first.tavvel); block && block->language)
            if (auto code = mb::language_code(*block->language)) return *code;
    // The guess sees the body alone, so the keys and values of the front matter do not sway it.
    const std::string_view body = content.substr(markdown::front_matter_length(content));
    if (auto guessed = mb::bootstrap_memory_heuristic(body, "").language) return *guessed;
    return "en";
}

Result<std::string> export_page(std::string_view content, std::string_view title,
                                bool include_metadata, std::optional<std::string_view> font_key,
                                std::string_view date) {
    // Done first because it is the step that can fail; on an error no page is begun.
    const std::string body = TRY(render_body(content));
    const FontCss font = html_font_css(font_key);
    // Escaped once and used twice, in the title element and in the visible heading, so markup
    // characters in a title show as text in both.
    const std::string escaped_title = html_escape(title);
    std::string page;
    // The fonts and the body make up most of the size, so reserving for them avoids repeated
    // copying. The 1024 is room for the fixed markup and the title; a longer page still grows as
    // needed.
    page.reserve(body.size() + font.faces.size() + kStyleSheet.size() + 1024);
    page.append("<!DOCTYPE html>\n<html lang=\"" + page_language(content) +
                "\">\n<head>\n<meta charset=\"UTF-8\">\n<meta "
                "name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n");
    // A policy in a meta element governs only what follows it, so it must come before the title,
    // styles and body. It sets no limit on fonts or images, so the data: fonts still load.
    page.append(kContentPolicy);
    page.append("<title>").append(escaped_title).append("</title>\n<style>\n");
    page.append(font.faces);
    page.append(kStyleSheet);
    // Must follow the style sheet: both set --font-body on :root with equal weight, and the later
    // one wins. Placed before it, the chosen font would be overridden by the default stack.
    page.append("\n:root { --font-body: ").append(font.stack).append("; }\n");
    page.append("</style>\n</head>\n<body>\n");
    // Without metadata the title appears only in the title element, and the body starts directly
    // with the document's text.
    if (include_metadata) {
        page.append("<div class=\"export-meta\"><h1>").append(escaped_title);
        page.append("</h1><p class=\"date\">").append(date).append("</p></div>");
    }
    page.append("\n").append(body).append("\n</body>\n</html>");
    return page;
}

// Today's date in the machine's time zone, as year-month-day, or an empty string when the time
// cannot be converted.
std::string local_date_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, so exports running at once do not share the static
    // buffer that localtime uses.
    if (!::localtime_r(&now, &local)) return {};
    char buf[32];
    // n leaves out the terminating zero and is 10 for a four-digit year. A result that did not fit
    // would give 0 and so an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return std::string(buf, n);
}

}  // namespace tavvel_lib::services::html_export
