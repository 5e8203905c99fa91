#pragma once
// The file-first commands of the workspace: reading and saving documents and raw files, the
// plain file questions the editor asks, the document id on disk, and the configuration files
// of the application data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "filesystem/config.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/read_gate.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class Invocation;
}

namespace tavvel_lib::commands::file_first {

inline constexpr std::string_view kAppPrivateMessage =
    filesystem::private_files::kAppPrivateMessage;
inline constexpr std::string_view kNotTextMessage = "This file is not a text document.";
inline constexpr std::string_view kChangedOnDiskMessage =
    "This file changed on disk. Reopen it and try again.";
inline constexpr std::string_view kBadCandidateMessage = "Document id has an unexpected shape";

// The read gate lives beside the write guard, whose private-file rule it asks.
using filesystem::read_gate::is_refused_for_reading;
using filesystem::read_gate::private_files_of;
using filesystem::read_gate::read_judged;
using filesystem::read_gate::ReadScope;
// The program's parts keep their files in the "tavvel" folder of the user configuration
// folder: the `user_config` of a ReadScope (empty when the app has no such folder).
std::filesystem::path private_user_config(const shell::Invocation& inv);

Result<std::string> read_document_file_inner(const std::filesystem::path& path,
                                             const ReadScope& scope,
                                             filesystem::write_guard::WriteGuard& guard);

// Replaces the file's whole content through a new temporary file and a rename. With
// `expected_modified_ms`, a file whose modification time (whole milliseconds) is another, or
// that changes during the write, is left as it is. Gives the modification time (whole
// milliseconds) of the file it wrote; nothing for a time before 1970, which no later save
// can name. With `create_only` (a new document) an existing file is never replaced.
Result<std::optional<int64_t>> save_file_content(const std::filesystem::path& path,
                                                 std::string_view content,
                                                 std::optional<int64_t> expected_modified_ms,
                                                 const filesystem::TavvelConfig& config,
                                                 const filesystem::write_guard::WriteGuard& guard,
                                                 bool create_only = false);

struct DocumentIdPeek {
    std::string id;
    bool ephemeral = false;
};
Result<DocumentIdPeek> peek_with_index_fallback(const database::Database& db,
                                                const std::string& path);

Status validate_candidate_id(std::string_view candidate);

struct DocumentIdCommit {
    std::string id;
    bool disk_id_changed = false;
};
Result<DocumentIdCommit> commit_document_id(database::Database& db, const std::string& path,
                                            std::string_view candidate,
                                            const filesystem::TavvelConfig& config,
                                            const filesystem::write_guard::WriteGuard& guard);

Result<std::string> get_document_id(const database::Database& db, const std::string& path,
                                    const filesystem::TavvelConfig& config,
                                    const filesystem::write_guard::WriteGuard& guard);

Result<std::optional<std::string>> get_document_path(const database::Database& db,
                                                     std::string_view document_id);

// The configuration files of the application data folder: the settings file, and the one
// recognized folder "tavvels", whose files can be created from a starter and deleted.
inline constexpr std::string_view kConfigFolder = "tavvels";

// The file name of a new tavvel: ASCII letters lower-cased and digits kept; every run of
// other characters (non-ASCII letters too) one "-", none at either end. May be empty.
std::string config_file_slug(std::string_view text);

// The starter tavvel with its id and name, each a YAML double-quoted scalar.
std::string starter_tavvel_text(std::string_view id, std::string_view name);

// The folder "tavvels" of the data folder as the scan gives it: its path, every file below
// it, and every sub-folder relative to it; a folder that is not there gives empty lists.
struct ConfigFolderScan {
    std::string path;
    std::vector<database::models::FileInfo> files;
    std::vector<std::string> dirs;
};
Json to_json(const ConfigFolderScan& scan);

}  // namespace tavvel_lib::commands::file_first

namespace tavvel_lib::commands {

void register_file_first_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
