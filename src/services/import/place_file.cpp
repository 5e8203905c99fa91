#include "services/import/place_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "filesystem/file_io.hpp"

namespace tavvel_lib::services::import::place_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTail = ".tmp";
// A clash with a temporary of the same process and sequence number means a name left from
// an earlier process with the same id; a few more draws step past such leftovers.
constexpr int kMaxTemporaryNames = 16;
// Pictures are made readable like any file the user saves beside a document.
constexpr mode_t kFileMode = 0644;

std::atomic<uint64_t> g_sequence{0};

std::string temporary_name(std::string_view name, uint64_t sequence) {
    return "." + std::string(name) + "." + std::to_string(::getpid()) + "." +
           std::to_string(sequence) + std::string(kTail);
}

// A decimal number as written here: digits only, no leading zero, at most `max`.
std::optional<uint64_t> plain_number(std::string_view text, uint64_t max) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Creates a new temporary for `name` in `folder` holding `bytes` on the storage device;
// gives 0 and its path, or an errno (nothing left behind).
int write_temporary(const fs::path& folder, std::string_view name, std::string_view bytes,
                    fs::path& temporary) {
    int fd = -1;
    for (int draw = 0; draw < kMaxTemporaryNames && fd < 0; ++draw) {
        temporary = folder / temporary_name(name, g_sequence.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kFileMode);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    // The mask of the process may have taken bits a picture beside a document should have.
    int err = ::fchmod(fd, kFileMode) == 0 ? 0 : errno;
    if (err != 0) {
        ::close(fd);
    } else {
        err = filesystem::write_all_and_close(fd, bytes);
    }
    if (err != 0) ::unlink(temporary.c_str());
    return err;
}

}  // namespace

int place_new(const fs::path& folder, std::string_view name, std::string_view bytes) {
    fs::path temporary;
    if (const int err = write_temporary(folder, name, bytes, temporary); err != 0) return err;
    const fs::path target = folder / std::string(name);
    int err = ::link(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    // A file system without hard links (FAT) may still rename without replacing.
    if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
        err = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(),
                          RENAME_NOREPLACE) == 0
                  ? 0
                  : errno;
        if (err == 0) return 0;
    }
    ::unlink(temporary.c_str());
    return err;
}

int place_over(const fs::path& folder, std::string_view name, std::string_view bytes) {
    fs::path temporary;
    if (const int err = write_temporary(folder, name, bytes, temporary); err != 0) return err;
    const fs::path target = folder / std::string(name);
    if (::rename(temporary.c_str(), target.c_str()) == 0) return 0;
    const int err = errno;
    ::unlink(temporary.c_str());
    return err;
}

std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
    if (entry.size() <= 1 + name.size() + 1 + kTail.size() || entry.front() != '.' ||
        entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.' ||
        entry.substr(entry.size() - kTail.size()) != kTail)
        return std::nullopt;
    const std::string_view middle =
        entry.substr(2 + name.size(), entry.size() - 2 - name.size() - kTail.size());
    const std::size_t dot = middle.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto pid = plain_number(middle.substr(0, dot), std::numeric_limits<pid_t>::max());
    if (!pid || *pid == 0 || !plain_number(middle.substr(dot + 1), UINT64_MAX)) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

std::size_t remove_stale_temporaries(const fs::path& folder, const std::set<std::string>& names) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().native();
        if (entry.empty() || entry.front() != '.') continue;
        std::optional<pid_t> owner;
        for (const std::string& name : names) {
            owner = temporary_owner(entry, name);
            if (owner) break;
        }
        if (!owner || *owner == ::getpid()) continue;
        // A process that still exists may be writing it (or be another program that reused
        // the id): it stays.
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

int sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

}  // namespace tavvel_lib::services::import::place_file
