#pragma once
// The program's own files, judged by what is on disk rather than by a path's text: one
// judgement for the read commands and for the write guard. Private are the files of the data
// folder that hold the program's state (settings, database, prompt overlay, gesture registry,
// restore marker, instance lock, trust registry, with their side files), the secret store and
// the link-security file of the "tavvel" folder of the user configuration folder, everything
// in the trust folder, and, for writes, everything inside the data folder and the
// configuration folder.
// A hard link to a private file is that file: identities, not names, are compared.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/beneath.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem::private_files {

inline constexpr std::string_view kAppPrivateMessage =
    "This file belongs to Tavvel and can't be opened as a document.";
// Entries of the private folders whose identities are taken, before the rest are ignored.
inline constexpr std::size_t kMaxPrivateEntries = 10000;

// The name of a file of the program's state directly in the data folder (any case, side
// files "NAME.x" and "NAME-x" included).
bool is_private_name(std::string_view name);

class PrivateFiles {
  public:
    // `user_config` is the "tavvel" folder of the user configuration folder; either may be
    // empty or missing.
    static PrivateFiles load(const std::filesystem::path& app_data,
                             const std::filesystem::path& user_config);

    // An opened file that is one of the private files, or another name of one.
    bool is_private_file(const struct stat& st) const;
    // The folder `dir_fd` is a private folder or lies inside one. The data folder counts
    // unless `data_folder_granted` (a folder inside it was granted for writing on its own).
    bool is_inside_private_folder(int dir_fd, bool data_folder_granted) const;
    // A folder that is a private folder or holds one (moving it would move it).
    bool holds_private_folder(const struct stat& st) const;
    // Whether `dir_fd` is the data folder itself.
    bool is_data_folder(int dir_fd) const;
    const std::optional<struct stat>& data_folder() const { return app_data_; }

  private:
    std::vector<std::pair<dev_t, ino_t>> files_;
    std::vector<std::pair<dev_t, ino_t>> holders_;  // the private folders and their ancestors
    std::optional<struct stat> app_data_;
    std::optional<struct stat> user_config_;
    std::optional<struct stat> trust_;
};

// A file opened to be read, and what fstat said of the descriptor.
struct OpenedFile {
    beneath::UniqueFd fd;
    struct stat st {};
};

// Opens a file to be read as a document or raw file. The path is resolved once, links
// followed, and what it names is opened without following any link (one put on the way since
// is refused, not followed) and without blocking (a named pipe or a device is never waited
// on). What was opened is judged: only a regular file, never one of the private files under
// any name. The descriptor is then read as is, in blocking mode. Errors: NotFound when nothing
// is there, NotRegularFile for a pipe, device or socket, Refused (kAppPrivateMessage) for a
// private file; a folder is "Is a directory", of kind NotRegularFile.
Result<OpenedFile> open_file_for_reading(const std::filesystem::path& path,
                                         const PrivateFiles& judge);
// The same, giving the descriptor alone; a folder's "Is a directory" is of no kind.
Result<beneath::UniqueFd> open_for_reading(const std::filesystem::path& path,
                                           const PrivateFiles& judge);

// The same for a name a folder listing gave as a regular file: opened without following a
// link (a name swapped for one since the listing is refused), judged by one fstat into `st`.
// Cheaper by three system calls, for walks that read thousands of files.
Result<beneath::UniqueFd> open_listed_file(const std::filesystem::path& path,
                                           const PrivateFiles& judge, struct stat& st);
// The same for `name` in the folder `dir_fd` (AT_FDCWD: a path), opened beside the folder
// without walking its path again.
Result<beneath::UniqueFd> open_listed_file_at(int dir_fd, const char* name,
                                              const PrivateFiles& judge, struct stat& st);

}  // namespace tavvel_lib::filesystem::private_files
