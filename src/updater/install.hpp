#pragma once
// Putting a verified package in place of the installed folder that `cmake --install` makes
// (<prefix>/lib/tavvel): unpacked into a sibling folder, the two swapped in one step, the old
// one kept as "tavvel.previous" until the next start.

#include <filesystem>

#include "updater/unpack.hpp"
#include "util/result.hpp"

namespace tavvel_lib::updater {

inline constexpr std::string_view kPreviousFolder = "tavvel.previous";
inline constexpr std::string_view kUpdateUnderWay =
    "Another update of this installation is under way; try again when it has finished.";
inline constexpr std::string_view kSystemManaged =
    "This installation is managed by the system; update it with the system's package manager.";

// The folder of the running program, links resolved.
Result<std::filesystem::path> running_program_folder();

// The folder may be updated: it is an installed folder ("tavvel", holding the program) and
// the running user may write it and its parent (kSystemManaged otherwise).
Status check_install_folder(const std::filesystem::path& folder);

// Unpacks the package into a sibling of `folder` and swaps the two; the old folder becomes
// "tavvel.previous" beside it, in the place of the one an earlier update kept. On failure
// `folder` and that earlier one are as they were and the sibling is gone.
Status install_package(int package_fd, const std::filesystem::path& folder,
                       const UnpackLimits& limits = {});

// What earlier updates left beside `folder`: the installation kept for going back and the
// staging folders of an update cut short, each removed when it is the running user's folder
// and no update under way in another process holds it; true when one was removed.
bool remove_previous_install(const std::filesystem::path& folder);

}  // namespace tavvel_lib::updater
