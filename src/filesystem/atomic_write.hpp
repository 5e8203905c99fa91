#pragma once
// Replacing a file's whole content so readers see the old or the new bytes, never a mix.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::filesystem {

// Writes `bytes` to a new owner-only temporary file beside `path`, then renames it over
// `path`. A file that is replaced keeps its permission bits; a new one is owner-only. The
// folder must exist. No temporary file is left behind after a failure.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as a new owner-only file at `path` through a temporary file beside it; the
// name is taken only when nothing is there, so no file is ever replaced. False, with nothing
// changed, when something already was there.
Result<bool> atomic_create(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tavvel_lib::filesystem
