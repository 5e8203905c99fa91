#pragma once
// Reads written records back with Debian's Python `json` module, so that key order, left-out
// keys and nulls are checked by a reader that is not ours.

#include <string>
#include <vector>

namespace tavvel_test::chat_types {

// One line per text: "compact " + its shape when the text is exactly the compact form Python
// writes for what it read, "loose " + shape when it reads but is not compact, or "error " +
// Python's message (a repeated key is an error). A shape keeps every key in its order, writes
// integers and booleans as their values, strings as `s` and null as `null`:
// {"a":"x","b":[1,null]} has the shape {a:s,b:[1,null]}.
std::vector<std::string> python_shapes(const std::vector<std::string>& texts);

}  // namespace tavvel_test::chat_types
