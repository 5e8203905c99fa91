#pragma once
// The import commands. `commit_import_assets` copies an import's staged pictures into the
// "assets" folder beside the saved Markdown file, once the write guard admits that file.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::convert {

// Gives the number of pictures written.
Result<uint64_t> commit_import_assets_inner(const filesystem::TavvelConfig& config,
                                            filesystem::write_guard::WriteGuard& guard,
                                            std::string_view import_id,
                                            const std::filesystem::path& md_path);

}  // namespace tavvel_lib::commands::convert

namespace tavvel_lib::commands {

void register_convert_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
