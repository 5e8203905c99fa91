// The installation identifier: a version-4 UUID in `install_uuid`, of which only the digest
// leaves the process.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "filesystem/file_io.hpp"
#include "legal/legal.hpp"
#include "text/trim.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::legal::device {
namespace {

util::Mutex g_cached_mutex;
std::optional<std::string> g_cached GUARDED_BY(g_cached_mutex);  // CACHED: set once, never changed

// How often a first reading goes round when the file it saw change under it: each round
// either reads an identifier or loses a creation to one that then stands.
constexpr int kReadRounds = 8;

// A fresh identifier in a new file of a random name in the folder (created exclusively, so
// nothing planted there is followed or reused). Gives its path.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path,
                                              const std::string& id) {
    std::filesystem::path tmp;
    const int fd = filesystem::create_temp_file(path.parent_path(), tmp);
    if (fd < 0) return fail("write " + tmp.string(), Error(filesystem::system_error_text(-fd)));
    if (int err = filesystem::write_all_and_close(fd, id); err != 0) {
        ::unlink(tmp.c_str());
        return fail("write " + tmp.string(), Error(filesystem::system_error_text(err)));
    }
    return tmp;
}

Error rename_error(const std::filesystem::path& tmp, const std::filesystem::path& path, int err) {
    return Error("rename " + tmp.string() + " -> " + path.string(),
                 Error(filesystem::system_error_text(err)));
}

// A fresh identifier put where nothing is: two first launches at once both get the one
// that landed first. Nothing when another had landed; the caller reads that one.
Result<std::optional<std::string>> create_identifier(const std::filesystem::path& path) {
    std::string id = util::uuid_v4();
    const auto tmp = TRY(write_temporary(path, id));
    const int err = filesystem::rename_no_replace(tmp, path);
    if (err == 0) return std::optional<std::string>(std::move(id));
    ::unlink(tmp.c_str());
    if (err == EEXIST) return std::optional<std::string>{};
    return fail(rename_error(tmp, path, err));
}

// What stands under the name.
struct Found {
    enum class Kind { Nothing, LinkToNothing, Blank, Identifier } kind = Kind::Nothing;
    std::string id;  // for Identifier: the trimmed text
};

Result<Found> read_identifier(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // No such name, or no folder to hold one: the write that follows says which.
        if (errno == ENOENT || errno == ENOTDIR) return Found{};
        return fail("read " + path.string(), Error(filesystem::system_error_text(errno)));
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Found{Found::Kind::LinkToNothing, {}};
    auto text = util::read_regular_file(path, util::kMaxAppFileBytes);
    if (!text) return fail("read " + path.string(), text.error());
    if (!util::valid_utf8(*text))
        return fail("read " + path.string(), Error("stream did not contain valid UTF-8"));
    std::string id(text::trim_space(*text));
    if (id.empty()) return Found{Found::Kind::Blank, {}};
    return Found{Found::Kind::Identifier, std::move(id)};
}

// A fresh identifier in place of a blank file or a link to nothing (the rename replaces the
// link itself). Those who replace hold the folder's lock, so the first one's identifier is
// the one the others then read. The holder only reads a small file and renames one, so the
// wait for it is short.
Result<std::string> replace_identifier(const std::filesystem::path& path) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("write " + path.string(), Error(filesystem::system_error_text(errno)));
    while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto id = [&]() -> Result<std::string> {
        const auto current = TRY(read_identifier(path));
        if (current.kind == Found::Kind::Identifier) return current.id;
        std::string fresh = util::uuid_v4();
        const auto tmp = TRY(write_temporary(path, fresh));
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return fail(rename_error(tmp, path, err));
        }
        return fresh;
    }();
    ::close(dir);  // lets the lock go
    return id;
}

}  // namespace

Result<std::string> install_uuid_hash(const std::filesystem::path& app_data) {
    {
        util::MutexLock lock(g_cached_mutex);
        if (g_cached) return *g_cached;
    }
    auto digest = TRY(read_install_uuid_hash(app_data));
    util::MutexLock lock(g_cached_mutex);
    if (!g_cached) g_cached = std::move(digest);
    return *g_cached;
}

Result<std::string> read_install_uuid_hash(const std::filesystem::path& app_data) {
    const auto path = app_data / "install_uuid";
    for (int round = 0; round < kReadRounds; ++round) {
        const auto found = TRY(read_identifier(path));
        switch (found.kind) {
            case Found::Kind::Identifier:
                return util::sha256_hex(found.id);
            case Found::Kind::Nothing:
                if (auto created = TRY(create_identifier(path))) return util::sha256_hex(*created);
                continue;  // another launch's identifier landed first: read it
            case Found::Kind::Blank:
                log::warn("install_uuid file at {} was empty (interrupted write?) — regenerating",
                          path.string());
                [[fallthrough]];
            case Found::Kind::LinkToNothing:
                return util::sha256_hex(TRY(replace_identifier(path)));
        }
    }
    return fail("read " + path.string(),
                Error("the file kept changing while it was being read; try again."));
}

}  // namespace tavvel_lib::legal::device
