/*
 * Pins the results and the exact error wording of a JSON layer: strict parsing, typed reading,
 * reading of records by field name, and short printing of 32-bit floats. Text goes through
 * parse_strict into a Json tree, and from there through read or ObjectReader into C++ values. Most
 * tests are tables of input and expected text, so a changed message breaks them even if the same
 * inputs are refused. The parsed helper does the first step for tests about the later ones, while
 * show and outcome turn results of many types into strings that fit one table.
 */
#include "util/json.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavvel_lib::util::json {
namespace {

// For texts that are expected to parse. A refusal is recorded as a failure, and a null Json comes
// back so that the calling test can run on without touching a missing value.
Json parsed(const char* text) {
    auto r = parse_strict(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
    return r ? *r : Json();
}

// ---- parse_strict ------------------------------------------------------------------------

std::string hex_of(const std::string& bytes) {
    std::string out;
    // Going through unsigned char keeps bytes from 0x80 up positive, so 0xC2 prints as two digits
    // and not as a negative number.
    for (unsigned char b : bytes) out += fmt::format("\\x{:02X}", b);
    return out;
}

struct ParseCase {
    const char* text;
    const char* error;  // nullptr: parses; otherwise the exact message
};

TEST(JsonParseStrict, RefusesRepeatedKeysWithinOneObjectOnly) {
    const ParseCase cases[] = {
        {R"({"a":1,"b":2})", nullptr},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"a":1,"b":2,"a":3})", "duplicate field `a`"},
        {R"({"outer":{"x":1,"x":2}})", "duplicate field `x`"},
        {R"([{"a":1},{"a":2}])", nullptr},  // siblings each have their own keys
        {R"({"a":{"a":1}})", nullptr},      // nesting is not repetition
        {R"({"a":{"b":1},"b":2})", nullptr},
        {R"({"x":{"y":1},"x":2})", "duplicate field `x`"},  // outer keys survive a nested object
        {R"([[{"k":1,"k":1}]])", "duplicate field `k`"},
        {R"({"":1,"":2})", "duplicate field ``"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        } else {
            // The streamed parts are evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
        }
    }
}

TEST(JsonParseStrict, SyntaxErrorsAreSentencesWithAPosition) {
    // In order: no text, text after the value, a trailing comma, a broken literal, a missing
    // colon, a byte that is not valid UTF-8, and a comment.
    const char* bad[] = {"", "{} x", "[1,]", "{\"a\":tru}", "{\"a\" 1}", "\"\xff\"", "// c\n1"};
    for (const char* text : bad) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r.has_value()) << text;
        const std::string& m = r.error().message();
        // rfind with start 0 can match only at the beginning, so this tests for a prefix. The next
        // check keeps the JSON library's own message tag out of the text.
        EXPECT_EQ(m.rfind("JSON parse error at line ", 0), 0u) << m;
        EXPECT_EQ(m.find("[json.exception"), std::string::npos) << m;
    }
    auto r = parse_strict("{\n  \"a\": 1 x\n}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("line 2"), std::string::npos) << r.error().message();
}

TEST(JsonParseStrict, OnlyWhiteSpaceMayFollowTheValue) {
    using namespace std::string_literals;
    const struct {
        std::string name;
        std::string text;
        const char* error;  // nullptr: parses; otherwise the exact message
    } cases[] = {
        {"JSON white space after a number", "123 \t\r\n", nullptr},
        {"white space after an object", "{\"a\":1}\n\n", nullptr},
        {"a NUL after a number", "123\0"s,
         "JSON parse error at line 1, column 4: a NUL byte is not allowed in JSON text."},
        {"a NUL and more after an object", "{\"a\":1}\0{\"a\":2}"s,
         "JSON parse error at line 1, column 8: a NUL byte is not allowed in JSON text."},
        {"a NUL after white space on a later line", "[1,\n2]\n  \0"s,
         "JSON parse error at line 3, column 3: a NUL byte is not allowed in JSON text."},
        {"a NUL inside a string", "\"a\0b\""s,
         "JSON parse error at line 1, column 3: a NUL byte is not allowed in JSON text."},
        {"a NUL before the value", "\0 1"s,
         "JSON parse error at line 1, column 1: a NUL byte is not allowed in JSON text."},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        if (c.error) {
            // If a text is wrongly accepted, the label shows the value that was read from it.
            ASSERT_FALSE(r.has_value()) << c.name << ": read as " << r->dump();
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        }
    }
    // Bytes that are not JSON white space are refused after the value as before.
    for (const std::string trailing : {"\v", "\f", "\xC2\xA0", "x", "\x01"}) {
        // JSON white space is only space, tab, line feed and carriage return. Vertical tab and
        // form feed count as space in C, and C2 A0 is the UTF-8 no-break space, but none of them
        // may follow a value.
        auto r = parse_strict("123" + trailing);
        ASSERT_FALSE(r.has_value()) << hex_of(trailing);
        EXPECT_EQ(r.error().message().rfind("JSON parse error at line 1, column ", 0), 0u)
            << r.error().message();
    }
}

// Wraps inner in depth pairs of square brackets: nested(2, "1") is "[[1]]".
std::string nested(int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParseStrict, RefusesNestingDeeperThanTheLimitWithItsPosition) {
    // Each level adds the five characters {"k": to the text, so the 129th brace stands at column
    // 128 * 5 + 1 = 641, the position expected below.
    const std::string deep_object = [] {
        std::string t;
        for (int i = 0; i < 129; ++i) t += "{\"k\":";
        return t + "1" + std::string(129, '}');
    }();
    // Each round opens an object and an array, so 64 rounds make 128 levels. Both kinds count
    // towards the same limit.
    const std::string mixed_128 = [] {
        std::string t;
        for (int i = 0; i < 64; ++i) t += "{\"a\":[";
        t += "null";
        for (int i = 0; i < 64; ++i) t += "]}";
        return t;
    }();
    // The reported position is that of the bracket opening level 129. In the case on a later line
    // the object is level 1, so the 128th array is one too many, at column 2 + 128 = 130. In the
    // case with a string full of brackets, 306 characters come before the nested arrays and the
    // outer array is level 1, which gives 306 + 128 = 434.
    const struct {
        std::string name;
        std::string text;
        const char* error;  // nullptr: parses
    } cases[] = {
        {"128 arrays", nested(128), nullptr},
        {"128 arrays around a value", nested(128, "1"), nullptr},
        {"128 of objects and arrays", mixed_128, nullptr},
        {"129 arrays", nested(129), "recursion limit exceeded at line 1 column 129"},
        {"129 objects", deep_object, "recursion limit exceeded at line 1 column 641"},
        {"60,000 arrays", nested(60000), "recursion limit exceeded at line 1 column 129"},
        {"60,000 unclosed arrays", std::string(60000, '['),
         "recursion limit exceeded at line 1 column 129"},
        {"on a later line", "{\"a\":\n  " + nested(128),
         "recursion limit exceeded at line 2 column 130"},
        {"brackets in strings do not count",
         "[\"[[[{{{\\\"[[\"," + nested(127, "\"]]]}}}\\\\\"") + "]", nullptr},
        {"after a string full of brackets",
         "[\"" + std::string(300, '[') + "\\\"\"," + nested(128) + "]",
         "recursion limit exceeded at line 1 column 434"},
        {"siblings each within the limit", "[" + nested(127) + "," + nested(127) + "]", nullptr},
        {"a syntax error before the depth wins", "[x" + nested(200),
         "JSON parse error at line 1, column 2: syntax error while parsing value - invalid "
         "literal; last read: '[x'"},
    };
    // The 60,000-bracket texts give the same answer closed or unclosed, so the refusal comes at
    // level 129 and not after the whole text has been read. Where a syntax error stands before
    // that level, the earlier error is the one reported.
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        }
    }
    // What was accepted is whole: the innermost value sits 128 levels down.
    auto deepest = parse_strict(nested(128, "7"));
    ASSERT_TRUE(deepest);
    const Json* at = &*deepest;
    for (int i = 0; i < 128; ++i) {
        // Kind and size are checked before the step down, so the walk stops at the first wrong
        // level and the label names it.
        ASSERT_TRUE(at->is_array() && at->size() == 1u) << i;
        at = &(*at)[0];
    }
    EXPECT_EQ(*at, Json(7));
}

TEST(JsonParseStrict, KeepsMemberOrder) {
    // The keys are not in alphabetical order, so a tree that sorted them would print "a" first and
    // fail here.
    Json j = parsed(R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
    EXPECT_EQ(j.dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
}

// ---- describe and the messages -----------------------------------------------------------

// Values counted as the reader builds them: the array itself and each item.
std::string array_of_values(std::size_t values) {
    // The array counts as one value, so the loop adds one item fewer than asked:
    // array_of_values(3) gives "[0,0]". Zero and one both give "[]". The reserve covers a digit
    // and a comma per item, which avoids repeated growth for large counts.
    std::string text = "[";
    text.reserve(2 * values + 2);
    for (std::size_t i = 1; i < values; ++i) text += i > 1 ? ",0" : "0";
    return text + "]";
}

TEST(JsonParseStrict, HoldsAtMostTheBoundOfValues) {
    struct Case {
        std::string text;
        bool taken;
    };
    // Members, items and brackets each count: the bound exactly, and one value more.
    const std::vector<Case> cases = {
        {"{\"a\":" + array_of_values(kMaxValues - 1) + "}", true},
        {"[[" + array_of_values(kMaxValues).substr(1) + "]", false},
    };
    for (const Case& c : cases) {
        auto r = parse_strict(c.text);
        // The label gives only the length, since the text itself grows with kMaxValues.
        ASSERT_EQ(r.has_value(), c.taken) << c.text.size();
        if (!c.taken) {
            EXPECT_EQ(r.error().message(),
                      fmt::format("the JSON text holds more than {} values", kMaxValues));
        }
    }
}

TEST(JsonParseStrict, LargeObjectsKeepOrderAndFindRepeatsAnywhere) {
    // Keys count down while values count up: the text starts with "k20000":0 and ends with
    // "k1":19999. Key number i therefore holds n - i, which the lookup loop below relies on, and a
    // sorted object would not keep this order.
    const std::size_t n = 20'000;
    std::string members;
    for (std::size_t i = 0; i < n; ++i)
        members += fmt::format("{}\"k{}\":{}", i ? "," : "", n - i, i);
    const Json big = parsed(("{" + members + "}").c_str());
    ASSERT_EQ(big.size(), n);
    EXPECT_EQ(big.begin().key(), fmt::format("k{}", n));
    EXPECT_EQ((--big.end()).key(), "k1");
    const std::vector<std::pair<std::string, std::string>> repeats = {
        {",\"k1\":0", "duplicate field `k1`"},  // the last one again
        {fmt::format(",\"k{}\":0", n), fmt::format("duplicate field `k{}`", n)},  // the first
        {",\"k0\":0,\"k0\":1", "duplicate field `k0`"},                           // a new one twice
    };
    // Each extra member is added after the 20,000 others, so the repeat must be found whether its
    // first use is far back, just before, or itself among the added members.
    for (const auto& [extra, message] : repeats) {
        auto r = parse_strict("{" + members + extra + "}");
        ASSERT_FALSE(r) << extra;
        EXPECT_EQ(r.error().message(), message);
    }
    // The record reader finds every member of the large object and nothing else.
    auto reader = ObjectReader::open(big);
    ASSERT_TRUE(reader);
    for (std::size_t i = 1; i <= n; ++i) {
        const Json* v = reader->find(fmt::format("k{}", i));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, Json(n - i)) << i;
    }
    // "k0" lies just below the range of keys used, so a lookup that takes a near match would show
    // here.
    EXPECT_EQ(reader->find("k0"), nullptr);
    EXPECT_EQ(reader->find(""), nullptr);
}

TEST(JsonDescribe, NamesValuesTheWayTheFrontEndReads) {
    // Whether a number is an integer or floating point follows its spelling: 2.0 stays floating
    // point and keeps its fraction. 18446744073709551615 is the largest 64-bit unsigned value and
    // must not slip into floating point. Floats are written without an exponent, so 1e20 appears
    // with all its digits, and strings keep their JSON escapes.
    const std::pair<const char*, const char*> cases[] = {
        {R"("abc")", R"(string "abc")"},
        {R"("say \"hi\"\n")", R"(string "say \"hi\"\n")"},
        {"5", "integer `5`"},
        {"-17", "integer `-17`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"1.5", "floating point `1.5`"},
        {"2.0", "floating point `2.0`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"null", "null"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(describe(parsed(text)), expected) << text;
}

TEST(JsonMessages, UnknownVariantListsTheChoices) {
    using V = std::vector<std::string_view>;
    // The wording depends on the number of choices: none, one, two joined by "or", and a list
    // after "one of" from there on.
    const std::pair<V, const char*> cases[] = {
        {V{}, "unknown variant `x`, there are no variants"},
        {V{"text"}, "unknown variant `x`, expected `text`"},
        {V{"draft", "active"}, "unknown variant `x`, expected `draft` or `active`"},
        {V{"text", "select", "slider", "checkbox"},
         "unknown variant `x`, expected one of `text`, `select`, `slider`, `checkbox`"},
    };
    for (const auto& [names, expected] : cases) {
        EXPECT_EQ(unknown_variant("x", names).message(), expected);
    }
    EXPECT_EQ(missing_field("type").message(), "missing field `type`");
    EXPECT_EQ(invalid_type(Json(nullptr), "a string").message(),
              "invalid type: null, expected a string");
}

// ---- typed reading -----------------------------------------------------------------------

template <class T>
std::string show(const T& v) {
    // The order of the branches matters: bool is also an integral type, so it has to be caught
    // before the integral branch or true would print as 1.
    if constexpr (std::is_same_v<T, std::string>) {
        return "\"" + v + "\"";
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        // Printing through Json keeps a fraction on whole numbers, so 3 read as a double shows as
        // 3.0 and can be told from an integer.
        return Json(static_cast<double>(v)).dump();
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (detail::is_optional<T>::value) {
        // Containers call show again for their contents. Items are each followed by a comma,
        // including the last, so two numbers give "[1,2,]".
        return v ? "some " + show(*v) : "none";
    } else if constexpr (detail::is_vector<T>::value) {
        std::string out = "[";
        for (const auto& x : v) out += show(x) + ",";
        return out + "]";
    } else if constexpr (detail::is_string_map<T>::value) {
        std::string out = "{";
        // std::map iterates in key order, so {"b":true,"a":false} is shown with a first.
        for (const auto& [k, x] : v) out += k + ":" + show(x) + ",";
        return out + "}";
    } else {
        return v.dump();
    }
}

// "ok <value>" or "err <message>", so one table covers every reader.
template <class T>
std::string outcome(const Json& j) {
    // Whatever T is, the signature stays the same, which lets readers of different types sit in
    // one ReadCase table.
    auto r = read<T>(j);
    return r ? "ok " + show(*r) : "err " + r.error().message();
}

struct ReadCase {
    const char* json;
    std::function<std::string(const Json&)> reader;
    const char* expected;
};

TEST(JsonRead, ChecksTypesAndRanges) {
    // A value of the wrong kind is an "invalid type", while an integer outside the target's range
    // is an "invalid value": 2147483648 is one past the largest int32_t. 1.0 is refused for
    // integers although it is whole, but the integer 3 is accepted as a double.
    // 9223372036854775808 fits only an unsigned 64-bit integer and must not wrap to a negative
    // int64_t. Inside an optional or a vector, the message is that of the inner value.
    const ReadCase cases[] = {
        {R"("abc")", outcome<std::string>, R"(ok "abc")"},
        {"5", outcome<std::string>, "err invalid type: integer `5`, expected a string"},
        {"null", outcome<std::string>, "err invalid type: null, expected a string"},
        {"true", outcome<bool>, "ok true"},
        {R"("abc")", outcome<bool>, R"(err invalid type: string "abc", expected a boolean)"},
        {"0", outcome<bool>, "err invalid type: integer `0`, expected a boolean"},
        {"-5", outcome<int64_t>, "ok -5"},
        {"9223372036854775807", outcome<int64_t>, "ok 9223372036854775807"},
        {"9223372036854775808", outcome<int64_t>,
         "err invalid value: integer `9223372036854775808`, expected i64"},
        {"1.5", outcome<int64_t>, "err invalid type: floating point `1.5`, expected i64"},
        {"1.0", outcome<int32_t>, "err invalid type: floating point `1.0`, expected i32"},
        {R"("5")", outcome<int32_t>, R"(err invalid type: string "5", expected i32)"},
        {"2147483647", outcome<int32_t>, "ok 2147483647"},
        {"2147483648", outcome<int32_t>, "err invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", outcome<int32_t>, "err invalid value: integer `-2147483649`, expected i32"},
        {"-129", outcome<int8_t>, "err invalid value: integer `-129`, expected i8"},
        {"300", outcome<int16_t>, "ok 300"},
        {"-1", outcome<uint32_t>, "err invalid value: integer `-1`, expected u32"},
        {"4294967296", outcome<uint32_t>, "err invalid value: integer `4294967296`, expected u32"},
        {"256", outcome<uint8_t>, "err invalid value: integer `256`, expected u8"},
        {"65535", outcome<uint16_t>, "ok 65535"},
        {"18446744073709551615", outcome<uint64_t>, "ok 18446744073709551615"},
        {"-1", outcome<std::size_t>, "err invalid value: integer `-1`, expected u64"},
        {"true", outcome<uint64_t>, "err invalid type: boolean `true`, expected u64"},
        {"1.25", outcome<double>, "ok 1.25"},
        {"3", outcome<double>, "ok 3.0"},
        {"-3", outcome<float>, "ok -3.0"},
        {R"("1.5")", outcome<double>, R"(err invalid type: string "1.5", expected f64)"},
        {"[]", outcome<float>, "err invalid type: sequence, expected f32"},
        {"null", outcome<std::optional<int32_t>>, "ok none"},
        {"7", outcome<std::optional<int32_t>>, "ok some 7"},
        {R"("7")", outcome<std::optional<int32_t>>,
         R"(err invalid type: string "7", expected i32)"},
        {"[1,2]", outcome<std::vector<int32_t>>, "ok [1,2,]"},
        {"[1,-2]", outcome<std::vector<uint32_t>>, "err invalid value: integer `-2`, expected u32"},
        {"{}", outcome<std::vector<int32_t>>, "err invalid type: map, expected a sequence"},
        {R"({"b":true,"a":false})", outcome<std::map<std::string, bool>>, "ok {a:false,b:true,}"},
        {"[true]", outcome<std::map<std::string, bool>>,
         "err invalid type: sequence, expected a map"},
        {R"({"k":[1]})", outcome<Json>, R"(ok {"k":[1]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reader(parsed(c.json)), c.expected) << c.json;
}

// ---- records -----------------------------------------------------------------------------

struct Entity {
    std::string type;
    std::optional<float> confidence;
    int32_t weight = 0;
    // read<Entity> comes through here. TRY returns an error to the caller at once, so the first
    // field that fails decides the message and no half-filled Entity gets out.
    static Result<Entity> from_json(const Json& j) {
        auto obj = TRY(ObjectReader::open(j, "struct Entity"));
        Entity e;
        e.type = TRY(obj.required<std::string>("type"));
        e.confidence = TRY(obj.optional<float>("confidence"));
        // An absent or null weight becomes 1, but a value of the wrong type is still an error. The
        // default differs from the member's initial 0, so a 1 in the results shows that it came
        // from the reader.
        e.weight = TRY(obj.or_default<int32_t>("weight", 1));
        return e;
    }
};

TEST(JsonObjectReader, ReadsRecordsWithFieldMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"person"})", "ok person none 1"},
        {R"({"type":"person","confidence":null,"weight":null})", "ok person none 1"},
        {R"({"type":"place","confidence":0.5,"weight":3,"other":[]})", "ok place 0.5 3"},
        {R"({"confidence":0.5})", "err missing field `type`"},
        {R"({"type":7})", "err invalid type: integer `7`, expected a string"},
        {R"({"type":"x","weight":1.5})", "err invalid type: floating point `1.5`, expected i32"},
        {R"(["type"])", "err invalid type: sequence, expected struct Entity"},
        {R"("person")", R"(err invalid type: string "person", expected struct Entity)"},
    };
    // The rows also show that an unknown member such as "other" is ignored, and that a value which
    // is not an object is reported under the name given to open.
    for (const auto& [text, expected] : cases) {
        auto r = read<Entity>(parsed(text));
        std::string got;
        if (r) {
            got = "ok " + r->type + " " +
                  (r->confidence ? format_f32(*r->confidence) : std::string("none")) + " " +
                  std::to_string(r->weight);
        } else {
            got = "err " + r.error().message();
        }
        EXPECT_EQ(got, expected) << text;
    }
    // The first item is valid and the second lacks its type. One bad item refuses the whole list,
    // and the message carries no index.
    auto list = read<std::vector<Entity>>(parsed(R"([{"type":"a"},{"weight":2}])"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "missing field `type`");
}

TEST(JsonObjectReader, RequiredOptionalMayBeAbsentAndFindSeesMembers) {
    Json j = parsed(R"({"a":1,"b":null})");
    auto obj = ObjectReader::open(j);
    ASSERT_TRUE(obj);
    // When the requested type is itself optional, a missing member reads as empty and is not a
    // "missing field" error.
    auto absent = obj->required<std::optional<int32_t>>("zzz");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    ASSERT_NE(obj->find("a"), nullptr);
    EXPECT_EQ(*obj->find("a"), Json(1));
    // find tells a member that is null, which gives a pointer to a null value, from one that is
    // absent, which gives nullptr.
    ASSERT_NE(obj->find("b"), nullptr);
    EXPECT_TRUE(obj->find("b")->is_null());
    EXPECT_EQ(obj->find("c"), nullptr);
    // Without a name passed to open, the message falls back to "a map".
    EXPECT_EQ(ObjectReader::open(Json(3)).error().message(),
              "invalid type: integer `3`, expected a map");
}

// ---- 32-bit floats -----------------------------------------------------------------------

TEST(JsonF32, ShortestTextOfTheFloat) {
    // Whole numbers have no fraction, exponents have no padding zeros, and negative zero keeps its
    // sign. The last two rows are the largest finite float and the smallest positive one; the
    // latter needs just one digit to be told from its neighbours.
    const std::pair<float, const char*> cases[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {3.0f, "3"},
        {-2.5f, "-2.5"},
        {1e-7f, "1e-7"},
        {1.5e20f, "1.5e20"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {16777216.0f, "16777216"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(format_f32(value), expected);
}

TEST(JsonF32, TextReadsBackAsTheSameFloat) {
    // Spread over many exponents and mantissas; a non-shortest or lossy form shows here.
    uint32_t bits = 0x3f800001u;
    for (int i = 0; i < 5000; ++i) {
        // Unsigned arithmetic wraps at 32 bits, and the start value is fixed, so each run tests
        // the same 5000 patterns and a failure can be repeated.
        bits = bits * 1664525u + 1013904223u;
        float f;
        // The mask clears the sign bit and the lowest exponent bit. The exponent can then never be
        // all ones, which is how infinities and NaNs are encoded.
        uint32_t b = bits & 0x7f7fffffu;  // finite values only
        // Copying the bytes gives the float with this bit pattern; a plain conversion would give
        // the number's value instead.
        std::memcpy(&f, &b, sizeof f);
        std::string text = format_f32(f);
        // The comparison is exact. Nine significant digits are enough to identify any float, so a
        // text over the limit on the next line would carry needless digits.
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
        EXPECT_LE(text.size(), 15u) << text;
    }
}

TEST(JsonF32, JsonNumbersPrintInShortForm) {
    // A float widened to double prints its binary noise; f32 does not.
    EXPECT_EQ(Json(0.1f).dump(), "0.10000000149011612");
    const std::pair<float, const char*> cases[] = {
        {0.1f, "0.1"}, {0.7f, "0.7"}, {3.0f, "3.0"}, {-1e-7f, "-1e-07"}, {123.456f, "123.456"}};
    // f32 gives a Json number whose short decimal text is that of the float. The layout is that of
    // dump, so 3.0f prints as "3.0" and the exponent as "e-07", where format_f32 writes "3" and
    // "e-7".
    for (const auto& [value, expected] : cases) EXPECT_EQ(f32(value).dump(), expected);
    Json record = Json::object();
    record["confidence"] = f32(0.85f);
    EXPECT_EQ(record.dump(), R"({"confidence":0.85})");
    // Narrowing the stored double gives back the exact float, so the shorter text loses nothing.
    EXPECT_EQ(static_cast<float>(f32(0.85f).get<double>()), 0.85f);
}

}  // namespace
}  // namespace tavvel_lib::util::json
