// Where an import is saved: a free Markdown name beside its source, or in a folder of the
// workspace, judged by where its links lead, so that neither a path outside every root nor a
// link inside one that leads out of it is ever suggested.

#include "services/import/import_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

#include "filesystem/beneath.hpp"
#include "filesystem/free_name.hpp"
#include "filesystem/paths.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::import {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSiblingNumber = 99;

// The file stem when the path has one that is valid UTF-8 ("." and ".." have none).
std::optional<std::string> utf8_stem(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string stem = path.stem().native();
    if (stem.empty() || !util::valid_utf8(stem)) return std::nullopt;
    return stem;
}

// Whether anything, a link whatever it leads to included, stands at the path.
bool name_taken(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && fs::exists(status);
}

// `path` below `root`, when it lies there by its words alone ("" for the root itself).
std::optional<fs::path> lexically_below(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty()) return std::nullopt;
    if (relative == ".") return fs::path();
    if (*relative.begin() == "..") return std::nullopt;
    return relative;
}

std::string quoted(const fs::path& folder) {
    return "'" + util::escape_controls(util::lossy_utf8(folder.native())) + "'";
}

}  // namespace

Result<fs::path> free_markdown_target(const fs::path& folder, const fs::path& source) {
    const std::string stem = utf8_stem(source).value_or("file");
    const fs::path first = folder / (stem + ".md");
    if (!name_taken(first)) return first;
    for (int n = 2; n <= kMaxSiblingNumber; ++n) {
        const fs::path candidate = folder / filesystem::free_name::numbered(stem + ".md", n);
        if (!name_taken(candidate)) return candidate;
    }
    return fail("Could not find a free markdown filename next to '" + stem + "' (tried up to -" +
                std::to_string(kMaxSiblingNumber) + ")");
}

Result<fs::path> sibling_markdown_target(const fs::path& source) {
    if (!source.has_relative_path()) return fail("Source path has no parent directory");
    return free_markdown_target(source.parent_path(), source);
}

Result<fs::path> import_target_folder(const fs::path& folder,
                                      const std::vector<fs::path>& canonical_roots) {
    if (!folder.is_absolute()) {
        return fail(
            ErrorKind::Refused,
            "The folder to import into must be given as a full path, not " + quoted(folder) + ".");
    }
    fs::path wanted = folder.lexically_normal();
    if (!wanted.has_filename() && wanted.has_parent_path() && wanted != wanted.root_path())
        wanted = wanted.parent_path();
    const auto root_of = [&](const fs::path& path) -> const fs::path* {
        for (const auto& root : canonical_roots)
            if (lexically_below(path, root)) return &root;
        return nullptr;
    };
    // Judged by where its links lead, then opened there without following any: a link put on
    // the way since the judgement fails the open instead of moving the import.
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) {
        return fail(ErrorKind::NotFound,
                    "Cannot import into " + quoted(folder) + ": the folder does not exist.");
    }
    const fs::path* root = root_of(real);
    if (!root) {
        if (const fs::path* named = root_of(wanted)) {
            return fail(ErrorKind::Refused, "Cannot import into " + quoted(folder) +
                                                ": a link in it leads out of the workspace "
                                                "folder " +
                                                quoted(*named) + ".");
        }
        return fail(ErrorKind::Refused, "Cannot import into " + quoted(folder) +
                                            ": it is not inside a workspace folder. Choose one "
                                            "of the workspace's folders.");
    }
    auto opened = filesystem::beneath::open_without_links(real, O_PATH | O_DIRECTORY);
    auto root_fd = filesystem::beneath::open_dir_path(*root);
    struct stat root_st {};
    if (!opened || !root_fd || !filesystem::beneath::stat_fd(root_fd->get(), root_st) ||
        !filesystem::beneath::is_at_or_below(opened->get(), root_st)) {
        return fail("Cannot import into " + quoted(folder) +
                    ": it is not a folder that can be opened.");
    }
    if (::faccessat(opened->get(), ".", W_OK, AT_EACCESS) != 0) {
        return fail(ErrorKind::Refused,
                    "Cannot import into " + quoted(folder) + ": the folder cannot be written to.");
    }
    // The place the kernel opened, not the words: the save and its pictures go there.
    auto place = filesystem::beneath::path_of(opened->get());
    if (!place) return fail("Cannot import into " + quoted(folder) + ": its place is unknown.");
    return *place;
}

}  // namespace tavvel_lib::services::import
