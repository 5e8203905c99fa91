// The tavvel record and its variables in the YAML and JSON forms: defaults, omission rules,
// key order, number forms and the readers' messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavvels/types.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels::types;

// Reads a record and writes it back as YAML. A helper that returns a value cannot use ASSERT
// macros, so a failed read is recorded with EXPECT and gives "", which keeps the empty result from
// being dereferenced.
std::string rewritten(const std::string& yaml_text) {
    auto t = tavvel_from_yaml(yaml_text);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    if (!t) return {};
    return util::yaml::emit(tavvel_to_yaml(*t));
}

// Lists the keys of the outermost object only, in the order they are stored. As Json keeps
// insertion order, this is also the order in which the record was written.
std::vector<std::string> top_keys(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

const std::string kMinimal = "id: a\nname: A\ntemplate: T\n";

TEST(TavvelRecord, MinimalRecordTakesEveryDefaultAndWritesInDeclarationOrder) {
    // The times left out of the record default to the moment of reading. The second of slack keeps
    // the comparisons below true even if such a time is cut to whole seconds.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    auto t = tavvel_from_yaml(kMinimal);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->description, "");
    EXPECT_EQ(t->output.type, OutputType::Text);
    EXPECT_FALSE(t->output.schema);
    EXPECT_FALSE(t->output.missing_clauses);
    EXPECT_FALSE(t->batch);
    EXPECT_TRUE(t->variables.empty());
    EXPECT_EQ(t->params, LLMParams{});
    EXPECT_EQ(t->engine, EngineType::Llm);
    EXPECT_FALSE(t->system);
    EXPECT_FALSE(t->meta.builtin);
    EXPECT_EQ(t->meta.author, "user");
    EXPECT_EQ(t->meta.version, "1.0.0");
    EXPECT_TRUE(t->meta.tags.empty());
    EXPECT_GE(t->meta.created, before);
    EXPECT_GE(t->meta.updated, before);
    EXPECT_EQ(t->ui, TavvelUI{});

    const Json j = tavvel_to_json(*t);
    // Unset optional parts leave no key behind: neither batch nor system appears, and neither does
    // broken_reasons.
    EXPECT_EQ(top_keys(j),
              (std::vector<std::string>{"id", "name", "description", "output", "variables",
                                        "params", "engine", "template", "meta", "ui"}));
    // A false missing_clauses and an absent schema are left out as well, so a default output
    // shrinks to its type.
    EXPECT_EQ(top_keys(j["output"]), std::vector<std::string>{"type"});
    EXPECT_EQ(top_keys(j["params"]), std::vector<std::string>{"mode"});
    EXPECT_EQ(top_keys(j["meta"]), (std::vector<std::string>{"builtin", "author", "version", "tags",
                                                             "created", "updated"}));
    // Unlike the optional parts, ui and variables are written even when they hold nothing, as
    // empty objects.
    EXPECT_TRUE(j["ui"].empty());
    EXPECT_TRUE(j["variables"].is_object() && j["variables"].empty());

    // The YAML form has the same keys in the same order.
    auto again = util::yaml::parse(rewritten(kMinimal));
    // The emitted YAML is parsed again so that its key order can be read from the entries and set
    // against the JSON one.
    ASSERT_TRUE(again);
    std::vector<std::string> yaml_keys;
    for (const auto& [k, v] : again->entries()) yaml_keys.push_back(k);
    EXPECT_EQ(yaml_keys, top_keys(j));
}

struct Refused {
    const char* what;
    std::string yaml;
    std::string message;  // the whole message must contain this
};

// Covers missing fields, unknown variants, wrong types, numbers out of range and repeated keys.
// Variant names are matched exactly, so "SQL" and "Text" are refused. When both id and name are
// missing, the message names id.
TEST(TavvelRecord, RefusedRecordsNameTheKeyOrValue) {
    const std::vector<Refused> cases = {
        {"no template", "id: a\nname: A\n", "missing field `template`"},
        {"no id nor name", "template: T\n", "missing field `id`"},
        {"no name", "id: a\ntemplate: T\n", "missing field `name`"},
        {"engine in capitals", kMinimal + "engine: SQL\n",
         "unknown variant `SQL`, expected `llm` or `sql`"},
        {"output type capitalised", kMinimal + "output:\n  type: Text\n",
         "output.type: unknown variant `Text`, expected one of `text`, `traffic_light`, "
         "`annotations`, `json`, `list`, `playbook_verdicts`"},
        {"mode unknown", kMinimal + "params:\n  mode: slow\n",
         "unknown variant `slow`, expected `fast` or `quality`"},
        {"shared context unknown", kMinimal + "batch:\n  shared_context: headings\n",
         "unknown variant `headings`, expected `definitions`"},
        {"fractional max_tokens", kMinimal + "params:\n  max_tokens: 1.5\n",
         "params.max_tokens: invalid type: floating point `1.5`, expected u32"},
        {"negative max_tokens", kMinimal + "params:\n  max_tokens: -1\n",
         "invalid value: integer `-1`, expected u32"},
        {"max_tokens past 32 bits", kMinimal + "params:\n  max_tokens: 4294967296\n",
         "invalid value: integer `4294967296`, expected u32"},
        {"key twice", "id: a\nname: A\nname: B\ntemplate: T\n", "duplicate field `name`"},
        {"output explicitly null", kMinimal + "output: ~\n", "output: invalid type: null"},
        {"meta explicitly null", kMinimal + "meta: null\n", "meta: invalid type: null"},
        {"created not a date", kMinimal + "meta:\n  created: yesterday\n",
         "meta.created: invalid value: string \"yesterday\""},
        {"template a number", "id: a\nname: A\ntemplate: 5\n",
         "template: invalid type: integer `5`, expected a string"},
        {"not a mapping", "- a\n- b\n", "invalid type: sequence"},
        {"tags not a list", kMinimal + "meta:\n  tags: x\n", "meta.tags: invalid type"},
        {"bad variable", kMinimal + "variables:\n  tone:\n    type: select\n",
         "variables.tone: missing field `options` at line 6 column 5"},
    };
    for (const auto& c : cases) {
        auto t = tavvel_from_yaml(c.yaml);
        ASSERT_FALSE(t) << c.what;
        // Matching a part of the message lets most rows leave out the path in front and the
        // position at the end.
        EXPECT_NE(t.error().message().find(c.message), std::string::npos)
            << c.what << ": " << t.error().message();
    }
}

// The same wrong value is read through both forms. In the YAML, engine is on the fourth line and
// "engine: " takes eight characters, so the value starts at column 9. A parsed Json value has no
// positions, and its message ends after the expected variants.
TEST(TavvelRecord, YamlMessagesCarryLineAndColumnAndJsonOnesDoNot) {
    auto y = tavvel_from_yaml("id: a\nname: A\ntemplate: T\nengine: SQL\n");
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().message(),
              "engine: unknown variant `SQL`, expected `llm` or `sql` at line 4 column 9");
    auto j =
        tavvel_from_json(Json::parse(R"({"id":"a","name":"A","template":"T","engine":"SQL"})"));
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "engine: unknown variant `SQL`, expected `llm` or `sql`");
}

struct RoundTrip {
    const char* what;
    std::string extra;    // appended to the minimal record
    std::string present;  // the rewritten text must hold this ("" for none)
    std::string absent;   // ... and must not hold this ("" for none)
};

// Each row adds YAML to the minimal record and searches the rewritten text. The words that must be
// absent do not occur in the minimal record, so finding one means that the added key was written.
TEST(TavvelRecord, WritingKeepsWhatWasGivenAndDropsWhatIsNotPartOfTheRecord) {
    // A blank "output:" takes the defaults, whereas the explicit "output: ~" is refused in the
    // test of refused records; for batch, both mean absent, while "{}" is kept. Times are turned
    // into UTC, so 10:00 at +02:00 becomes 08:00Z. The line break after "temperature: 0.3" rules
    // out extra digits. A temperature of 7 is kept, as reading does not check the range.
    const std::vector<RoundTrip> cases = {
        {"missing_clauses false", "output:\n  type: traffic_light\n  missing_clauses: false\n",
         "type: traffic_light", "missing_clauses"},
        {"missing_clauses true", "output:\n  type: traffic_light\n  missing_clauses: true\n",
         "missing_clauses: true", ""},
        {"empty batch", "batch: {}\n", "batch: {}", ""},
        {"batch null", "batch: ~\n", "", "batch"},
        {"batch blank", "batch:\n", "", "batch"},
        {"batch with context", "batch:\n  shared_context: definitions\n",
         "batch:\n  shared_context: definitions", ""},
        {"unknown top-level key", "colour: red\n", "", "colour"},
        {"unknown key in meta", "meta:\n  colour: red\n", "", "colour"},
        {"broken_reasons in the file", "broken_reasons: [x]\n", "", "broken_reasons"},
        {"created with an offset", "meta:\n  created: 2024-05-01T10:00:00+02:00\n",
         "created: 2024-05-01T08:00:00Z", ""},
        {"fractional seconds kept", "meta:\n  updated: 2024-05-01T10:00:00.5Z\n",
         "updated: 2024-05-01T10:00:00.500Z", ""},
        {"integer temperature", "params:\n  temperature: 1\n", "temperature: 1.0", ""},
        {"decimal temperature", "params:\n  temperature: 0.3\n", "temperature: 0.3\n", ""},
        {"temperature beyond the schema", "params:\n  temperature: 7\n", "temperature: 7.0", ""},
        {"max_tokens zero", "params:\n  max_tokens: 0\n", "max_tokens: 0", ""},
        {"null optionals", "system: ~\nparams:\n  model: null\n  temperature: ~\nui:\n  icon: ~\n",
         "ui: {}", "system"},
        {"output blank", "output:\n", "output:\n  type: text", ""},
        {"params blank", "params:\n", "params:\n  mode: fast", ""},
        {"engine sql", "engine: sql\n", "engine: sql", ""},
        {"multi-line system", "system: \"line one\\nline two\\n\"\n", "system: |\n  line one\n",
         ""},
        {"text that reads as a number", "description: \"123\"\n", "description: \"123\"", ""},
        {"schema kept as given",
         "output:\n  type: json\n  schema:\n    type: object\n    x: [1, 2]\n",
         "  schema:\n    type: object\n    x:\n      - 1\n      - 2\n", ""},
    };
    for (const auto& c : cases) {
        const std::string out = rewritten(kMinimal + c.extra);
        if (!c.present.empty()) {
            EXPECT_NE(out.find(c.present), std::string::npos) << c.what << ":\n" << out;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(out.find(c.absent), std::string::npos) << c.what << ":\n" << out;
        }
        // And it reads back to the same record.
        auto first = tavvel_from_yaml(kMinimal + c.extra);
        // Reading the rewritten text again catches losses that the two searches above miss, such
        // as a value written in a form that reads back differently.
        auto second = tavvel_from_yaml(out);
        ASSERT_TRUE(first && second) << c.what;
        // Times that the row does not give are filled in at each reading, so they differ between
        // the two records. They are made equal here so that the comparison below judges the other
        // fields.
        first->meta.created = second->meta.created;
        first->meta.updated = second->meta.updated;
        // With the times just copied, comparing the records would prove nothing for rows about
        // created or updated.
        if (c.extra.find("created") != std::string::npos ||
            c.extra.find("updated") != std::string::npos) {
            continue;  // times compared through the text above
        }
        EXPECT_EQ(*first, *second) << c.what;
    }
}

// The input has its keys out of order, an unknown key, a null model and a false missing_clauses.
// The output must have the declared order and none of these.
TEST(TavvelRecord, JsonFormFollowsTheSameRules) {
    auto t = tavvel_from_json(Json::parse(R"({
        "template": "T", "name": "A", "id": "a", "broken_reasons": ["old"], "extra": 1,
        "params": {"temperature": 1, "max_tokens": 10, "model": null},
        "batch": {}, "output": {"type": "list", "missing_clauses": false},
        "meta": {"created": "2024-05-01T10:00:00+02:00", "tags": ["x"]}})"));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_FALSE(t->broken_reasons);
    // broken_reasons is ignored when read, as the line above shows, but it is written once set in
    // memory. It therefore has to be set here by hand.
    t->broken_reasons = std::vector<std::string>{"undeclared variable"};
    const std::string text = tavvel_to_json_text(*t);
    EXPECT_EQ(text.find("\"extra\""), std::string::npos);
    // The integer 1 comes out as 1.0 because temperature is a float, while max_tokens stays an
    // integer. The null model is gone, and mode appears with its default.
    EXPECT_NE(text.find(R"("params":{"temperature":1.0,"max_tokens":10,"mode":"fast"})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("batch":{})"), std::string::npos);
    EXPECT_NE(text.find(R"("output":{"type":"list"})"), std::string::npos);
    EXPECT_NE(text.find(R"("created":"2024-05-01T08:00:00Z")"), std::string::npos);
    // The closing brace in the pattern shows that broken_reasons comes last in the object, right
    // after ui.
    EXPECT_NE(text.find(R"("ui":{},"broken_reasons":["undeclared variable"]})"), std::string::npos)
        << text;
    // JSON null for the mapping fields is a type error, as in YAML.
    auto null_output =
        tavvel_from_json(Json::parse(R"({"id":"a","name":"A","template":"T","output":null})"));
    ASSERT_FALSE(null_output);
    EXPECT_EQ(null_output.error().message(), "output: invalid type: null, expected a map");
}

// temperature is stored in 32 bits. Widening it to a double and printing that would turn 0.3 into
// 0.30000001192092896, which the length check below refuses.
TEST(TavvelRecord, FloatsTakeTheShortestFormThatReadsBackAsTheSame32BitValue) {
    for (const char* given : {"0.3", "0.1", "1.5", "2", "0", "1e-7", "0.7"}) {
        auto t = tavvel_from_yaml(kMinimal + "params:\n  temperature: " + given + "\n");
        ASSERT_TRUE(t) << given;
        const Json j = tavvel_to_json(*t);
        const std::string written = j["params"]["temperature"].dump();
        // Compared as 32-bit floats, because the written text need only lead back to the stored
        // value.
        EXPECT_EQ(std::stof(written), *t->params.temperature) << given;
        // A point or an exponent keeps the number a float for the next reader, so "2" must not be
        // written as a bare 2.
        EXPECT_NE(written.find_first_of(".e"), std::string::npos) << given << " -> " << written;
        // Two more characters leave room for ".0": "2" may grow to "2.0", and "0.3" may take at
        // most five characters.
        EXPECT_LE(written.size(), std::string(given).size() + 2) << given << " -> " << written;
    }
}

// The two fields are set in memory after reading, and the copy is compared with the original
// before anything in it changes.
TEST(TavvelRecord, CloneIsDeepAndKeepsTheMemoryOnlyFields) {
    auto t = tavvel_from_yaml(kMinimal + "variables:\n  x:\n    type: text\n");
    ASSERT_TRUE(t);
    t->loaded_from = "/tmp/a.yaml";
    t->broken_reasons = std::vector<std::string>{"r"};
    Tavvel c = t->clone();
    EXPECT_EQ(c, *t);
    // If the copy shared its variables with the original, the new label would show up in the
    // original too.
    c.variables["x"].label = "changed";
    EXPECT_FALSE(t->variables["x"].label);
    // display_name gives the capitalised form, not the `traffic_light` spelling that records use.
    EXPECT_EQ(display_name(OutputType::TrafficLight), "TrafficLight");
    EXPECT_EQ(display_name(OutputType::PlaybookVerdicts), "PlaybookVerdicts");
}

// ---- variables ----------------------------------------------------------------------------

struct VariableCase {
    // The value of the variable in YAML flow form, put directly after "v: ".
    std::string yaml;
    std::string message;  // "" when it reads
    std::string written;  // the YAML written back (when it reads)
};

// A row is either refused with a message or read and written back. The written text is compared in
// full, so an extra key, a missing default or another key order fails.
TEST(TavvelVariables, ReadingAndWritingByKind) {
    // A slider needs min and max, with min reported first when both are missing, and its step
    // defaults to 1.0. Keys that belong to another kind are dropped, as options and rows are for
    // text. Bounds are not checked against each other: min 10, max 0 and default 50 are kept. A
    // null label counts as absent, but a null checkbox default is refused, and `yes` is a string
    // here, not a boolean.
    const std::vector<VariableCase> cases = {
        {"{type: select}", "missing field `options`", ""},
        {"{type: select, options: []}", "", "type: select\noptions: []\n"},
        {"{type: slider, min: 0, max: 10}", "", "type: slider\nmin: 0.0\nmax: 10.0\nstep: 1.0\n"},
        {"{type: slider, max: 10}", "missing field `min`", ""},
        {"{type: slider}", "missing field `min`", ""},
        {"{type: slider, min: 1}", "missing field `max`", ""},
        {"{type: checkbox}", "", "type: checkbox\ndefault: false\n"},
        {"{type: checkbox, default: null}", "invalid type: null, expected a boolean", ""},
        {"{type: checkbox, default: yes}", "invalid type: string \"yes\", expected a boolean", ""},
        {"{label: Tone, type: text}", "", "type: text\nlabel: Tone\n"},
        {"{type: Text}",
         "unknown variant `Text`, expected one of `text`, `select`, `slider`, `checkbox`", ""},
        {"{type: textarea}",
         "unknown variant `textarea`, expected one of `text`, `select`, `slider`, `checkbox`", ""},
        {"{type: text, options: [a, b], rows: 4}", "", "type: text\n"},
        {"{type: text, default: 5}", "invalid type: integer `5`, expected a string", ""},
        {"{type: select, options: [1, 2]}", "invalid type: integer `1`, expected a string", ""},
        {"{type: text, default: \"5\"}", "", "type: text\ndefault: \"5\"\n"},
        {"{type: select, options: [\"1\", \"2\"]}", "",
         "type: select\noptions:\n  - \"1\"\n  - \"2\"\n"},
        {"{type: slider, min: 10, max: 0, step: -1, default: 50}", "",
         "type: slider\nmin: 10.0\nmax: 0.0\nstep: -1.0\ndefault: 50.0\n"},
        {"{type: slider, min: .nan, max: .inf}", "",
         "type: slider\nmin: .nan\nmax: .inf\nstep: 1.0\n"},
        {"{type: slider, min: a, max: 1}",
         "invalid type: string \"a\", expected a floating-point number", ""},
        {"{type: text, label: ~}", "", "type: text\n"},
        {"{type: select, options: [a], label: ~, description: Help}", "",
         "type: select\noptions:\n  - a\ndescription: Help\n"},
        {"{options: [a]}", "missing field `type`", ""},
        {"{type: text, label: a, label: b}", "duplicate field `label`", ""},
        {"{type: text, type: select}", "duplicate field `type`", ""},
        {"just text",
         "invalid type: string \"just text\", expected internally tagged enum VariableDef", ""},
        {"[a]", "invalid type: sequence, expected internally tagged enum VariableDef", ""},
    };
    for (const auto& c : cases) {
        // The variable is read as part of a whole record, so messages also carry its path and
        // position, and the rows match only a part of them.
        const std::string doc = kMinimal + "variables:\n  v: " + c.yaml + "\n";
        auto t = tavvel_from_yaml(doc);
        if (!c.message.empty()) {
            ASSERT_FALSE(t) << c.yaml;
            EXPECT_NE(t.error().message().find(c.message), std::string::npos)
                << c.yaml << ": " << t.error().message();
            continue;
        }
        ASSERT_TRUE(t) << c.yaml << ": " << t.error().message();
        EXPECT_EQ(util::yaml::emit(variable_to_yaml(t->variables.at("v"))), c.written) << c.yaml;
    }
}

// The input lists max before min and type near the end; the output follows the fixed order, with
// type first. Messages from this reader have no "variables." path in front, since the variable is
// read by itself.
TEST(TavvelVariables, JsonFormReadsTheSameAndWritesNonFiniteNumbersAsNull) {
    auto v = variable_from_json(Json::parse(R"({"max":3,"min":1,"type":"slider","default":2})"));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(variable_to_json(*v).dump(),
              R"({"type":"slider","min":1.0,"max":3.0,"step":1.0,"default":2.0})");
    auto bad = variable_from_json(Json::parse(R"({"type":"textarea"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "unknown variant `textarea`, expected one of `text`, `select`, `slider`, `checkbox`");
    auto missing = variable_from_json(Json::parse(R"({"type":"select"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `options`");

    // JSON has no way to write NaN or infinity, so these values are made through YAML, which does.
    // Both come out as null, while the default step stays 1.0.
    auto y = util::yaml::parse("{type: slider, min: .nan, max: -.inf}");
    ASSERT_TRUE(y);
    auto nan = variable_from_yaml(*y);
    ASSERT_TRUE(nan);
    EXPECT_EQ(variable_to_json(*nan).dump(),
              R"({"type":"slider","min":null,"max":null,"step":1.0})");
}

TEST(TavvelVariables, AVariableFaultFailsTheWholeRecord) {
    auto t = tavvel_from_yaml(kMinimal +
                              "variables:\n  ok:\n    type: text\n  bad:\n    type: slider\n");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "variables.bad: missing field `min` at line 8 column 5");
}

}  // namespace
