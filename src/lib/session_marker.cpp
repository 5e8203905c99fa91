#include "lib/session_marker.hpp"

#include "util/log.hpp"

namespace tavvel_lib::session {

void clear_marker(const std::filesystem::path& app_data) {
    std::error_code ec;
    std::filesystem::remove(app_data / kRestoreMarker, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        log::warn("Could not remove the restore marker: {}", ec.message());
}

}  // namespace tavvel_lib::session
