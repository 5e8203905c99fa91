// Our template engine beside Handlebars.js: one table of templates rendered through both,
// with the HTML escape and without, must give the same bytes (or both fail). The peer runs
// under node from third_party/handlebars (scripts/setup puts it there); without node or the
// package the comparison skips. Cases outside the shared language are checked against our
// own answer below.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/template/template_engine.hpp"
#include "util/json.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels::template_engine;
namespace fs = std::filesystem;

const char* kBaseData = R"({
  "content": "<b>Tom & 'Jerry'</b> \"q\" `t` =e",
  "title": "Report", "author": "Ann",
  "n": 42, "neg": -7, "t": true, "f": false, "z": 0, "empty": "", "nothing": null,
  "emptylist": [], "emptyobj": {},
  "items": ["a", "b", "c"],
  "people": [{"name": "Ann", "age": 31, "tags": ["x"]}, {"name": "Bob", "age": 27, "tags": []}],
  "document": {"title": "Plan", "tags": ["x", "y"], "word_count": 120},
  "variables": {"tone": "formal", "max-words": "50", "target-language": "pl", "b": "B"},
  "map": {"one": 1, "two": 2, "three": 3},
  "nested": {"rows": [{"cells": ["1", "2"]}, {"cells": ["3"]}]},
  "list": [1, "a", null, true, [2, 3]],
  "marks": ["<a>", "x=y&z", "'q'", "`t`", "\"d\"", 5],
  "wide": "z\u00df\ud83d\ude00"
})";

// The name only labels a failure; the text is what both engines render.
struct Case {
    const char* name;
    const char* text;
};

// Every case renders against kBaseData, with and without the HTML escape.
const Case kShared[] = {
    {"plain text", "Hello, world.\n"},
    {"escaped value", "{{content}}"},
    {"triple braces", "{{{content}}}"},
    {"list with markup", "{{marks}} {{{marks}}}"},
    {"ampersand", "{{&content}}"},
    {"dotted and slashed paths", "{{document.title}} {{document/title}} {{variables.tone}}"},
    {"hyphen and brackets", "{{variables.max-words}} {{variables.[target-language]}}"},
    {"missing values", "[{{nope}}][{{a.b.c}}][{{variables.x}}][{{nothing}}][{{document.title.x}}]"},
    {"scalars", "{{n}} {{neg}} {{t}} {{f}} {{z}} {{empty}}"},
    {"array as text", "{{list}} {{items}}"},
    {"array index and length", "{{items.1}} {{items.[2]}} {{items.length}} {{wide.length}}"},
    {"if else on values",
     "{{#if t}}1{{else}}0{{/if}}{{#if f}}1{{else}}0{{/if}}{{#if z}}1{{else}}0{{/if}}"
     "{{#if empty}}1{{else}}0{{/if}}{{#if emptylist}}1{{else}}0{{/if}}"
     "{{#if emptyobj}}1{{else}}0{{/if}}{{#if nope}}1{{else}}0{{/if}}{{#if items}}1{{else}}0{{/if}}"
     "{{#if n}}1{{else}}0{{/if}}{{#if nothing}}1{{else}}0{{/if}}"},
    {"include zero", "{{#if z includeZero=true}}zero{{else}}none{{/if}}"},
    {"unless", "{{#unless f}}not f{{/unless}}{{#unless t}}x{{else}}t{{/unless}}"},
    {"else chain", "{{#if f}}A{{else if nope}}B{{else if n}}C{{else}}D{{/if}}"},
    {"else chain to last", "{{#if f}}A{{else if nope}}B{{else}}D{{/if}}"},
    {"else chain with unless", "{{#if f}}A{{else unless t}}B{{else}}C{{/if}}"},
    {"inverse tag", "{{#if f}}yes{{^}}no{{/if}}"},
    {"each with data",
     "{{#each items}}{{@index}}:{{this}}{{#if @first}}(first){{/if}}{{#if @last}}(last){{/if}};"
     "{{/each}}"},
    {"each over object",
     "{{#each map}}{{@key}}={{this}}@{{@index}}{{#if @last}}.{{/if}} {{/each}}"},
    {"each empty",
     "{{#each emptylist}}x{{else}}empty{{/each}}{{#each nope}}x{{else}}none{{/each}}"},
    {"each over a string", "{{#each title}}x{{else}}not a list{{/each}}"},
    {"parent paths", "{{#each people}}{{../title}}-{{name}}-{{@root.author}} {{/each}}"},
    {"nested parents",
     "{{#each nested.rows}}{{#each cells}}{{../../title}}{{@../index}}.{{@index}}={{this}} "
     "{{/each}}{{/each}}"},
    {"parent inside if", "{{#each people}}{{#if age}}{{../title}}:{{name}}{{/if}} {{/each}}"},
    {"this and dot",
     "{{#each people}}{{this.name}}|{{./age}}{{/each}}{{#each items}}{{.}}{{/each}}"},
    {"with", "{{#with document}}{{title}} by {{../author}} ({{tags}}){{/with}}"},
    {"with else", "{{#with nope}}x{{else}}no document{{/with}}{{#with z}}[{{this}}]{{/with}}"},
    {"block parameters",
     "{{#each items as |item i|}}{{i}}={{item}} {{/each}}{{#with document as "
     "|d|}}{{d.title}}{{/with}}"},
    {"sections", "{{#document}}{{title}}{{/document}}|{{#items}}{{this}}{{/items}}|{{#t}}T{{/t}}"},
    {"inverted sections",
     "{{^nope}}none{{/nope}}{{^items}}x{{/items}}{{^emptylist}}empty{{/emptylist}}"},
    {"tilde trims", "a   {{~content~}}   b\n\n{{~title}}  \n  {{title~}}\n  !"},
    {"tilde on blocks", "<ul>\n  {{~#each items~}}\n    <li>{{this}}</li>\n  {{~/each~}}\n</ul>"},
    {"tilde on else", "{{#if f}}\n  a\n{{~else~}}\n  b\n{{/if}}"},
    {"standalone blocks", "Items:\n{{#each items}}\n- {{this}}\n{{/each}}\nEnd\n"},
    {"standalone else", "{{#if t}}\n  yes\n{{else}}\n  no\n{{/if}}\nafter\n"},
    {"standalone indented", "<div>\n  {{#if t}}\n    <p>in</p>\n  {{/if}}\n</div>\n"},
    {"standalone with crlf", "{{#if t}}\r\nyes\r\n{{/if}}\r\nend"},
    {"standalone else chain", "{{#if f}}\nA\n{{else if t}}\nB\n{{else}}\nC\n{{/if}}\nend\n"},
    {"not standalone", "x {{#if t}}\ny{{/if}} z\n"},
    {"comments", "a{{! note }}b{{!-- holds }} and {{x}} --}}c{{~! trim ~}}   d"},
    {"standalone comment", "line1\n  {{! comment }}\nline2\n"},
    {"inline partial",
     "{{#*inline \"item\"}}<{{name}}>{{/inline}}{{#each people}}{{> item}}{{/each}}"},
    {"partial before its definition", "{{> later}}{{#*inline \"later\"}}L{{/inline}}"},
    {"partial with context and hash",
     "{{#*inline \"p\"}}{{title}}/{{extra}}/{{word_count}}{{/inline}}{{> p document extra=\"x\"}}"},
    {"partial with hash only", "{{#*inline \"p\"}}{{title}}+{{extra}}{{/inline}}{{> p extra=n}}"},
    {"standalone partial indents", "{{#*inline \"p\"}}\none\ntwo\n{{/inline}}\n  {{> p}}\nend\n"},
    {"partial block fallback", "{{#> absent}}fallback {{title}}{{/absent}}"},
    {"partial block content",
     "{{#*inline \"layout\"}}<{{> @partial-block}}>{{/inline}}{{#> layout}}in "
     "{{title}}{{/layout}}"},
    {"dynamic partial", "{{#*inline \"Report\"}}dyn{{/inline}}{{> (lookup . \"title\")}}"},
    {"escaped mustache", "\\{{content}} {{title}} \\\\{{title}}"},
    {"raw block", "{{{{raw}}}}{{content}} {{#if}}{{{{/raw}}}} {{title}}"},
    {"lookup", "{{lookup variables \"b\"}} {{lookup items 1}} {{lookup people.[0] \"name\"}}"},
    {"lookup as a context", "{{#with (lookup people 1)}}{{name}}{{/with}}"},
    {"lookup in each", "{{#each items}}{{lookup ../map \"two\"}}{{/each}}"},
    {"string arguments", "{{lookup map 'one'}}{{lookup map \"t\\\"x\"}}"},
    {"log writes nothing", "a{{log \"note\" title}}b"},
    {"the HTML escape set", "{{content}}|{{{content}}}|{{variables.tone}}"},
    {"unicode", "{{wide}} ż ł ó"},
    {"standalone each else",
     "<ul>\n  {{#each emptylist}}\n  <li>{{this}}</li>\n  {{else}}\n  <li>none</li>\n  "
     "{{/each}}\n</ul>\n"},
    {"standalone in each", "{{#each people}}\n  {{#if age}}\n    {{name}}\n  {{/if}}\n{{/each}}\n"},
    {"standalone partial in each",
     "{{#*inline \"row\"}}\n<{{name}}>\n{{/inline}}\n{{#each people}}\n    {{> row}}\n{{/each}}\n"},
    {"standalone inline definition", "a\n{{#*inline \"p\"}}\n  P\n{{/inline}}\nb {{> p}}\n"},
    {"standalone raw block", "x\n{{{{raw}}}}\n  {{y}}\n{{{{/raw}}}}\nz\n"},
    {"standalone multi-line comment", "a\n  {{!--\n  two lines\n  --}}\nb\n"},
    {"tilde on inverse tag", "{{#if f}} a {{~^~}} b {{/if}}"},
    {"tilde and standalone together", "{{#each items}}\n  {{~this}}\n{{/each}}\n"},
    {"tabs and blanks around a standalone tag", " \t{{#if t}}\t \n x\n\t{{/if}} \n"},
    {"blank line kept", "a\n\n{{#if t}}\n\nb\n\n{{/if}}\n\nc"},
    {"last line without break", "a\n  {{#if t}}\nb\n  {{/if}}"},
    {"nested object keys",
     "{{#each map}}{{#each ../people}}{{@../key}}{{@key}}{{@index}} {{/each}}{{/each}}"},
    {"each with else and parent",
     "{{#each people}}{{#each tags}}{{this}}{{else}}{{../name}} has none{{/each}};{{/each}}"},
    {"with inside each", "{{#each people}}{{#with tags}}{{../name}}:{{this}} {{/with}}{{/each}}"},
    {"partial sees caller partials",
     "{{#*inline \"a\"}}[{{> b}}]{{/inline}}{{#*inline \"b\"}}B{{title}}{{/inline}}{{> a}}"},
    {"inline partial scoped to a block", "{{#if t}}{{#*inline \"p\"}}in{{/inline}}{{> p}}{{/if}}"},
    {"string escapes in arguments", "{{lookup map \"one\"}}{{#with 'x\\' y'}}{{this}}{{/with}}"},
    {"numbers as arguments", "{{lookup items 0}}{{lookup items -1}}{{lookup items 1.5}}"},
    {"subexpression in each", "{{#each (lookup . \"items\")}}{{this}}{{/each}}"},
    {"literal segments with dots", "{{[variables].[max-words]}} {{variables.[b]}}"},
    // Failures on both sides.
    {"unclosed block", "{{#if t}}x"},
    {"mismatched close", "{{#if t}}x{{/each}}"},
    {"missing helper", "{{nosuch title}}"},
    {"missing partial", "{{> nosuch}}"},
    {"unclosed tag", "{{title"},
    {"if without argument", "{{#if}}x{{/if}}"},
    {"invalid path", "{{a/../b}}"},
};

// Balanced templates built from blocks, else parts, tags and white space, with `~` on some
// tags: the standalone-line and trimming rules meet in every combination. Fixed seed.
class TemplateGenerator {
  public:
    // The seed is the whole starting state, so one seed gives one series of picks and a failure
    // can be repeated.
    explicit TemplateGenerator(uint32_t seed) : state_(seed) {}

    // Half of the templates get a definition of the partial "p" in front. The others may still
    // call it, and then both engines have to fail if the call is reached; inside a branch that is
    // not taken it does no harm.
    std::string next() {
        std::string t = block_body(0);
        if (pick(2) == 0) {
            t = "{{#*inline \"p\"}}" + space() + "[{{title}}]" + space() + "{{/inline}}" + space() +
                t;
        }
        return t;
    }

  private:
    // A linear congruential generator that relies on unsigned arithmetic wrapping at 32 bits. The
    // low bits of such a generator repeat quickly, so eight are dropped before the remainder is
    // taken. The result lies in 0 to n - 1, and n must not be zero. With seed 11 the first state
    // is 3548745448, shifted 13862286, so a first pick(4) gives 2. Every call moves the state on,
    // so an added or removed pick changes all later templates.
    uint32_t pick(uint32_t n) {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 8) % n;
    }
    // The empty string is listed twice, so two picks in ten add nothing. The line breaks among the
    // others are what puts tags alone on their lines.
    std::string space() {
        static const char* kSpaces[] = {"",     "",   " ",    "\n",  "  ",
                                        "\n  ", "\t", "\r\n", " \n", "\n\n"};
        // The 10 has to follow the length of the table: too small and the last entries are never
        // used, too large and the index runs past the end.
        return kSpaces[pick(10)];
    }
    // Puts a "~" inside the opening braces, the closing braces or both, each with a chance of one
    // in four: "{{/if}}" can become "{{~/if~}}". The second position is counted from the new end,
    // so the first insertion does not shift it. The tag must begin and end with exactly two
    // braces.
    std::string tag(std::string t) {
        if (pick(4) == 0) t.insert(2, "~");
        if (pick(4) == 0) t.insert(t.size() - 2, "~");
        return t;
    }
    // Builds one to four pieces, each a leaf or a block with white space on both sides. A block
    // calls this method again for its body and for each else part, one level deeper, and is closed
    // before the next piece starts, which keeps the result balanced.
    std::string block_body(int depth) {
        // Leaves are used as they are, without passing through tag(), so those with a "~" carry it
        // in the text. Some mean something only in a certain place, such as "{{@index}}" outside a
        // loop, and both engines must then agree on what is written. No template defines "q", so
        // its block always shows its own content as the fallback.
        static const char* kLeaves[] = {"{{name}}",
                                        "{{@index}}",
                                        "{{../title}}",
                                        "{{title}}",
                                        "{{content}}",
                                        "{{{content}}}",
                                        "{{! c }}",
                                        "{{!-- x --}}",
                                        "{{> p}}",
                                        "{{@key}}",
                                        "{{@first}}",
                                        "{{lookup . \"name\"}}",
                                        "x",
                                        "{{~title}}",
                                        "{{title~}}",
                                        "{{~content~}}",
                                        "{{@root.title}}",
                                        "{{> p title=name}}",
                                        "{{#each items as |it i|}}{{i}}{{it}}{{/each}}",
                                        "\\{{title}}",
                                        "{{@last}}",
                                        "{{{{raw}}}} {{x}}\n{{{{/raw}}}}",
                                        "{{lookup map \"k1\"}}",
                                        "{{#> q}}{{title}}{{/q}}"};
        // Each row holds what follows "{{#" and the bare name for the closing tag, which differ as
        // soon as the block takes an argument.
        static const char* kBlocks[][2] = {{"if t", "if"},
                                           {"if f", "if"},
                                           {"unless t", "unless"},
                                           {"each items", "each"},
                                           {"each people", "each"},
                                           {"with document", "with"},
                                           {"each map", "each"},
                                           {"each emptylist", "each"},
                                           {"if (lookup . \"t\")", "if"}};
        std::string out;
        const uint32_t n = 1 + pick(4);
        for (uint32_t i = 0; i < n; ++i) {
            out += space();
            // Blocks open at depths 0, 1 and 2 only, so a body at depth 3 consists of leaves and
            // the recursion ends. Above that limit a piece is a block in 45 of 100 picks. At depth
            // 3 the second test is not evaluated and no number is drawn.
            if (depth < 3 && pick(100) < 45) {
                const auto& b = kBlocks[pick(9)];
                const std::string name = b[1];
                out += tag(std::string("{{#") + b[0] + "}}") + block_body(depth + 1);
                if (pick(10) < 4) {
                    // Only "if" and "unless" get an "else if" link here. The plain else part below
                    // is added in either case, so the chain always ends in one, as in "{{#if
                    // t}}..{{else if f}}..{{else}}..{{/if}}".
                    if ((name == "if" || name == "unless") && pick(2) == 0) {
                        out += tag("{{else if f}}") + block_body(depth + 1);
                    }
                    // Both spellings of the else tag are drawn, since they must trim and stand
                    // alone in the same way.
                    out += tag(pick(2) ? "{{else}}" : "{{^}}") + block_body(depth + 1);
                }
                out += tag("{{/" + name + "}}");
            } else {
                // The range comes from the table itself, so leaves can be added freely; kBlocks
                // and kSpaces are picked with fixed numbers that must be changed along with them.
                out += kLeaves[pick(std::size(kLeaves))];
            }
            out += space();
        }
        return out;
    }

    // All randomness comes from this one value, so two generators do not disturb each other.
    uint32_t state_;
};

// Walks the PATH entries from left to right and returns the first one that holds a regular file
// called "node", or an empty string, which peer_render turns into a reason to skip.
std::string find_node() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/usr/local/bin";
    std::size_t start = 0;
    // The comparison includes the end of the string, so an empty entry after a final colon is
    // looked at too. An empty entry gives the relative path "node", meaning the current folder.
    // After the last entry start is one past the size and the loop ends: for "/a:/b" it takes the
    // values 0, 3 and 6.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / "node";
        // With an error code the check returns false for a folder that cannot be read, where the
        // other overload would throw and end the test.
        std::error_code ec;
        if (!candidate.empty() && fs::is_regular_file(candidate, ec)) return candidate.string();
        start = end + 1;
    }
    return {};
}

// The flag says how to read the text: rendered output when it is true, the peer's error message
// when it is false.
struct PeerAnswer {
    bool ok = false;
    std::string text;  // output or error
};

// Renders every case through Handlebars.js; empty with `why` set when the peer is missing.
std::vector<PeerAnswer> peer_render(const Json& cases, std::string& why) {
    const std::string node = find_node();
    const fs::path library =
        fs::path(TAVVEL_SOURCE_DIR) / "third_party/handlebars/dist/handlebars.js";
    if (node.empty()) {
        why = "node is not installed";
        return {};
    }
    if (!fs::is_regular_file(library)) {
        why = "Handlebars.js is missing from third_party/handlebars (run scripts/setup)";
        return {};
    }
    // Cases and answers travel as files in this folder, so it has to live until out.json has been
    // read at the end of the function.
    tavvel_test::TempDir tmp("tavvel-handlebars");
    tavvel_test::write_file(tmp / "cases.json", cases.dump());
    const auto result = tavvel_test::run_process(
        node,
        {(fs::path(TAVVEL_SOURCE_DIR) / "tests/support/handlebars_peer.js").string(), "render",
         library.string(), (tmp / "cases.json").string(), (tmp / "out.json").string()});
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // vector, so failures are recorded with EXPECT and the code carries on by hand.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto parsed = util::json::parse_strict(tavvel_test::read_file(tmp / "out.json"));
    EXPECT_TRUE(parsed) << "the peer wrote no answers: " << result.err;
    std::vector<PeerAnswer> out;
    // This returns an empty list but leaves "why" empty. The caller therefore does not skip: its
    // size check fails, and a broken peer is not mistaken for a missing one.
    if (!parsed) return out;
    // Answers carry no name or number. They are matched to the cases by position alone, so the
    // order of the peer's list must be that of the cases. The "output" key marks a success, even
    // when the output is an empty string.
    for (const auto& answer : *parsed) {
        if (answer.contains("output"))
            out.push_back({true, answer["output"].get<std::string>()});
        else
            out.push_back({false, answer["error"].get<std::string>()});
    }
    return out;
}

// All cases go to the peer in one run, because starting node for each would be slow; then our
// engine renders the same list and the answers are compared one by one.
TEST(TemplateDifferential, SharedTemplatesRenderTheSameBytesAsHandlebarsJs) {
    const Json data = *util::json::parse_strict(kBaseData);
    const TemplateEngine html(Escape::Html);
    const TemplateEngine plain(Escape::None);
    Json cases = Json::array();
    for (const Case& c : kShared) {
        // Each template is sent twice, escaped first and raw second. The comparing loop below must
        // keep this same nesting and order, because k just counts upward through the answers.
        for (bool escape : {true, false}) {
            cases.push_back(Json{{"template", c.text}, {"data", data}, {"escape", escape}});
        }
    }
    std::string why;
    const auto peer = peer_render(cases, why);
    if (!why.empty()) GTEST_SKIP() << "Handlebars.js is not available: " << why;
    // The size is checked before any indexing, and a mismatch ends the test, since every later
    // answer would be read against the wrong template or past the end.
    ASSERT_EQ(peer.size(), cases.size());
    std::size_t k = 0;
    for (const Case& c : kShared) {
        for (bool escape : {true, false}) {
            const PeerAnswer& theirs = peer[k++];
            const auto ours = (escape ? html : plain).render(c.text, data);
            SCOPED_TRACE(testing::Message() << c.name << (escape ? " (escaped)" : " (raw)")
                                            << "\ntemplate: " << c.text);
            // When the peer fails we only have to fail as well; the wording of the two errors is
            // not compared. The message may read *ours because it is built only when the
            // expectation fails, that is when we did render something.
            if (!theirs.ok) {
                EXPECT_FALSE(ours)
                    << "Handlebars.js fails with: " << theirs.text << "\nwe render: " << *ours;
                continue;
            }
            ASSERT_TRUE(ours) << ours.error().message();
            EXPECT_EQ(*ours, theirs.text);
        }
    }
}

TEST(TemplateDifferential, GeneratedTemplatesRenderTheSameBytesAsHandlebarsJs) {
    // This smaller data holds the names that the generator's tags use. Some leaves still miss in
    // certain places, such as "{{name}}" inside "with document", and those lookups must come out
    // alike on both sides.
    const Json data = Json::parse(R"({"t": true, "f": false, "title": "T", "name": "N",
        "content": "<&>", "items": ["a", "b"], "people": [{"name": "A"}, {"name": "B"}],
        "document": {"title": "D"}, "map": {"k1": "v1", "k2": "v2"}, "emptylist": []})");
    // The fixed seed makes a failing template come back on the next run.
    TemplateGenerator generator(11);
    std::vector<std::string> texts;
    Json cases = Json::array();
    for (int i = 0; i < 1500; ++i) {
        texts.push_back(generator.next());
        // Here each template is rendered in one mode only: even numbers with the HTML escape, odd
        // ones without. The loop that compares repeats the same parity test, and the two must stay
        // in step.
        cases.push_back(Json{{"template", texts.back()}, {"data", data}, {"escape", i % 2 == 0}});
    }
    std::string why;
    const auto peer = peer_render(cases, why);
    if (!why.empty()) GTEST_SKIP() << "Handlebars.js is not available: " << why;
    ASSERT_EQ(peer.size(), texts.size());
    const TemplateEngine html(Escape::Html);
    const TemplateEngine plain(Escape::None);
    // Counts the templates the peer accepts. Two failures count as agreement, so a generator that
    // wrote mostly broken templates would pass without testing much; of 1500, more than 1125 have
    // to render.
    std::size_t rendered = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto ours = (i % 2 == 0 ? html : plain).render(texts[i], data);
        if (!peer[i].ok) {
            // Dumping the template as JSON shows line breaks, tabs and carriage returns as
            // escapes, which matters because most differences here would lie in white space.
            EXPECT_FALSE(ours) << Json(texts[i]).dump() << "\nHandlebars.js: " << peer[i].text;
            continue;
        }
        ++rendered;
        ASSERT_TRUE(ours) << Json(texts[i]).dump() << ": " << ours.error().message();
        EXPECT_EQ(*ours, peer[i].text) << Json(texts[i]).dump();
    }
    // Most generated templates are valid ones.
    EXPECT_GT(rendered, texts.size() * 3 / 4);
}

// Where we part from Handlebars.js, by choice or because it has no such thing: our answers.
TEST(TemplateDifferential, CasesOutsideTheSharedLanguageGiveOurAnswer) {
    // Each row brings its own data as JSON text, and there is no peer here, so this test runs
    // without node as well.
    struct Outside {
        const char* text;
        const char* data;
        const char* expected;
    };
    // In the "len" row the string counts as 3, one for each character, while ".length" in the
    // shared table follows JavaScript and counts UTF-16 units. In the row with U+00A0 the opening
    // tag does not stand alone, so its line break stays in the output; the closing tag does, and
    // its line disappears.
    const Outside table[] = {
        // A number is written in its JSON form: 1.0 stays 1.0 (Handlebars.js writes 1).
        {"{{x}}", R"({"x": 1.0})", "1.0"},
        {"{{x}}", R"({"x": 1e-7})", "1e-07"},
        // An object inserted directly is written as compact JSON.
        {"{{o}}", R"({"o": {"a": 1, "b": [true]}})", R"({"a":1,"b":[true]})"},
        {"{{l}}", R"({"l": [{"a": 1}]})", R"({"a":1})"},
        // and / or / not / len are ours.
        {"{{and t f}} {{and t t}} {{or f z}} {{or f t}} {{not z}} {{not t}}",
         R"({"t": true, "f": false, "z": 0})", "false true false true true false"},
        {"{{#if (and t (not f))}}yes{{/if}}", R"({"t": true, "f": false})", "yes"},
        {"{{len l}} {{len o}} {{len s}} {{len missing}}",
         R"({"l": [1, 2, 3], "o": {"a": 1}, "s": "zß😀"})", "3 1 3 0"},
        // Only ASCII white space makes a tag stand alone on its line (Handlebars.js also
        // counts U+00A0 and the other Unicode spaces).
        {"\u00a0{{#if t}}\nx\n{{/if}}\n", R"({"t": true})", "\u00a0\nx\n"},
        // A literal in the place of a path is written as itself.
        {"{{\"text\"}} {{5}}", "{}", "text 5"},
    };
    // Without the HTML escape the quotes in the expected JSON text stay as they are.
    const TemplateEngine engine(Escape::None);
    for (const auto& row : table) {
        auto out = engine.render(row.text, *util::json::parse_strict(row.data));
        // The output is dereferenced next, so a row that fails to render ends the test here and
        // the rows after it are not tried.
        ASSERT_TRUE(out) << row.text << ": " << out.error().message();
        EXPECT_EQ(*out, row.expected) << row.text;
    }
}

}  // namespace
