/*
 * Quotes a path's raw bytes for messages by way of util::debug_quoted.
 */
#include "filesystem/lossy_text.hpp"

namespace tavvel_lib::filesystem {

std::string quote_path(const std::filesystem::path& path) {
    return util::debug_quoted(path.native());
}

}  // namespace tavvel_lib::filesystem
