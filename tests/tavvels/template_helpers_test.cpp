// The sixteen tavvel helpers, each as a table of calls with their output or their error, and
// validation of templates whose ordering comparisons read values that validation lacks.

#include <gtest/gtest.h>

#include <string>

#include "tavvels/tavvel_engine.hpp"
#include "util/json.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels;

// Rows with three values leave `fails` false and have their output compared whole. A fourth value
// of true means the render must fail.
struct Row {
    const char* text;
    const char* data;
    const char* expected;  // the output, or a part of the error when `fails`
    bool fails = false;
};

void check(const Row& row) {
    // Built at the first call and shared by the rows of all tests that go through this function.
    static const TavvelEngine engine = TavvelEngine::create();
    auto data = util::json::parse_strict(row.data);
    // An ASSERT in this function returns from it alone and not from the test that called it, so
    // the rows after a failing one are still checked.
    ASSERT_TRUE(data) << row.data;
    auto out = engine.render_template(row.text, *data);
    if (row.fails) {
        // *out is read only if this assertion fails, which is just when the result holds a value.
        ASSERT_FALSE(out) << row.text << " rendered " << *out;
        EXPECT_NE(out.error().message().find(row.expected), std::string::npos)
            << row.text << ": " << out.error().message();
    } else {
        ASSERT_TRUE(out) << row.text << ": " << out.error().message();
        EXPECT_EQ(*out, row.expected) << row.text;
    }
}

// Mappings follow Unicode and may change the length: upper turns ß into SS, and lower turns İ into
// i with a combining dot. A sigma at the end of a word becomes ς. capitalize changes the first
// character only, so WORLD stays, and gives a single S for ß. A value that is not a string renders
// as nothing.
TEST(TavvelHelpers, CaseMapping) {
    const Row rows[] = {
        {"{{upper x}}", R"({"x": "straße ǆ"})", "STRASSE Ǆ"},
        {"{{upper x}}", R"({"x": 5})", ""},
        {"{{upper missing}}", "{}", ""},
        {"{{lower x}}", R"({"x": "ΟΔΟΣ ABC"})", "οδος abc"},
        {"{{lower x}}", R"({"x": "İ"})", "i̇"},
        {"{{capitalize x}}", R"({"x": "hello WORLD"})", "Hello WORLD"},
        {"{{capitalize x}}", R"({"x": "ßa"})", "Sa"},
        {"{{capitalize x}}", R"({"x": "ǆx"})", "Ǆx"},
        {"{{capitalize x}}", R"({"x": ""})", ""},
        {"{{capitalize x}}", R"({"x": true})", ""},
        {"{{upper (lower x)}}", R"({"x": "MiX"})", "MIX"},
    };
    for (const auto& r : rows) check(r);
}

// The limit must be a whole JSON number of zero or more; 3.0, -1 and the string "3" leave the text
// uncut. The suffix is added only when something was cut and does not count towards the limit, so
// abcdef at 3 gives six characters. A suffix that is not a string, like 5, falls back to the three
// dots.
TEST(TavvelHelpers, Truncate) {
    const Row rows[] = {
        {"{{truncate x 3}}", R"({"x": "abcdef"})", "abc..."},
        {"{{truncate x 3}}", R"({"x": "abc"})", "abc"},
        {"{{truncate x 3 \"…\"}}", R"({"x": "abcdef"})", "abc…"},
        {"{{truncate x 3.0}}", R"({"x": "abcdef"})", "abcdef"},
        {"{{truncate x -1}}", R"({"x": "abcdef"})", "abcdef"},
        {"{{truncate x \"3\"}}", R"({"x": "abcdef"})", "abcdef"},
        {"{{truncate x 0}}", R"({"x": "ab"})", "..."},
        {"{{truncate x 0}}", R"({"x": ""})", ""},
        {"{{truncate x 2 5}}", R"({"x": "abcdef"})", "ab..."},
        // 17 characters in 26 bytes: characters count, not bytes.
        {"{{truncate x 20}}", R"({"x": "Zażółć gęślą jaźń"})", "Zażółć gęślą jaźń"},
        {"{{truncate x 4}}", R"({"x": "żółwik"})", "żółw..."},
        {"{{truncate x 1}}", R"({"x": "😀😀"})", "😀..."},
        {"{{truncate}}", "{}", ""},
        {"{{truncate x}}", R"({"x": 12345})", ""},
        {"{{truncate x n}}", R"({"x": "abcdef", "n": 2})", "ab..."},
    };
    for (const auto& r : rows) check(r);
}

// Only a missing value, null and the empty string take the fallback; 0, false, [] and {} count as
// present. Lists print as compact JSON here, not as items joined by commas. The fallback itself
// must be a string, so {{default x 5}} gives nothing.
TEST(TavvelHelpers, Default) {
    const Row rows[] = {
        {"{{default x \"fallback\"}}", "{}", "fallback"},
        {"{{default x \"fallback\"}}", R"({"x": null})", "fallback"},
        {"{{default x \"fallback\"}}", R"({"x": ""})", "fallback"},
        {"{{default x \"fallback\"}}", R"({"x": "say \"hi\"\nnow"})", "say \"hi\"\nnow"},
        {"{{default x \"fallback\"}}", R"({"x": 0})", "0"},
        {"{{default x \"fallback\"}}", R"({"x": false})", "false"},
        {"{{default x \"fallback\"}}", R"({"x": 2.5})", "2.5"},
        {"{{default x \"fallback\"}}", R"({"x": [1, 2]})", "[1,2]"},
        {"{{default x \"fallback\"}}", R"({"x": []})", "[]"},
        {"{{default x \"fallback\"}}", R"({"x": {}})", "{}"},
        {"{{default x 5}}", "{}", ""},
        {"{{default x}}", "{}", ""},
        {"{{default}}", "{}", ""},
    };
    for (const auto& r : rows) check(r);
}

TEST(TavvelHelpers, JsonPrintsPrettyWithKeysInByteOrder) {
    const TavvelEngine engine = TavvelEngine::create();
    types::ExecutionContext context;
    context.variables["b"] = 1;
    context.variables["a"] = "x";
    // The string holds a quote, a backslash, a newline, a control character and ż. The first four
    // must come out escaped, and ż as it is.
    context.variables["o"] = Json::parse(R"({"z": [], "y": {}, "Z": "q\"\\\n\u0001ż"})");
    types::Tavvel t;
    t.id = "json";
    // A call without an argument and one with a missing value both print null. Capital Z sorts
    // before y and z, and empty containers stay on one line.
    t.template_ = "{{json variables}}|{{json}}|{{json missing}}|{{json variables.a}}";
    auto r = engine.render(t, context);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->prompt,
              "{\n  \"a\": \"x\",\n  \"b\": 1,\n  \"o\": {\n    \"Z\": \"q\\\"\\\\\\n\\u0001ż\",\n"
              "    \"y\": {},\n    \"z\": []\n  }\n}|null|null|\"x\"");
}

// Characters are code points, so the emoji counts as one. The last row shows that a count is a
// string: it equals "3", while eq finds a string and a number unequal. The ordering helpers, which
// refuse strings, therefore cannot take a count.
TEST(TavvelHelpers, Counts) {
    const Row rows[] = {
        {"{{word_count x}}", R"({"x": "  one two\tthree\nfour  "})", "4"},
        // U+3000 and U+00A0 are white space too.
        {"{{word_count x}}", R"({"x": "a\u3000b\u00a0c"})", "3"},
        {"{{word_count x}}", R"({"x": ""})", "0"},
        {"{{word_count x}}", R"({"x": 42})", "0"},
        {"{{char_count x}}", R"({"x": "zażółć"})", "6"},
        {"{{char_count x}}", R"({"x": "😀a"})", "2"},
        {"{{char_count x}}", R"({"x": 123})", "0"},
        {"{{#if (eq (char_count x) \"3\")}}three{{/if}}", R"({"x": "abc"})", "three"},
    };
    for (const auto& r : rows) check(r);
}

// The time is printed in its own offset and not moved to UTC: 23:30 at -05:00 stays on 5 March,
// though it is already the 6th in UTC. Text that is no date comes back unchanged, and a number
// gives nothing. A format that is not a string falls back to year-month-day, but an empty one is
// used as given.
TEST(TavvelHelpers, DateFormat) {
    const Row rows[] = {
        {"{{date_format d \"%H:%M\"}}", R"({"d": "2025-03-05T10:00:00+02:00"})", "10:00"},
        {"{{date_format d}}", R"({"d": "2025-03-05T23:30:00-05:00"})", "2025-03-05"},
        {"{{date_format d \"%d.%m.%Y %S\"}}", R"({"d": "2025-03-05T08:00:07.250Z"})",
         "05.03.2025 07"},
        {"{{date_format d}}", R"({"d": "2025-03-05"})", "2025-03-05"},
        {"{{date_format d}}", R"({"d": ""})", ""},
        {"{{date_format d}}", R"({"d": "soon"})", "soon"},
        {"{{date_format d \"%Y\"}}", R"({"d": 2025})", ""},
        {"{{date_format d 5}}", R"({"d": "2025-03-05T10:00:00Z"})", "2025-03-05"},
        // A conversion the formatter does not know never stops the render.
        {"{{date_format d \"%Q|%\"}}", R"({"d": "2025-03-05T10:00:00Z"})", "%Q|%"},
        {"{{date_format d \"\"}}", R"({"d": "2025-03-05T10:00:00Z"})", ""},
    };
    for (const auto& r : rows) check(r);
}

TEST(TavvelHelpers, DateFormatOfMetaNowGivesTheUtcDate) {
    const TavvelEngine engine = TavvelEngine::create();
    // 23:30 at -02:00 is 01:30 UTC on the next day, hence 6 March. The helper keeps the offset it
    // is given, so the time must already be in UTC when the template reads it from the context.
    auto context = types::execution_context_from_json(Json::parse(
        R"({"meta": {"now": "2025-03-05T23:30:00-02:00", "now_date": "d", "now_time": "t"}})"));
    ASSERT_TRUE(context) << context.error().message();
    types::Tavvel t;
    t.id = "date";
    t.template_ = "{{date_format meta.now}} {{date_format meta.now_date}}";
    auto r = engine.render(t, *context);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->prompt, "2025-03-06 d");
}

// The result of chain also counts as empty for other helpers, which is why default puts none in
// its place.
TEST(TavvelHelpers, ChainRendersNothing) {
    const Row rows[] = {
        {"a{{chain \"x\" \"y\"}}b", "{}", "ab"},
        {"{{chain}}", "{}", ""},
        {"[{{default (chain \"x\") \"none\"}}]", "{}", "[none]"},
    };
    for (const auto& r : rows) check(r);
}

// Values of different types are never equal: 1 differs from 1.0, and "1" from 1. The largest
// unsigned value has the same 64 bits as -1, so a comparison that only cast them would wrongly say
// true. Order matters in lists but not among the keys of an object. A missing value equals null,
// while a missing argument is an error.
TEST(TavvelHelpers, Equality) {
    const Row rows[] = {
        {"{{eq a b}}", R"({"a": 1, "b": 1.0})", "false"},
        {"{{eq a b}}", R"({"a": 1, "b": 1})", "true"},
        {"{{eq a b}}", R"({"a": -1, "b": 18446744073709551615})", "false"},
        {"{{eq a b}}", R"({"a": 2.5, "b": 2.5})", "true"},
        {"{{eq a b}}", R"({"a": "x", "b": "x"})", "true"},
        {"{{eq a \"x\"}}", R"({"a": "X"})", "false"},
        {"{{eq missing null}}", "{}", "true"},
        {"{{eq a b}}", R"({"a": "1", "b": 1})", "false"},
        {"{{eq a b}}", R"({"a": [1, [2]], "b": [1, [2]]})", "true"},
        {"{{eq a b}}", R"({"a": [1, 2], "b": [2, 1]})", "false"},
        {"{{eq a b}}", R"({"a": {"x": 1, "y": 2}, "b": {"y": 2, "x": 1}})", "true"},
        {"{{eq a b}}", R"({"a": {"x": 1}, "b": {"x": 1, "y": 2}})", "false"},
        {"{{eq a b}}", R"({"a": false, "b": null})", "false"},
        {"{{ne a b}}", R"({"a": 1, "b": 2})", "true"},
        {"{{ne a b}}", R"({"a": "x", "b": "x"})", "false"},
        {"{{#if (eq variables.tone \"formal\")}}F{{else}}I{{/if}}",
         R"({"variables": {"tone": "formal"}})", "F"},
        {"{{eq a}}", R"({"a": 1})", "argument b", true},
        {"{{ne}}", "{}", "argument a", true},
    };
    for (const auto& r : rows) check(r);
}

// Nothing is converted: "3", 2.5 and even 2.0 are refused, and so is 9223372036854775808, one past
// the largest i64. The row with both extremes would overflow if the helper subtracted one from the
// other. A missing value is reported as null, a missing argument as missing.
TEST(TavvelHelpers, OrderingComparisonsTakeSigned64BitIntegers) {
    const Row rows[] = {
        {"{{gt 3 2}} {{gt 2 3}} {{gt 2 2}}", "{}", "true false false"},
        {"{{lt 2 3}} {{lt 3 2}}", "{}", "true false"},
        {"{{gte 2 2}} {{gte 1 2}} {{lte 2 2}} {{lte 3 2}}", "{}", "true false true false"},
        {"{{gt a b}}", R"({"a": 9223372036854775807, "b": -9223372036854775808})", "true"},
        {"{{#if (gt n 10)}}big{{else}}small{{/if}}", R"({"n": 11})", "big"},
        {"{{gt a 2}}", R"({"a": "3"})", "argument a of gt is string \"3\", expected i64", true},
        {"{{gt a 2}}", R"({"a": 2.5})", "argument a of gt", true},
        {"{{lt 2 a}}", R"({"a": 2.0})", "argument b of lt", true},
        {"{{gte a 1}}", R"({"a": 9223372036854775808})", "expected i64", true},
        {"{{lte missing 1}}", "{}", "argument a of lte is null, expected i64", true},
        {"{{gt 3}}", "{}", "gt needs two arguments; argument b is missing", true},
        {"{{lt}}", "{}", "argument a is missing", true},
        {"{{gt true 1}}", "{}", "expected i64", true},
    };
    for (const auto& r : rows) check(r);
}

// The place is where the tag opens: two spaces precede it on the second line, so it stands at
// column 3.
TEST(TavvelHelpers, HelperErrorsNameTheHelperAndPlace) {
    const Row rows[] = {
        {"ab\n  {{gt x 1}}", R"({"x": "1"})", "The helper gt failed at line 2, column 3", true},
        {"{{nosuch x}}", "{}", "Missing helper \"nosuch\" at line 1, column 1", true},
    };
    for (const auto& r : rows) check(r);
}

// Validation renders against an empty object: ordering comparisons of values that real data
// will supply check as they would with integers, other faults still fail.
TEST(TavvelValidation, AcceptsWhatRendersWithRealDataAndRefusesTheRest) {
    const TavvelEngine engine = TavvelEngine::create();
    struct V {
        const char* text;
        bool valid;
    };
    // Only values read from data get the benefit of the doubt, whether by path or through lookup.
    // Literals are judged as written, so "3", 2.5 and null fail, even when the other argument is a
    // missing path. Too few arguments, unknown helpers and parse errors fail as well.
    const V rows[] = {
        {"{{content}} {{variables.tone}} {{#if document.title}}x{{/if}}", true},
        {"{{#if (gt variables.count 3)}}many{{/if}}", true},
        {"{{lte variables.count variables.max}}", true},
        {"{{#if (gte (lookup variables \"n\") 1)}}x{{/if}}", true},
        {"{{truncate content 10}} {{upper variables.x}} {{json document}}", true},
        {"{{gt \"3\" 2}}", false},
        {"{{gt variables.count 2.5}}", false},
        {"{{gt variables.count}}", false},
        {"{{gt null 1}}", false},
        {"{{#if x}}unclosed", false},
        {"{{nosuch content}}", false},
        {"{{#each}}{{/each}}", false},
    };
    for (const auto& row : rows) {
        auto status = engine.validate(row.text);
        EXPECT_EQ(status.has_value(), row.valid) << row.text;
        if (!status) {
            // The outer message is the same for each fault; what went wrong is told by the cause
            // alone, so a caller has to pass that on.
            EXPECT_EQ(status.error().message(), "Template validation failed");
            ASSERT_NE(status.error().cause(), nullptr);
            EXPECT_FALSE(status.error().cause()->message().empty());
        }
    }
    // A real render of the same comparison with a missing value still fails.
    EXPECT_FALSE(engine.render_template("{{gt variables.count 3}}", Json::object()));
}

}  // namespace
