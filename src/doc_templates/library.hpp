#pragma once
// The template library's folder: which names are template ids, how an id is resolved to a
// file directly inside the folder, how a file is read, and how a new file is named and made.
// Every failure is one sentence for the user; causes go to the log.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::doc_templates {

// Longest template file read or written.
inline constexpr std::size_t kMaxTemplateBytes = 1048576;

inline constexpr std::string_view kNotInLibrary = "This template is not in the library.";
inline constexpr std::string_view kCouldNotRead = "The template could not be read.";
inline constexpr std::string_view kLibraryNotOpened = "The template library could not be opened.";
inline constexpr std::string_view kCouldNotSave = "The template could not be saved.";
inline constexpr std::string_view kCouldNotCreate = "The template could not be created.";
inline constexpr std::string_view kTooLargeToWrite = "A template can be at most 1 MB.";

enum class TemplateKind { Document, Playbook };
std::string_view kind_name(TemplateKind kind);
// A playbook exactly when the id is a playbook file name.
TemplateKind kind_of(std::string_view id);

// The `templates` folder of the application data folder.
std::filesystem::path templates_dir(const std::filesystem::path& app_data);

bool is_valid_id(std::string_view id);

// The names of a folder's entries; nothing when the folder cannot be listed.
using DirectoryListing =
    std::function<std::optional<std::vector<std::string>>(const std::filesystem::path&)>;
std::optional<std::vector<std::string>> list_entry_names(const std::filesystem::path& folder);
// True when the listing holds an entry named exactly `name`, byte for byte, so that an id
// reaching a file only through a case-insensitive volume's folding is not taken.
bool has_exact_entry(const std::filesystem::path& folder, std::string_view name,
                     const DirectoryListing& listing = list_entry_names);

// The folder joined with the id when it names a regular file directly inside the folder.
Result<std::filesystem::path> resolve_existing(const std::filesystem::path& folder,
                                               std::string_view id,
                                               const DirectoryListing& listing = list_entry_names);

// The file's UTF-8 text, at most kMaxTemplateBytes.
Result<std::string> read_template(const std::filesystem::path& path);

Status check_size(std::size_t bytes);
Status ensure_dir(const std::filesystem::path& folder);

// stem + extension, else stem-2 + extension up to stem-999 + extension: the first name with
// no entry in the folder (a dangling link counts as an entry).
Result<std::string> free_name(const std::filesystem::path& folder, std::string_view stem,
                              std::string_view extension);

// Creates the file (never replacing an entry) and writes the whole text; a file that could
// not be written in full is removed again.
Status write_new(const std::filesystem::path& path, std::string_view text);

}  // namespace tavvel_lib::doc_templates
