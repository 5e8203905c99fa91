#include "filesystem/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "util/fd_io.hpp"
#include "util/ids.hpp"

namespace tavvel_lib::filesystem {
namespace fs = std::filesystem;

namespace {

// 62^6 names: a clash is a near impossibility, many in a row mean something is wrong.
constexpr int kMaxTempNameDraws = 100;

std::string temp_file_name() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t kRandomChars = 6;
    std::string name = ".tmp";
    unsigned char bytes[16];
    // Rejection sampling keeps every character equally likely.
    while (name.size() < 4 + kRandomChars) {
        util::random_bytes(bytes, sizeof bytes);
        for (const unsigned char b : bytes) {
            if (b < 248 && name.size() < 4 + kRandomChars) name += kAlphabet[b % kAlphabet.size()];
        }
    }
    return name;
}

}  // namespace

int create_temp_file(const fs::path& folder, fs::path& path) {
    for (int draw = 0; draw < kMaxTempNameDraws; ++draw) {
        path = folder / temp_file_name();
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -errno;
    }
    return -EEXIST;
}

bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

Result<std::string> read_whole_file(const fs::path& path, std::size_t max_bytes) {
    return util::read_regular_file(path, max_bytes);
}

fs::path replace_target(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    // A dangling link: replace the link itself, as for any missing file.
    return ec ? path : real;
}

int write_all_and_close(int fd, std::string_view bytes) {
    int err = util::write_all(fd, bytes);
    // The rename that follows must never expose a file whose bytes are not on disk yet.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    return rename_no_replace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native());
}

int rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // No RENAME_NOREPLACE here: a hard link is created only when the name is free.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    // Both names now lead to the file: a source left behind is a move only half done.
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) return errno;
    return 0;
}

std::string pid_temp_file_name() {
    return temp_file_name() + "." + std::to_string(::getpid()) + ".tmp";
}

std::optional<pid_t> pid_temp_file_owner(std::string_view name) {
    constexpr std::size_t kHead = 4 + 6;  // ".tmp" and the random letters
    constexpr std::string_view kTail = ".tmp";
    if (name.size() < kHead + 1 + 1 + kTail.size() || name.substr(0, 4) != ".tmp" ||
        name[kHead] != '.' || name.substr(name.size() - kTail.size()) != kTail) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(kHead + 1, name.size() - kHead - 1 - kTail.size());
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
    long long pid = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

int create_temp_file_at(int dir_fd, std::string& name) {
    for (int draw = 0; draw < kMaxTempNameDraws; ++draw) {
        name = pid_temp_file_name();
        const int fd = ::openat(dir_fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -errno;
    }
    return -EEXIST;
}

}  // namespace tavvel_lib::filesystem
