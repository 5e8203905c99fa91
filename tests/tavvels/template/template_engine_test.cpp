// The template engine's own promises: the escape of each mode, the bounds that stop a
// template expanding without end, its parse errors, and TavvelEngine's render of a record with
// its messages.

#include <gtest/gtest.h>

#include <string>

#include "tavvels/tavvel_engine.hpp"
#include "tavvels/template/template_engine.hpp"
#include "util/json.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels;
using template_engine::Escape;
using template_engine::TemplateEngine;

// Html mode escapes the double-brace tags only: {{{v}}} and {{&v}} write the value raw. With
// Escape::None the two-brace and three-brace forms give the same text.
TEST(TemplateEngine, EscapeModes) {
    // A list is written as its items joined by commas, and escaped as a whole like a string.
    const Json data = {{"v", "<a href=\"x\">'&'`</a>"},
                       {"list", Json::array({"<a>", "x=y&z", "'q'", "`t`", "\"d\""})}};
    struct Row {
        Escape escape;
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {Escape::Html, "{{v}}",
         "&lt;a href&#x3D;&quot;x&quot;&gt;&#x27;&amp;&#x27;&#x60;&lt;/a&gt;"},
        {Escape::Html, "{{{v}}}", "<a href=\"x\">'&'`</a>"},
        {Escape::Html, "{{&v}}", "<a href=\"x\">'&'`</a>"},
        {Escape::None, "{{v}}", "<a href=\"x\">'&'`</a>"},
        {Escape::None, "{{{v}}}", "<a href=\"x\">'&'`</a>"},
        {Escape::Html, "{{list}}",
         "&lt;a&gt;,x&#x3D;y&amp;z,&#x27;q&#x27;,&#x60;t&#x60;,&quot;d&quot;"},
        {Escape::Html, "{{{list}}}", "<a>,x=y&z,'q',`t`,\"d\""},
        {Escape::None, "{{list}}", "<a>,x=y&z,'q',`t`,\"d\""},
        // Literal text of the template is never escaped.
        {Escape::Html, "<&>", "<&>"},
    };
    for (const auto& r : rows) {
        // ASSERT leaves the test when a render fails, since *out may be read only when the result
        // holds a value. A wrong text is an EXPECT, so the later rows still run.
        auto out = TemplateEngine(r.escape).render(r.text, data);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, r.expected) << r.text;
    }
    // Called directly, the function turns seven characters into entities, among them the backtick
    // and the equals sign, while the slash stays as it is.
    EXPECT_EQ(template_engine::html_escape("a<b>c&d\"e'f`g=h/i"),
              "a&lt;b&gt;c&amp;d&quot;e&#x27;f&#x60;g&#x3D;h/i");
}

TEST(TemplateEngine, ParseErrorsSayWhereAndWhat) {
    const TemplateEngine engine(Escape::None);
    struct Row {
        const char* text;
        const char* message;
    };
    const Row rows[] = {
        {"{{#if x}}a", "The block if is not closed at line 1, column 1."},
        {"a\n{{#if x}}b{{/each}}", "The block if is closed by {{/each}} at line 2, column 11."},
        {"{{/if}}", "The closing tag {{/if}} has no opening block at line 1, column 1."},
        {"x{{else}}y", "The else tag stands outside any block at line 1, column 2."},
        {"{{title", "The tag is not closed at line 1, column 3."},
        {"{{a/../b}}", "Invalid path: a/.. at line 1, column 5."},
        {"{{!-- open", "The comment is not closed at line 1, column 1."},
        {"{{{{raw}}}}x", "The raw block raw is not closed at line 1, column 1."},
        {"{{#each x}}{{else}}{{else}}{{/each}}", "A block has at most one final else part"},
        {"{{x \"open}}", "The string is not closed"},
        {"{{x.[open}}", "The bracketed name is not closed"},
        {"{{x y=1 z}}", "Positional arguments must come before named ones"},
        {"{{foo (bar}}", "The subexpression is not closed"},
        {"{{* deco}}", "Decorators other than the inline block are not supported"},
        {"{{#*inline}}x{{/inline}}", "Only {{#*inline \"name\"}} decorator blocks are supported"},
        {"{{#each x as |}}{{/each}}", "Block parameters are written as |name|"},
        {"{{x;y}}", "Unexpected character ';'"},
    };
    for (const auto& r : rows) {
        auto out = engine.render(r.text, Json::object());
        ASSERT_FALSE(out) << r.text;
        // The later rows hold only a part of the message, without the position, so it is searched
        // for rather than compared whole.
        EXPECT_NE(out.error().message().find(r.message), std::string::npos)
            << r.text << ": " << out.error().message();
        // check_syntax gets no data, so each fault in the table has to be found from the text
        // alone.
        EXPECT_FALSE(engine.check_syntax(r.text)) << r.text;
    }
}

TEST(TemplateEngine, SelfRecursivePartialStopsAtTheDepthBound) {
    const TemplateEngine engine(Escape::None);
    const char* loops[] = {
        "{{#*inline \"self\"}}x{{> self}}{{/inline}}{{> self}}",
        // Two partials that call each other.
        "{{#*inline \"a\"}}{{> b}}{{/inline}}{{#*inline \"b\"}}{{> a}}{{/inline}}{{> a}}",
        // Recursion through a partial block's content.
        "{{#*inline \"l\"}}{{#> l}}{{> @partial-block}}{{/l}}{{/inline}}{{> l}}",
    };
    auto self = engine.render(loops[0], Json::object());
    ASSERT_FALSE(self);
    // The position is that of the call inside the partial, not of the outer one: the opening
    // inline tag takes 19 columns and x the 20th, so the inner {{> self}} starts at column 21.
    EXPECT_EQ(self.error().message(),
              "Partials nest deeper than 32 levels (\"self\") at line 1, column 21.");
    for (const char* text : loops) {
        auto out = engine.render(text, Json::object());
        ASSERT_FALSE(out) << text;
        const std::string& m = out.error().message();
        // Two bounds on nesting can end such a loop, and either message passes, whichever bound is
        // met first.
        EXPECT_TRUE(m.find("Partials nest deeper than 32 levels") != std::string::npos ||
                    m.find("nest too deeply") != std::string::npos)
            << text << ": " << m;
    }
    // Recursion that ends within the bound renders.
    const Json tree =
        Json::parse(R"({"name": "a", "kids": [{"name": "b", "kids": [{"name": "c"}]}]})");
    // Each kid becomes the context of the nested call, so the partial goes three levels deep. The
    // record c has no kids, so its loop makes no further call and the recursion ends.
    auto out = engine.render(
        "{{#*inline \"node\"}}({{name}}{{#each kids}}{{> node}}{{/each}}){{/inline}}{{> node}}",
        tree);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "(a(b(c)))");
}

TEST(TemplateEngine, BlowUpTemplatesEndWithTheSizeOrStepError) {
    const TemplateEngine engine(Escape::None);
    // Each level repeats the one below ten times: 10^12 copies of the text if unbounded.
    std::string text = "{{#*inline \"p0\"}}" + std::string(1000, 'x') + "{{/inline}}";
    // p9 down to p0 nest only ten deep, well under the bound of 32 partials, so it is the size of
    // the output that has to stop this render and not its depth.
    for (int i = 1; i <= 9; ++i) {
        text += "{{#*inline \"p" + std::to_string(i) + "\"}}";
        for (int k = 0; k < 10; ++k) text += "{{> p" + std::to_string(i - 1) + "}}";
        text += "{{/inline}}";
    }
    text += "{{> p9}}";
    auto out = engine.render(text, Json::object());
    ASSERT_FALSE(out);
    // 32 MiB is 33,554,432 bytes. One p4 writes 10^4 copies of 1000 bytes, or 10,000,000, so the
    // limit is passed within the fourth p4, long before p9 could finish.
    EXPECT_EQ(out.error().message(),
              "The rendered text grows past the limit of 32 MiB; the template expands too far.");

    // Nested loops that write nothing are bounded by the step count.
    Json data = {{"l", Json::array()}};
    // A thousand items in three nested loops make 10^9 innermost passes. Each ../ climbs out of
    // one loop, so all three walk the same root list.
    for (int i = 0; i < 1000; ++i) data["l"].push_back(i);
    auto quiet = engine.render(
        "{{#each l}}{{#each ../l}}{{#each ../../l}}{{/each}}{{/each}}{{/each}}", data);
    ASSERT_FALSE(quiet);
    EXPECT_NE(quiet.error().message().find("steps to render"), std::string::npos);

    // Named arguments copy the partial's context: a loop over a large one is bounded too.
    Json big = {{"text", std::string(1024 * 1024, 'b')}, {"l", data["l"]}};
    // @root hands the whole record to the partial and x=1 makes that a copy of more than 1 MiB, so
    // 1000 passes would copy about 1 GiB and meet the bound after about a quarter of them. The
    // output, one digit a pass, stays far below the size limit.
    auto copies = engine.render(
        "{{#*inline \"p\"}}{{x}}{{/inline}}{{#each l}}{{> p @root x=1}}{{/each}}", big);
    ASSERT_FALSE(copies);
    EXPECT_EQ(copies.error().message(),
              "Partials with named arguments copy more than 256 MiB of data in one render.");
    // A few such copies are fine.
    big["l"] = Json::array({1, 2, 3});
    // Three passes copy little more than 3 MiB. The output 123 also shows that x=this is worked
    // out in the caller's context, the loop item, and not in @root.
    auto few = engine.render(
        "{{#*inline \"p\"}}{{x}}{{/inline}}{{#each l}}{{> p @root x=this}}{{/each}}", big);
    ASSERT_TRUE(few) << few.error().message();
    EXPECT_EQ(*few, "123");

    // An indented standalone partial counts its copies against the same bound.
    std::string indented = text;
    // The 8 is the length of {{> p9}}. The call moves to a line of its own behind two spaces,
    // which makes it a standalone partial.
    indented.replace(indented.rfind("{{> p9}}"), 8, "\n  {{> p9}}\n");
    EXPECT_FALSE(engine.render(indented, Json::object()));
}

TEST(TemplateEngine, DeepNestingIsRefusedNotOverflowed) {
    const TemplateEngine engine(Escape::None);
    std::string blocks;
    // None of these blocks is closed, yet the nesting error is the one expected, so depth must be
    // checked as blocks open and not once the end of the text is reached.
    for (int i = 0; i < 5000; ++i) blocks += "{{#if x}}";
    auto out = engine.render(blocks, Json::object());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find("Blocks nest too deeply"), std::string::npos);

    std::string sub = "{{x ";
    for (int i = 0; i < 5000; ++i) sub += "(x ";
    auto deep = engine.render(sub, Json::object());
    ASSERT_FALSE(deep);

    // Each else if opens a block inside the else part of the one before, so 5000 of them nest
    // deeply although a single {{/if}} closes the whole chain.
    std::string chain = "{{#if a}}";
    for (int i = 0; i < 5000; ++i) chain += "{{else if a}}";
    chain += "{{/if}}";
    EXPECT_FALSE(engine.render(chain, Json::object()));
}

TEST(TemplateEngine, TemplateTextAndPiecesAreBounded) {
    const TemplateEngine engine(Escape::None);
    std::string tags;
    // The <= gives one tag more than the limit, 32769 in all. At five bytes a tag that is about
    // 160 KiB, so the byte limit does not come in first.
    for (std::size_t i = 0; i <= template_engine::kMaxTemplatePieces; ++i) tags += "{{x}}";
    auto many = engine.render(tags, Json::object());
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message(), "The template holds more than 32768 tags and texts.");

    // The byte limit is inclusive: exactly 1024 KiB renders and one byte more is refused. The text
    // has no tags, so the limit on pieces plays no part.
    const std::string longest(template_engine::kMaxTemplateBytes, 'a');
    auto fits = engine.render(longest, Json::object());
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), longest.size());
    auto too_long = engine.render(longest + "a", Json::object());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "The template is longer than 1024 KiB.");
}

TEST(TemplateEngine, RegisteredHelpersReplaceBuiltInValuesButNotBlocks) {
    TemplateEngine engine(Escape::None);
    engine.register_helper(
        "len", [](const template_engine::HelperArgs&) -> Result<Json> { return Json("mine"); });
    engine.register_helper(
        "if", [](const template_engine::HelperArgs&) -> Result<Json> { return Json("never"); });
    // The word mine shows that the registered len wins as a value, and yes shows that {{#if}}
    // keeps its built-in meaning as a block although if was registered too.
    auto out = engine.render("{{len x}} {{#if t}}yes{{/if}}", Json{{"t", true}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "mine yes");
    EXPECT_FALSE(engine.render("{{#len x}}a{{/len}}", Json::object()));
}

// ---- TavvelEngine ----

types::Tavvel tavvel(std::string id, std::string text, std::optional<std::string> system = {}) {
    types::Tavvel t;
    t.id = std::move(id);
    t.template_ = std::move(text);
    t.system = std::move(system);
    t.output.type = types::OutputType::List;
    // 0.5 has an exact binary form, so the float prints as 0.5 in the JSON compared below, without
    // rounding digits.
    t.params.temperature = 0.5f;
    t.params.max_tokens = 300;
    t.params.model = "m";
    return t;
}

TEST(TavvelEngine, RendersPromptAndSystemWithoutEscaping) {
    const TavvelEngine engine = TavvelEngine::create();
    types::ExecutionContext context;
    context.content = "a < b && c > \"d\"";
    context.variables["tone"] = "dry";
    context.variables["n"] = 3;
    context.variables["on"] = true;
    // Double braces leave <, && and the quotes as they are, just like triple ones. The absent
    // variable writes nothing, which gives the two bars in a row.
    auto r = engine.render(
        tavvel("t",
               "{{content}}|{{{content}}}|{{variables.tone}}|{{variables.gone}}|{{variables.n}}|"
               "{{variables.on}}",
               "Be {{variables.tone}}."),
        context);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->prompt, "a < b && c > \"d\"|a < b && c > \"d\"|dry||3|true");
    EXPECT_EQ(r->system, "Be dry.");
    EXPECT_EQ(r->output_type, types::OutputType::List);
    EXPECT_EQ(r->params.max_tokens, 300u);
    EXPECT_EQ(r->params.model, "m");

    // Without a system template the result holds no value at all, not an empty string, and the
    // JSON writes null. The mode appears there too, though the record never sets it.
    auto without = engine.render(tavvel("u", "x"), context);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->system.has_value());
    EXPECT_EQ(
        types::to_json(*without).dump(),
        R"({"prompt":"x","system":null,"output_type":"list","params":{"temperature":0.5,"max_tokens":300,"mode":"fast","model":"m"}})");
}

TEST(TavvelEngine, EachOverVariablesVisitsNamesInByteOrder) {
    const TavvelEngine engine = TavvelEngine::create();
    types::ExecutionContext context;
    // Byte order puts B (0x42) before _ (0x5F), then a and b, and ż last because its UTF-8 form
    // starts with 0xC5.
    for (const char* name : {"b", "a", "B", "ż", "_"}) context.variables[name] = 1;
    auto r = engine.render(tavvel("t", "{{#each variables}}{{@key}} {{/each}}"), context);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prompt, "B _ a b ż ");
}

TEST(TavvelEngine, ChainTavvelRendersOnlyTheTextAroundItsChainTags) {
    const TavvelEngine engine = TavvelEngine::create();
    auto r = engine.render(tavvel("c", "Start {{chain \"extract-key-points\" \"translate\"}}end"),
                           types::ExecutionContext{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prompt, "Start end");
}

TEST(TavvelEngine, ErrorsNameTheTavvelWithTheEngineErrorAsCause) {
    const TavvelEngine engine = TavvelEngine::create();
    auto bad_template = engine.render(tavvel("broken", "{{#if x}}"), types::ExecutionContext{});
    ASSERT_FALSE(bad_template);
    EXPECT_EQ(bad_template.error().message(), "Failed to render tavvel: broken");
    // The outer error names the record and the cause holds the engine's message. The pointer is
    // checked with ASSERT because the next line reads through it.
    ASSERT_NE(bad_template.error().cause(), nullptr);
    EXPECT_NE(bad_template.error().cause()->message().find("not closed"), std::string::npos);

    // The prompt text renders, so the failure can come only from the system text. {{gt 1}} parses
    // and fails when the helper runs, where the case above fails in the parser.
    auto bad_system = engine.render(tavvel("sys", "fine", "{{gt 1}}"), types::ExecutionContext{});
    ASSERT_FALSE(bad_system);
    EXPECT_EQ(bad_system.error().message(), "Failed to render system prompt for: sys");
    ASSERT_NE(bad_system.error().cause(), nullptr);
    EXPECT_NE(bad_system.error().cause()->message().find("argument b"), std::string::npos);
}

}  // namespace
