/*
 * Helpers shared by the converters: they reread the lent descriptor, turn the cancel flag into a
 * failed status, and make titles, path text and size messages.
 */
#include "convert/converted.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/file_read.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert {

Result<std::string> read_source(const SourceFile& source, std::size_t max_bytes) {
    // The offset stays with the open descriptor, so an earlier read may have left it anywhere. A
    // descriptor that cannot seek fails here with the system's message.
    if (::lseek(source.fd, 0, SEEK_SET) < 0) return fail(std::generic_category().message(errno));
    return util::read_regular_fd(source.fd, max_bytes);
}

Status check_cancel(const CancelFlag& cancel) {
    // Relaxed order is enough because only the flag's own value is used.
    if (cancel.load(std::memory_order_relaxed))
        return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
    return ok();
}

std::string fallback_title(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // A name whose only dot leads is all stem; otherwise cut at the last dot.
    const std::size_t dot = name.rfind('.');
    // "a.tar.gz" gives "a.tar", while ".notes" stays whole.
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (stem.empty() || !util::valid_utf8(stem)) return "Untitled";
    return stem;
}

std::string source_path_text(const std::filesystem::path& path) {
    return util::lossy_utf8(path.native());
}

Error part_too_large(std::string_view part, uint64_t limit_mib) {
    return Error(std::string(part) + " is larger than " + std::to_string(limit_mib) +
                 " MiB; the file cannot be converted");
}

}  // namespace tavvel_lib::convert
