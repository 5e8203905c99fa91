#include "services/index/folder_filter.hpp"

#include <fmt/format.h>

#include "filesystem/paths.hpp"

namespace tavvel_lib::services::folder_filter {

std::string below_folder_prefix(std::string_view folder) {
    std::string prefix = filesystem::paths::sql_path_prefix(folder).folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return prefix;
}

std::string below_folder_condition(std::string_view column, int param) {
    // Bytes, not characters: the cast keeps substr and length from reading UTF-8.
    return fmt::format(
        "substr(CAST({0} AS BLOB), 1, length(CAST(?{1} AS BLOB))) = CAST(?{1} AS BLOB)", column,
        param);
}

}  // namespace tavvel_lib::services::folder_filter
