/*
 * Reading is guarded in two stages: the write guard's rule on the path, then the identity of the
 * file actually opened. read_judged builds on open_judged and reads from its descriptor, so the
 * bytes come from the file that was judged.
 */
#include "filesystem/read_gate.hpp"

#include <sys/stat.h>

#include "filesystem/file_io.hpp"
#include "filesystem/write_guard.hpp"
#include "util/file_read.hpp"

namespace tavvel_lib::filesystem::read_gate {

// Loaded from disk on each call, so a private file replaced since the last one is known by its
// present inode.
private_files::PrivateFiles private_files_of(const ReadScope& scope) {
    return private_files::PrivateFiles::load(scope.config.app_data(), scope.user_config);
}

bool is_refused_for_reading(const std::filesystem::path& path, const ReadScope& scope) {
    if (write_guard::is_app_private_path(path, scope.config)) return true;
    struct stat st {};
    // stat follows links, so a link to a private file is refused. A path that cannot be examined
    // is not refused here.
    return ::stat(path.c_str(), &st) == 0 && private_files_of(scope).is_private_file(st);
}

Result<private_files::OpenedFile> open_judged(const std::filesystem::path& path,
                                              const ReadScope& scope) {
    if (write_guard::is_app_private_path(path, scope.config)) {
        return fail(ErrorKind::Refused, std::string(private_files::kAppPrivateMessage));
    }
    return private_files::open_file_for_reading(path, private_files_of(scope));
}

Result<std::string> read_judged(const std::filesystem::path& path, const ReadScope& scope) {
    const auto file = TRY(open_judged(path, scope));
    return util::read_regular_fd(file.fd.get(), file.st, kMaxDocumentBytes);
}

}  // namespace tavvel_lib::filesystem::read_gate
