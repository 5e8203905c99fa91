/*
 * Translates a JSON schema into GBNF grammar text that starts from a `root` rule, or gives nothing
 * when the schema holds something the translation refuses. rule_for walks the schema, calling
 * itself for array items and, through object_rule, for object members, and returns the symbol that
 * stands for each subschema. Rules specific to the schema are stored as they are built, while
 * shared primitives are merely marked as used and added by write. A refusal at any depth ends the
 * whole translation, so a half-built grammar is never written.
 */
#include "tavvels/schema/gbnf.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavvel_lib::tavvels::gbnf {

namespace {

// A schema nested deeper than this is refused rather than followed by recursion.
constexpr int kMaxDepth = 64;

struct Primitive {
    const char* name;
    const char* body;
};

// In the order they are added to a grammar; "value" comes last, after them.
constexpr std::array<Primitive, 9> kPrimitives = {{
    {"space", R"(| " " | "\n"{1,2} [ \t]{0,20})"},
    {"char", R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))"},
    {"string", R"("\"" char* "\"" space)"},
    {"number", R"("-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? (("e" | "E") [+-]? [0-9]+)? space)"},
    {"integer", R"("-"? ("0" | [1-9] [0-9]*) space)"},
    {"boolean", R"(("true" | "false") space)"},
    {"null", R"("null" space)"},
    {"object",
     R"("{" space ("}" | string ":" space value ("," space string ":" space value)* "}") space)"},
    {"array", R"("[" space ("]" | value ("," space value)* "]") space)"},
}};
constexpr const char* kValueBody = "object | array | string | number | boolean | null";

// Keys whose meaning the grammar cannot express; their presence gives nothing.
constexpr std::array<std::string_view, 15> kUnsupported = {
    "anyOf",   "oneOf",   "allOf",    "$ref",        "not",
    "pattern", "format",  "minItems", "maxItems",    "minLength",
    "minimum", "maximum", "const",    "prefixItems", "patternProperties"};

// `name` + "-" + `key` with every character of the key that is not an ASCII letter or
// digit turned into "-" (one per character, not per byte).
std::string member_rule_name(const std::string& name, std::string_view key) {
    // Different keys can meet in one name: "a b" and "a-b" under root both give "root-a-b". The
    // second define then fails, and the schema gives nothing.
    std::string out = name + "-";
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        // UTF-8 continuation bytes are skipped; the lead byte has already given the character its
        // one "-".
        if ((c & 0xC0) == 0x80) continue;
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += alnum ? static_cast<char>(c) : '-';
    }
    return out;
}

}  // namespace

// Quotes are escaped twice: the text name becomes "name" as JSON and then "\"name\"" as a literal.
// Invalid UTF-8 is replaced instead of making dump throw.
std::string json_literal(std::string_view text) {
    // The text as a JSON string (dump escapes quotes, backslashes and control characters
    // and leaves other characters as they are)...
    const std::string encoded =
        Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    // ...then that as a GBNF literal.
    std::string out = "\"";
    for (const char c : encoded) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Keeps the first rule of a name and returns false for a second, which callers turn into a
// refusal.
bool Grammar::define(const std::string& name, std::string body) {
    return rules_.emplace(name, std::move(body)).second;
}

// A string also needs `char`, which its body names. This marking would not be enough for `object`,
// `array` or `value`, whose bodies reach further; any_value covers those.
std::string Grammar::primitive(const std::string& name) {
    used_.insert(name);
    if (name == "string") used_.insert("char");
    used_.insert("space");
    return name;
}

std::string Grammar::any_value() {
    for (const char* p :
         {"value", "object", "array", "string", "char", "number", "boolean", "null", "space"}) {
        used_.insert(p);
    }
    return "value";
}

// The result is either `name`, once a rule is defined under it, or a shared rule such as "string"
// or "value". Callers must use the returned symbol and not assume that a rule called `name`
// exists.
std::optional<std::string> Grammar::rule_for(const Json& schema, const std::string& name,
                                             int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    if (schema.is_boolean()) {
        if (schema.get<bool>()) return any_value();
        return std::nullopt;
    }
    if (!schema.is_object()) return std::nullopt;
    if (schema.empty()) return any_value();
    for (const auto key : kUnsupported) {
        if (schema.contains(key)) return std::nullopt;
    }
    // Looked at before `type`, which is then not read. ["yes","no"] gives ("\"yes\"" | "\"no\"")
    // space.
    if (const auto e = schema.find("enum"); e != schema.end()) {
        if (!e->is_array() || e->empty()) return std::nullopt;
        std::vector<std::string> literals;
        for (const auto& v : *e) {
            if (!v.is_string()) return std::nullopt;
            literals.push_back(json_literal(v.get<std::string>()));
        }
        mark("space");
        if (!define(name, "(" + fmt::format("{}", fmt::join(literals, " | ")) + ") space")) {
            return std::nullopt;
        }
        return name;
    }
    const auto t = schema.find("type");
    if (t == schema.end() || !t->is_string()) return std::nullopt;
    const std::string type = t->get<std::string>();
    if (const auto m = schema.find("maxLength"); m != schema.end()) {
        if (type != "string" || !m->is_number_integer()) return std::nullopt;
        // Unsigned values skip the sign test, since one above the int64_t range could look
        // negative after conversion.
        if (m->is_number_unsigned() ? false : m->get<int64_t>() < 0) return std::nullopt;
        const auto limit = m->get<uint64_t>();
        (void)primitive("string");
        if (!define(name, fmt::format(R"("\"" char{{0,{}}} "\"" space)", limit))) {
            return std::nullopt;
        }
        return name;
    }
    if (type == "null" || type == "integer" || type == "boolean" || type == "number" ||
        type == "string") {
        return primitive(type);
    }
    // For string items the body is "[" space (string ("," space string)*)? "]" space, so an empty
    // array also matches.
    if (type == "array") {
        const auto items = schema.find("items");
        if (items == schema.end()) return std::nullopt;
        const auto item = rule_for(*items, name + "-item", depth + 1);
        if (!item) return std::nullopt;
        mark("space");
        const std::string body =
            R"("[" space ()" + *item + R"( ("," space )" + *item + R"()*)? "]" space)";
        if (!define(name, body)) return std::nullopt;
        return name;
    }
    if (type == "object") return object_rule(schema, name, depth);
    return std::nullopt;
}

// `additionalProperties` must be spelled out as false: when it is absent, JSON Schema allows extra
// members, which this rule does not express.
std::optional<std::string> Grammar::object_rule(const Json& schema, const std::string& name,
                                                int depth) {
    const auto extra = schema.find("additionalProperties");
    if (extra == schema.end() || !extra->is_boolean() || extra->get<bool>()) return std::nullopt;
    const auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return std::nullopt;
    std::vector<std::string> required;
    if (const auto r = schema.find("required"); r != schema.end() && r->is_array()) {
        for (const auto& v : *r) {
            if (!v.is_string()) return std::nullopt;
            required.push_back(v.get<std::string>());
        }
    }
    // Every member required, each once: optional members are not expressed.
    if (required.size() != props->size()) return std::nullopt;
    std::set<std::string> seen;
    for (const auto& k : required) {
        if (!seen.insert(k).second || !props->contains(k)) return std::nullopt;
    }
    // Members follow the order of `required`, and the grammar accepts them in that order alone.
    std::vector<std::string> members;
    for (const auto& k : required) {
        const std::string rule = member_rule_name(name, k);
        const auto value = rule_for((*props)[k], rule, depth + 1);
        if (!value) return std::nullopt;
        const std::string kv = rule + "-kv";
        if (!define(kv, json_literal(k) + R"( space ":" space )" + *value)) return std::nullopt;
        members.push_back(kv);
    }
    mark("space");
    std::string body = R"("{" space )";
    // For a and b under root the body is "{" space root-a-kv "," space root-b-kv "}" space; with
    // no members just the braces and spaces remain.
    if (!members.empty()) body += fmt::format("{}", fmt::join(members, R"( "," space )")) + " ";
    body += R"("}" space)";
    if (!define(name, body)) return std::nullopt;
    return name;
}

// Works on a copy, and emplace leaves a schema rule in place if a primitive has the same name. The
// map orders the output by rule name, so `root` need not come first.
std::string Grammar::write() const {
    std::map<std::string, std::string> all = rules_;
    for (const auto& p : kPrimitives) {
        if (used_.count(p.name)) all.emplace(p.name, p.body);
    }
    if (used_.count("value")) all.emplace("value", kValueBody);
    std::string out;
    for (const auto& [name, body] : all) {
        out += name + " ::= " + body + "\n";
    }
    return out;
}

std::optional<std::string> json_schema_to_gbnf(const Json& schema) {
    Grammar grammar;
    const auto symbol = grammar.rule_for(schema, "root");
    if (!symbol) return std::nullopt;
    // When a shared rule was returned, root has to point to it: {"type":"string"} gives root ::=
    // string. When the symbol is already root, defining it again would fail.
    if (*symbol != "root" && !grammar.define("root", *symbol)) return std::nullopt;
    return grammar.write();
}

}  // namespace tavvel_lib::tavvels::gbnf
