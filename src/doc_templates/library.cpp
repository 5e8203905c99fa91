/*
 * Guards the way from a template id to bytes on disk. An id is first checked as a plain file name,
 * then resolved to an entry directly inside the folder, and the resulting path is what
 * read_template opens. New files go the other way: free_name picks a name and write_new claims it
 * with an exclusive create, so a name taken in between fails instead of being overwritten. Causes
 * are logged where they are known, and callers mostly get a fixed sentence.
 */
#include "doc_templates/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "filesystem/free_name.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/private_files.hpp"
#include "util/fd_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::doc_templates {

namespace fs = std::filesystem;

std::string_view kind_name(TemplateKind kind) {
    return kind == TemplateKind::Playbook ? "playbook" : "document";
}

TemplateKind kind_of(std::string_view id) {
    return filesystem::paths::is_playbook_path(id) ? TemplateKind::Playbook
                                                   : TemplateKind::Document;
}

fs::path templates_dir(const fs::path& app_data) { return app_data / "templates"; }

bool is_valid_id(std::string_view id) {
    // The limit is in bytes. Refusing a leading dot also rules out "." and "..".
    if (id.empty() || id.size() > 255 || id.front() == '.') return false;
    if (!util::valid_utf8(id)) return false;
    for (char c : id) {
        // With no separator allowed, folder / id adds exactly one path component.
        if (c == '/' || c == ':' || c == '\\' || c == '\0') return false;
    }
    // The size test comes first so that the subtraction can't wrap. The extension matches in
    // either case, so "Lease.MD" is valid.
    return id.size() > 3 && util::ascii_lower(id.substr(id.size() - 3)) == ".md";
}

std::optional<std::vector<std::string>> list_entry_names(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // Only a folder that can't be opened gives nothing; an error during the walk ends it with the
    // names read so far.
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

bool has_exact_entry(const fs::path& folder, std::string_view name,
                     const DirectoryListing& listing) {
    const auto names = listing(folder);
    if (!names) return false;
    for (const auto& entry : *names) {
        if (entry == name) return true;
    }
    return false;
}

Result<fs::path> resolve_existing(const fs::path& folder, std::string_view id,
                                  const DirectoryListing& listing) {
    if (!is_valid_id(id)) return fail(std::string(kNotInLibrary));
    fs::path candidate = folder / std::string(id);
    std::error_code ec;
    // Both sides are made canonical, so a link somewhere in the folder's own path doesn't make the
    // parent comparison below fail.
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) return fail(std::string(kNotInLibrary));
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return fail(std::string(kNotInLibrary));
    // A link leading out of the folder fails here, because its target has another parent.
    if (!canonical.has_parent_path() ||
        canonical.parent_path().native() != canonical_folder.native()) {
        return fail(std::string(kNotInLibrary));
    }
    if (!fs::is_regular_file(canonical, ec) || ec) return fail(std::string(kNotInLibrary));
    // Where case is folded, "nda.md" can reach a file stored as "NDA.md"; the listing tells them
    // apart. It comes last because it reads the whole folder.
    if (!has_exact_entry(folder, id, listing)) return fail(std::string(kNotInLibrary));
    return candidate;
}

Result<std::string> read_template(const fs::path& path) {
    // The one open of a file to be read: a pipe put under the name between the resolving and
    // this open cannot stall the reader, a link put there is not followed, and another name of
    // one of the data folder's private files (the library's parent) is not read.
    const auto judge =
        filesystem::private_files::PrivateFiles::load(path.parent_path().parent_path(), fs::path());
    auto opened = filesystem::private_files::open_file_for_reading(path, judge);
    if (!opened) {
        // A refusal keeps its own error; any other failure to open reads as a missing template.
        if (opened.error().is(ErrorKind::Refused)) return fail(opened.error());
        return fail(std::string(kNotInLibrary));
    }
    const util::UniqueFd fd = std::move(opened->fd);
    std::string text;
    char buffer[65536];
    while (text.size() <= kMaxTemplateBytes) {
        // Asks for up to one byte past the limit, which tells a full file from an oversized one:
        // at 1048576 bytes the next read asks for 1 byte and gets 0, while a longer file reaches
        // 1048577 and is refused below.
        const std::size_t want = std::min(sizeof buffer, kMaxTemplateBytes + 1 - text.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            log::warn("doc_templates: cannot read {}: {}", filesystem::paths::norm(path),
                      std::strerror(errno));
            return fail(std::string(kCouldNotRead));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > kMaxTemplateBytes) return fail("This template is larger than 1 MB.");
    if (!util::valid_utf8(text)) return fail("The template is not UTF-8 text.");
    return text;
}

Status check_size(std::size_t bytes) {
    if (bytes > kMaxTemplateBytes) return fail(std::string(kTooLargeToWrite));
    return {};
}

Status ensure_dir(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        log::warn("doc_templates: cannot create {}: {}", filesystem::paths::norm(folder),
                  ec ? ec.message() : std::string("Not a directory"));
        return fail(std::string(kLibraryNotOpened));
    }
    return {};
}

Result<std::string> free_name(const fs::path& folder, std::string_view stem,
                              std::string_view extension) {
    // n = 1 stands for the stem without a number. A copy's longest name is 120 + 5 ("-copy") + 4
    // ("-999") + 12 (".playbook.md") = 141 bytes, well within the 255 an id may have.
    for (int n = 1; n <= 999; ++n) {
        const std::string name = filesystem::free_name::numbered_stem(stem, n, extension);
        if (!is_valid_id(name)) return fail(std::string(kCouldNotCreate));
        std::error_code ec;
        const auto status = fs::symlink_status(folder / name, ec);
        // Only a definite "not found" counts as free; a status that can't be read moves on to the
        // next number.
        if (status.type() == fs::file_type::not_found) return name;
    }
    return fail(std::string(kCouldNotCreate));
}

Status write_new(const fs::path& path, std::string_view text) {
    // O_EXCL makes the check for an existing entry and the creation one step, which free_name's
    // earlier look can't do.
    util::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        log::warn("doc_templates: cannot create {}: {}", filesystem::paths::norm(path),
                  std::strerror(errno));
        return fail(std::string(kCouldNotCreate));
    }
    if (const int err = util::write_all(fd.get(), text); err != 0) {
        log::warn("doc_templates: cannot write {}: {}", filesystem::paths::norm(path),
                  std::strerror(err));
        fd.reset();
        // Never leave a truncated template under the new name.
        ::unlink(path.c_str());
        return fail(std::string(kCouldNotCreate));
    }
    return {};
}

}  // namespace tavvel_lib::doc_templates
