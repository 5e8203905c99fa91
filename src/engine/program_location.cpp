/*
 * Locates programs relative to the running binary rather than through PATH. The folder comes from
 * the /proc/self/exe link, a file name is joined to it, and the result is handed back only after
 * its links are resolved and it proves to be a regular file this process may execute.
 */
#include "engine/program_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tavvel_lib::engine {

Result<std::filesystem::path> own_executable() {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
        return fail("The program's own path could not be read.",
                    Error::from_errno(errno, std::strerror(errno)));
    }
    // readlink cuts a long path silently and adds no terminator, so a full buffer may hold a
    // truncated path. The longest path accepted is therefore 4095 bytes.
    if (static_cast<size_t>(n) == buffer.size()) {
        return fail("The program's own path is too long.");
    }
    buffer.resize(static_cast<size_t>(n));
    return std::filesystem::path(buffer);
}

Result<std::filesystem::path> program_beside_executable(std::string_view name) {
    const std::filesystem::path exe = TRY(own_executable());
    const std::filesystem::path candidate = exe.parent_path() / std::string(name);
    const std::string shown = util::lossy_utf8(candidate.string());
    std::error_code ec;
    // canonical also fails when nothing exists at the path, and the checks below then apply to a
    // link's target.
    const std::filesystem::path resolved = std::filesystem::canonical(candidate, ec);
    if (ec) {
        return fail(fmt::format("{} is not beside the executable", shown), Error(ec.message()));
    }
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(fmt::format("{} is not a regular file", shown));
    }
    if (::access(resolved.c_str(), X_OK) != 0) {
        return fail(fmt::format("{} is not executable", shown),
                    Error::from_errno(errno, std::strerror(errno)));
    }
    return resolved;
}

}  // namespace tavvel_lib::engine
