/*
 * Splits a file name, then joins stem, counter and extension back into one string.
 */
#include "filesystem/free_name.hpp"

#include "filesystem/paths.hpp"

namespace tavvel_lib::filesystem::free_name {

std::string numbered_stem(std::string_view stem, int n, std::string_view extension) {
    std::string out(stem);
    // Only 1 is left out: 0 gives "a-0" and -2 gives "a--2".
    if (n != 1) out += "-" + std::to_string(n);
    out += extension;
    return out;
}

std::string numbered(std::string_view file_name, int n) {
    const auto parts = paths::split_file_name(file_name);
    // An empty extension counts as none, so no bare dot is added.
    if (!parts.extension || parts.extension->empty()) return numbered_stem(parts.stem, n);
    return numbered_stem(parts.stem, n, "." + *parts.extension);
}

}  // namespace tavvel_lib::filesystem::free_name
