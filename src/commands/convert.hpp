#pragma once
// The import commands. `commit_import_assets` copies an import's staged pictures into the
// "assets" folder beside the saved Markdown file, once the write guard admits that file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::convert {

// The preview refuses files above this size before reading them, and waits this long.
inline constexpr uint64_t kPreviewMaxBytes = uint64_t{50} << 20;
inline constexpr std::chrono::milliseconds kPreviewLimit{60'000};

// Managed state a test adds: a shorter wait, and a point on the worker before the page is made.
struct PreviewHooks {
    std::chrono::milliseconds timeout = kPreviewLimit;
    std::function<void()> before_convert;
};

// Gives the number of pictures written.
Result<uint64_t> commit_import_assets_inner(const filesystem::TavvelConfig& config,
                                            filesystem::write_guard::WriteGuard& guard,
                                            std::string_view import_id,
                                            const std::filesystem::path& md_path);

}  // namespace tavvel_lib::commands::convert

namespace tavvel_lib::commands {

void register_convert_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
