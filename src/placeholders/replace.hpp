#pragma once
// Substitution of placeholder values: every occurrence outside code whose name has a value
// takes that value verbatim, both forms alike; one pass, so a value that itself reads like a
// placeholder stays as typed.

#include <map>
#include <string>
#include <string_view>

namespace tavvel_lib::placeholders::replace {

// Name to value; names are compared byte for byte.
using Values = std::map<std::string, std::string>;

std::string replace_placeholders(std::string_view text, const Values& values);

}  // namespace tavvel_lib::placeholders::replace
