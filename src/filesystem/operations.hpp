#pragma once
// File names of new documents and the writes that create and rename them. A new document
// never replaces a file: its final name is taken only when nothing is there, and the free
// name is sought again when another writer got there first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/atomic_write.hpp"
#include "filesystem/frontmatter_record.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem::operations {

using filesystem::atomic_write;

// How many numbered variants ensure_unique_path tries ("-1" to "-999").
inline constexpr int kMaxUniqueSuffix = 999;
// Longest slug, in characters (all ASCII).
inline constexpr std::size_t kMaxSlugChars = 50;

// Lower-case ASCII letters, digits and single hyphens, 1 to 50 characters; "untitled" when
// nothing is left.
std::string slugify(std::string_view text);
// "YYYY-MM-DD-" (today, UTC) + slug + ".md".
std::string generate_filename(std::string_view title);
// The path itself when nothing exists there, else the first free "stem-N.ext" beside it.
Result<std::filesystem::path> ensure_unique_path(const std::filesystem::path& path);
// Writes a new document below `folder` (in its category sub-folder) and gives its path.
Result<std::filesystem::path> create_document_file(const std::filesystem::path& folder,
                                                   const frontmatter::DocumentFrontmatter& record,
                                                   std::string_view body);
// Where the document moves for a new title (dated prefix kept), or nothing when the name
// stays the same.
Result<std::optional<std::filesystem::path>> renamed_document_path(
    const std::filesystem::path& current, std::string_view new_title);
// Renames the document on disk for its new title; never replaces another file.
Result<std::optional<std::filesystem::path>> rename_document_file(
    const std::filesystem::path& current, std::string_view new_title);

}  // namespace tavvel_lib::filesystem::operations
