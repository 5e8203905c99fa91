#pragma once
// Recovery from a broken settings.yaml: the pending-recovery record the front end shows,
// and the salvage of whatever can still be read from a broken file, section by section
// and root by root. The operations that move files live on TavvelConfig.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/user_config.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tavvel_lib::filesystem {

// A broken settings file was moved aside and is waiting for the user to restore from it
// or dismiss it.
struct ConfigRecoveryInfo {
    std::string backup_path;  // lossy text of settings.yaml.backup
    std::string error;        // first line of why the file could not be used
    uint64_t salvageable_roots = 0;

    friend bool operator==(const ConfigRecoveryInfo&, const ConfigRecoveryInfo&) = default;
};
void to_json(Json& j, const ConfigRecoveryInfo& info);

// What could be read from a broken file. Besides top-level keys, `dropped_keys` may hold
// "<document>" (no top-level key found at all) and "workspaces (partial)" (the section was
// broken but roots were saved from it).
struct SalvagedConfig {
    UserConfig config;
    std::vector<std::string> dropped_keys;
};

// The outcome of restoring from the backup: the saved configuration, the keys the salvage
// dropped, and the root paths (as written in the backup) that failed validation.
struct RestoredConfig {
    UserConfig config;
    std::vector<std::string> dropped_keys;
    std::vector<std::string> dropped_roots;
};

// Salvages a broken settings text. Pure: touches no file.
SalvagedConfig salvage_user_config(std::string_view text);

// settings.yaml.backup beside the given settings file.
std::filesystem::path backup_path_for(const std::filesystem::path& settings_path);

// Renames settings.yaml.backup to settings.yaml.backup.<suffix> ("restored", "dismissed"),
// replacing an earlier parked file. A missing backup is no error; a failed rename is only
// logged.
void park_backup(const std::filesystem::path& settings_path, std::string_view suffix);

// The text up to the first line feed, without a trailing carriage return.
using util::first_line;

namespace detail {
// A settings file as found on disk. Missing means it does not exist; Unreadable covers a
// failed read and bytes that are not UTF-8 (kept in `bytes` for a lossy salvage).
struct SettingsFile {
    enum class State { Missing, Unreadable, Text };
    State state = State::Missing;
    std::string bytes;
    std::string reason;        // the system's text, or why the bytes are not text
    std::string error;         // "Failed to read <path>: <reason>"
    bool read_failed = false;  // no bytes could be read at all
};
SettingsFile read_settings_file(const std::filesystem::path& path);
}  // namespace detail

}  // namespace tavvel_lib::filesystem
