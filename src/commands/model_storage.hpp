#pragma once
// The models folder as the model settings see it: `delete_model` removes one installed file
// set (stopping the chat engine first when it runs that model), `model_storage` reports what
// the installed models take and what is left on their volume.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/installed.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"

namespace tavvel_lib::commands::local_engine {

struct StorageItem {
    std::string id;
    std::string display_name;
    engine::installed::ModelRole role = engine::installed::ModelRole::Chat;
    std::string quant;
    uint64_t size_bytes = 0;  // as recorded at install
    std::string downloaded_at;
};

struct StorageInfo {
    std::vector<StorageItem> items;
    uint64_t total_used_bytes = 0;
    uint64_t available_bytes = 0;
};

Json to_json(const StorageItem& item);
Json to_json(const StorageInfo& info);

// The installed models of the folder, in listing order, and their recorded sizes summed.
StorageInfo storage_of(const std::filesystem::path& models, uint64_t available_bytes);

// The mount point that holds `path`: among those that lead it component by component, the
// longest, the later one on a tie; none when none does.
std::optional<std::size_t> volume_of(const std::filesystem::path& path,
                                     const std::vector<std::string>& mount_points);

// Free bytes for an unprivileged user on the volume that holds `path`; 0 when no mounted
// volume matches or its figures cannot be read.
uint64_t available_disk_bytes(const std::filesystem::path& path);

}  // namespace tavvel_lib::commands::local_engine

namespace tavvel_lib::commands {

// Adds `delete_model` (the managed chat engine is stopped when it has the model loaded) and
// `model_storage`.
void register_model_storage_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
