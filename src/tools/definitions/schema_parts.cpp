/*
 * Builds JSON Schema fragments from plain arguments: typed makes a single property, array extends
 * what typed returns, and object gathers named parts. These builders leave the key order as it
 * falls, so a caller passes the finished tree through sorted once, at the outermost object, and
 * the recursion reaches the levels below.
 */
#include "tools/definitions/schema_parts.hpp"

#include <algorithm>

namespace tavvel_lib::tools::definitions::parts {

Json typed(std::string_view type, std::string_view description) {
    return typed(type, description, Json::object());
}

Json typed(std::string_view type, std::string_view description, Json extra) {
    Json out = Json::object();
    out["type"] = std::string(type);
    if (!description.empty()) out["description"] = std::string(description);
    // Copied last, so an extra keyword named type or description would replace the one set above.
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    return out;
}

Json object(std::vector<std::pair<std::string, Json>> properties,
            std::vector<std::string> required) {
    Json props = Json::object();
    for (auto& [name, schema] : properties) props[name] = std::move(schema);
    Json out = Json::object();
    out["properties"] = std::move(props);
    out["required"] = Json::array();
    for (auto& r : required) out["required"].push_back(std::move(r));
    out["type"] = "object";
    return out;
}

Json array(Json items, std::string_view description, Json extra) {
    Json out = typed("array", description, std::move(extra));
    out["items"] = std::move(items);
    return out;
}

std::string lines(std::initializer_list<std::string_view> text) {
    std::string out;
    bool first = true;
    for (std::string_view line : text) {
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
    }
    return out;
}

Json sorted(const Json& value) {
    // Elements keep their order, so enum values, required names and oneOf branches stay as
    // written; just the keys of objects inside them are reordered.
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sorted(v));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted(value.at(k));
    return out;
}

}  // namespace tavvel_lib::tools::definitions::parts
