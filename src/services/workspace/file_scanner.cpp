/*
 * Walks folders through raw directory descriptors and turns what it finds into listing records or
 * folder names. Three recursive walks share one shape: list_folder reads a folder in full and
 * closes it, a set of device and inode pairs refuses a folder already seen, and the entries that
 * remain are descended into or recorded. They differ in strictness: walk_documents hands an
 * unreadable folder back as an error, while walk_all and walk_folders go through list_unvisited,
 * which logs it and goes on. Metadata read while the folder was open travels in Entry, so a second
 * stat is needed only where none was kept.
 */
#include "services/workspace/file_scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "filesystem/clock_text.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace tavvel_lib::services::file_scanner {
namespace fs = std::filesystem;

namespace {

// Desktop-shell projects keep their native sources in a folder of this name; its "bundled"
// folder holds build output.
constexpr std::string_view kShellSourceFolder = "src-tauri";

std::string rfc3339_of(const struct timespec& ts) {
    using namespace std::chrono;
    const auto since = seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
    std::string text = util::format_rfc3339_precise(
        util::SystemTime(duration_cast<system_clock::duration>(since)));
    // A closing "Z" is rewritten as the equal offset, so "...05Z" becomes "...05+00:00"; text with
    // any other ending passes unchanged.
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

FileInfo info_from_stat(const fs::path& path, const struct stat& st) {
    FileInfo info;
    info.path = filesystem::paths::norm(path);
    info.name = file_name_or_unknown(path);
    // The size field is signed, so a negative value becomes 0 instead of wrapping to a huge
    // unsigned number.
    info.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    info.modified_at = rfc3339_of(st.st_mtim);
    info.is_indexed = false;
    return info;
}

using DirKey = std::pair<dev_t, ino_t>;

// One entry of a listing, judged while the folder is open.
struct Entry {
    std::string name;
    // Also false for an entry whose metadata could not be read, so such an entry is treated as a
    // file.
    bool is_dir = false;
    bool described = false;  // `st` holds the entry's metadata, links followed
    struct stat st {};
};

struct Listing {
    std::vector<Entry> entries;
    DirKey key{};
};

// Lists a folder and closes it again before anything below it is opened, so a deep tree
// never holds more than one folder open.
Result<Listing> list_folder(const fs::path& folder, bool (*wanted)(const std::string& name)) {
    // O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(filesystem::system_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(filesystem::system_error_text(err));
    }
    // The stream owns the descriptor from here on: closedir closes it too, so fd must not be
    // closed separately below.
    Listing listing;
    struct stat self {};
    // Asked of the open descriptor, so the key belongs to the folder whose entries are read even
    // if the path is repointed meanwhile.
    if (::fstat(fd, &self) == 0) listing.key = {self.st_dev, self.st_ino};
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            const int err = errno;
            if (err != 0) {
                ::closedir(dir);
                return fail(filesystem::system_error_text(err));
            }
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        Entry e;
        e.name = std::string(name);
        // A kind the directory itself reports can save a stat. With is_document_name as `wanted`,
        // a regular "a.png" is kept without metadata, while "a.md" is described because its size
        // and time will be listed.
        if (d->d_type == DT_DIR) {
            e.is_dir = true;
        } else if (d->d_type == DT_REG && !wanted(e.name)) {
            e.is_dir = false;
        } else {
            // Links and unknown kinds are judged by what they lead to.
            if (::fstatat(fd, d->d_name, &e.st, 0) == 0) {
                e.described = true;
                e.is_dir = S_ISDIR(e.st.st_mode);
            }
        }
        listing.entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return listing;
}

// Has list_folder describe every regular file, since walk_all records them all.
bool any_name(const std::string&) { return true; }

// A name that is not UTF-8 would be listed as a path that does not exist (its bytes
// replaced), so such an entry is left out of every walk and said in the log.
bool listable(const fs::path& folder, const std::string& name) {
    if (util::valid_utf8(name)) return true;
    log::warn("Leaving out {}: its name is not valid UTF-8.",
              filesystem::quote_path(folder / name));
    return false;
}

// A dotted name that is not UTF-8 answers false on purpose of order: it then reaches listable,
// which logs it instead of letting it vanish silently.
bool starts_with_dot(const std::string& name) {
    return !name.empty() && name.front() == '.' && util::valid_utf8(name);
}

// The extension as the document filter sees it: after the last dot, unless that dot opens
// the name; ASCII letters in lower case.
std::optional<std::string> document_extension(const std::string& name) {
    // "notes.MD" gives "md", "a.tar.txt" gives "txt" and "draft." gives an empty extension, while
    // "README" and ".md" give nothing.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!util::valid_utf8(ext)) return std::nullopt;
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

bool is_markdown_extension(const std::optional<std::string>& ext) {
    return ext && (*ext == "md" || *ext == "markdown");
}

bool is_document_name(const std::string& name) {
    const auto ext = document_extension(name);
    return is_markdown_extension(ext) || (ext && *ext == "txt");
}

bool skipped_document_folder(const std::string& name, const fs::path& parent) {
    if (!util::valid_utf8(name)) return false;
    if (name == "dist" || name == "build" || name == "target" || name == "node_modules") {
        return true;
    }
    // Only a "bundled" folder directly inside the shell folder is skipped; one anywhere else is
    // walked like any other.
    return name == "bundled" && parent.filename() == kShellSourceFolder;
}

// A folder's metadata, links followed; nothing when it is not a folder.
std::optional<DirKey> folder_key(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirKey{st.st_dev, st.st_ino};
}

// An entry without metadata gets one more stat by path; if that fails too, as for a link leading
// nowhere, nothing is added.
void append_described(const fs::path& path, const Entry& e, std::vector<FileInfo>& out) {
    if (e.described) {
        out.push_back(info_from_stat(path, e.st));
    } else if (auto info = FileScanner::get_file_info(path)) {
        out.push_back(std::move(*info));
    }
}

Status walk_documents(const fs::path& folder, std::set<DirKey>& visited,
                      std::vector<FileInfo>& out) {
    auto listing = TRY(list_folder(folder, is_document_name));
    // A folder met again through a link counts as success with nothing added. The listing has to
    // come first, since its key is read from the opened folder.
    if (!visited.insert(listing.key).second) return ok();
    for (const Entry& e : listing.entries) {
        if (starts_with_dot(e.name)) continue;
        if (!listable(folder, e.name)) continue;
        const fs::path path = folder / e.name;
        if (e.is_dir) {
            if (skipped_document_folder(e.name, folder)) continue;
            // A failure at any depth unwinds the whole recursion, and scan_documents then returns
            // the error without the records gathered so far.
            TRY(walk_documents(path, visited, out));
        } else if (is_document_name(e.name)) {
            append_described(path, e, out);
        }
    }
    return ok();
}

// The listing of a folder not walked before; an unreadable one is logged and passed over.
std::optional<Listing> list_unvisited(const fs::path& folder,
                                      bool (*wanted)(const std::string& name),
                                      std::set<DirKey>& visited) {
    auto listing = list_folder(folder, wanted);
    if (!listing) {
        log::warn("Cannot read directory {}: {}", filesystem::quote_path(folder),
                  listing.error().message());
        return std::nullopt;
    }
    // Nothing therefore has two meanings, unreadable or already walked, and callers pass over both
    // alike.
    if (!visited.insert(listing->key).second) return std::nullopt;
    return std::move(*listing);
}

void walk_all(const fs::path& folder, std::set<DirKey>& visited, std::size_t limit,
              std::vector<FileInfo>& out) {
    const auto listing = list_unvisited(folder, any_name, visited);
    if (!listing) return;
    for (const Entry& e : listing->entries) {
        // The limit is compared with the whole of `out`, including records present before the
        // walk. Once it is reached, each outer level meets the same test and stops as well.
        if (out.size() >= limit) return;
        if (starts_with_dot(e.name) && e.name != ".config") continue;
        if (!listable(folder, e.name)) continue;
        const fs::path path = folder / e.name;
        if (e.is_dir) {
            if (e.name == "node_modules") continue;
            walk_all(path, visited, limit, out);
        } else {
            append_described(path, e, out);
        }
    }
}

// Spares regular files a stat, since walk_folders looks at folders only; links are still followed
// to learn their kind.
bool no_name(const std::string&) { return false; }

void walk_folders(const fs::path& folder, const std::string& relative, std::set<DirKey>& visited,
                  std::vector<std::string>& out) {
    const auto listing = list_unvisited(folder, no_name, visited);
    if (!listing) return;
    for (const Entry& e : listing->entries) {
        if (!e.is_dir) continue;
        if (starts_with_dot(e.name) && e.name != ".config") continue;
        if (e.name == "node_modules") continue;
        if (!listable(folder, e.name)) continue;
        const std::string below = relative.empty() ? e.name : relative + "/" + e.name;
        // Pushed before the descent, which puts parents ahead of children. A second link to a
        // walked folder is still named here, because the visited check happens inside the next
        // call.
        out.push_back(filesystem::lossy_utf8(below));
        walk_folders(folder / e.name, below, visited, out);
    }
}

}  // namespace

bool is_markdown_path(const fs::path& path) {
    return is_markdown_extension(document_extension(path.filename().native()));
}

std::string file_name_or_unknown(const fs::path& path) {
    // The last component proper: trailing separators and "." steps do not count as one.
    std::string text = path.native();
    for (;;) {
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        // "/a/b/./" loses its slash, then its "/.", and yields "b"; "/." shrinks to nothing and
        // ends as "unknown".
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
            text.resize(text.size() - 2);
            continue;
        }
        break;
    }
    const std::string name = fs::path(text).filename().native();
    if (name.empty() || name == "." || name == ".." || name == "/" || !util::valid_utf8(name)) {
        return "unknown";
    }
    return name;
}

Result<std::vector<FileInfo>> FileScanner::scan_documents() const {
    std::vector<FileInfo> out;
    if (!folder_key(root_)) return out;
    std::set<DirKey> visited;
    TRY(walk_documents(root_, visited, out));
    return out;
}

void FileScanner::scan_dir(const fs::path& folder, std::vector<FileInfo>& out) const {
    if (!folder_key(folder)) return;
    std::set<DirKey> visited;
    // The largest size_t stands for no limit.
    walk_all(folder, visited, std::numeric_limits<std::size_t>::max(), out);
}

bool FileScanner::scan_dir_bounded(const fs::path& folder, std::size_t limit,
                                   std::vector<FileInfo>& out) const {
    if (!folder_key(folder)) return true;
    std::set<DirKey> visited;
    // One file past the limit tells a folder of exactly `limit` files from a larger one.
    const std::size_t cap = out.size() + limit + 1;
    walk_all(folder, visited, cap, out);
    // With 2 records already in `out` and a limit of 3, the cap is 6: three files end at 5 and
    // answer true, while a fourth reaches 6, is popped again and answers false.
    if (out.size() < cap) return true;
    out.pop_back();
    return false;
}

std::string listing_cut_note() {
    return "Only the first " + std::to_string(kMaxListedFiles) +
           " files of this folder are listed.";
}

Result<std::string> FileScanner::hash_file(const fs::path& path) {
    auto bytes = TRY(filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes));
    return util::sha256_hex(bytes);
}

Result<FileInfo> FileScanner::get_file_info(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(filesystem::system_error_text(errno));
    return info_from_stat(path, st);
}

void scan_dirs_recursive(const fs::path& root, const fs::path& folder,
                         std::vector<std::string>& out) {
    std::set<DirKey> visited;
    // Compares the paths as text, without asking the disk. For root "/w" and folder "/w/a" the
    // prefix is "a", so a child "b" is listed as "a/b"; the starting folder itself is not listed.
    const auto relative = folder.lexically_relative(root);
    walk_folders(folder, relative == "." || relative.empty() ? "" : relative.native(), visited,
                 out);
}

}  // namespace tavvel_lib::services::file_scanner
