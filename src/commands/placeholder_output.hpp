#pragma once
// The checks and the one write behind every new file that a placeholder command puts into a
// folder the user chose: the folder, the file name, and a create-new write that never
// replaces anything. Each failure is one message the command passes on unchanged.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::placeholders {

inline constexpr std::size_t kMaxFileNameBytes = 255;

// One new file written by a command.
struct GeneratedDocument {
    std::string created_path;
    std::string filename;
};
void to_json(Json& j, const GeneratedDocument& d);

// The folder text, untrimmed, when it names an existing folder by a full path.
Result<std::string> check_output_dir(std::string_view directory);
// The trimmed name when a file may carry it.
Result<std::string> check_file_name(std::string_view name);
// The character and device-name rules behind check_file_name; `name` comes trimmed.
bool usable_file_name(std::string_view name);

// Creates `target` (never replacing an entry of that name, a dangling link included) and
// writes `bytes`. A failed write removes the file it created.
Status write_new_bytes(const std::filesystem::path& target, std::string_view bytes);
// The same for the name `leaf` in the folder open as `dir_fd`; `target` names it in messages.
Status write_new_bytes_at(int dir_fd, const std::string& leaf, const std::filesystem::path& target,
                          std::string_view bytes);

}  // namespace tavvel_lib::commands::placeholders
