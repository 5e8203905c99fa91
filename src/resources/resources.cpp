/*
 * Looks up embedded files by scanning the generated entry table from start to end; results are
 * views into that table, not copies.
 */
#include "resources/resources.hpp"

namespace tavvel_lib::resources {

std::optional<std::string_view> find(std::string_view path) {
    for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
        if (detail::kEntries[i].path == path) return detail::kEntries[i].bytes;
    }
    return std::nullopt;
}

std::vector<std::string_view> list(std::string_view prefix) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
        std::string_view p = detail::kEntries[i].path;
        // substr stops at the path's end, so shorter paths just fail to match.
        if (p.substr(0, prefix.size()) == prefix) out.push_back(p);
    }
    return out;  // the generator writes entries sorted
}

}  // namespace tavvel_lib::resources
