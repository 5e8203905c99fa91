#pragma once
// Text forms of bytes and paths that may not be valid UTF-8: the lossy text used in
// reports and comparisons, and the quoted form paths take inside log lines and messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavvel_lib::filesystem {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view bytes);
// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The lossy text of a path.
std::string path_text(const std::filesystem::path& path);
// The lossy text between double quotes, with quotes, backslashes and control characters
// escaped.
std::string quote_path(const std::filesystem::path& path);

}  // namespace tavvel_lib::filesystem
