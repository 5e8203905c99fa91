#pragma once
// The one writer of the program's own files (settings, window state, registries, overlays):
// a new temporary file created beside the final name without following anything there, the
// final name refused when it is a link or not a regular file (a link planted in the data
// folder is never written through), the bytes and then the folder flushed to stable storage.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tavvel_lib::util {

// Replaces `path` with `bytes`. A file that is replaced keeps its permission bits; a new one
// gets `new_mode`. The temporary file is ".tmp" + 6 hex digits + "." + pid + ".tmp". A link or
// special file at the name is refused; a folder there fails the final rename.
Status write_own_file(const std::filesystem::path& path, std::string_view bytes,
                      mode_t new_mode = 0600);
// The same through a temporary file of the caller's name in the same folder (one a sweep of
// its own recognises). A file already at that name is removed first, never written through.
Status write_own_file_via(const std::filesystem::path& path, const std::string& temp_name,
                          std::string_view bytes, mode_t new_mode = 0600);

}  // namespace tavvel_lib::util
