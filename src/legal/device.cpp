// The installation identifier: a version-4 UUID in `install_uuid`, of which only the digest
// leaves the process.

#include <unistd.h>

#include <mutex>

#include "filesystem/file_io.hpp"
#include "filesystem/unicode_space.hpp"
#include "legal/legal.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::legal::device {
namespace {

std::mutex g_cached_mutex;
std::optional<std::string> g_cached;  // CACHED: set once, never changed

// A fresh identifier, written to a new file of a random name in the folder (created
// exclusively, so nothing planted there is followed or reused) and renamed into place.
Result<std::string> write_new_identifier(const std::filesystem::path& path) {
    std::string id = util::uuid_v4();
    std::filesystem::path tmp;
    const int fd = filesystem::create_temp_file(path.parent_path(), tmp);
    if (fd < 0) return fail("write " + tmp.string(), Error(filesystem::system_error_text(-fd)));
    if (int err = filesystem::write_all_and_close(fd, id); err != 0) {
        ::unlink(tmp.c_str());
        return fail("write " + tmp.string(), Error(filesystem::system_error_text(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("rename " + tmp.string() + " -> " + path.string(),
                    Error(filesystem::system_error_text(err)));
    }
    return id;
}

}  // namespace

Result<std::string> install_uuid_hash(const std::filesystem::path& app_data) {
    {
        std::lock_guard lock(g_cached_mutex);
        if (g_cached) return *g_cached;
    }
    auto digest = TRY(read_install_uuid_hash(app_data));
    std::lock_guard lock(g_cached_mutex);
    if (!g_cached) g_cached = std::move(digest);
    return *g_cached;
}

Result<std::string> read_install_uuid_hash(const std::filesystem::path& app_data) {
    const auto path = app_data / "install_uuid";
    std::string id;
    std::error_code ec;
    // A link to nothing counts as no file: the rename below replaces the link itself.
    if (std::filesystem::exists(path, ec)) {
        auto text = util::read_regular_file(path, util::kMaxAppFileBytes);
        if (!text) return fail("read " + path.string(), text.error());
        if (!util::valid_utf8(*text))
            return fail("read " + path.string(), Error("stream did not contain valid UTF-8"));
        id = std::string(filesystem::trim_space(*text));
        if (id.empty())
            log::warn("install_uuid file at {} was empty (interrupted write?) — regenerating",
                      path.string());
    }
    if (id.empty()) id = TRY(write_new_identifier(path));
    return util::sha256_hex(id);
}

}  // namespace tavvel_lib::legal::device
