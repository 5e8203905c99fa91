#pragma once
// File stems for new templates: one made from a display name, and one for a copy.

#include <string>
#include <string_view>

namespace tavvel_lib::doc_templates {

inline constexpr std::size_t kMaxStemBytes = 120;

// Letters and digits in lower case, every other run of characters one "-"; at most 120
// bytes, "template" when nothing is left, and never a reserved device name.
std::string stem_from_name(std::string_view name);
// The source's stem with a trailing "-copy" or "-copy-N" taken off, then "-copy".
std::string copy_stem(std::string_view id);

}  // namespace tavvel_lib::doc_templates
