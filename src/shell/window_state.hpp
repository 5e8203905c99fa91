#pragma once
// The main window's size, position and maximized state, saved when it closes and restored
// when it is built at the next launch. Visibility, decorations and full screen are not kept.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tavvel_lib::shell {

enum WindowStateFlag : uint32_t {
    kStateSize = 1,
    kStatePosition = 2,
    kStateMaximized = 4,
};
inline constexpr uint32_t kSavedStateFlags = kStateSize | kStatePosition | kStateMaximized;
inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
    // The size and position of the window when it is not maximized.
    std::optional<int> width, height;
    std::optional<int> x, y;
    bool maximized = false;
};

// Every saved window by label; a missing or unreadable file gives an empty map.
std::map<std::string, WindowState> read_window_states(const std::filesystem::path& file);
// Replaces the entry of `label` with the parts of `state` that `flags` select, keeping the
// other windows' entries; the file is replaced atomically.
Status save_window_state(const std::filesystem::path& file, const std::string& label,
                         const WindowState& state, uint32_t flags = kSavedStateFlags);

// The size a window opens at: the saved one when there is one, never below the minimum.
struct Size {
    int width = 0, height = 0;
};
Size initial_size(const std::optional<WindowState>& saved, Size configured, Size minimum);

}  // namespace tavvel_lib::shell
