// The export's HTML writer: the forms of its extensions, the CommonMark spec's examples
// beside the cmark-gfm tool's output, and hostile input (deep nesting, a large text).

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "markdown/document.hpp"
#include "services/export/html_page.hpp"
#include "services/export/html_writer.hpp"
#include "services/export/link_safety.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib;
using services::html_export::render_body;

// A failed render is recorded without ending the test. The empty string returned then fails the
// caller's comparison too, and a table of cases goes on to its next row.
std::string body(const std::string& markdown) {
    auto r = render_body(markdown);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
}

struct Case {
    const char* name;
    const char* markdown;
    const char* html;
};

TEST(HtmlWriter, WritesTheExportsFormsOfEachExtension) {
    // Rows that say a feature is off pin the parse options. With footnotes on, `[^1]: n` would
    // become a note; here it is a link definition with the label `^1` and the target `n`, so
    // `a[^1]` turns into a link to `n`. The comparison covers the whole output, line breaks
    // included, so a change in the writer's spacing also shows up here.
    const Case cases[] = {
        {"open and ticked task items", "- [ ] a\n- [x] b\n",
         "<ul>\n<li><input disabled=\"\" type=\"checkbox\"/>\na</li>\n"
         "<li><input disabled=\"\" type=\"checkbox\" checked=\"\"/>\nb</li>\n</ul>\n"},
        {"a plain item has no box", "- [y] a\n", "<ul>\n<li>[y] a</li>\n</ul>\n"},
        {"aligned and plain columns", "| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n",
         "<table>\n<thead>\n<tr>\n<th style=\"text-align: left\">a</th>\n"
         "<th style=\"text-align: center\">b</th>\n<th style=\"text-align: right\">c</th>\n"
         "<th>d</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td style=\"text-align: left\">1</td>\n"
         "<td style=\"text-align: center\">2</td>\n<td style=\"text-align: right\">3</td>\n"
         "<td>4</td>\n</tr>\n</tbody>\n</table>\n"},
        {"a table of only a header has no body", "| a |\n|---|\n",
         "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n"},
        {"strikethrough", "~~gone~~ kept\n", "<p><del>gone</del> kept</p>\n"},
        {"heading attributes give id and class only", "## Title {#top .a .b key=v}\n",
         "<h2 id=\"top\" class=\"a b\">Title</h2>\n"},
        {"attribute values are escaped", "# T {#a\"b}\n", "<h1 id=\"a&quot;b\">T</h1>\n"},
        {"fenced code with a language", "```rust extra\nfn x() {}\n```\n",
         "<pre><code class=\"language-rust\">fn x() {}\n</code></pre>\n"},
        {"dollars stay text: math is off", "$x$ and $$y$$\n", "<p>$x$ and $$y$$</p>\n"},
        {"footnotes are off: the definition is a link reference", "a[^1]\n\n[^1]: n\n",
         "<p>a<a href=\"n\">^1</a></p>\n"},
        {"smart punctuation is off", "\"a\" -- b...\n", "<p>&quot;a&quot; -- b...</p>\n"},
        {"alerts are off", "> [!NOTE]\n> x\n", "<blockquote>\n<p>[!NOTE]\nx</p>\n</blockquote>\n"},
        {"single line breaks and images reach the page unchanged", "a\nb ![i](p.png)\n",
         "<p>a\nb <img src=\"p.png\" alt=\"i\" /></p>\n"},
        {"raw HTML passes through", "<div onclick=\"x()\">\n\n*a*\n\n</div>\n\n<i>b</i>\n",
         "<div onclick=\"x()\">\n<p><em>a</em></p>\n</div>\n<p><i>b</i></p>\n"},
        {"a leading front-matter block is dropped", "---\nid: 7\nmemory: secret\n---\n# T\n",
         "<h1>T</h1>\n"},
        {"front matter further down is ordinary text", "x\n---\nid: 7\n---\n",
         "<h2>x</h2>\n<h2>id: 7</h2>\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(body(c.markdown), c.html) << c.name;
}

TEST(HtmlWriter, EscapesTextAndLinkTargets) {
    // The space, the two bytes of é and the square brackets are percent-encoded, while & and '
    // become entities because the result is placed inside a quoted attribute. The characters / ? =
    // and # have a role in the URL and stay as they are.
    std::string out;
    services::html_export::append_escaped_href(out, "a b/é?x=1&y='2'#[z]");
    EXPECT_EQ(out, "a%20b/%C3%A9?x=1&amp;y=&#x27;2&#x27;#%5Bz%5D");
    EXPECT_EQ(body("[l](/u \"t&\\\"\") <x@y.z> a&b <"),
              "<p><a href=\"/u\" title=\"t&amp;&quot;\">l</a> <a href=\"mailto:x@y.z\">x@y.z</a> "
              "a&amp;b &lt;</p>\n");
}

TEST(HtmlWriter, DeepNestingAndLargeTextsRenderWithoutRecursion) {
    // A line of 100000 `>` opens as many nested quotes. A writer that called itself once per level
    // would need that many stack frames, so reaching the checks below is already part of the test.
    const std::size_t depth = 100000;
    const std::string quotes = std::string(depth, '>') + " deep\n";
    const std::string html = body(quotes);
    std::size_t opened = 0;
    for (std::size_t at = html.find("<blockquote>"); at != std::string::npos;
         at = html.find("<blockquote>", at + 1))
        ++opened;
    // The count must be exact: a parser or writer that stopped at some maximum depth would open
    // fewer quotes.
    EXPECT_EQ(opened, depth);
    EXPECT_NE(html.find("<p>deep</p>"), std::string::npos);

    std::string lists;
    // Item i is indented by 2i spaces, the width of `- `, so it nests in the item before it. The
    // input grows with the square of the depth: the indents of 2000 items alone come to 3,998,000
    // characters.
    for (std::size_t i = 0; i < 2000; ++i) lists += std::string(i * 2, ' ') + "- x\n";
    EXPECT_NE(body(lists).find("<li>x"), std::string::npos);

    // Long runs of markers around one letter can pair into thousands of nested elements. Only a
    // non-empty result is asked for, not its exact form.
    const std::string emphasis = std::string(50000, '*') + "x" + std::string(50000, '*');
    EXPECT_FALSE(body(emphasis).empty());

    // The sample is appended until the text reaches 16 MiB; the check then looks for the output of
    // one sample, not of the whole text.
    std::string large;
    while (large.size() < (std::size_t{16} << 20)) large += "# H\n\nSome *text* and `code`.\n\n";
    const std::string big = body(large);
    EXPECT_NE(big.find("<h1>H</h1>\n<p>Some <em>text</em> and <code>code</code>.</p>\n"),
              std::string::npos);
}

// The examples of the CommonMark spec: (markdown, html) in order.
std::vector<std::pair<std::string, std::string>> spec_examples(const std::string& path) {
    // A file that cannot be opened gives an empty list rather than an error, so callers have to
    // check the number of examples.
    std::ifstream in(path);
    std::vector<std::pair<std::string, std::string>> out;
    // A line has to equal this fence of 32 backticks in full, so the shorter code fences inside an
    // example stay part of its content.
    const std::string fence(32, '`');
    std::string line, md, html;
    int part = 0;  // 0 outside, 1 markdown, 2 html
    while (std::getline(in, line)) {
        if (part == 0 && line == fence + " example") {
            part = 1;
            md.clear();
            html.clear();
        } else if (part == 1 && line == ".") {
            // The first lone dot divides the example. A later one is read in part 2 and belongs to
            // the HTML.
            part = 2;
        } else if (part == 2 && line == fence) {
            // An example is stored when its closing fence is read, so one cut off by the end of
            // the file is left out.
            out.emplace_back(md, html);
            part = 0;
        } else if (part == 1) {
            md += line + "\n";
        } else if (part == 2) {
            html += line + "\n";
        }
    }
    // The spec writes a tab as an arrow.
    for (auto& [m, h] : out) {
        // The arrow takes three bytes in UTF-8, hence the 3. The search starts over after each
        // replacement and ends because a tab brings in no new arrow.
        for (std::size_t at; (at = m.find("\xe2\x86\x92")) != std::string::npos;)
            m.replace(at, 3, "\t");
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The export's own forms (its task boxes, its aligned cells, its heading attributes) turned
// into the tool's; a difference is known when the two agree after that.
bool known_difference(std::string ours, std::string theirs) {
    // Both arguments are copies, rewritten step by step. The patterns spell out the exact
    // attribute order and spacing of the two writers, so a change to the export's task boxes has
    // to be repeated here. The line break after the box becomes the tool's single space.
    ours = replace_all(ours, "<input disabled=\"\" type=\"checkbox\"/>\n",
                       "<input type=\"checkbox\" disabled=\"\" /> ");
    ours = replace_all(ours, "<input disabled=\"\" type=\"checkbox\" checked=\"\"/>\n",
                       "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> ");
    ours = std::regex_replace(ours, std::regex(" style=\"text-align: (left|center|right)\""),
                              " align=\"$1\"");
    // The tool has no heading attributes and prints `{#x .y}` as words. Here the id and class are
    // dropped from our tag, and below the braces are dropped from the tool's heading, so both end
    // as a plain heading.
    ours = std::regex_replace(ours, std::regex("<h([1-6])( id=\"[^\"]*\")?( class=\"[^\"]*\")?>"),
                              "<h$1>");
    theirs = std::regex_replace(theirs, std::regex("[ \t]*\\{[^{}\n]*\\}</h([1-6])>"), "</h$1>");
    // A link to a scheme the export refuses is written as its words.
    static const std::regex anchor("<a href=\"([^\"]*)\">([^<]*)</a>");
    // The matches point into `theirs`, so it must stay unchanged while the loop runs. The new text
    // is gathered in `kept`, and `copied` marks how far `theirs` has been taken over. For `a <a
    // href="file:x">b</a> c`, `kept` becomes `a b` and the tail ` c` is added after the loop.
    std::string kept;
    std::size_t copied = 0;
    for (auto it = std::sregex_iterator(theirs.begin(), theirs.end(), anchor);
         it != std::sregex_iterator(); ++it) {
        // The attribute holds `&` as an entity; it is decoded first so that the target is judged
        // as the URL itself.
        const std::string href = replace_all((*it)[1].str(), "&amp;", "&");
        // An accepted link is left in place: `copied` does not move, so the link is carried over
        // with the next stretch or with the tail.
        if (services::export_links::safe_link_target(href)) continue;
        kept += theirs.substr(copied, it->position() - copied) + (*it)[2].str();
        copied = it->position() + it->length();
    }
    theirs = kept + theirs.substr(copied);
    if (ours == theirs) return true;
    // Raw HTML that ends inside a tag is written as text: the two read alike once the
    // entities are decoded.
    const auto decoded = [](std::string t) {
        // `&amp;` has to be decoded last. Done first, it would turn `&amp;lt;` into `&lt;` and
        // then into `<`, and a text that spells an entity would look the same as a real bracket.
        t = replace_all(t, "&lt;", "<");
        t = replace_all(t, "&gt;", ">");
        t = replace_all(t, "&quot;", "\"");
        return replace_all(t, "&amp;", "&");
    };
    return decoded(ours) == decoded(theirs);
}

TEST(HtmlWriter, MatchesTheCmarkGfmToolOnTheCommonMarkExamples) {
    const std::string spec =
        std::string(TAVVEL_SOURCE_DIR) + "/third_party/commonmark-spec/spec.txt";
    // A missing examples file or tool skips the test instead of failing it, so a machine without
    // them can still run the suite.
    if (!std::ifstream(spec))
        GTEST_SKIP() << "scripts/setup has not fetched the CommonMark examples";
    if (tavvel_test::run_process("/usr/bin/cmark-gfm", {"--version"}).exit_code != 0)
        GTEST_SKIP() << "the cmark-gfm tool is not installed";
    auto examples = spec_examples(spec);
    // Guards against passing on nothing: if the fences in the examples file changed, the reader
    // would find few examples or none and the loop would have little to compare.
    ASSERT_GT(examples.size(), 600u);
    // The extensions the export turns on, whose forms differ in the known ways.
    for (const char* extra :
         {"- [ ] a\n- [x] b\n\n1. [x] c\n", "| a | b | c |\n|:-|:-:|-:|\n| 1 | 2 | 3 |\n| 4 |\n",
          "~~a~~ ~b~ ~~~c~~~\n", "# T {#x .y .z}\n\nT2 {.k}\n---\n",
          "> - [ ] q\n>   | t |\n>   |---|\n"})
        examples.emplace_back(extra, "");
    tavvel_test::TempDir dir;
    std::size_t compared = 0, known = 0;
    std::vector<std::string> differing;
    for (std::size_t i = 0; i < examples.size(); ++i) {
        const std::string file = (dir / ("e" + std::to_string(i) + ".md")).string();
        tavvel_test::write_file(file, examples[i].first);
        // `--unsafe` makes the tool pass raw HTML through, as the export's writer does, and the
        // three extensions are named because the tool leaves them off by default.
        const auto theirs = tavvel_test::run_process(
            "/usr/bin/cmark-gfm",
            {"--unsafe", "-e", "table", "-e", "strikethrough", "-e", "tasklist", file});
        ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
        auto doc = markdown::Document::parse(examples[i].first,
                                             services::html_export::export_parse_options());
        ASSERT_TRUE(doc) << doc.error().message();
        const std::string ours = services::html_export::render_html(*doc);
        // The exact comparison comes first, so `known` counts just the examples that needed
        // rewriting to agree. What still differs is collected and reported together after the
        // loop.
        if (ours == theirs.out) {
            ++compared;
        } else if (known_difference(ours, theirs.out)) {
            ++known;
        } else {
            differing.push_back("example " + std::to_string(i + 1) + ":\n" + examples[i].first +
                                "-- ours:\n" + ours + "-- cmark-gfm:\n" + theirs.out);
        }
    }
    std::ostringstream report;
    for (const auto& d : differing) report << d << "\n";
    EXPECT_TRUE(differing.empty()) << differing.size() << " examples differ:\n" << report.str();
    // At most 19 examples may need the rewriting of known_difference. Without this limit, a change
    // that shifted many examples from equal to merely similar would go unnoticed.
    EXPECT_GT(compared, examples.size() - 20);
    // The number is written to the test's result record and is not judged.
    RecordProperty("known_differences", static_cast<int>(known));
}

}  // namespace
