/*
 * Unpacks a gzip-compressed tar into a folder given by descriptor, treating each entry's name and
 * link target as untrusted. unpack_package reads the headers in order; place_of turns a name into
 * parts below the package folder, and open_folders walks those parts one descriptor at a time
 * before anything is created. Entries are handled as they come, so a failure leaves the earlier
 * ones in place and the caller must remove them.
 */
#include "updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "util/fd_io.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::updater {
namespace {

using Parts = std::vector<std::string>;

Error refused(const std::string& name, const std::string& why) {
    return Error("The update package was refused: its entry \"" + name + "\" " + why + ".");
}

// Reads errno, so it must run before any other call can change it.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// libarchive may have no words for its failure.
std::string archive_message(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "the archive library gave no reason";
}

// The entry's place below the package folder; nullopt for the package folder itself.
Result<std::optional<Parts>> place_of(const std::string& name) {
    if (name.empty()) return fail(refused(name, "has no name"));
    if (name.front() == '/') return fail(refused(name, "is an absolute path"));
    // Only the first 64 bytes go into the message, which would otherwise repeat the overlong name.
    if (name.size() > 4096) return fail(refused(name.substr(0, 64), "has too long a name"));
    Parts parts;
    std::size_t i = 0;
    while (i <= name.size()) {
        auto end = name.find('/', i);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(i, end - i);
        i = end + 1;
        // Empty and "." parts are dropped: "tavvel/./lib//a.so" ends as {lib, a.so}, and
        // "./tavvel/" as nullopt.
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail(refused(name, "climbs out with \"..\""));
        parts.push_back(std::move(part));
    }
    if (parts.empty() || parts.front() != kPackageFolder)
        return fail(refused(name, "is not in the package's tavvel folder"));
    parts.erase(parts.begin());
    if (parts.empty()) return std::optional<Parts>();
    return std::optional<Parts>(std::move(parts));
}

// A link's target stays below its own folder: relative, and without "..".
bool link_stays_inside(const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t i = 0;
    while (i <= target.size()) {
        auto end = target.find('/', i);
        if (end == std::string::npos) end = target.size();
        // Whole parts are compared, so "a/../b" is refused while "..data" passes. The loop may
        // reach i equal to the size after a trailing slash, where compare still accepts the
        // position and sees an empty part.
        if (target.compare(i, end - i, "..") == 0) return false;
        i = end + 1;
    }
    return true;
}

// Opens (making it when missing) each folder of `parts` below `root`, never through a link.
Result<util::UniqueFd> open_folders(int root, const Parts& parts, std::size_t count) {
    // A duplicate is walked, because each step closes the folder it came from and the caller's
    // root must stay open.
    util::UniqueFd dir(::dup(root));
    if (!dir) return fail(Error::from_errno(errno, os_error("The update could not be unpacked")));
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        int fd = ::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is no failure here: the second open decides whether what is there now is a
            // real folder.
            if (::mkdirat(dir.get(), part, 0755) != 0 && errno != EEXIST)
                return fail(Error::from_errno(errno, os_error("The update could not be unpacked")));
            fd = ::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A link an earlier entry put in this place ends here too, since O_NOFOLLOW will not open
        // it. Files are therefore not written through links from the package.
        if (fd < 0)
            return fail("The update package was refused: \"" + parts[i] +
                        "\" is not a folder where the package puts files in it.");
        dir.reset(fd);
    }
    return dir;
}

Status write_file(struct archive* a, int folder, const std::string& leaf, mode_t mode,
                  const std::string& name) {
    // O_EXCL refuses a name that already exists, even as a link, so no entry overwrites another.
    // The mode drops set-id bits and write access for group and others but keeps the owner's read
    // and write: 04777 becomes 0755 and 0444 becomes 0644, before the umask.
    util::UniqueFd out(::openat(folder, leaf.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                (mode & 0755) | 0600));
    if (!out) {
        if (errno == EEXIST) return fail(refused(name, "is in the package twice"));
        return fail(Error::from_errno(errno, os_error("The update could not be unpacked")));
    }
    char buffer[64 * 1024];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0)
            return fail(std::string("The update package is damaged: ") + archive_message(a) + ".");
        if (const int err = util::write_all(out.get(), std::string_view(buffer, std::size_t(n)));
            err != 0) {
            // os_error takes its words from errno, while write_all hands its error back as a
            // value.
            errno = err;
            return fail(Error::from_errno(err, os_error("The update could not be unpacked")));
        }
    }
    // Write errors the kernel held back show up here, while the unpacking can still fail.
    if (::fsync(out.get()) != 0)
        return fail(Error::from_errno(errno, os_error("The update could not be unpacked")));
    return ok();
}

}  // namespace

Status unpack_package(int package_fd, int into_fd, const UnpackLimits& limits) {
    // libarchive reads from the descriptor's current offset, which may stand at the end after the
    // package was written.
    if (::lseek(package_fd, 0, SEEK_SET) != 0)
        return fail(Error::from_errno(errno, os_error("The update package could not be read")));
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                    archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), package_fd, 64 * 1024) != ARCHIVE_OK)
        return fail(std::string("The update package is not a .tar.gz archive: ") +
                    archive_message(a.get()) + ".");
    uint64_t entries = 0, bytes = 0;
    struct archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings count as damage too, so an entry libarchive could read only in part is not
        // unpacked.
        if (r != ARCHIVE_OK)
            return fail(std::string("The update package is damaged: ") + archive_message(a.get()) +
                        ".");
        // Every header counts, folders and links included: with a limit of 3, the fourth is
        // refused.
        if (++entries > limits.max_entries)
            return fail("The update package was refused: it holds more than " +
                        std::to_string(limits.max_entries) + " entries.");
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        auto place = TRY(place_of(name));
        const mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        // The package folder itself corresponds to into_fd, which already exists, so there is
        // nothing to make.
        if (!place) {
            if (type != AE_IFDIR) return fail(refused(name, "is not a folder"));
            continue;
        }
        const Parts& parts = *place;
        // Hard links are settled before the type is looked at, and their target is a name in the
        // archive, so it goes through place_of like any entry. The target file must have been
        // unpacked already; a link that comes before its file is refused.
        if (hardlink) {
            auto target = TRY(place_of(hardlink));
            if (!target) return fail(refused(name, "links to a folder"));
            // The last part is left out because linkat takes it by name. The subtraction cannot
            // wrap, since place_of gives nullopt rather than an empty list.
            auto from = TRY(open_folders(into_fd, *target, target->size() - 1));
            auto to = TRY(open_folders(into_fd, parts, parts.size() - 1));
            if (::linkat(from.get(), target->back().c_str(), to.get(), parts.back().c_str(), 0) !=
                0)
                return fail(refused(name, "links to no file of the package"));
            continue;
        }
        switch (type) {
            // The archive's mode for a folder is not applied; open_folders makes it with 0755. A
            // folder listed twice, or already made for a file in it, is accepted.
            case AE_IFDIR: {
                (void)TRY(open_folders(into_fd, parts, parts.size()));
                break;
            }
            case AE_IFREG: {
                const la_int64_t size = archive_entry_size(entry);
                // The declared size is counted before any data is written: with a limit of 100 and
                // 70 counted, an entry of 40 is refused and leaves no file.
                if (size < 0 || bytes + static_cast<uint64_t>(size) > limits.max_bytes)
                    return fail("The update package was refused: it unpacks to more than " +
                                std::to_string(limits.max_bytes) + " bytes.");
                bytes += static_cast<uint64_t>(size);
                auto folder = TRY(open_folders(into_fd, parts, parts.size() - 1));
                TRY(write_file(a.get(), folder.get(), parts.back(), archive_entry_perm(entry),
                               name));
                break;
            }
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target || !link_stays_inside(target))
                    return fail(refused(name, "is a link that leads out of the package"));
                // The target is stored as text and need not exist yet, so a link may come before
                // the file it names.
                auto folder = TRY(open_folders(into_fd, parts, parts.size() - 1));
                if (::symlinkat(target, folder.get(), parts.back().c_str()) != 0) {
                    if (errno == EEXIST) return fail(refused(name, "is in the package twice"));
                    return fail(
                        Error::from_errno(errno, os_error("The update could not be unpacked")));
                }
                break;
            }
            default:
                return fail(refused(name, "is a device, pipe or socket, not a file"));
        }
    }
    return ok();
}

}  // namespace tavvel_lib::updater
