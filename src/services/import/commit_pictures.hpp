#pragma once
// The pictures of a saved import placed in the "assets" folder beside its Markdown file, once
// the write guard admits that file.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::import {

// Gives the number of pictures written; each is granted to the guard for the writes that
// follow. A failed picture leaves the staging folder for another attempt.
Result<uint64_t> commit_pictures(const filesystem::TavvelConfig& config,
                                 filesystem::write_guard::WriteGuard& guard,
                                 std::string_view import_id, const std::filesystem::path& md_path);

}  // namespace tavvel_lib::services::import
