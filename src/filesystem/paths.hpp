#pragma once
// Pure helpers that turn file-system paths into the texts the index and the front end use.
// "Contains" is always component-wise (/a/b contains /a/b/c.md, not /a/bc.md); nothing here
// touches the disk or canonicalises a path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::filesystem::paths {

// The comparison text of a path: its bytes as UTF-8 with invalid sequences replaced by
// U+FFFD. No case folding, no "." or ".." resolution, trailing separators kept.
std::string norm(const std::filesystem::path& path);

// The file name when it is valid UTF-8, else "Untitled" (also for / and a path ending in ..).
std::string file_label(const std::filesystem::path& path);
// The file name decoded leniently, or the whole path's text when there is none.
std::string display_name(const std::filesystem::path& path);

// True when the norm texts are equal byte for byte.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` equals `folder` or lies below it, component by component.
bool path_contains(const std::filesystem::path& folder, const std::filesystem::path& path);

// The containing root with the longest text; the later one among equally long roots.
std::optional<std::filesystem::path> owning_root(const std::filesystem::path& path,
                                                 const std::vector<std::filesystem::path>& roots);

// The folder of `path` relative to its owning root ("clients/acme"; "" directly in the root);
// nothing when no root contains it or it is the root itself.
std::optional<std::string> category_from_path(const std::filesystem::path& path,
                                              const std::vector<std::filesystem::path>& roots);

struct FileNameParts {
    std::string stem;
    std::optional<std::string> extension;

    friend bool operator==(const FileNameParts&, const FileNameParts&) = default;
};

// Splits a file name (not a path). "x.playbook.md" (any ASCII case, longer than 12 bytes)
// keeps "playbook.md" together; otherwise the split is at the last "." unless that is the
// first character.
FileNameParts split_file_name(std::string_view name);

// True when the last segment of `path` (after "/" or "\") is a playbook file name: longer
// than 12 bytes and ending in ".playbook.md", any ASCII case.
bool is_playbook_path(std::string_view path);

struct SqlPathPrefix {
    std::string folder;   // trailing "/" removed (a lone "/" stays)
    std::string pattern;  // LIKE pattern with "\" as escape matching every path strictly below

    friend bool operator==(const SqlPathPrefix&, const SqlPathPrefix&) = default;
};

// For `column LIKE ?n ESCAPE '\'` with the pattern bound as a parameter, never pasted in.
SqlPathPrefix sql_path_prefix(std::string_view folder);

}  // namespace tavvel_lib::filesystem::paths
