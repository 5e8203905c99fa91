#pragma once
// Tavvel files: one YAML file per tavvel in <application data folder>/tavvels, headed by two
// comment lines with the name and the description.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/config.hpp"
#include "tavvels/types.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::storage {

using filesystem::TavvelConfig;
using types::Tavvel;

std::filesystem::path tavvels_dir(const TavvelConfig& config);

// The id with every character that is not a Unicode letter or digit or "_" replaced by "-",
// then ".yaml": an id can never name a file outside the folder.
std::string file_name_for_id(std::string_view id);

// Creates the folder with its parents when missing ("Failed to create tavvels directory").
Status ensure_directories(const TavvelConfig& config);
std::filesystem::path get_tavvel_path(const TavvelConfig& config, std::string_view id);

// The whole file text: the two header lines, an empty line, then the YAML form without
// broken_reasons.
std::string file_text(const Tavvel& tavvel);

// "Failed to read tavvel file: PATH" or "Failed to parse tavvel file: PATH", the cause kept.
Result<Tavvel> load_tavvel(const std::filesystem::path& path);
// Writes through a temporary file and a rename, creating a missing folder first.
Status save_tavvel(const Tavvel& tavvel, const std::filesystem::path& path);
// A missing file is success.
Status delete_tavvel(const std::filesystem::path& path);
// Every loadable tavvel file of the folder, in listing order; bad files are only logged.
Result<std::vector<Tavvel>> load_all_tavvels(const TavvelConfig& config);

// Whether a folder entry of this name counts as a tavvel file.
bool is_tavvel_file_name(const std::filesystem::path& name);

}  // namespace tavvel_lib::tavvels::storage
