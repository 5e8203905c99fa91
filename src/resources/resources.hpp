#pragma once
// Texts compiled into the program from the resources/ folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::resources {

// The bytes of `path` (relative to resources/, with forward slashes), or nullopt.
std::optional<std::string_view> find(std::string_view path);
// Paths under `prefix` ("migrations/"), sorted.
std::vector<std::string_view> list(std::string_view prefix);

namespace detail {
struct Entry {
    const char* path;
    std::string_view bytes;
};
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
}  // namespace detail

}  // namespace tavvel_lib::resources
