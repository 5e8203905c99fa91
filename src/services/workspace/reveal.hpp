#pragma once
// Showing a file in the desktop's file manager without opening or running it: the file
// manager is asked over the session bus (org.freedesktop.FileManager1.ShowItems); when none
// answers within the bound, the folder that holds the file is opened instead.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::services::workspace_files {

inline constexpr std::chrono::milliseconds kRevealBound{3000};

// The first rule the text breaks: empty, a network path, an option or URL, not absolute,
// nothing there.
Status validate_reveal_path(std::string_view path);

// Starts the desktop's opener on a folder, not waited for.
Status open_folder_with_desktop(const std::filesystem::path& folder);

struct RevealOptions {
    // For the bus connection and the call together.
    std::chrono::milliseconds bound = kRevealBound;
    std::function<Status(const std::filesystem::path& folder)> open_folder =
        open_folder_with_desktop;
    // Nothing: the session bus of the environment.
    std::optional<std::string> bus_address;
};

// The session bus of DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when it exists; empty
// when there is none (no bus is ever started for this).
std::string session_bus_address();

// True when a file manager on the bus at `address` answered ShowItems for `uri` in time.
bool ask_file_manager_to_show(const std::string& address, const std::string& uri,
                              std::chrono::milliseconds bound);

Status reveal_in_file_manager(std::string_view path, const RevealOptions& options = {});

}  // namespace tavvel_lib::services::workspace_files
