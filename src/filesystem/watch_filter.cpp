/*
 * Judges a path by its names alone, without touching the disk: its components are held against the
 * skipped folder names first, then the last one against litter names and tails.
 */
#include "filesystem/watch_filter.hpp"

#include <array>

#include "util/text.hpp"

namespace tavvel_lib::filesystem::watcher {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool is_skipped_folder_name(std::string_view name) {
    return name == "node_modules" || name == ".config" || name == ".git";
}

bool is_watched_path(const std::filesystem::path& path) {
    // The last component is tested here too, so a plain file named .git is dropped like a folder
    // of that name.
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text == "/" || text == "." || text == ".." || text.empty()) continue;
        if (util::valid_utf8(text) && is_skipped_folder_name(text)) return false;
    }
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !util::valid_utf8(name)) return true;
    if (name == ".DS_Store" || name == "Thumbs.db" || name == "4913") return false;
    if (ends_with(name, "~")) return false;
    // Four is the length of each tail below, so a file named just ".tmp" is dropped as well.
    if (name.size() >= 4) {
        static constexpr std::array<std::string_view, 4> kSwap = {".swp", ".swo", ".swx", ".tmp"};
        for (const auto tail : kSwap) {
            if (ends_with(name, tail)) return false;
        }
    }
    return true;
}

}  // namespace tavvel_lib::filesystem::watcher
