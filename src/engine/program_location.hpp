#pragma once
// Where the programs the engines start live: beside the running executable, as the build and
// the installed package put them.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::engine {

// The inference server program's file name.
constexpr std::string_view kSidecarProgram = "llama-server";

// The running executable's path (from /proc/self/exe), without resolving further links.
Result<std::filesystem::path> own_executable();

// `name` in the executable's folder, canonical, when it is a regular executable file there.
Result<std::filesystem::path> program_beside_executable(std::string_view name);

// llama-server beside the executable.
inline Result<std::filesystem::path> sidecar_program() {
    return program_beside_executable(kSidecarProgram);
}

}  // namespace tavvel_lib::engine
