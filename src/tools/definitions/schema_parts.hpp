#pragma once
// Small builders for the tools' JSON schemas. A finished schema has its keys in ascending
// order at every level, whatever order it was built in.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tavvel_lib::tools::definitions::parts {

// A property of one JSON type, with its description when one is given.
Json typed(std::string_view type, std::string_view description = {});
// The same with more keywords (enum, default, minimum, ...).
Json typed(std::string_view type, std::string_view description, Json extra);
// An object schema of these properties (in any order) and required names.
Json object(std::vector<std::pair<std::string, Json>> properties,
            std::vector<std::string> required);
// An array of `items`, with its description and more keywords.
Json array(Json items, std::string_view description = {}, Json extra = Json::object());
// Lines joined with line feeds.
std::string lines(std::initializer_list<std::string_view> text);
// Every object's keys in ascending order, at every level.
Json sorted(const Json& value);

}  // namespace tavvel_lib::tools::definitions::parts
