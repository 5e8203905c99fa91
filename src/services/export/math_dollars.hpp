#pragma once
// Dollar signs printed as written: every dollar sign outside code that no backslash stands
// before gets one, so the renderer never reads math delimiters. Fences and code spans within
// one line are left alone; indented code is not told apart. The line count never changes.

#include <string>
#include <string_view>

namespace tavvel_lib::services::pdf_export {

std::string escape_math_dollars(std::string_view text);

}  // namespace tavvel_lib::services::pdf_export
