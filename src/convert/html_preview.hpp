#pragma once
// The read-only preview page of an RTF or ODT file, chosen by the lower-cased extension.

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tavvel_lib::convert {

Result<std::string> convert_to_html(const std::filesystem::path& path);

}  // namespace tavvel_lib::convert
