#pragma once
// The read-only preview page of an RTF or ODT file, chosen by the lower-cased extension.

#include <filesystem>
#include <string>

#include "convert/converted.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert {

Result<std::string> convert_to_html(const SourceFile& source);

}  // namespace tavvel_lib::convert
