/*
 * Checks JSON values, or YAML text turned into JSON, against a JSON Schema and reports mismatches
 * as errors with a path and a message. compile() copies the schema into a Compiled, then check()
 * walks that copy, refuses unsupported or malformed keywords and builds the regular expressions.
 * run() comes after that and reads keyword values on the strength of those checks, so a keyword
 * handled in one has to be handled in the other. run() and object_rules() call each other down
 * through the value and append to one error list. This second stage is const: it changes neither
 * the stored schema nor the pattern map.
 */
#include "tavvels/schema/schema.hpp"

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <nlohmann/json.hpp>

#include "resources/resources.hpp"
#include "text/count.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::tavvels::schema {
namespace {

constexpr std::string_view kSchemaPath = "schemas/tavvel.schema.json";
// $ref chains and nested schemas are followed at most this deep for one value.
constexpr int kMaxDepth = 256;
// Work one pattern match may take (ICU match steps) before it counts as failed.
constexpr int32_t kRegexStepLimit = 2000;

// These must stay in step with has_type(): a name added here but not there would compile and then
// match no value.
constexpr std::string_view kTypeNames[] = {"null",   "boolean", "object", "array",
                                           "number", "string",  "integer"};

// Assertions of draft-07 this validator does not implement: a schema that uses one is
// refused rather than half-checked.
constexpr std::string_view kUnsupported[] = {"maxLength",
                                             "uniqueItems",
                                             "contains",
                                             "maxProperties",
                                             "minProperties",
                                             "patternProperties",
                                             "dependencies",
                                             "propertyNames",
                                             "if",
                                             "then",
                                             "else",
                                             "allOf",
                                             "anyOf",
                                             "not",
                                             "exclusiveMinimum",
                                             "exclusiveMaximum",
                                             "multipleOf",
                                             "additionalItems"};

// Converts in two passes, one to measure and one to write. Ill-formed UTF-8 becomes U+FFFD instead
// of failing, so bad input still yields text that can be matched.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()),
                         0xFFFD, nullptr, &status);
    // The measuring call reports a buffer overflow by design. ICU functions do nothing when handed
    // a failed status, so without this reset the second call would write nothing.
    status = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(length));
    u_strFromUTF8WithSub(out.data(), length, &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // The buffer has no room for a terminator, which ICU reports as a warning. U_FAILURE does not
    // count warnings, so the converted text is kept.
    if (U_FAILURE(status)) out.clear();
    return out;
}

// ECMA 262 classes are ASCII-only where ICU's are Unicode-wide.
std::string ecma_to_icu(std::string_view pattern) {
    // Copies the pattern while tracking whether the position is inside a bracket class, because
    // the replacement differs: `^\d+$` becomes `^[0-9]+$`, but `[\d_]` becomes `[0-9_]`, with no
    // second pair of brackets.
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            // An escape is consumed as a pair, so `\[` and `\]` never reach the bracket tracking
            // below and cannot open or close a class. A lone backslash at the end is copied as it
            // stands and left for uregex_open to judge.
            const char n = pattern[++i];
            if (n == 'd') {
                out += in_class ? "0-9" : "[0-9]";
            } else if (n == 'w') {
                out += in_class ? "a-zA-Z0-9_" : "[a-zA-Z0-9_]";
            } else if (n == 'D' && !in_class) {
                out += "[^0-9]";
            } else if (n == 'W' && !in_class) {
                out += "[^a-zA-Z0-9_]";
            } else {
                out += c;
                out += n;
            }
            continue;
        }
        if (c == '[' && !in_class) {
            in_class = true;
        } else if (c == ']' && in_class) {
            in_class = false;
        }
        out += c;
    }
    return out;
}

// Owns one ICU handle and closes it once. The implicit copy would leave two owners of the same
// handle, so instances are kept behind a unique_ptr. The handle stays null when uregex_open fails.
struct Regex {
    URegularExpression* re = nullptr;
    ~Regex() {
        if (re) uregex_close(re);
    }
};

// NaN and the infinities can sit in a Json float but are not JSON numbers, so they satisfy neither
// "number" nor "integer" and skip the minimum and maximum tests.
bool is_number(const Json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    return v.is_number();
}

// Goes by value, not by how the number is stored: 3.0 is an integer, 3.5 is not.
bool is_integer(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

// Types overlap: 3 is both "integer" and "number". An unknown name matches nothing, though check()
// refuses such names beforehand.
bool has_type(const Json& v, std::string_view type) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_boolean();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "number") return is_number(v);
    if (type == "integer") return is_integer(v);
    return false;
}

// Equality as JSON Schema means it, for `enum` and `const`: 1 equals 1.0, also deep inside arrays
// and objects, and the order of object members does not matter.
bool equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        const bool ai = a.is_number_integer() || a.is_number_unsigned();
        const bool bi = b.is_number_integer() || b.is_number_unsigned();
        if (ai && bi) {
            // The library may hold the same whole number as signed or as unsigned. The sign is
            // tested before the cast because -1 cast to uint64_t is 18446744073709551615 and would
            // equal that number.
            if (a.is_number_unsigned() != b.is_number_unsigned()) {
                const Json& s = a.is_number_unsigned() ? b : a;
                const Json& u = a.is_number_unsigned() ? a : b;
                return s.get<int64_t>() >= 0 &&
                       static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
            }
            return a == b;
        }
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each member of `a` in `b` is enough; no pass
        // the other way is needed.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Compact JSON with object members in ascending order of their keys.
std::string compact(const Json& v) {
    // The detour through text is what sorts the members, since nlohmann::json keeps its keys in a
    // sorted map: `{"b":1,"a":2}` comes out as `{"a":2,"b":1}`. Invalid UTF-8 is replaced because
    // dump() would otherwise throw, and this runs while error messages are being built.
    const nlohmann::json sorted = nlohmann::json::parse(
        v.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
    return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value a "#/a/b" reference names inside `root`, or nullptr.
const Json* resolve(const Json& root, std::string_view ref) {
    // Only references within the same document are followed. "#" alone names the root, and a
    // fragment that does not begin with "/" names nothing. "#/definitions/a~1b" is walked as the
    // two tokens "definitions" and "a/b".
    if (ref.empty() || ref[0] != '#') return nullptr;
    std::string_view rest = ref.substr(1);
    const Json* at = &root;
    if (rest.empty()) return at;
    if (rest[0] != '/') return nullptr;
    std::size_t pos = 1;
    for (;;) {
        const auto slash = rest.find('/', pos);
        std::string_view raw =
            rest.substr(pos, slash == std::string_view::npos ? rest.npos : slash - pos);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Escapes are decoded in a single pass, so a decoded character is not read again:
            // "~01" gives "~1", not "/".
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(raw[i + 1]) &&
                       std::isxdigit(raw[i + 2])) {
                token +=
                    static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                token += raw[i];
            }
        }
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            // Array steps take plain digits only. An empty token or "-" names no element, and
            // std::stoul would throw on them.
            if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) {
                return nullptr;
            }
            const std::size_t index = std::stoul(token);
            if (index >= at->size()) return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return at;
        pos = slash + 1;
    }
}

}  // namespace

// The schema together with its compiled patterns, which are keyed by the pattern text as the
// schema spells it. matches() looks them up by that same text, so the key must not be the ICU
// form.
struct SchemaValidator::Compiled {
    Json root;
    std::map<std::string, std::unique_ptr<Regex>> patterns;

    // ---- compiling ------------------------------------------------------------------

    Status check(const Json& s, const std::string& where, std::set<const Json*>& seen) {
        // check() stops at the first problem and returns it. `where` is the JSON Pointer of the
        // schema being checked, empty for the root, and serves only the messages.
        if (s.is_boolean()) return ok();
        if (!s.is_object())
            return fail(fmt::format("the schema at {} is not an object", at(where)));
        // Schemas are remembered by address, which ends the walk when references form a loop, such
        // as a tree node whose children refer back to it. The addresses point into `root`, so
        // `root` must not change during the walk.
        if (!seen.insert(&s).second) return ok();
        auto bad = [&](std::string_view key, std::string_view what) {
            return fail(fmt::format("`{}` at {} must be {}", key, at(where), what));
        };
        for (auto it = s.begin(); it != s.end(); ++it) {
            const std::string& key = it.key();
            const Json& v = it.value();
            const std::string here = where + "/" + pointer_token(key);
            // Tested before the keyword's own value is looked at, so an unsupported keyword is
            // refused whatever it holds.
            for (auto u : kUnsupported) {
                if (key == u) {
                    return fail(fmt::format("{}{}` at {} is not supported", kUnsupportedKeyword,
                                            key, at(where)));
                }
            }
            if (key == "type") {
                auto known = [](const Json& t) {
                    if (!t.is_string()) return false;
                    for (auto n : kTypeNames) {
                        if (t.get<std::string>() == n) return true;
                    }
                    return false;
                };
                // An empty list is refused, as no value could satisfy it. For a list the loop
                // below then requires that each entry is a known name.
                bool fine = v.is_array() ? !v.empty() : known(v);
                if (v.is_array()) {
                    for (const auto& t : v) fine = fine && known(t);
                }
                if (!fine) return bad(key, "a type name or a list of type names");
            } else if (key == "required") {
                if (!v.is_array()) return bad(key, "a list of strings");
                for (const auto& r : v) {
                    if (!r.is_string()) return bad(key, "a list of strings");
                }
            } else if (key == "properties" || key == "definitions" || key == "$defs") {
                if (!v.is_object()) return bad(key, "an object of schemas");
                // The keys of this map are names, not keywords, so only the values go through
                // check(). A property called "contains" is therefore allowed although the keyword
                // is not.
                for (auto p = v.begin(); p != v.end(); ++p) {
                    TRY(check(p.value(), here + "/" + pointer_token(p.key()), seen));
                }
            } else if (key == "additionalProperties") {
                TRY(check(v, here, seen));
            } else if (key == "items") {
                if (v.is_array()) {
                    for (std::size_t i = 0; i < v.size(); ++i) {
                        TRY(check(v[i], fmt::format("{}/{}", here, i), seen));
                    }
                } else {
                    TRY(check(v, here, seen));
                }
            } else if (key == "oneOf") {
                if (!v.is_array() || v.empty()) return bad(key, "a non-empty list of schemas");
                for (std::size_t i = 0; i < v.size(); ++i) {
                    TRY(check(v[i], fmt::format("{}/{}", here, i), seen));
                }
            } else if (key == "pattern") {
                if (!v.is_string()) return bad(key, "a string");
                // Compiling the pattern now makes a bad expression fail the whole schema instead
                // of turning up later as a value that does not match.
                TRY(add_pattern(v.get<std::string>(), where));
            } else if (key == "minLength" || key == "minItems" || key == "maxItems") {
                // is_integer() lets 2.0 through as well as 2, which is why run() reads these
                // limits as doubles. Negative limits are refused here because run() casts them to
                // size_t.
                if (!is_integer(v) || v.get<double>() < 0)
                    return bad(key, "a non-negative integer");
            } else if (key == "minimum" || key == "maximum") {
                if (!is_number(v)) return bad(key, "a number");
            } else if (key == "enum") {
                if (!v.is_array()) return bad(key, "a list");
            } else if (key == "$ref") {
                if (!v.is_string()) return bad(key, "a string");
                // Resolving here means that run() does not meet a reference that leads nowhere.
                const Json* target = resolve(root, v.get<std::string>());
                if (!target) {
                    return fail(fmt::format("the reference {} at {} names nothing in this schema",
                                            compact(v), at(where)));
                }
                // The target may sit under a key this walk would not otherwise enter, so it is
                // checked from here. resolve() only succeeds on text that starts with "#", so
                // dropping the first character is valid: "#/$defs/a" is reported as "/$defs/a".
                TRY(check(*target, v.get<std::string>().substr(1), seen));
            } else if (key == "$schema" || key == "$id" || key == "title" || key == "description" ||
                       key == "$comment") {
                if (!v.is_string()) return bad(key, "a string");
            }
            // Anything else is an annotation or a keyword of no draft: it asserts nothing.
        }
        return ok();
    }

    // The root's pointer is the empty string, which would be unreadable in a message.
    static std::string at(const std::string& where) {
        return where.empty() ? std::string("the root") : "\"" + where + "\"";
    }

    Status add_pattern(const std::string& pattern, const std::string& where) {
        // A pattern used in several places is compiled once and shared.
        if (patterns.count(pattern)) return ok();
        const std::u16string p = to_utf16(ecma_to_icu(pattern));
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse{};
        auto regex = std::make_unique<Regex>();
        regex->re = uregex_open(reinterpret_cast<const UChar*>(p.data()),
                                static_cast<int32_t>(p.size()), 0, &parse, &status);
        // On failure `regex` still holds a null handle, so its destructor closes nothing, and the
        // pattern is not stored.
        if (U_FAILURE(status)) {
            return fail(fmt::format("the pattern \"{}\" at {} is not a valid regular expression",
                                    pattern, at(where)));
        }
        patterns.emplace(pattern, std::move(regex));
        return ok();
    }

    // ---- checking -------------------------------------------------------------------

    bool matches(const std::string& pattern, const std::string& text) const {
        // A search, not a full match: `b+` accepts "abbc", and a pattern that must cover the whole
        // text needs its own `^` and `$`. Any failure on the way counts as no match.
        auto it = patterns.find(pattern);
        if (it == patterns.end()) return false;
        UErrorCode status = U_ZERO_ERROR;
        // An ICU expression carries its text and match position with it. Working on a clone leaves
        // the stored one untouched, which lets this method be const.
        URegularExpression* re = uregex_clone(it->second->re, &status);
        if (U_FAILURE(status)) return false;
        // A clone starts without the limit of the expression it was made from.
        uregex_setTimeLimit(re, kRegexStepLimit, &status);
        // uregex_setText keeps a pointer to the text instead of copying it, so `t` has to live
        // until the search is over.
        const std::u16string t = to_utf16(text);
        uregex_setText(re, reinterpret_cast<const UChar*>(t.data()), static_cast<int32_t>(t.size()),
                       &status);
        // The status is read again after the search because running into the step limit shows up
        // there. The caller then reports that the text does not match.
        const bool found = U_SUCCESS(status) && uregex_find(re, 0, &status) && U_SUCCESS(status);
        uregex_close(re);
        return found;
    }

    void run(const Json& s, const Json& v, const std::string& path,
             std::vector<ValidationError>& out, int depth) const {
        // Unlike check(), run() carries on after a mismatch and collects further errors. `depth`
        // grows by one for each reference, member, element and oneOf branch, so a member reached
        // through a reference costs two. The limit is also what stops a reference that leads back
        // to itself on the same value.
        if (depth > kMaxDepth) {
            out.push_back({path, compact(v) + " is nested too deeply to be checked", std::nullopt});
            return;
        }
        if (s.is_boolean()) {
            if (!s.get<bool>()) {
                out.push_back({path, "False schema does not allow " + compact(v), std::nullopt});
            }
            return;
        }
        if (!s.is_object()) return;
        if (auto ref = s.find("$ref"); ref != s.end() && ref->is_string()) {
            // In draft-07 a reference stands alone: its siblings are not looked at.
            if (const Json* target = resolve(root, ref->get<std::string>())) {
                run(*target, v, path, out, depth + 1);
            }
            return;
        }
        auto add = [&](std::string message) {
            out.push_back({path, std::move(message), std::nullopt});
        };
        // A wrong type does not end the checks. The later keywords apply only to their own kind of
        // value, so 5 against a string schema with `minLength` gives the type error alone.
        if (auto t = s.find("type"); t != s.end()) {
            bool fine = false;
            if (t->is_string()) {
                fine = has_type(v, t->get<std::string>());
            } else {
                for (const auto& one : *t) fine = fine || has_type(v, one.get<std::string>());
            }
            if (!fine) {
                std::string names;
                if (t->is_string()) {
                    names = "\"" + t->get<std::string>() + "\"";
                } else {
                    for (const auto& one : *t) {
                        names +=
                            (names.empty() ? "" : ", ") + ("\"" + one.get<std::string>() + "\"");
                    }
                }
                add(compact(v) + " is not of type " + names);
            }
        }
        if (auto e = s.find("enum"); e != s.end()) {
            bool found = false;
            for (const auto& option : *e) found = found || equal(option, v);
            if (!found) add(compact(v) + " is not one of " + compact(*e));
        }
        // check() has no branch for `const` because any JSON value is a legal one.
        if (auto c = s.find("const"); c != s.end() && !equal(*c, v)) {
            add(compact(*c) + " was expected");
        }
        if (v.is_string()) {
            const auto& text = v.get_ref<const std::string&>();
            if (auto m = s.find("minLength"); m != s.end()) {
                const auto limit = static_cast<std::size_t>(m->get<double>());
                if (text::char_count(text) < limit) {
                    add(fmt::format("{} is shorter than {} character{}", compact(v), limit,
                                    limit == 1 ? "" : "s"));
                }
            }
            if (auto p = s.find("pattern"); p != s.end()) {
                const auto& pattern = p->get_ref<const std::string&>();
                if (!matches(pattern, text)) {
                    add(compact(v) + " does not match \"" + pattern + "\"");
                }
            }
        }
        if (is_number(v)) {
            // Both bounds are inclusive: with a minimum of 3, the value 3 passes and 2.9 does not.
            if (auto m = s.find("minimum"); m != s.end() && v.get<double>() < m->get<double>()) {
                add(compact(v) + " is less than the minimum of " + compact(*m));
            }
            if (auto m = s.find("maximum"); m != s.end() && v.get<double>() > m->get<double>()) {
                add(compact(v) + " is greater than the maximum of " + compact(*m));
            }
        }
        if (v.is_object()) object_rules(s, v, path, out, depth);
        if (v.is_array()) {
            if (auto m = s.find("minItems");
                m != s.end() && v.size() < static_cast<std::size_t>(m->get<double>())) {
                add(compact(v) + " is too short");
            }
            if (auto m = s.find("maxItems");
                m != s.end() && v.size() > static_cast<std::size_t>(m->get<double>())) {
                add(compact(v) + " is too long");
            }
            if (auto items = s.find("items"); items != s.end()) {
                for (std::size_t i = 0; i < v.size(); ++i) {
                    const Json* item_schema = &*items;
                    if (items->is_array()) {
                        // With a list of schemas, each element is checked against the schema at
                        // its own position. Elements past the end of the list are not constrained:
                        // two schemas and three elements leave the third unchecked.
                        if (i >= items->size()) break;
                        item_schema = &(*items)[i];
                    }
                    run(*item_schema, v[i], fmt::format("{}/{}", path, i), out, depth + 1);
                }
            }
        }
        if (auto one = s.find("oneOf"); one != s.end()) {
            std::size_t matched = 0;
            for (const auto& branch : *one) {
                // Each branch writes to its own list, which is used only to see whether it is
                // empty. The branch's errors are then dropped, and the caller gets a single error
                // saying that none or more than one matched.
                std::vector<ValidationError> scratch;
                run(branch, v, path, scratch, depth + 1);
                if (scratch.empty()) ++matched;
            }
            if (matched == 0) {
                add(compact(v) +
                    " is not valid under any of the schemas listed in the 'oneOf' keyword");
            } else if (matched > 1) {
                add(compact(v) +
                    " is valid under more than one of the schemas listed in the 'oneOf' keyword");
            }
        }
    }

    void object_rules(const Json& s, const Json& v, const std::string& path,
                      std::vector<ValidationError>& out, int depth) const {
        // A missing member has no place in the value, so the error carries the path of the object
        // that lacks it.
        if (auto r = s.find("required"); r != s.end()) {
            for (const auto& key : *r) {
                if (!v.contains(key.get<std::string>())) {
                    out.push_back({path, compact(key) + " is a required property", std::nullopt});
                }
            }
        }
        const auto props = s.find("properties");
        if (props != s.end()) {
            // Walks the schema's properties, not the value's members, so errors follow the
            // schema's order. An absent member is skipped here; only `required` can object to it.
            for (auto p = props->begin(); p != props->end(); ++p) {
                if (auto member = v.find(p.key()); member != v.end()) {
                    run(p.value(), *member, path + "/" + pointer_token(p.key()), out, depth + 1);
                }
            }
        }
        const auto extra_schema = s.find("additionalProperties");
        // Without this keyword, members that `properties` does not list are allowed and not
        // checked.
        if (extra_schema == s.end()) return;
        std::vector<std::string> extra;
        for (auto m = v.begin(); m != v.end(); ++m) {
            // When the schema has no `properties`, all members count as extra.
            if (props == s.end() || !props->contains(m.key())) extra.push_back(m.key());
        }
        if (extra.empty()) return;
        // `false` gives one error naming all the extra members, such as "('x', 'y' were
        // unexpected)", where run() would have given one per member. Any other schema, `true`
        // included, is applied to each of them below.
        if (extra_schema->is_boolean() && !extra_schema->get<bool>()) {
            std::string names;
            for (const auto& k : extra) names += (names.empty() ? "'" : ", '") + k + "'";
            out.push_back({path,
                           fmt::format("Additional properties are not allowed ({} {} unexpected)",
                                       names, extra.size() == 1 ? "was" : "were"),
                           std::nullopt});
            return;
        }
        for (const auto& k : extra) {
            run(*extra_schema, v.at(k), path + "/" + pointer_token(k), out, depth + 1);
        }
    }
};

// Empty when the resource is not found.
std::string_view tavvel_schema_text() { return resources::find(kSchemaPath).value_or(""); }

Result<SchemaValidator> SchemaValidator::compile(const Json& schema) {
    auto compiled = std::make_shared<Compiled>();
    // The copy comes before the walk because check() resolves references against `root` and
    // remembers addresses inside it.
    compiled->root = schema;
    std::set<const Json*> seen;
    if (auto checked = compiled->check(compiled->root, "", seen); !checked) {
        return fail(checked.error().prefixed("Failed to compile schema: "));
    }
    return SchemaValidator(std::move(compiled));
}

Result<SchemaValidator> SchemaValidator::create() {
    auto parsed = util::json::parse_strict(tavvel_schema_text());
    if (!parsed) return fail("Bundled tavvel.schema.json is not valid JSON", parsed.error());
    return compile(*parsed);
}

// An empty list means the value is valid. Paths are JSON Pointers from the root, whose own path is
// "".
std::vector<ValidationError> SchemaValidator::validate(const Json& value) const {
    std::vector<ValidationError> out;
    compiled_->run(compiled_->root, value, "", out, 0);
    return out;
}

std::vector<ValidationError> SchemaValidator::validate_yaml(std::string_view text) const {
    // Two things count as a problem: text that does not parse, and text that parses but holds no
    // document. Either is returned as a single error on the root, so the caller handles bad YAML
    // like any other validation error.
    auto doc = util::yaml::parse_document(text);
    std::optional<std::string> problem;
    if (!doc) {
        problem = doc.error().message();
    } else if (!doc->has_value()) {
        problem = "the text holds no YAML document";
    }
    if (problem) {
        ValidationError e{"", "Invalid YAML: " + *problem, std::nullopt};
        static constexpr std::string_view kLine = " at line ";
        if (auto at = problem->find(kLine); at != std::string::npos) {
            const std::size_t start = at + kLine.size();
            const std::size_t end = problem->find_first_not_of("0123456789", start);
            const std::string digits = problem->substr(start, end - start);
            // At most 18 digits are accepted, which always fit in 64 bits, so std::stoull cannot
            // throw.
            if (!digits.empty() && digits.size() < 19) e.line = std::stoull(digits);
        }
        return {e};
    }
    return validate(yaml_to_json(**doc));
}

Result<std::vector<ValidationError>> validate_with(const SchemaValidator* validator,
                                                   const Json& value) {
    // A null validator makes the Result itself a failure, which keeps "could not check" apart from
    // "checked and found errors", a success holding a non-empty list.
    if (!validator) return fail(std::string(kSchemaUnavailable));
    return validator->validate(value);
}

Result<std::vector<ValidationError>> validate_yaml_with(const SchemaValidator* validator,
                                                        std::string_view text) {
    // Tested before the text is parsed, so without a validator even malformed YAML gives the
    // failure and not a YAML error.
    if (!validator) return fail(std::string(kSchemaUnavailable));
    return validator->validate_yaml(text);
}

}  // namespace tavvel_lib::tavvels::schema
