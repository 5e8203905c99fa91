#include "playbook/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "playbook/content_hash.hpp"
#include "playbook/parser.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::playbook::file {

namespace fs = std::filesystem;

namespace {

Error message(std::string_view text) { return Error(std::string(text)); }

enum class ReadOutcome { Ok, Failed, TooLarge };

// At most one byte past the limit, so an oversized file is never read whole; the size is
// what was read, not what the file system reports.
ReadOutcome read_bounded(int fd, std::string& out) {
    constexpr std::size_t kCap = kMaxPlaybookBytes + 1;
    out.clear();
    char buf[1 << 16];
    while (out.size() < kCap) {
        const std::size_t want = std::min(sizeof buf, kCap - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadOutcome::Failed;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out.size() > kMaxPlaybookBytes ? ReadOutcome::TooLarge : ReadOutcome::Ok;
}

}  // namespace

Result<LoadedPlaybook> read_playbook(std::string_view path,
                                     const filesystem::private_files::PrivateFiles& judge) {
    if (text::trim_space(path).empty()) return fail(message(kNoPlaybookSelected));
    if (!is_playbook_path(path)) return fail(message(kNotAPlaybookName));
    // The system ends a path at its first NUL; such a text names no file of ours.
    if (path.find('\0') != std::string_view::npos) return fail(message(kNotFound));

    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return fail(message(kNotFound));
    const std::string text = util::lossy_utf8(canonical.native());
    if (!is_playbook_path(text)) return fail(message(kNotAPlaybookName));

    // The one open: a pipe or device that took the file's place is judged, not waited on, and
    // a link put there since is not followed.
    auto opened = filesystem::private_files::open_file_for_reading(canonical, judge);
    if (!opened) {
        if (opened.error().is(ErrorKind::Refused)) return fail(opened.error());
        if (opened.error().is(ErrorKind::NotRegularFile)) return fail(message(kNotAFile));
        if (opened.error().is(ErrorKind::NotFound)) return fail(message(kNotFound));
        return fail(message(kCouldNotRead));
    }

    std::string bytes;
    const ReadOutcome read = read_bounded(opened->fd.get(), bytes);
    opened->fd.reset();
    if (read == ReadOutcome::Failed) return fail(message(kCouldNotRead));
    if (read == ReadOutcome::TooLarge) return fail(message(kTooLarge));
    if (!util::valid_utf8(bytes)) return fail(message(kNotUtf8));

    LoadedPlaybook loaded;
    loaded.path = text;
    loaded.file_name =
        canonical.has_filename() ? util::lossy_utf8(canonical.filename().native()) : std::string();
    loaded.playbook = parser::parse(bytes);
    loaded.hash = canonical_hash(loaded.playbook);
    return loaded;
}

}  // namespace tavvel_lib::playbook::file
