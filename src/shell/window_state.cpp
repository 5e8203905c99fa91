/*
 * Keeps window geometry in one JSON object keyed by window label. Reading drops values that cannot
 * be used and goes on, so a damaged entry costs only its own parts. Saving reads the whole object,
 * swaps one entry and writes everything back, so saves to the same file must not overlap. The
 * opening size comes from the saved pair or else the configured one.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "util/file_read.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/own_file_write.hpp"

namespace tavvel_lib::shell {
namespace {

std::optional<int> read_int(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<int64_t>();
    // The range is checked on the 64-bit value, before the cast to int could change it.
    if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
    return static_cast<int>(v);
}

Json to_json(const WindowState& s) {
    Json j = Json::object();
    if (s.width) j["width"] = *s.width;
    if (s.height) j["height"] = *s.height;
    if (s.x) j["x"] = *s.x;
    if (s.y) j["y"] = *s.y;
    j["maximized"] = s.maximized;
    return j;
}

// A file that is missing, refused or not an object becomes an empty object, so a save then starts
// from no entries.
Json read_file_json(const std::filesystem::path& file) {
    auto text = util::read_regular_file(file, util::kMaxAppFileBytes);
    if (!text) return Json::object();
    // Bounded nesting: the whole file is written back on save.
    auto parsed = util::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

}  // namespace

std::map<std::string, WindowState> read_window_states(const std::filesystem::path& file) {
    std::map<std::string, WindowState> out;
    const Json all = read_file_json(file);
    for (const auto& [label, entry] : all.items()) {
        if (!entry.is_object()) continue;
        WindowState s;
        s.width = read_int(entry, "width");
        s.height = read_int(entry, "height");
        s.x = read_int(entry, "x");
        s.y = read_int(entry, "y");
        auto m = entry.find("maximized");
        s.maximized = m != entry.end() && m->is_boolean() && m->get<bool>();
        if (s.width && *s.width <= 0) s.width.reset();
        if (s.height && *s.height <= 0) s.height.reset();
        // Size and position count only as pairs: width 800 with height 0 loses both, while a valid
        // x and y stay.
        if (!s.width || !s.height) s.width.reset(), s.height.reset();
        if (!s.x || !s.y) s.x.reset(), s.y.reset();
        out[label] = s;
    }
    return out;
}

Status save_window_state(const std::filesystem::path& file, const std::string& label,
                         const WindowState& state, uint32_t flags) {
    // Parts the flags leave out stay absent, and `maximized` stays false; the old entry is
    // replaced whole, so its values for them do not survive.
    WindowState kept;
    if (flags & kStateSize) kept.width = state.width, kept.height = state.height;
    if (flags & kStatePosition) kept.x = state.x, kept.y = state.y;
    if (flags & kStateMaximized) kept.maximized = state.maximized;
    Json all = read_file_json(file);
    all[label] = to_json(kept);

    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The one writer of the program's own files: never through a link planted at the name.
    if (auto saved = util::write_own_file(file, all.dump(2)); !saved) {
        return fail(saved.error().prefixed("The window state could not be saved: "));
    }
    return ok();
}

Size initial_size(const std::optional<WindowState>& saved, Size configured, Size minimum) {
    Size s = configured;
    if (saved && saved->width && saved->height) s = {*saved->width, *saved->height};
    // The minimum is applied to each side alone: a saved 500x900 with a minimum of 640x480 opens
    // at 640x900.
    s.width = std::max(s.width, minimum.width);
    s.height = std::max(s.height, minimum.height);
    return s;
}

}  // namespace tavvel_lib::shell
