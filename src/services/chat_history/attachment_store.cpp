/*
 * Stores uploaded images under the digest of their bytes, hands them back, and deletes those that
 * no chat message refers to. Saving and reading both go through attachments_dir and compare the
 * bytes with the media type. Collection first gathers the referenced ids from the database, then
 * works through one open folder descriptor, either on given ids or on the whole listing. The
 * file's modification time links the two sides: a save sets or refreshes it, and collection spares
 * files that are too young.
 */
#include "services/chat_history/attachment_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "database/database.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"
#include "util/own_file_write.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::services::chat_attachments {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotFound = "Attachment not found";
constexpr std::string_view kInvalidId = "Invalid attachment id";
constexpr std::string_view kReferencesSql =
    "SELECT attachments FROM chat_messages\n"
    "             WHERE attachments IS NOT NULL AND attachments != ''";

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string file_name(std::string_view id, std::string_view ext) {
    return std::string(id) + "." + std::string(ext);
}

// Metadata of the entry itself, never of what a link there points to.
std::optional<struct stat> entry_status(int dir_fd, const std::string& name) {
    // A missing entry and a failed lookup both give nothing, which remove_if takes as nothing to
    // remove.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// Whole seconds since the entry was last modified (negative for a time ahead of the clock).
int64_t age_seconds(const struct stat& st) {
    using namespace std::chrono;
    const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    // The cast cuts off fractions: 59.9 seconds count as 59, which is not above kRecentSeconds, so
    // a file can be collected by id from 60 full seconds on. For the sweep the first age that
    // passes is 604,800 seconds, 7 days of 86,400. A time ahead of the clock gives a negative or
    // zero age and so keeps the file.
    return duration_cast<seconds>(system_clock::now() - modified).count();
}

// The folder opened for the lookups of one operation.
Result<util::UniqueFd> open_folder(const fs::path& dir) {
    // Later lookups and removals are relative to this descriptor, so they stay in the folder
    // opened here even if its path is renamed or replaced meanwhile.
    util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return fail(
            Error::from_errno(errno, "Could not create attachment storage: " + errno_text(errno)));
    return fd;
}

// Opens the attachment's file for reading: only a regular file at the name itself, without
// waiting on a pipe or following a link.
Result<util::UniqueFd> open_attachment(const fs::path& app_data, std::string_view id,
                                       std::string_view mime) {
    const fs::path path = TRY(attachment_path(app_data, id, mime));
    // O_NOCTTY keeps a terminal device at this name from becoming the process's controlling
    // terminal. The type is checked after opening, on the descriptor, so the file tested is the
    // file read.
    util::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Whatever the reason for the failed open, the caller hears that the attachment was not found.
    if (!fd) return fail(std::string(kNotFound));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kNotFound));
    return fd;
}

std::string limit_in_mib() { return std::to_string(kMaxAttachmentBytes >> 20); }

// Removes the entry when `old_enough` says so for its metadata; failures count as nothing.
template <class Pred>
uint32_t remove_if(int dir_fd, const std::string& name, Pred old_enough) {
    const auto st = entry_status(dir_fd, name);
    if (!st || !old_enough(*st)) return 0;
    // With flags 0 unlinkat does not remove directories, so a folder under such a name stays and
    // counts as 0.
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 1 : 0;
}

Result<uint32_t> collect_ids(int dir_fd, const std::vector<std::string>& ids,
                             const std::set<std::string>& referenced) {
    uint32_t removed = 0;
    for (const std::string& id : ids) {
        // Files removed before a bad id stay removed: the front end sends ids it stored.
        if (!is_attachment_id(id)) return fail(std::string(kInvalidId));
        if (referenced.count(id) > 0) continue;
        // An id does not tell the file's type, so every known extension is tried; names that do
        // not exist add 0.
        for (const MediaType& t : kMediaTypes) {
            // The age test protects an upload that no stored message refers to yet.
            removed += remove_if(dir_fd, file_name(id, t.ext), [](const struct stat& st) {
                return age_seconds(st) > kRecentSeconds;
            });
        }
    }
    return removed;
}

Result<uint32_t> sweep(int dir_fd, const std::set<std::string>& referenced) {
    // closedir also closes the descriptor the listing was built on, so the listing gets a
    // duplicate and the caller's stays usable. Duplicates share one read position, which is why
    // the listing is rewound before reading.
    const int list_fd = ::dup(dir_fd);
    if (list_fd < 0)
        return fail(Error::from_errno(errno, "Attachment sweep failed: " + errno_text(errno)));
    DIR* listing = ::fdopendir(list_fd);
    if (!listing) {
        // The error code is saved first because close may overwrite errno. After a failed
        // fdopendir the duplicate still belongs to this function and has to be closed here.
        const int err = errno;
        ::close(list_fd);
        return fail(Error::from_errno(err, "Attachment sweep failed: " + errno_text(err)));
    }
    ::rewinddir(listing);
    // All names are collected before anything is deleted, so removals do not disturb a listing in
    // progress.
    std::vector<std::string> names;
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            err = errno;  // 0 at the end of the listing
            break;
        }
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    // A listing that broke off ends the sweep before the first removal.
    if (err != 0)
        return fail(Error::from_errno(err, "Attachment sweep failed: " + errno_text(err)));

    uint32_t removed = 0;
    for (const std::string& name : names) {
        const auto id = id_of_file_name(name);
        // A file whose name yields no id is left alone, whatever its age.
        if (!id || referenced.count(std::string(*id)) > 0) continue;
        removed += remove_if(dir_fd, name,
                             [](const struct stat& st) { return age_seconds(st) > kSweepSeconds; });
    }
    return removed;
}

}  // namespace

Json to_json(const SavedAttachment& saved) {
    Json out = Json::object();
    out["id"] = saved.id;
    out["mime"] = saved.mime;
    out["byteSize"] = saved.byte_size;
    return out;
}

Result<fs::path> attachments_dir(const fs::path& app_data) {
    if (app_data.empty()) return fail("Could not resolve app data directory");
    const fs::path dir = app_data / kFolderName;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return fail(
            Error::from_errno(ec.value(), "Could not create attachment storage: " + ec.message()));
    // A link planted under the folder's name would carry every attachment somewhere else.
    const auto status = fs::symlink_status(dir, ec);
    if (ec)
        return fail(
            Error::from_errno(ec.value(), "Could not create attachment storage: " + ec.message()));
    // The status describes the entry itself, so even a link to a real directory is refused with
    // ENOTDIR.
    if (!fs::is_directory(status)) {
        return fail(Error::from_errno(
            ENOTDIR, "Could not create attachment storage: " + errno_text(ENOTDIR)));
    }
    return dir;
}

Result<fs::path> attachment_path(const fs::path& app_data, std::string_view id,
                                 std::string_view mime) {
    // The id becomes part of a file name, so it has to pass this check before any path is built
    // from it.
    if (!is_attachment_id(id)) return fail(std::string(kInvalidId));
    const std::string_view ext = TRY(ext_for_mime(mime));
    return TRY(attachments_dir(app_data)) / file_name(id, ext);
}

Result<uint64_t> attachment_size(const fs::path& app_data, std::string_view id,
                                 std::string_view mime) {
    const fs::path path = TRY(attachment_path(app_data, id, mime));
    struct stat st {};
    // lstat does not follow a link, so one is reported as not found. Only metadata is used here:
    // unlike read_attachment_bytes, this does not compare the content with the media type.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(std::string(kNotFound));
    }
    return static_cast<uint64_t>(st.st_size);
}

Result<std::string> read_attachment_bytes(const fs::path& app_data, std::string_view id,
                                          std::string_view mime) {
    const util::UniqueFd fd = TRY(open_attachment(app_data, id, mime));
    // Reads from the descriptor already checked rather than opening the path a second time.
    auto bytes = util::read_regular_fd(fd.get(), kMaxAttachmentBytes);
    if (!bytes) return fail(std::string(kNotFound));
    // A file stored before uploads were checked is still never handed out as another type.
    if (auto mismatch = content_mismatch(*bytes, mime)) return fail(std::move(*mismatch));
    return std::move(*bytes);
}

Result<SavedAttachment> save_attachment(const fs::path& app_data, const shell::Bytes* body,
                                        const shell::Headers& headers) {
    if (!body) return fail("Attachment bytes must be sent on the binary channel");
    std::string mime = mime_from_headers(headers);
    if (body->empty()) return fail("Attachment is empty");
    // Exactly 5,242,880 bytes are still accepted; one more is refused.
    if (body->size() > kMaxAttachmentBytes) {
        return fail("Attachment exceeds the " + limit_in_mib() + " MB limit");
    }
    // The body, its size, its type and its content are all checked before the folder is created or
    // a file written, so a refused upload leaves nothing on disk.
    const std::string_view ext = TRY(ext_for_mime(mime));
    const std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
    // The type goes to the model with the bytes; it must be what they are, not what was said.
    if (auto mismatch = content_mismatch(bytes, mime)) return fail(std::move(*mismatch));
    // Equal bytes give an equal id, so a repeated upload of the same type arrives at the same file
    // name.
    std::string id = util::sha256_hex(bytes);
    const fs::path dir = TRY(attachments_dir(app_data));
    const std::string name = file_name(id, ext);
    const fs::path path = dir / name;

    struct stat st {};
    // A null time argument sets the file's times to now, so its age starts again from zero. An
    // entry that is not a regular file does not count as stored and goes to the write branch.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Same name, same bytes: only the time moves, so a collection by id spares it.
        (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    } else if (auto written = util::write_own_file_via(path, name + ".tmp", bytes); !written) {
        return fail(written.error().prefixed("Could not save attachment: "));
    }
    return SavedAttachment{std::move(id), std::move(mime), body->size()};
}

Result<std::set<std::string>> referenced_ids(const database::Database& db) {
    auto values = db.with_conn([](const database::Connection& conn) {
        return conn.query_map(kReferencesSql,
                              [](const database::Row& row) -> Result<std::optional<std::string>> {
                                  // Only text can hold a list; any other value protects nothing.
                                  if (row.type(0) != database::ColumnType::Text)
                                      return std::nullopt;
                                  return TRY(row.get<std::string>(0));
                              });
    });
    // A failed query must be an error and not an empty set: with an empty set every stored file
    // would look unreferenced to the collection.
    if (!values) return fail(values.error().prefixed("Attachment GC query failed: "));

    std::set<std::string> ids;
    for (const auto& text : *values) {
        if (!text) continue;
        // A value that is not a JSON array protects nothing and breaks nothing.
        auto list = util::json::parse_strict(*text);
        if (!list || !list->is_array()) continue;
        for (const Json& element : *list) {
            // Elements without a text id are passed over one by one: [{"id":"ab"}, 5, {"id":7}]
            // yields just "ab".
            if (!element.is_object()) continue;
            const auto id = element.find("id");
            if (id != element.end() && id->is_string()) ids.insert(id->get<std::string>());
        }
    }
    return ids;
}

Result<uint32_t> collect_attachments(const fs::path& app_data, const database::Database& db,
                                     const std::vector<std::string>& ids) {
    const fs::path dir = TRY(attachments_dir(app_data));
    // The references are read before any removal, and a failure here ends the collection with all
    // files in place.
    const std::set<std::string> referenced = TRY(referenced_ids(db));
    const util::UniqueFd dir_fd = TRY(open_folder(dir));
    // An empty list does not mean "nothing to do": it selects the sweep of the whole folder with
    // its longer age limit.
    if (!ids.empty()) return collect_ids(dir_fd.get(), ids, referenced);
    return sweep(dir_fd.get(), referenced);
}

}  // namespace tavvel_lib::services::chat_attachments
