#pragma once
// The names of a numbered series, the one rule every "pick a name nothing holds yet" of the
// program follows: the name itself first, then "-2", "-3" … before its extension. Whether a
// name is free stays each caller's own test (an entry at the path, an id in a map, a create
// that must not replace).

#include <string>
#include <string_view>

namespace tavvel_lib::filesystem::free_name {

// `stem` for n = 1, else "<stem>-<n>"; `extension` (with its dot, or empty) after either.
std::string numbered_stem(std::string_view stem, int n, std::string_view extension = {});
// The same for a whole file name, split as paths::split_file_name splits it:
// "report.md" → "report-2.md", "Q1.playbook.md" → "Q1-2.playbook.md", ".env" → ".env-2".
std::string numbered(std::string_view file_name, int n);

}  // namespace tavvel_lib::filesystem::free_name
