#pragma once
// The sqlite-vec extension (vec0 virtual tables), loaded from the vec0.so installed beside
// the executable and registered for every connection opened afterwards.

#include <filesystem>

#include "util/result.hpp"

namespace tavvel_lib::database {

// The folder of the running executable (/proc/self/exe).
Result<std::filesystem::path> executable_dir();

// Loads `library` (default: vec0.so beside the executable) and registers its
// sqlite3_vec_init through sqlite3_auto_extension. Registering twice is harmless.
Status register_vec_extension(const std::filesystem::path& library = {});

}  // namespace tavvel_lib::database
