// The tavvel schema and its validator: exact messages and JSON Pointer paths on faulty
// tavvels, YAML text with its syntax faults, and the missing-validator rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tavvels/builtin.hpp"
#include "tavvels/schema/schema.hpp"
#include "tavvels/types.hpp"

namespace {
using namespace tavvel_lib;
using tavvel_lib::tavvels::schema::SchemaValidator;
using tavvel_lib::tavvels::types::ValidationError;

// Checks the tavvel schema through one shared validator, mostly by taking a complete valid tavvel,
// changing one member and comparing the errors with the expected paths and messages. The same
// validator is then fed YAML text, the builtin tavvels and several threads at once, while small
// separate schemas go through SchemaValidator::compile to show what it refuses. In the table of
// faults, valid_tavvel gives the base, with edits a copy, at builds an expected error and sorted
// evens out the order.
const SchemaValidator& validator() {
    // A local static is initialised once even when several threads arrive together, so the
    // validator is created on the first call and reused afterwards.
    static const SchemaValidator v = [] {
        auto r = SchemaValidator::create();
        if (!r) ADD_FAILURE() << r.error().message();
        return *r;
    }();
    return v;
}

// Returns a fresh value on each call, so a test may edit it freely. It must itself pass the
// schema, since each fault case expects only the errors its own change brings.
Json valid_tavvel() {
    return Json::parse(R"({
      "id": "my-task", "name": "My Task", "description": "d",
      "output": {"type": "text"},
      "variables": {"tone": {"type": "select", "options": ["a", "b"], "default": "a"},
                    "n": {"type": "slider", "min": 0, "max": 10},
                    "c": {"type": "checkbox"}, "t": {"type": "text", "rows": 4}},
      "params": {"temperature": 0.3, "max_tokens": 100, "mode": "quality"},
      "engine": "llm", "template": "{{content}}", "system": "s",
      "meta": {"builtin": false, "author": "me", "version": "1.0.0", "tags": ["x"]},
      "ui": {"icon": "globe", "category": "writing"}})");
}

struct Fault {
    const char* what;
    const char* pointer;  // where to put the value ("/a/b"); the member is removed when null
    Json value;
    std::vector<ValidationError> expected;
};

// Takes base by value, so the caller's tavvel stays as it was. Assigning through a JSON Pointer
// creates a member that is not there yet, which is how /batch and /colour get in. Removal goes
// through the parent: for /template that is the root, and back() is the key template. The root
// itself cannot be removed, as it has no last key.
Json with(Json base, const std::string& pointer, const Json& value, bool remove) {
    const Json::json_pointer p(pointer);
    if (remove) {
        base[p.parent_pointer()].erase(p.back());
    } else {
        base[p] = value;
    }
    return base;
}

ValidationError at(std::string path, std::string message) {
    return {std::move(path), std::move(message), std::nullopt};
}

// Orders by path, then message, so that comparisons do not depend on which keyword the validator
// checks first. An empty id breaks both the length and the pattern rule on the same path, and the
// message then decides.
std::vector<ValidationError> sorted(std::vector<ValidationError> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.path, a.message) < std::tie(b.path, b.message);
    });
    return v;
}

// Follows the JSON of the whole rejected variable. A variable that fits no branch gives this one
// error at its own path, not the reasons of the branches. Object keys print in alphabetical order,
// so {"type":"select","options":[]} is reported as {"options":[],"type":"select"}.
const char* const kOneOf = " is not valid under any of the schemas listed in the 'oneOf' keyword";

TEST(TavvelSchema, FaultyTavvelsGiveTheExactMessagesAndPaths) {
    ASSERT_TRUE(validator().validate(valid_tavvel()).empty());
    // A null value is the sign for removal, so this table cannot express a member set to null.
    const Json removed = nullptr;
    // Ranges are tested on both sides of each edge: temperature 0 and 2 pass while -0.5 and 2.5
    // fail, max_tokens 1 and 100000 pass while 0 and 100001 fail. In a JSON Pointer ~1 stands for
    // / and ~0 for ~, so /variables/a~1b~0c edits the variable named a/b~c, and the error must
    // give the path escaped again. Unknown members are accepted at the top level and in params,
    // but not in batch.
    const std::vector<Fault> cases = {
        {"id with a space",
         "/id",
         "My Task",
         {at("/id", R"("My Task" does not match "^[a-z0-9-]+$")")}},
        {"empty id",
         "/id",
         "",
         {at("/id", R"("" is shorter than 1 character)"),
          at("/id", R"("" does not match "^[a-z0-9-]+$")")}},
        {"id a number", "/id", 5, {at("/id", R"(5 is not of type "string")")}},
        {"empty name", "/name", "", {at("/name", R"("" is shorter than 1 character)")}},
        {"temperature too high",
         "/params/temperature",
         2.5,
         {at("/params/temperature", "2.5 is greater than the maximum of 2")}},
        {"temperature 2", "/params/temperature", 2, {}},
        {"temperature 0", "/params/temperature", 0, {}},
        {"temperature negative",
         "/params/temperature",
         -0.5,
         {at("/params/temperature", "-0.5 is less than the minimum of 0")}},
        {"max_tokens 0",
         "/params/max_tokens",
         0,
         {at("/params/max_tokens", "0 is less than the minimum of 1")}},
        {"max_tokens 100001",
         "/params/max_tokens",
         100001,
         {at("/params/max_tokens", "100001 is greater than the maximum of 100000")}},
        {"max_tokens 1", "/params/max_tokens", 1, {}},
        {"max_tokens 100000", "/params/max_tokens", 100000, {}},
        {"max_tokens fractional",
         "/params/max_tokens",
         1.5,
         {at("/params/max_tokens", R"(1.5 is not of type "integer")")}},
        {"batch with an extra key",
         "/batch",
         Json{{"shared_context", "definitions"}, {"extra", 1}},
         {at("/batch", "Additional properties are not allowed ('extra' was unexpected)")}},
        {"batch with two extra keys",
         "/batch",
         Json{{"a", 1}, {"b", 2}},
         {at("/batch", "Additional properties are not allowed ('a', 'b' were unexpected)")}},
        {"shared context unknown",
         "/batch",
         Json{{"shared_context", "headings"}},
         {at("/batch/shared_context", R"("headings" is not one of ["definitions"])")}},
        {"unknown top-level key", "/colour", "red", {}},
        {"mode not in the schema", "/params/mode", "anything", {}},
        {"empty options",
         "/variables/tone",
         Json::parse(R"({"type":"select","options":[]})"),
         {at("/variables/tone", std::string(R"({"options":[],"type":"select"})") + kOneOf)}},
        {"variable name that needs escaping",
         "/variables/a~1b~0c",
         Json::parse(R"({"type":"x"})"),
         {at("/variables/a~1b~0c", std::string(R"({"type":"x"})") + kOneOf)}},
        {"variable without type",
         "/variables/tone",
         Json::parse(R"({"label":"x"})"),
         {at("/variables/tone", std::string(R"({"label":"x"})") + kOneOf)}},
        {"variable kind textarea",
         "/variables/tone",
         Json::parse(R"({"type":"textarea"})"),
         {at("/variables/tone", std::string(R"({"type":"textarea"})") + kOneOf)}},
        {"text default a number",
         "/variables/tone",
         Json::parse(R"({"type":"text","default":5})"),
         {at("/variables/tone", std::string(R"({"default":5,"type":"text"})") + kOneOf)}},
        {"slider without max",
         "/variables/tone",
         Json::parse(R"({"type":"slider","min":1})"),
         {at("/variables/tone", std::string(R"({"min":1,"type":"slider"})") + kOneOf)}},
        {"checkbox default a string",
         "/variables/tone",
         Json::parse(R"({"type":"checkbox","default":"yes"})"),
         {at("/variables/tone", std::string(R"({"default":"yes","type":"checkbox"})") + kOneOf)}},
        {"version 1.0",
         "/meta/version",
         "1.0",
         {at("/meta/version", R"("1.0" does not match "^\d+\.\d+\.\d+$")")}},
        {"version with other digits",
         "/meta/version",
         "\xd9\xa1.0.0",
         {at("/meta/version", "\"\xd9\xa1.0.0\" does not match \"^\\d+\\.\\d+\\.\\d+$\"")}},
        {"version 10.20.30", "/meta/version", "10.20.30", {}},
        {"category unknown",
         "/ui/category",
         "misc",
         {at("/ui/category",
             R"("misc" is not one of ["writing","analysis","metadata","translation","code","advanced","formatting"])")}},
        {"tag not a string",
         "/meta/tags",
         Json::parse("[1]"),
         {at("/meta/tags/0", R"(1 is not of type "string")")}},
        {"output type unknown",
         "/output/type",
         "html",
         {at("/output/type",
             R"("html" is not one of ["text","traffic_light","annotations","json","list","playbook_verdicts"])")}},
        {"output schema not an object",
         "/output/schema",
         "x",
         {at("/output/schema", R"("x" is not of type "object")")}},
        {"missing template",
         "/template",
         removed,
         {at("", R"("template" is a required property)")}},
        {"engine and empty template",
         "/engine",
         "python",
         {at("/engine", R"("python" is not one of ["llm","sql"])")}},
    };
    for (const auto& c : cases) {
        const Json value = with(valid_tavvel(), c.pointer, c.value, c.value.is_null());
        EXPECT_EQ(sorted(validator().validate(value)), sorted(c.expected)) << c.what;
    }
}

TEST(TavvelSchema, SeveralFaultsGiveOneErrorEach) {
    auto errors = validator().validate(Json::object());
    EXPECT_EQ(sorted(errors), sorted({at("", R"("id" is a required property)"),
                                      at("", R"("name" is a required property)"),
                                      at("", R"("template" is a required property)")}));
    Json v = valid_tavvel();
    v["id"] = "";
    v["params"]["temperature"] = 3;
    v["ui"] = "x";
    // The empty id counts twice, for length and pattern; the temperature above 2 and the ui that
    // is no object add one each: 2 + 1 + 1 = 4.
    EXPECT_EQ(validator().validate(v).size(), 4u);
    // The required rule applies only to objects, so a wrong root type gives one error and not
    // three more for the missing members.
    for (const Json& whole : {Json::array(), Json("text")}) {
        auto e = validator().validate(whole);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].path, "");
        EXPECT_NE(e[0].message.find(R"(is not of type "object")"), std::string::npos);
    }
}

TEST(TavvelSchema, YamlTextIsCheckedWithItsOwnTypesAndSyntaxFaultsCarryTheirLine) {
    const std::string good =
        "id: my-task\nname: My Task\ntemplate: |\n  {{content}}\nmeta:\n  version: 1.0.0\n";
    EXPECT_TRUE(validator().validate_yaml(good).empty());

    // Unquoted 1.0 is a number, 1.0.0 a string.
    auto number = validator().validate_yaml("id: a\nname: A\ntemplate: T\nmeta:\n  version: 1.0\n");
    // The version pattern applies to strings only, so the number gives a type error and no second
    // one. The message keeps the fraction, 1.0 and not 1.
    EXPECT_EQ(number,
              std::vector<ValidationError>{at("/meta/version", R"(1.0 is not of type "string")")});

    // A syntax fault on the fourth line.
    auto broken = validator().validate_yaml("id: a\nname: A\ntemplate: T\nmeta: x: y\nui: {}\n");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].path, "");
    EXPECT_EQ(broken[0].message.rfind("Invalid YAML: ", 0), 0u) << broken[0].message;
    EXPECT_EQ(broken[0].line, 4u) << broken[0].message;
    auto tab = validator().validate_yaml("id: a\nname: A\ntemplate: T\n\tmeta: x\n");
    ASSERT_EQ(tab.size(), 1u);
    EXPECT_EQ(tab[0].line, 4u) << tab[0].message;

    // Several documents, empty text and a lone comment are reported as YAML faults at the root,
    // not as a null that fails the schema's type.
    for (const char* text : {"id: a\n---\nid: b\n", "", "# only a comment\n"}) {
        auto e = validator().validate_yaml(text);
        ASSERT_EQ(e.size(), 1u) << text;
        EXPECT_EQ(e[0].path, "");
        EXPECT_EQ(e[0].message.rfind("Invalid YAML: ", 0), 0u) << e[0].message;
    }
    // These are well-formed YAML, so the fault comes from the schema and has no line.
    for (const char* text : {"- a\n- b\n", "just a string\n"}) {
        auto e = validator().validate_yaml(text);
        ASSERT_EQ(e.size(), 1u) << text;
        EXPECT_EQ(e[0].path, "");
        EXPECT_NE(e[0].message.find(R"(is not of type "object")"), std::string::npos);
        EXPECT_FALSE(e[0].line);
    }
    // A non-finite number is no JSON number.
    auto nan =
        validator().validate_yaml("id: a\nname: A\ntemplate: T\nparams:\n  temperature: .nan\n");
    ASSERT_EQ(nan.size(), 1u);
    EXPECT_EQ(nan[0].path, "/params/temperature");
}

TEST(TavvelSchema, ErrorsAreWrittenWithPathMessageAndLineOnlyWhenPresent) {
    using tavvel_lib::tavvels::types::to_json;
    // The keys come in the order path, message, line, and an absent line is left out altogether,
    // not written as null.
    EXPECT_EQ(
        to_json(std::vector<ValidationError>{{"/id", "m", std::nullopt}, {"", "y", 4}}).dump(),
        R"([{"path":"/id","message":"m"},{"path":"","message":"y","line":4}])");
}

// Each builtin is checked twice: its YAML text as it stands, then the JSON written from the parsed
// record. The second pass catches a conversion that turns an accepted text into JSON the schema
// refuses.
TEST(TavvelSchema, EveryBuiltinAndTheRecordFormsPassTheSchema) {
    for (const auto& row : tavvels::builtin::builtin_tavvels()) {
        EXPECT_TRUE(validator().validate_yaml(row.text).empty()) << row.id;
        auto t = tavvels::types::tavvel_from_yaml(row.text);
        ASSERT_TRUE(t) << row.id;
        EXPECT_TRUE(validator().validate(tavvels::types::tavvel_to_json(*t)).empty()) << row.id;
    }
}

// An empty list means the tavvel has no faults, so a null validator must come back as an error, or
// unchecked input would look valid.
TEST(TavvelSchema, AMissingValidatorIsAnErrorNeverAnEmptyList) {
    auto r = tavvels::schema::validate_with(nullptr, valid_tavvel());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tavvels::schema::kSchemaUnavailable);
    auto y = tavvels::schema::validate_yaml_with(nullptr, "id: a\n");
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().message(), tavvels::schema::kSchemaUnavailable);
    auto present = tavvels::schema::validate_with(&validator(), Json::object());
    ASSERT_TRUE(present);
    // The call succeeds although the tavvel is faulty: the three errors, for id, name and
    // template, are its result.
    EXPECT_EQ(present->size(), 3u);
}

TEST(TavvelSchema, SchemasThatCannotBeCheckedFaithfullyAreRefused) {
    struct Case {
        const char* schema;
        const char* message;
    };
    // Unsupported keywords are refused while compiling, also below the root, because ignoring them
    // would let validate accept values the schema forbids. Each row gives only a part of the
    // message, as the prefix is checked apart.
    const std::vector<Case> cases = {
        {R"({"anyOf":[{"type":"string"}]})", "the keyword `anyOf` at the root is not supported"},
        {R"({"properties":{"a":{"maxLength":3}}})",
         "the keyword `maxLength` at \"/properties/a\" is not supported"},
        {R"({"$ref":"#/$defs/missing"})", "names nothing in this schema"},
        {R"({"$ref":"http://example.com/other.json"})", "names nothing in this schema"},
        {R"({"pattern":"("})", "is not a valid regular expression"},
        {R"({"type":"text"})", "`type` at the root must be"},
        {R"({"minLength":-1})", "`minLength` at the root must be a non-negative integer"},
    };
    for (const auto& c : cases) {
        auto v = SchemaValidator::compile(Json::parse(c.schema));
        ASSERT_FALSE(v) << c.schema;
        EXPECT_EQ(v.error().message().rfind("Failed to compile schema: ", 0), 0u);
        EXPECT_NE(v.error().message().find(c.message), std::string::npos) << v.error().message();
    }
}

TEST(TavvelSchema, SelfReferencesAndHostilePatternsEndWithAFault) {
    // The reference resolves to the root, so compiling succeeds. Checking a value then follows it
    // back to itself without end, and the depth limit turns that into one ordinary error.
    auto loop = SchemaValidator::compile(Json::parse(R"({"$ref":"#"})"));
    ASSERT_TRUE(loop) << loop.error().message();
    auto e = loop->validate(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(e[0].message.find("nested too deeply"), std::string::npos);

    auto backtrack = SchemaValidator::compile(Json::parse(R"({"pattern":"^(a+)+$"})"));
    ASSERT_TRUE(backtrack);
    // Forty letters can be divided among the nested groups in 2^39 ways, which a plain
    // backtracking matcher would try before failing at the !. Only the number of errors is
    // checked, not the reason given.
    EXPECT_EQ(backtrack->validate(std::string(40, 'a') + "!").size(), 1u);
    EXPECT_TRUE(backtrack->validate(std::string(100000, 'a')).empty());
}

TEST(TavvelSchema, ManyThreadsShareOneValidator) {
    const Json bad = with(valid_tavvel(), "/id", "Bad Id", false);
    std::vector<std::thread> threads;
    // Has its full size before the threads start, and each thread writes only its own element, so
    // no lock is needed. Growing it while they run would move the elements.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (validator().validate(bad).size() != 1) ++wrong[t];
                if (!validator().validate(valid_tavvel()).empty()) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
