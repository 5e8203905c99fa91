#pragma once
// Unpacking a verified update package (a .tar.gz of the installed folder, its entries under
// one top folder "tavvel") into an empty folder. Every entry is written through descriptors
// opened without following links, so nothing lands outside; absolute names, "..", links that
// climb out, device files, pipes and sockets are refused, and the entries' number and size
// are bounded.

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace tavvel_lib::updater {

struct UnpackLimits {
    uint64_t max_entries = 100'000;
    uint64_t max_bytes = uint64_t(8) << 30;
};

// The top folder every entry of a package stands in.
inline constexpr std::string_view kPackageFolder = "tavvel";

// Reads the package at descriptor `package_fd` from its start and unpacks it into the folder
// open at `into_fd`, which should be empty. On failure part of it may have been written there.
Status unpack_package(int package_fd, int into_fd, const UnpackLimits& limits = {});

}  // namespace tavvel_lib::updater
