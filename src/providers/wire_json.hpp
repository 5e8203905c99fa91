#pragma once
// The JSON bodies the providers send: every object with its keys in byte order, written
// without whitespace.

#include <string>

#include "util/json.hpp"

namespace tavvel_lib::providers {

// A copy of `value` with the keys of every object in byte order.
Json sorted_keys(const Json& value);

// `value` with sorted keys, compact; invalid UTF-8 in strings becomes U+FFFD. With
// `ascii_only`, every character outside printable ASCII is written as a \u escape.
std::string compact_sorted(const Json& value, bool ascii_only);

}  // namespace tavvel_lib::providers
