#pragma once
// The one UTF-8 encoder of the program.

#include <cstdint>
#include <string>

namespace tavvel_lib::text {

// Appends `cp` as UTF-8; a value that is no scalar (a surrogate, or past U+10FFFF) is written
// as U+FFFD, so the text stays well-formed whatever the caller decoded.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace tavvel_lib::text
