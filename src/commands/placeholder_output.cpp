/*
 * Vets an output folder and a file name, then creates the new file there. Name checks run from the
 * cheap, specific ones to the character and device-name rules, so that the message fits the
 * mistake. The write opens the parent folder once and creates the file relative to that handle.
 * Checks and write share no state, and the write does not repeat the name rules, so a caller has
 * to run them first.
 */
#include "commands/placeholder_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::placeholders {

namespace {

// Device names that Windows reserves, in lower case because the stem is lowered before it is
// compared.
constexpr std::string_view kReservedStems[] = {
    "con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt0", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

bool refused_character(uint32_t cp) {
    switch (cp) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            break;
    }
    // Control codes, then the bidirectional embedding, override and isolate marks, which can make
    // a name display in another order than it is stored.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// A file name on disk is plain bytes and need not be UTF-8, so it is converted before it joins the
// message.
std::string exists_message(const std::filesystem::path& target) {
    return "A file with that name already exists: " + util::lossy_utf8(target.filename().native());
}

}  // namespace

void to_json(Json& j, const GeneratedDocument& d) {
    j = Json::object();
    j["createdPath"] = d.created_path;
    j["filename"] = d.filename;
}

Result<std::string> check_output_dir(std::string_view directory) {
    if (text::trim_space(directory).empty()) return fail("Output folder is empty");
    const std::filesystem::path dir{std::string(directory)};
    if (!dir.is_absolute()) return fail("Output folder is not a full path");
    struct stat st {};
    // stat follows links, so a link to a folder passes. The answer holds only for this moment; a
    // folder that goes away later is reported by the write.
    if (::stat(dir.c_str(), &st) != 0) return fail("Output folder does not exist");
    if (!S_ISDIR(st.st_mode)) return fail("Output path is not a folder");
    return std::string(directory);
}

bool usable_file_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_at(name, i, cp);
        if (len == 0) {
            ++i;  // an invalid byte is no character of either list
            continue;
        }
        if (refused_character(cp)) return false;
        i += len;
    }
    // Windows drops a trailing dot or space, so "report." would not keep its name there.
    if (!name.empty() && (name.back() == ' ' || name.back() == '.')) return false;
    // The stem ends at the first dot: "NUL.tar.gz" gives "nul" and is refused, "console.md" gives
    // "console" and passes. Without a dot the whole name is the stem.
    const std::string stem = text::lower_full(text::trim_space(name.substr(0, name.find('.'))));
    for (std::string_view reserved : kReservedStems)
        if (stem == reserved) return false;
    return true;
}

Result<std::string> check_file_name(std::string_view name) {
    const std::string_view trimmed = text::trim_space(name);
    if (trimmed.empty()) return fail("File name is empty");
    if (trimmed.find_first_of("/\\") != std::string_view::npos)
        return fail("File name contains a path separator");
    // Tested before the general rule, which would refuse both for their trailing dot but with a
    // message about characters.
    if (trimmed == "." || trimmed == "..") return fail("Invalid file name");
    if (!usable_file_name(trimmed))
        return fail("The file name has a character a file name can't have.");
    // The limit counts bytes, not characters: 128 letters of two bytes each make 256 and are too
    // many.
    if (trimmed.size() > kMaxFileNameBytes) return fail("The file name is too long.");
    return std::string(trimmed);
}

Status write_new_bytes_at(int dir_fd, const std::string& leaf, const std::filesystem::path& target,
                          std::string_view bytes) {
    // O_EXCL refuses every existing entry under the name: a file, a FIFO, a link (dangling
    // or not).
    const int fd =
        ::openat(dir_fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved at once, since building a message may change errno.
        const int err = errno;
        if (err == EEXIST) return fail(exists_message(target));
        return fail("Failed to create file: " + filesystem::system_error_text(err));
    }
    const int err = filesystem::write_all_and_close(fd, bytes);
    if (err != 0) {
        // A truncated document under its final name would be indexed and would block every
        // retry of the same name.
        ::unlinkat(dir_fd, leaf.c_str(), 0);
        return fail("Failed to save file: " + filesystem::system_error_text(err));
    }
    return ok();
}

Status write_new_bytes(const std::filesystem::path& target, std::string_view bytes) {
    // A bare name such as "a.md" has an empty parent, which open would refuse, so the current
    // folder stands in.
    const std::filesystem::path parent =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // O_PATH is enough for a handle that only serves as the base of openat, and it needs no read
    // permission on the folder.
    const int dir_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail("Failed to create file: " + filesystem::system_error_text(errno));
    auto status = write_new_bytes_at(dir_fd, target.filename().native(), target, bytes);
    ::close(dir_fd);
    return status;
}

}  // namespace tavvel_lib::commands::placeholders
