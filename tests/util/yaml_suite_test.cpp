// The YAML test suite's cases, run through the reader and the writer. scripts/setup puts the
// suite's data in third_party/yaml-test-suite (TAVVEL_YAML_TEST_SUITE names another folder).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/yaml.hpp"

namespace tavvel_lib::util::yaml {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Valid cases the reader refuses: the parser does not take some of YAML 1.2 (tabs on otherwise
// empty lines and after indicators, empty keys, keys on a line after their flow mapping's
// text, bare documents after a directive or "--- >", non-ASCII anchors, the version 1.3), a
// mapping key is always a scalar here, and text the parser would read otherwise than YAML 1.2
// does ("?x" and ":x" in brackets, anchors with a colon) is refused rather than misread. A
// case that starts or stops being refused fails the test, so the list stays exact.
const std::set<std::string> kKnownRefused = {
    "2JQS",    "2LFX",    "2SXE",    "4ABK",    "4FJ6",    "4MUZ/00", "4MUZ/01", "4MUZ/02", "58MP",
    "5MUD",    "5T43",    "652Z",    "6BCT",    "6BFJ",    "6CA3",    "6LVF",    "6M2F",    "6PBE",
    "8XYN",    "96NN/00", "9MMW",    "9SA2",    "A2M4",    "BEC7",    "CFD4",    "DBG4",    "DK3J",
    "DK95/00", "DK95/03", "DK95/04", "FP8R",    "FRK4",    "HM87/00", "HM87/01", "K3WX",    "KK5P",
    "LX3P",    "M2N8/00", "M2N8/01", "M5DY",    "NHX8",    "NJ66",    "Q5MG",    "Q9WF",    "R4YG",
    "RZP5",    "S3PD",    "SBG9",    "SM9W/01", "UKK6/00", "V9D5",    "VJP3/01", "W5VH",    "X38W",
    "XW4D",    "Y2GN",    "Y79Y/01", "Y79Y/10",
};

// One case of the suite, with what the reader is measured against: the event tree for valid input,
// the JSON value where there is one, or the mark that the text must be refused.
struct SuiteCase {
    std::string id;  // "DK95/04" for the fifth case of DK95, "229Q" for a file with one case
    std::string yaml;
    std::string tree;  // the events, one per line
    // Left empty when the case has no JSON text or when that text does not parse as one JSON
    // value; the case is then compared by its events alone.
    std::optional<Json> json;
    bool invalid = false;
};

fs::path suite_dir() {
    if (const char* dir = std::getenv("TAVVEL_YAML_TEST_SUITE")) return dir;
    return fs::path(TAVVEL_SOURCE_DIR) / "third_party" / "yaml-test-suite";
}

// Each data/<ID>.js holds `export default <JSON object>` with the file's cases.
std::vector<SuiteCase> load_suite() {
    std::vector<SuiteCase> out;
    const fs::path data = suite_dir() / "data";
    // With an error code, a missing folder gives an empty loop instead of an exception. The suite
    // is then empty, and the tests fail with a hint to run scripts/setup.
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(data, ec)) {
        // Takes names of four characters plus ".js", such as 229Q.js, and skips whatever else lies
        // in the folder.
        const auto name = entry.path().filename().string();
        if (name.size() == 7 && name.substr(4) == ".js") files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting keeps the run and the printed list of refusals in
    // the same order everywhere.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        const auto at = body.find("export default ");
        if (at == std::string::npos) continue;
        // 15 is the length of "export default ", so parsing starts at the object. The last
        // argument turns exceptions off: a malformed file gives a discarded value, which is no
        // object and is skipped on the next line.
        const Json doc = Json::parse(body.substr(at + 15), nullptr, false);
        if (!doc.is_object() || !doc.contains("cases")) continue;
        const std::string stem = file.stem().string();
        const auto& cases = doc["cases"];
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Json& c = cases[i];
            SuiteCase sc;
            // The index is padded to two digits, so the fifth case of DK95 is DK95/04 and the
            // eleventh of Y79Y is Y79Y/10. The ids in kKnownRefused have to be spelled the same
            // way.
            sc.id = cases.size() == 1 ? stem : stem + (i < 10 ? "/0" : "/") + std::to_string(i);
            sc.yaml = c.value("yaml", "");
            sc.tree = c.value("tree", "");
            sc.invalid = c.value("fail", false);
            if (c.contains("json") && c["json"].is_string() &&
                !c["json"].get<std::string>().empty()) {
                Json j = Json::parse(c["json"].get<std::string>(), nullptr, false);
                if (!j.is_discarded()) sc.json = std::move(j);
            }
            out.push_back(std::move(sc));
        }
    }
    return out;
}

// Counts the +DOC events, with or without indentation. The reader takes a single document, so the
// comparison test uses this to leave out streams with none or several.
int documents_in(const std::string& tree) {
    int n = 0;
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
        // The npos test must come first: substr throws when a blank line gives it a start past the
        // end.
        if (line.find_first_not_of(' ') != std::string::npos &&
            line.substr(line.find_first_not_of(' '), 4) == "+DOC") {
            ++n;
        }
    }
    return n;
}

// ---- the expected tree, from the suite's events -------------------------------------------

enum class Type { Null, Bool, Int, Float, String, Sequence, Mapping };

// A pair of Expected inside Expected itself is refused by clang; an entry declared after it is
// complete where the vector needs it.
struct Entry;
// One node of the expected tree. Items serve sequences and entries serve mappings; text holds the
// unescaped content of a scalar, also for numbers and booleans, so that spelling can be compared
// and not just value. Entries keep the order of the events.
struct Expected {
    Type type = Type::Null;
    std::string text;
    std::vector<Expected> items;
    std::vector<Entry> entries;
};
struct Entry {
    Expected key, value;
};

// The core schema, written out independently of the reader.
Type core_type(const std::string& t) {
    // The empty last alternative makes an empty plain scalar null.
    static const std::regex null_re("~|null|Null|NULL|");
    static const std::regex bool_re("true|True|TRUE|false|False|FALSE");
    static const std::regex int_re("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
    static const std::regex float_re(
        "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|"
        "\\.(nan|NaN|NAN)");
    // The order counts: "12" also matches the float pattern, so integers must be tried first.
    // regex_match needs the whole text to fit, which leaves "12:30" a string.
    if (std::regex_match(t, null_re)) return Type::Null;
    if (std::regex_match(t, bool_re)) return Type::Bool;
    if (std::regex_match(t, int_re)) return Type::Int;
    if (std::regex_match(t, float_re)) return Type::Float;
    return Type::String;
}

std::string unescape_event(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        // Taking the escaped character along with its backslash keeps pairs together: an escaped
        // backslash followed by n yields a backslash and the letter n, not a line break. A
        // character outside the listed ones stands for itself.
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'b' ? '\b' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Rebuilds the expected tree from the event lines by recursive descent. pos is the shared cursor:
// node() starts on the line it points at and leaves it just past that node, children and closing
// event included.
struct TreeReader {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // The latest node under each anchor name. A name used again replaces the entry, so an alias
    // resolves to the anchor nearest before it, as YAML demands.
    std::map<std::string, Expected> anchors;

    explicit TreeReader(const std::string& tree) {
        std::istringstream in(tree);
        for (std::string line; std::getline(in, line);) {
            const auto start = line.find_first_not_of(' ');
            if (start != std::string::npos) lines.push_back(line.substr(start));
        }
    }

    // Splits "&a <tag> rest" into anchor, tag and rest.
    static void properties(std::string& rest, std::string& anchor, std::string& tag) {
        // Loops because anchor and tag may both be there, in either order. From "&a <!x> :5" the
        // first round takes a, the second takes !x, and ":5" is left for the caller.
        for (;;) {
            if (!rest.empty() && rest[0] == '&') {
                const auto sp = rest.find(' ');
                anchor = rest.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
                rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
            } else if (!rest.empty() && rest[0] == '<') {
                const auto close = rest.find('>');
                tag = rest.substr(1, close - 1);
                rest = close + 1 < rest.size() ? rest.substr(close + 2) : "";
            } else {
                return;
            }
        }
    }

    Expected node() {
        const std::string line = lines.at(pos++);
        // Skips the four characters of the event name and the space after it: "=VAL :abc" leaves
        // ":abc". A bare "+MAP" leaves nothing.
        std::string rest = line.size() > 5 ? line.substr(5) : "";
        std::string anchor, tag;
        Expected e;
        // Returns a copy of the anchored node, which matches a reader that resolves aliases to
        // values. An alias without an anchor makes at() throw.
        if (line.rfind("=ALI", 0) == 0) return anchors.at(rest.substr(1));
        if (line.rfind("+MAP", 0) == 0 || line.rfind("+SEQ", 0) == 0) {
            // A flow collection carries {} or [] before its properties; the tree does not record
            // that style, so the marker is dropped.
            if (rest.rfind("{}", 0) == 0 || rest.rfind("[]", 0) == 0) {
                rest = rest.size() > 3 ? rest.substr(3) : "";
            }
            properties(rest, anchor, tag);
            const bool map = line[1] == 'M';
            e.type = map ? Type::Mapping : Type::Sequence;
            // Nested collections consume their own closing events, so the first line with '-' seen
            // here closes this one. at() throws if the events end too soon.
            while (lines.at(pos)[0] != '-') {
                if (map) {
                    Expected k = node();
                    Expected v = node();
                    e.entries.push_back({std::move(k), std::move(v)});
                } else {
                    e.items.push_back(node());
                }
            }
            ++pos;
        } else {
            properties(rest, anchor, tag);
            // The first character gives the scalar's style, and ':' means plain. Just plain
            // scalars are typed by the core schema: ":12" is the integer 12, while a quoted 12 is
            // a string.
            const char style = rest.empty() ? ':' : rest[0];
            e.text = unescape_event(rest.substr(rest.empty() ? 0 : 1));
            // The string tag and the bare "!" turn a plain scalar into text; other tags have no
            // effect on the type.
            const bool text_tag = tag == "tag:yaml.org,2002:str" || tag == "!";
            e.type = style == ':' && !text_tag ? core_type(e.text) : Type::String;
        }
        if (!anchor.empty()) anchors[anchor] = e;
        return e;
    }

    // The one document's root.
    Expected document() {
        while (lines.at(pos).rfind("+DOC", 0) != 0) ++pos;
        ++pos;
        return node();
    }
};

std::string type_name(Type t) {
    static const char* names[] = {"null", "bool", "int", "float", "string", "sequence", "mapping"};
    return names[static_cast<int>(t)];
}

// Casts by number, so Type must list the kinds in the same order as the reader's Kind. The table
// in type_name depends on the order of Type as well.
Type type_of(const Node& n) { return static_cast<Type>(static_cast<int>(n.kind())); }

// Empty when `n` is what the events say; otherwise where and how it differs.
std::string differs(const Node& n, const Expected& e, const std::string& path) {
    // Comparing types first also makes the kind-specific accessors below fit the node. The path
    // grows on the way down, as in $.list[2], and the first difference found is the one returned.
    if (type_of(n) != e.type) {
        return path + ": read as " + type_name(type_of(n)) + ", expected " + type_name(e.type);
    }
    switch (e.type) {
        case Type::Null:
            return {};
        case Type::String:
            return n.as_string() == e.text ? "" : path + ": text " + double_quoted(n.as_string());
        case Type::Bool:
        case Type::Int:
        case Type::Float:
            // Compares spelling, not value: a scalar written 0x1F must still give 0x1F.
            return n.scalar_text() == e.text ? "" : path + ": text " + n.scalar_text();
        case Type::Sequence:
            if (n.items().size() != e.items.size()) return path + ": item count differs";
            for (std::size_t i = 0; i < e.items.size(); ++i) {
                auto d = differs(n.items()[i], e.items[i], path + "[" + std::to_string(i) + "]");
                if (!d.empty()) return d;
            }
            return {};
        case Type::Mapping:
            if (n.entries().size() != e.entries.size()) return path + ": key count differs";
            for (std::size_t i = 0; i < e.entries.size(); ++i) {
                const auto& [ek, ev] = e.entries[i];
                const std::string key = ek.type == Type::Null && ek.text.empty() ? "" : ek.text;
                // Keys are text in the reader, so the key 1 is compared as "1", and a collection
                // as key counts as a difference. Entries are matched by position, which also
                // checks that document order is kept.
                if (ek.type == Type::Sequence || ek.type == Type::Mapping ||
                    n.entries()[i].first != key) {
                    return path + ": key " + double_quoted(n.entries()[i].first);
                }
                auto d = differs(n.entries()[i].second, ev, path + "." + key);
                if (!d.empty()) return d;
            }
            return {};
    }
    return "?";
}

// Empty when `n` holds the suite's JSON value.
std::string differs_from_json(const Node& n, const Json& j, const std::string& path) {
    auto bad = [&](const std::string& what) { return path + ": " + what + ", JSON " + j.dump(); };
    switch (n.kind()) {
        case Kind::Null:
            return j.is_null() ? "" : bad("null");
        case Kind::Bool:
            return j.is_boolean() && j.get<bool>() == n.as_bool() ? "" : bad("boolean");
        case Kind::Int:
            return j.is_number_integer() && j.get<int64_t>() == n.as_int() ? "" : bad("integer");
        case Kind::Float:
            // Takes any JSON number, because JSON may write a float with a whole value as an
            // integer.
            return j.is_number() && j.get<double>() == n.as_float() ? "" : bad("float");
        case Kind::String:
            return j.is_string() && j.get<std::string>() == n.as_string() ? "" : bad("string");
        case Kind::Sequence:
            if (!j.is_array() || j.size() != n.items().size()) return bad("sequence");
            for (std::size_t i = 0; i < j.size(); ++i) {
                auto d =
                    differs_from_json(n.items()[i], j[i], path + "[" + std::to_string(i) + "]");
                if (!d.empty()) return d;
            }
            return {};
        case Kind::Mapping:
            // With equal sizes and unique keys, finding each of the node's keys in the JSON object
            // is enough; order plays no part here.
            if (!j.is_object() || j.size() != n.entries().size()) return bad("mapping");
            for (const auto& [k, v] : n.entries()) {
                // This must precede the lookup below, since operator[] on a const JSON object
                // needs the key to exist.
                if (!j.contains(k)) return bad("key " + double_quoted(k));
                auto d = differs_from_json(v, j[k], path + "." + k);
                if (!d.empty()) return d;
            }
            return {};
    }
    return "?";
}

// Loads the files on the first call and shares the cases among the tests.
const std::vector<SuiteCase>& suite() {
    static const std::vector<SuiteCase> cases = load_suite();
    return cases;
}

TEST(YamlSuite, DataIsThere) {
    // scripts/setup fetches the suite; without it the other tests would prove nothing.
    ASSERT_GT(suite().size(), 300u)
        << "no YAML test suite in " << suite_dir() << ": run scripts/setup";
}

TEST(YamlSuite, ValidCasesReadAsTheSuiteSaysOrAreKnownRefusals) {
    ASSERT_FALSE(suite().empty()) << "run scripts/setup";
    int read = 0;
    // Collects ids before parsing, whether the case is then read or refused. The check after the
    // loop uses it to find entries of kKnownRefused that match no valid single-document case.
    std::set<std::string> seen;
    std::string refused;
    for (const auto& c : suite()) {
        if (c.invalid || documents_in(c.tree) != 1) continue;
        SCOPED_TRACE(c.id + "\n" + c.yaml);
        seen.insert(c.id);
        auto r = parse(c.yaml);
        const bool known = kKnownRefused.count(c.id) > 0;
        if (!r) {
            // Written as quoted ids with commas, the form of the kKnownRefused list, so the
            // printed line can be compared with it or copied into it.
            refused += " \"" + c.id + "\",";
            EXPECT_TRUE(known) << "newly refused: " << r.error().message();
            EXPECT_NE(r.error().message().find(" at line "), std::string::npos)
                << r.error().message();
            continue;
        }
        ++read;
        EXPECT_FALSE(known) << "listed as refused but read now";
        TreeReader tree(c.tree);
        const std::string d = differs(*r, tree.document(), "$");
        EXPECT_EQ(d, "") << "read differently from the suite's events";
        if (c.json) {
            EXPECT_EQ(differs_from_json(*r, *c.json, "$"), "") << "differs from the suite's JSON";
        }
    }
    for (const auto& id : kKnownRefused) EXPECT_TRUE(seen.count(id)) << id << " is no valid case";
    // A lower bound, so that the test cannot pass by reading next to nothing.
    EXPECT_GT(read, 150);
    std::cout << "[ suite    ] " << read << " valid single-document cases read; refused:" << refused
              << "\n";
}

TEST(YamlSuite, InvalidCasesAreRefused) {
    ASSERT_FALSE(suite().empty()) << "run scripts/setup";
    int count = 0;
    for (const auto& c : suite()) {
        if (!c.invalid) continue;
        ++count;
        auto r = parse(c.yaml);
        EXPECT_FALSE(r) << c.id << " accepted:\n" << c.yaml;
    }
    // Guards against a suite whose invalid cases were not recognised, where the loop would check
    // nothing and pass.
    EXPECT_GT(count, 80);
}

// Whatever the reader takes, the writer gives back: the same values, and a second write of
// that text changes nothing.
TEST(YamlSuite, WrittenCasesReadBackTheSame) {
    ASSERT_FALSE(suite().empty()) << "run scripts/setup";
    for (const auto& c : suite()) {
        if (c.invalid) continue;
        auto r = parse(c.yaml);
        // Refusals are judged by the tests above; streams of several documents also leave here, as
        // parse refuses them.
        if (!r) continue;
        SCOPED_TRACE(c.id + "\n" + c.yaml);
        const std::string text = emit(*r);
        auto back = parse(text);
        // Fatal, because the checks that follow dereference back.
        ASSERT_TRUE(back) << text << "\n" << back.error().message();
        EXPECT_TRUE(*back == *r) << text;
        EXPECT_EQ(emit(*back), text);
    }
}

}  // namespace
}  // namespace tavvel_lib::util::yaml
