/*
 * Private files are recognised by device and inode number. PrivateFiles::load looks at the disk
 * once and fills the list of private files, the list of folders that hold them and the stats of
 * the private folders; the query methods then only compare against that snapshot. The open
 * functions take such a loaded judge, open without following links, run fstat on the descriptor
 * and ask the judge about it. What is judged is therefore the very object that is read, whatever
 * happens to its name meanwhile.
 */
#include "filesystem/private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "filesystem/beneath.hpp"
#include "filesystem/lossy_text.hpp"

namespace tavvel_lib::filesystem::private_files {
namespace fs = std::filesystem;

namespace {

// Entries must be lower case, because names_or_side_file lowers the name before comparing.
constexpr std::string_view kPrivateNames[] = {
    "settings.yaml",   "gesture-opens.json", "tavvel.db", "prompts.yaml",
    "restore-pending", ".instance.lock",     "trust.yaml"};

// The files of the configuration folder the read commands never hand out.
constexpr std::string_view kUserConfigNames[] = {"secrets.db", "deeplink-security.yaml"};

// The name itself or one of its side files ("-wal", ".backup"), in any case.
bool names_or_side_file(std::string_view name, std::span<const std::string_view> bases) {
    if (name.empty() || !valid_utf8(name)) return false;
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const std::string_view base : bases) {
        if (lower == base) return true;
        if (lower.size() > base.size() && lower.compare(0, base.size(), base) == 0) {
            // In range because the name is longer than the base here. "tavvel.db-wal" and
            // "tavvel.db.backup" match, while "tavvel.db2" does not.
            const char next = lower[base.size()];
            if (next == '.' || next == '-') return true;
        }
    }
    return false;
}

// The entries directly in `folder` whose names `pick` takes.
template <class Pick>
void add_named(const fs::path& folder, Pick pick, std::vector<std::pair<dev_t, ino_t>>& out);

// The device belongs to the pair because inode numbers are unique only within one file system.
std::pair<dev_t, ino_t> identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::optional<struct stat> stat_folder(const fs::path& folder) {
    struct stat st {};
    // stat follows links, so a folder reached through a link is represented by its target. An
    // empty, missing or non-folder path gives nothing, and load then skips everything that depends
    // on it.
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return st;
}

// Every entry below `folder` (links not followed), at most kMaxPrivateEntries in all.
void add_tree(const fs::path& folder, std::vector<std::pair<dev_t, ino_t>>& out) {
    // With an error code the walk ends at a failure instead of throwing, and what was collected so
    // far is kept.
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (out.size() >= kMaxPrivateEntries) return;
        struct stat st {};
        // lstat records a link as itself, not as its target. Folders are left out, as the list is
        // for files; folders are compared through the stats kept in load.
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            out.push_back(identity(st));
        }
    }
}

// `pick` sees only the bare file name, and sub-folders are not entered. The cap counts entries
// that earlier calls put into `out`.
template <class Pick>
void add_named(const fs::path& folder, Pick pick, std::vector<std::pair<dev_t, ino_t>>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (out.size() >= kMaxPrivateEntries) return;
        if (!pick(it->path().filename().native())) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            out.push_back(identity(st));
        }
    }
}

// The folder and every folder above it up to the file system's root.
void add_chain(const fs::path& folder, std::vector<std::pair<dev_t, ino_t>>& out) {
    // O_PATH gives a handle good for fstat and openat without needing read permission on the
    // folder.
    beneath::UniqueFd at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return;
    struct stat st {};
    if (!beneath::stat_fd(at.get(), st)) return;
    out.push_back(identity(st));
    // Climbs through ".." of the open folder rather than by cutting the path's text, so the real
    // parents are recorded. At the root ".." is the root itself, which same_file notices. For
    // /home/u/data the list gets data, u, home and the root.
    for (int step = 0; step < beneath::kMaxWalkUp; ++step) {
        beneath::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || !beneath::stat_fd(up.get(), above) || beneath::same_file(above, st)) return;
        out.push_back(identity(above));
        // Both move up together: the next step opens ".." from `at` and compares it with `st`.
        st = above;
        at = std::move(up);
    }
}

}  // namespace

// load passes this same function to add_named, so the name test and the collected identities
// follow one rule.
bool is_private_name(std::string_view name) { return names_or_side_file(name, kPrivateNames); }

// Ancestors common to both folders land in `holders_` twice, which does not matter to a search.
PrivateFiles PrivateFiles::load(const fs::path& app_data, const fs::path& user_config) {
    PrivateFiles p;
    p.app_data_ = stat_folder(app_data);
    p.user_config_ = stat_folder(user_config);
    if (p.app_data_) {
        add_named(app_data, is_private_name, p.files_);
        // Kept beside the file list so that is_inside_private_folder can judge by the folder
        // itself, which also covers files created there after loading.
        p.trust_ = stat_folder(app_data / "trust");
        if (p.trust_) add_tree(app_data / "trust", p.files_);
        add_chain(app_data, p.holders_);
    }
    if (p.user_config_) {
        add_named(
            user_config,
            [](std::string_view name) { return names_or_side_file(name, kUserConfigNames); },
            p.files_);
        add_chain(user_config, p.holders_);
    }
    return p;
}

bool PrivateFiles::is_private_file(const struct stat& st) const {
    return std::find(files_.begin(), files_.end(), identity(st)) != files_.end();
}

bool PrivateFiles::is_inside_private_folder(int dir_fd, bool data_folder_granted) const {
    // The configuration and trust folders are tested before the grant is looked at, so a grant
    // never opens them.
    if (user_config_ && beneath::is_at_or_below(dir_fd, *user_config_)) return true;
    if (trust_ && beneath::is_at_or_below(dir_fd, *trust_)) return true;
    if (!app_data_) return false;
    // With a grant only the data folder itself still counts. For data folder /d, a descriptor on
    // /d/docs gives false with the grant and true without it, while /d gives true either way.
    if (data_folder_granted) return is_data_folder(dir_fd);
    return beneath::is_at_or_below(dir_fd, *app_data_);
}

bool PrivateFiles::holds_private_folder(const struct stat& st) const {
    return std::find(holders_.begin(), holders_.end(), identity(st)) != holders_.end();
}

bool PrivateFiles::is_data_folder(int dir_fd) const {
    struct stat st {};
    // Without a data folder, or when the descriptor cannot be examined, the answer is false.
    return app_data_ && beneath::stat_fd(dir_fd, st) && beneath::same_file(st, *app_data_);
}

Result<OpenedFile> open_file_for_reading(const fs::path& path, const PrivateFiles& judge) {
    const auto refuse = [](int err) {
        // ENOTDIR arises when a path runs through a file, as in /a/x.md/y, so it also means that
        // nothing is there.
        return Error(err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Other,
                     std::generic_category().message(err));
    };
    const auto refuse_kind = [](const struct stat& st) {
        if (S_ISDIR(st.st_mode))
            return Error(ErrorKind::NotRegularFile, std::generic_category().message(EISDIR));
        return Error(ErrorKind::NotRegularFile, std::string("Not a regular file."));
    };
    // Resolved once; from here on no link is followed.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    // errno must be read before another call can change it.
    if (!real) return fail(refuse(errno));
    const fs::path resolved(real.get());
    // Judged before opening too: opening some devices has effects of its own.
    struct stat before {};
    // The path is already resolved, so a link seen now was put there since. lstat reports it as a
    // link, and the next check refuses it.
    if (::lstat(resolved.c_str(), &before) != 0) return fail(refuse(errno));
    if (!S_ISREG(before.st_mode)) return fail(refuse_kind(before));
    OpenedFile file;
    // O_NONBLOCK keeps a named pipe without a writer from holding up the open, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    auto fd = beneath::open_without_links(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fail(fd.error());
    file.fd = std::move(*fd);
    // The name may have changed hands between lstat and the open, so the checks are repeated on
    // the descriptor. The caller also gets this stat.
    if (!beneath::stat_fd(file.fd.get(), file.st)) return fail(refuse(errno));
    if (judge.is_private_file(file.st))
        return fail(ErrorKind::Refused, std::string(kAppPrivateMessage));
    if (!S_ISREG(file.st.st_mode)) return fail(refuse_kind(file.st));
    // Reads block as usual from here on.
    const int flags = ::fcntl(file.fd.get(), F_GETFL);
    // Clears just this one flag and writes the others back unchanged.
    if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

Result<beneath::UniqueFd> open_for_reading(const fs::path& path, const PrivateFiles& judge) {
    auto file = open_file_for_reading(path, judge);
    if (file) return std::move(file->fd);
    // Its callers tell a folder from a device by the kind.
    struct stat st {};
    if (file.error().is(ErrorKind::NotRegularFile) && ::stat(path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        return fail(file.error());
    return fail(file.error());
}

Result<beneath::UniqueFd> open_listed_file(const fs::path& path, const PrivateFiles& judge,
                                           struct stat& st) {
    // AT_FDCWD resolves a relative path against the working directory; an absolute path ignores
    // it.
    return open_listed_file_at(AT_FDCWD, path.c_str(), judge, st);
}

Result<beneath::UniqueFd> open_listed_file_at(int dir_fd, const char* name,
                                              const PrivateFiles& judge, struct stat& st) {
    // Non-blocking stays set: it changes nothing for a regular file, and anything else is
    // refused below without a read.
    beneath::UniqueFd fd(
        ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    // A link as the last component fails here because of O_NOFOLLOW; links among the folders
    // before it are still followed. `st` is not yet filled at this point.
    if (!fd) return fail(std::generic_category().message(errno));
    if (!beneath::stat_fd(fd.get(), st)) return fail(std::generic_category().message(errno));
    if (judge.is_private_file(st)) return fail(std::string(kAppPrivateMessage));
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::NotRegularFile, std::string("Not a regular file."));
    return fd;
}

}  // namespace tavvel_lib::filesystem::private_files
