#include "services/workspace/external_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"

namespace tavvel_lib::services::workspace_files {
namespace fs = std::filesystem;
namespace paths = filesystem::paths;
using filesystem::system_error_text;

namespace {

std::atomic<BeforePlaceHook> g_before_place{nullptr};

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

fs::path deepest_existing(fs::path path) {
    while (!exists_no_follow(path) && path.has_relative_path()) path = path.parent_path();
    return path;
}

Result<fs::path> canonical_or(const fs::path& path, const std::string& prefix) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return fail(prefix + ec.message());
    return out;
}

// Copies every byte of `in` to `out`; 0 or the errno of the failed step.
int copy_bytes(int in, int out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
}

// The finished temporary file: the source's bytes, its permission bits, on stable storage.
Result<fs::path> write_temp_copy(const fs::path& source, const fs::path& folder) {
    // Not blocking on open: a pipe put in the source's place is refused, not waited on.
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return fail(system_error_text(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return fail("Source is not a file");
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    fs::path temp;
    const int out = filesystem::create_temp_file(folder, temp);
    if (out < 0) {
        ::close(in);
        return fail(system_error_text(-out));
    }
    int err = copy_bytes(in, out);
    ::close(in);
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    const int closed = filesystem::write_all_and_close(out, {});
    if (err == 0) err = closed;
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail(system_error_text(err));
    }
    return temp;
}

// Runs `place(path)` on each name in turn until one is free; gives the path taken.
template <class Place>
Result<fs::path> place_at_free_name(const ExternalTarget& target, Place place) {
    for (const auto& name : target.names) {
        const fs::path path = target.folder / name;
        if (exists_no_follow(path)) continue;
        before_place(path);
        const int err = place(path);
        if (err == 0) return path;
        if (err != EEXIST) return fail(system_error_text(err));
    }
    return fail(std::string(kTargetExistsMessage));
}

}  // namespace

bool stays_below(std::string_view folder) {
    const bool absolute = !folder.empty() && folder.front() == '/';
    bool first = true;
    for (std::size_t i = absolute ? 1 : 0; i <= folder.size();) {
        std::size_t end = folder.find('/', i);
        if (end == std::string_view::npos) end = folder.size();
        const std::string_view part = folder.substr(i, end - i);
        if (!part.empty()) {
            if (part == ".." || (part == "." && first && !absolute)) return false;
            first = false;
        }
        i = end + 1;
    }
    return true;
}

void set_before_place_hook(BeforePlaceHook hook) { g_before_place.store(hook); }

void before_place(const fs::path& chosen) {
    if (const auto hook = g_before_place.load()) hook(chosen);
}

std::string time_stamped_name(std::string_view name, util::SystemTime now) {
    std::string stamp;
    for (const char c : util::format_sqlite_datetime(now)) {
        if (c >= '0' && c <= '9') stamp += c;
    }
    const auto parts = paths::split_file_name(name);
    return parts.stem + "_" + stamp + "." + parts.extension.value_or("md");
}

Result<ExternalTarget> resolve_external_target(const fs::path& source, const fs::path& root,
                                               std::string_view target_folder) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail("Source file does not exist");
    if (!S_ISREG(st.st_mode)) return fail("Source is not a file");
    const std::string name = source.filename().native();
    if (name.empty() || name == "." || name == ".." || !filesystem::valid_utf8(name)) {
        return fail("Invalid filename");
    }

    fs::path folder = root;
    if (!target_folder.empty()) {
        if (!stays_below(target_folder)) return fail(std::string(kOutsideRootMessage));
        const fs::path f(target_folder);
        if (f.is_absolute()) {
            if (!paths::path_contains(root, f)) return fail(std::string(kOutsideRootMessage));
            folder = f;
        } else {
            folder = root / f;
        }
    }

    const fs::path root_canonical = TRY(canonical_or(root, "Failed to resolve workspace root: "));
    // Nothing is created outside the root, not even through a link inside it.
    auto existing = canonical_or(deepest_existing(folder), "");
    if (!existing || !paths::path_contains(root_canonical, *existing)) {
        return fail(std::string(kOutsideRootMessage));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    const fs::path folder_canonical =
        TRY(canonical_or(folder, "Failed to resolve target folder: "));
    if (!paths::path_contains(root_canonical, folder_canonical)) {
        return fail(std::string(kOutsideRootMessage));
    }

    ExternalTarget target{folder, {}};
    if (!exists_no_follow(folder / name)) target.names.push_back(name);
    const std::string stamped = time_stamped_name(name, util::SystemTime::clock::now());
    target.names.push_back(stamped);
    const auto parts = paths::split_file_name(stamped);
    for (int n = 2; n <= kMaxStampedVariants; ++n) {
        target.names.push_back(parts.stem + "-" + std::to_string(n) + "." + *parts.extension);
    }
    return target;
}

Result<fs::path> copy_no_replace(const fs::path& source, const ExternalTarget& target) {
    const fs::path temp = TRY(write_temp_copy(source, target.folder));
    auto placed = place_at_free_name(
        target, [&](const fs::path& path) { return filesystem::rename_no_replace(temp, path); });
    if (!placed) ::unlink(temp.c_str());
    return placed;
}

Result<fs::path> copy_external_file(const fs::path& source, const fs::path& root,
                                    std::string_view target_folder,
                                    const filesystem::TavvelConfig& config,
                                    const filesystem::write_guard::WriteGuard& guard) {
    const auto target = TRY(resolve_external_target(source, root, target_folder));
    TRY(guard.check_writes({target.first()}, config));
    return copy_no_replace(source, target);
}

Result<fs::path> move_external_file(const fs::path& source, const fs::path& root,
                                    std::string_view target_folder,
                                    const filesystem::TavvelConfig& config,
                                    const filesystem::write_guard::WriteGuard& guard) {
    const auto target = TRY(resolve_external_target(source, root, target_folder));
    TRY(guard.check_writes({source, target.first()}, config));
    int rename_error = 0;
    auto moved = place_at_free_name(target, [&](const fs::path& path) {
        const int err = filesystem::rename_no_replace(source, path);
        if (err != 0 && err != EEXIST) rename_error = err;
        return err;
    });
    if (moved || rename_error == 0) return moved;
    // Another volume, mostly: the copy must be complete before the source goes.
    const fs::path copied = TRY(copy_no_replace(source, target));
    if (::unlink(source.c_str()) != 0) {
        return fail("File copied but failed to remove source: " + system_error_text(errno));
    }
    return copied;
}

}  // namespace tavvel_lib::services::workspace_files
