#pragma once
// The folder walker of a workspace root: the document files below it, every file below a
// folder, a file's fingerprint and its listing record. Walks read directory entries and
// metadata only, follow links to folders, and walk each folder (device and inode) at most
// once, so a loop of links ends at once.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "database/models.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::file_scanner {

using database::models::FileInfo;

// A listing of every file below a root stops past this many (the answer would reach tens
// of megabytes) and says so with listing_cut_note().
inline constexpr std::size_t kMaxListedFiles = 100000;

// "Only the first 100000 files of this folder are listed."
std::string listing_cut_note();

class FileScanner {
  public:
    explicit FileScanner(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // The Markdown and text files below the root, depth first in listing order; a root that
    // is not a folder gives an empty list. The first folder that cannot be listed fails the
    // whole scan.
    Result<std::vector<FileInfo>> scan_documents() const;
    // Appends every file below `folder`; a folder that cannot be listed is logged and
    // passed over. Every walk leaves out (and logs) entries whose names are not UTF-8: they
    // would be listed under a path that does not exist.
    void scan_dir(const std::filesystem::path& folder, std::vector<FileInfo>& out) const;
    // The same walk, appending at most `limit` files; false when some were left out.
    bool scan_dir_bounded(const std::filesystem::path& folder, std::size_t limit,
                          std::vector<FileInfo>& out) const;

    // SHA-256 of the whole file, 64 lower-case hex digits.
    static Result<std::string> hash_file(const std::filesystem::path& path);
    // The listing record of one path, links followed; `isIndexed` is false.
    static Result<FileInfo> get_file_info(const std::filesystem::path& path);

  private:
    std::filesystem::path root_;
};

// Appends every folder below `folder` (links to folders followed, each folder walked once),
// parents before their children, as paths relative to `root`; dot folders other than
// ".config" and "node_modules" are passed over with everything below them. A folder that
// cannot be listed is logged and contributes nothing.
void scan_dirs_recursive(const std::filesystem::path& root, const std::filesystem::path& folder,
                         std::vector<std::string>& out);

// True when the file name has the extension the scanner takes for Markdown: "md" or
// "markdown" in any ASCII case, after the last dot unless that dot opens the name.
bool is_markdown_path(const std::filesystem::path& path);

// The last component of a path when it is valid UTF-8, else "unknown".
std::string file_name_or_unknown(const std::filesystem::path& path);

}  // namespace tavvel_lib::services::file_scanner
