#include "util/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "util/unique_fd.hpp"

namespace tavvel_lib::util {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string limit_text(std::size_t max_bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (max_bytes >= kMiB && max_bytes % kMiB == 0) {
        return std::to_string(max_bytes / kMiB) + " MiB";
    }
    return std::to_string(max_bytes) + " bytes";
}

// Why a file of this kind and size may not be read, or nothing.
std::optional<Error> refusal(const struct stat& st, std::size_t max_bytes) {
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR, errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::NotRegularFile, "Not a regular file.");
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
        return Error("Larger than the " + limit_text(max_bytes) + " limit.");
    }
    return std::nullopt;
}

Result<std::string> read_bounded_fd(int fd_number, std::size_t want, std::size_t max_bytes,
                                    bool whole);
Result<std::string> read_judged_fd(int fd_number, const struct stat& st, std::size_t want,
                                   std::size_t max_bytes, bool whole);

// Reads up to `want` bytes, or everything when the file ends first; `max_bytes` bounds a
// whole read even when the file grows while it is read.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t want,
                                 std::size_t max_bytes, bool whole) {
    // Judged before opening too: opening some devices has effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, errno_text(errno)));
    if (auto why = refusal(st, max_bytes)) return fail(std::move(*why));

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail(Error::from_errno(errno, errno_text(errno)));
    return read_bounded_fd(fd.get(), want, max_bytes, whole);
}

Result<std::string> read_bounded_fd(int fd_number, std::size_t want, std::size_t max_bytes,
                                    bool whole) {
    struct stat st {};
    // What was opened is what counts: the name may have changed hands since the check.
    if (::fstat(fd_number, &st) != 0) return fail(Error::from_errno(errno, errno_text(errno)));
    return read_judged_fd(fd_number, st, want, max_bytes, whole);
}

// Reads into `out` (its memory reused), which ends up holding exactly what was read.
Status read_judged_into(int fd_number, const struct stat& st, std::size_t want,
                        std::size_t max_bytes, bool whole, std::string& out) {
    if (auto why = refusal(st, max_bytes)) return fail(std::move(*why));

    // Read straight into the result, sized for the whole file and one byte more (so a whole
    // read sees the end without growing); it grows only when the file grew since fstat.
    const std::size_t expected = static_cast<std::size_t>(st.st_size);
    constexpr std::size_t kMinRoom = 4096;
    const std::size_t first_room =
        std::min(want, std::max(whole ? expected + 1 : expected, kMinRoom));
    out.resize(first_room);
    std::size_t filled = 0;
    while (filled < want) {
        if (filled == out.size()) out.resize(std::min(want, out.size() * 2));
        const std::size_t asked = out.size() - filled;
        const ssize_t n = ::read(fd_number, out.data() + filled, asked);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno, errno_text(errno)));
        }
        filled += static_cast<std::size_t>(n);
        if (whole && filled > max_bytes) {
            return fail("Larger than the " + limit_text(max_bytes) + " limit.");
        }
        // A head read stops at the size the file had when opened: asking again only to be
        // told it ended costs a system call per file. So does a whole read that came back
        // short with just that size: a regular file gives less than asked only at its end.
        if (filled >= expected && (!whole || static_cast<std::size_t>(n) < asked)) break;
    }
    out.resize(filled);
    return ok();
}

Result<std::string> read_judged_fd(int fd_number, const struct stat& st, std::size_t want,
                                   std::size_t max_bytes, bool whole) {
    std::string out;
    TRY(read_judged_into(fd_number, st, want, max_bytes, whole, out));
    return out;
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // One byte past the limit tells a file that grew beyond it from one that fits.
    const std::size_t want = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
    return read_bounded(path, want, max_bytes, true);
}

Result<std::string> read_regular_fd(int fd, std::size_t max_bytes) {
    const std::size_t want = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
    return read_bounded_fd(fd, want, max_bytes, true);
}

Result<std::string> read_regular_fd(int fd, const struct stat& st, std::size_t max_bytes) {
    const std::size_t want = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
    return read_judged_fd(fd, st, want, max_bytes, true);
}

Status read_regular_fd_into(int fd, const struct stat& st, std::size_t max_bytes,
                            std::string& out) {
    const std::size_t want = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
    return read_judged_into(fd, st, want, max_bytes, true, out);
}

Result<std::string> read_regular_fd_head(int fd, const struct stat& st, std::size_t count) {
    return read_judged_fd(fd, st, count, SIZE_MAX, false);
}

Result<std::string> read_regular_file_head(const std::filesystem::path& path, std::size_t count,
                                           std::size_t max_bytes) {
    return read_bounded(path, count, max_bytes, false);
}

}  // namespace tavvel_lib::util
