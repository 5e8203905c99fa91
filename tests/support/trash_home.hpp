#pragma once
// The desktop trash of a test program: XDG_DATA_HOME set to a new folder under the temporary
// folder before GLib first reads it, on the same file system as the test folders so that
// trashed files go to this trash and no other. One per program, removed when the tests end.

#include <filesystem>

namespace tavvel_test {

// The canonical folder; empty when it could not be made.
const std::filesystem::path& trash_home();

}  // namespace tavvel_test
