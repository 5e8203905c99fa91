#pragma once
// Text forms of bytes and paths that may not be valid UTF-8: the quoted form paths take
// inside log lines and messages. The plain lossy text of a path is paths::norm.

#include <filesystem>
#include <string>

#include "util/text.hpp"

namespace tavvel_lib::filesystem {

// The module's callers spell these unqualified; they live in util with the quoting.
using util::lossy_utf8;
using util::valid_utf8;

// The lossy text between double quotes, with quotes, backslashes and control characters
// escaped.
std::string quote_path(const std::filesystem::path& path);

}  // namespace tavvel_lib::filesystem
