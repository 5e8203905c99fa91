#pragma once
// The file extensions the program offers and accepts, grouped for the front end's pickers.
// Lower case, without the leading dot.

#include <string>
#include <vector>

#include "util/json.hpp"

namespace tavvel_lib::filesystem::supported_extensions {

struct SupportedExtensions {
    std::vector<std::string> prose;
    std::vector<std::string> import;
    std::vector<std::string> data;
    std::vector<std::string> code;
    std::vector<std::string> all;  // the union of the four groups, sorted by bytes, no duplicates

    // The groups around the import group, which the import's format table gives (it lives
    // above this layer).
    static SupportedExtensions canonical(std::vector<std::string> import);

    friend bool operator==(const SupportedExtensions&, const SupportedExtensions&) = default;
};
// {prose, import, data, code, all} in that order.
void to_json(Json& j, const SupportedExtensions& e);

std::vector<std::string> all_supported_sorted(const std::vector<std::string>& import);

}  // namespace tavvel_lib::filesystem::supported_extensions
