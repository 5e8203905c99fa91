#pragma once
// What the read commands refuse, asked of the same rule the write guard applies: the
// program's private files (judged by what they are, so links and hard links count) and the
// files of the user configuration folder.

#include <filesystem>
#include <string>

#include "filesystem/config.hpp"
#include "filesystem/private_files.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem::read_gate {

// `user_config` is the program's folder in the user configuration folder (the one holding
// secrets.db); empty when the app has none.
struct ReadScope {
    const TavvelConfig& config;
    std::filesystem::path user_config;
};

bool is_refused_for_reading(const std::filesystem::path& path, const ReadScope& scope);
// The private-file judgement of a scope.
private_files::PrivateFiles private_files_of(const ReadScope& scope);
// The one open of a file a user chose to be read (a document, an import source, a preview, a
// playbook): refused when its path lies in the data folder (the private files count under any
// name), else opened and judged once as private_files::open_file_for_reading does. Every read of
// the file then goes through this descriptor, never through the path again. A private file is
// refused with kAppPrivateMessage, of kind Refused.
Result<private_files::OpenedFile> open_judged(const std::filesystem::path& path,
                                              const ReadScope& scope);
// The whole file as read from one judged descriptor (see open_judged), at most
// kMaxDocumentBytes.
Result<std::string> read_judged(const std::filesystem::path& path, const ReadScope& scope);

}  // namespace tavvel_lib::filesystem::read_gate
