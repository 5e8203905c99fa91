#pragma once
// The compact JSON text of the playbook records: no white space, keys in the value's own
// order, and only these escapes: \" and \\, \b \t \n \f \r, \u00xx (lower-case hex) for the
// other characters below U+0020. Everything else, non-ASCII, "/" and U+007F included, is
// written as its bytes. The content hash depends on this text byte for byte.

#include <string>

#include "util/json.hpp"

namespace tavvel_lib::playbook {

std::string compact_json(const Json& value);
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavvel_lib::playbook
