#include "filesystem/lossy_text.hpp"

namespace tavvel_lib::filesystem {

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string quote_path(const std::filesystem::path& path) {
    return util::debug_quoted(path.native());
}

}  // namespace tavvel_lib::filesystem
