// Reading template text without rendering it: the tags a scan sees, the chain tags and their
// step ids, and the variable references, each as a table of templates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavvels/tag_scanner.hpp"

namespace {
using namespace tavvel_lib::tavvels::chain;
using Texts = std::vector<std::string>;

// Runs the iterator until it returns nothing and copies each tag into a string, so the result does
// not depend on the scanned text.
Texts all_tags(const std::string& text) {
    Texts out;
    MustacheIter it(text);
    while (auto tag = it.next()) out.emplace_back(*tag);
    return out;
}

// A tag runs from its opening braces to the first closing run of the same length, and opening
// braces met on the way are plain text. "{{{{a}}}}" opens with three braces, so its text is "{a"
// and the last brace is left over. A triple tag closed by only two braces is unterminated and ends
// the scan.
TEST(MustacheIter, GivesTheTextInsideEachTagAndStopsAtAnUnterminatedOne) {
    const struct {
        std::string text;
        Texts tags;
    } cases[] = {
        {"", {}},
        {"no tags at all } { }}", {}},
        {"a{{x}}b{{ y }}c", {"x", " y "}},
        {"{{}}", {""}},
        {"{{{raw}}}", {"raw"}},
        {"{{{raw}} later}}}", {"raw}} later"}},
        {"{{{never closed}}", {}},
        {"{{a}} {{b never closed", {"a"}},
        {"{{b {{c}}", {"b {{c"}},
        {"{{open {{x}} {{y}}", {"open {{x", "y"}},
        {"{{a}}}", {"a"}},
        {"{{{{a}}}}", {"{a"}},
        {"x}}{{y}}", {"y"}},
        {"{{", {}},
        {"{{{", {}},
        {"{{x}}{{{y}}}{{z}}", {"x", "y", "z"}},
        {"{{a\nb}}", {"a\nb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(all_tags(c.text), c.tags);
    }
}

TEST(MustacheIter, StaysAtTheEndOnceItIsThere) {
    MustacheIter it("{{a}}");
    EXPECT_EQ(it.next(), "a");
    EXPECT_EQ(it.next(), std::nullopt);
    EXPECT_EQ(it.next(), std::nullopt);
}

// A tag yields a spec only when its first word is exactly "chain" and at least one double-quoted
// string follows. Quotes are paired from the left: in "a"b"c" the b lies outside and is dropped,
// and a last quote without a partner gives nothing. What stands before a quote does not matter, so
// key="b" counts as an id, and an empty string is an id too.
TEST(ParseChainCalls, OnlyTagsLedByChainWithQuotedIdsCount) {
    using Specs = std::vector<Texts>;
    const struct {
        std::string text;
        Specs specs;
    } cases[] = {
        {R"({{chain "first" "second"}})", {{"first", "second"}}},
        {R"({{chain 'first' 'second'}})", {}},
        {R"({{chain first second}})", {}},
        {R"({{chain}})", {}},
        {R"({{#chain "a"}}{{/chain}})", {}},
        {R"({{/chain "a"}})", {}},
        {R"({{!chain "a"}})", {}},
        {R"({{> chain "a"}})", {}},
        {R"({{chains "a"}})", {}},
        {R"({{Chain "a"}})", {}},
        {R"({{chain    "a"      "b"}})", {{"a", "b"}}},
        {R"({{  chain "a"  }})", {{"a"}}},
        {"{{\tchain\n\"a\"\u3000\"b\"\u00a0}}", {{"a", "b"}}},
        {R"({{chain "with a blank"}})", {{"with a blank"}}},
        {R"({{chain "a" key="b"}})", {{"a", "b"}}},
        {R"({{chain"a"}})", {{"a"}}},
        {R"({{chain "a"b"c"}})", {{"a", "c"}}},
        {R"({{chain ""}})", {{""}}},
        {R"({{chain "a" "unclosed}})", {{"a"}}},
        {R"({{chain "}})", {}},
        {R"({{{chain "a"}}})", {{"a"}}},
        {R"({{chain "a"}} text {{chain "b" "c"}})", {{"a"}, {"b", "c"}}},
        {R"({{chain "a"}} {{chain x}} {{chain "b"}})", {{"a"}, {"b"}}},
        {R"({{upper "chain"}} chain "x")", {}},
        {R"({{chain "a" {{chain "b"}})", {{"a", "b"}}},
        {R"({{chain "a")", {}},
        {"{{chain \"\xff\xfe\"}}", {{"\xff\xfe"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Specs got;
        for (const auto& spec : parse_chain_calls(c.text)) got.push_back(spec.ids);
        EXPECT_EQ(got, c.specs);
    }
}

// A name counts when "variables." is not preceded by a letter, digit, underscore or dot, so
// "{{a.variables.b}}" gives nothing while "(", "~", "-" and "/" may stand before it. Comment and
// partial tags are skipped whole, but quoted strings are searched like the rest.
TEST(ExtractReferencedVariables, ReadsNamesInsideTagsOnceInOrderOfFirstUse) {
    // A bracketed name must close within its own tag. The search goes on inside the brackets, so
    // "[variables.inner]" reports both "variables.inner" and "inner". A bare name ends at the
    // first character it cannot hold: "a_1-b.c" gives "a_1-b".
    const struct {
        std::string text;
        Texts names;
    } cases[] = {
        {"{{variables.tone}}", {"tone"}},
        {"{{variables.[target-language]}}", {"target-language"}},
        {"{{variables.max-words}}", {"max-words"}},
        {"{{variables.[a b]}}", {"a b"}},
        {"{{variables.a_1-b.c}}", {"a_1-b"}},
        {"{{! variables.hidden}}", {}},
        {"{{!-- variables.hidden --}}", {}},
        {"{{> partial variables.hidden}}", {}},
        {"{{#if variables.shown}}x{{/if}}", {"shown"}},
        {"{{#each variables.items}}{{/each}}", {"items"}},
        {"{{##// variables.x}}", {"x"}},
        {"{{/variables.closer}}", {"closer"}},
        {"variables.plain {{content}} variables.plain", {}},
        {R"({{default x "see variables.quoted"}})", {"quoted"}},
        {"{{my_variables.a}} {{a.variables.b}} {{xvariables.c}} {{a9variables.d}}", {}},
        {"{{(upper variables.a)}} {{~variables.b~}} {{-variables.c}}", {"a", "b", "c"}},
        {"{{variables.b}}{{variables.a}}{{variables.b}}", {"b", "a"}},
        {"{{eq variables.a variables.b}} {{variables.a}}", {"a", "b"}},
        {"{{variables.}}", {}},
        {"{{variables.[]}}", {}},
        {"{{variables.[unclosed}}", {}},
        {"{{variables.[x}} {{variables.[y]}}", {"y"}},
        {"{{variables.[p] variables.[q}}", {"p"}},
        {"{{variables.[variables.inner]}}", {"variables.inner", "inner"}},
        {"{{variables.\u00fcber}}", {}},
        {"{{variables.tone}} {{broken", {"tone"}},
        {"{{broken {{variables.after}}", {"after"}},
        {"{{{variables.triple}}}", {"triple"}},
        {"{{VARIABLES.x}} {{Variables.y}}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_referenced_variables(c.text), c.names);
    }
}

}  // namespace
