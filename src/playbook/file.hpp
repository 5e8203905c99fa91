#pragma once
// Reading a playbook file: only a regular file named "*.playbook.md", at most 1 MB of
// UTF-8, opened without blocking and judged by what was opened. Every failure is one
// sentence for the user; the system's cause is dropped. Blocking: run it off the runtime.

#include <cstddef>
#include <string>
#include <string_view>

#include "filesystem/private_files.hpp"
#include "playbook/types.hpp"
#include "util/result.hpp"

namespace tavvel_lib::playbook {

inline constexpr std::string_view kNoPlaybookSelected = "No playbook selected.";
inline constexpr std::string_view kNotAPlaybookName =
    "A playbook file name must end in .playbook.md.";
inline constexpr std::string_view kNotFound = "The playbook file could not be found.";
inline constexpr std::string_view kNotAFile = "The playbook path is not a file.";
inline constexpr std::string_view kCouldNotRead = "The playbook file could not be read.";
inline constexpr std::string_view kTooLarge = "The playbook file is larger than 1 MB.";
inline constexpr std::string_view kNotUtf8 = "The playbook is not a UTF-8 text file.";

// The largest playbook file read.
inline constexpr std::size_t kMaxPlaybookBytes = 1'048'576;

}  // namespace tavvel_lib::playbook

namespace tavvel_lib::playbook::file {

// A playbook file as read: canonical path and its last component (as text, ill-formed
// bytes replaced), the content hash, and the parse with its warnings and errors.
struct LoadedPlaybook {
    std::string path;
    std::string file_name;
    std::string hash;
    types::Playbook playbook;
    friend bool operator==(const LoadedPlaybook&, const LoadedPlaybook&) = default;
};

// The file read and parsed, or one of the messages above. Format errors of the playbook
// are part of the result, not a failure. It is opened once as
// filesystem::private_files::open_file_for_reading opens it: one of `judge`'s private files,
// under any name, is refused with that module's sentence.
Result<LoadedPlaybook> read_playbook(std::string_view path,
                                     const filesystem::private_files::PrivateFiles& judge);

}  // namespace tavvel_lib::playbook::file
