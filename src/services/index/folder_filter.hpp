#pragma once
// Selecting rows by the folder their path lies in. LIKE compares ASCII letters without
// case, so a folder named "Notes" would also take the rows of "notes"; the condition here
// compares the leading bytes of the path with the folder and a "/" exactly.

#include <string>
#include <string_view>

namespace tavvel_lib::services::folder_filter {

// The text to bind for below_folder_condition: the folder without trailing "/" (a lone "/"
// stays) followed by one "/".
std::string below_folder_prefix(std::string_view folder);

// "<column> strictly below the folder whose prefix is bound to ?<param>", for a WHERE clause.
// The column name is program text, never input.
std::string below_folder_condition(std::string_view column, int param);

}  // namespace tavvel_lib::services::folder_filter
