#pragma once
// The session-restore marker "restore-pending" in the application data folder.

#include <filesystem>

namespace tavvel_lib::session {

inline constexpr const char* kRestoreMarker = "restore-pending";

// Removes the marker; a missing marker is fine, any other failure is logged.
void clear_marker(const std::filesystem::path& app_data);
// Replaces any marker with a new one holding "1", forced to disk; failures are logged.
void begin_marker(const std::filesystem::path& app_data);
// Whether a marker was there (anything under its name counts); the marker is removed.
bool take_marker(const std::filesystem::path& app_data);

}  // namespace tavvel_lib::session
