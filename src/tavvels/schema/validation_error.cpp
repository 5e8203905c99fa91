/*
 * Turns parsed YAML into JSON, records where each value stood, and writes validation faults as
 * JSON. The conversion walks the node tree depth first from the root, whose pointer is empty. Each
 * level extends its parent's pointer, and that pointer is the key under which positions and blank
 * marks are stored.
 */
#include "tavvels/schema/validation_error.hpp"

#include <fmt/format.h>

namespace tavvel_lib::tavvels::schema {

namespace yaml = util::yaml;

namespace {

Json convert(const yaml::Node& node, const std::string& pointer, YamlOrigin* origin) {
    if (origin) origin->marks[pointer] = node.mark();
    switch (node.kind()) {
        case yaml::Kind::Null:
            return nullptr;
        case yaml::Kind::Bool:
            return node.as_bool();
        case yaml::Kind::Int:
            return node.as_int();
        case yaml::Kind::Float:
            return node.as_float();
        case yaml::Kind::String:
            return node.as_string();
        case yaml::Kind::Sequence: {
            Json arr = Json::array();
            for (std::size_t i = 0; i < node.items().size(); ++i) {
                arr.push_back(convert(node.items()[i], fmt::format("{}/{}", pointer, i), origin));
            }
            return arr;
        }
        case yaml::Kind::Mapping: {
            Json obj = Json::object();
            for (const auto& [key, value] : node.entries()) {
                // A key "a/b" below "/x" gives "/x/a~1b", so the slash in the name cannot be taken
                // for another level.
                const std::string child = pointer + "/" + pointer_token(key);
                obj[key] = convert(value, child, origin);
                if (origin) {
                    // An empty value has no position of its own: it stands where its key does.
                    const auto k = node.key_mark(key);
                    const auto v = value.mark();
                    // A null written out after its colon starts to the right of its key, so equal
                    // marks single out the empty value.
                    const bool blank = value.is_null() && value.scalar_text() == "null" &&
                                       v.line == k.line && v.column == k.column;
                    if (blank) origin->blank[child] = true;
                }
            }
            return obj;
        }
    }
    return nullptr;
}

}  // namespace

// Works in one pass, so the "~" of an escape just written is not escaped again: "~/" gives "~0~1".
std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

Json yaml_to_json(const yaml::Node& node, YamlOrigin* origin) { return convert(node, "", origin); }

Json to_json(const ValidationError& error) {
    Json j = Json::object();
    j["path"] = error.path;
    j["message"] = error.message;
    if (error.line) j["line"] = *error.line;
    return j;
}

Json to_json(const std::vector<ValidationError>& errors) {
    Json arr = Json::array();
    for (const auto& e : errors) arr.push_back(to_json(e));
    return arr;
}

}  // namespace tavvel_lib::tavvels::schema
