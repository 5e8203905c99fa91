#include "filesystem/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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
    int err = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The rename that follows must never expose a file whose bytes are not on disk yet.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // No RENAME_NOREPLACE here: a hard link is created only when the name is free.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace tavvel_lib::filesystem
