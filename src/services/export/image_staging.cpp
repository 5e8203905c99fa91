/*
 * Puts the images of a PDF export on disk and points the document's text at them. stage_images
 * makes a private folder, writes the files and returns the folder's handle with a map from id to
 * path. rewrite_image_references uses that map to turn references into paths, and allowed_images
 * lists the same paths for the image filter. The files last as long as the ImageFolder handle, so
 * it has to outlive their use.
 */
#include "services/export/image_staging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/fd_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::services::pdf_export {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReferencePrefix = "](export-image:";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Why a reference in pointy brackets could not name a file under `dir`, or "".
std::string unnamable(const std::string& dir) {
    if (!util::valid_utf8(dir)) return "its path is not valid UTF-8";
    if (dir.find_first_of("<>\n\r") != std::string::npos) {
        return "its path holds a character an image reference cannot carry";
    }
    return "";
}

Status write_new_file(const fs::path& file, std::string_view bytes) {
    // O_NOFOLLOW refuses a symbolic link at the file's own name, and O_TRUNC lets a repeated id
    // with the same extension replace the earlier content without leftovers.
    util::UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(Error::from_errno(errno, errno_text(errno)));
    if (const int err = util::write_all(fd.get(), bytes); err != 0)
        return fail(Error::from_errno(err, errno_text(err)));
    // Closed by hand, since a write error can surface at close; release takes the descriptor out
    // of the handle so it is not closed twice.
    if (::close(fd.release()) != 0) return fail(Error::from_errno(errno, errno_text(errno)));
    return {};
}

// A data folder never used has no temporary folder yet, and $TMPDIR may name one not made:
// what is missing of `dir` is made, for this user alone.
Status ensure_folder(const fs::path& dir) {
    // For /a/b this tries /, /a and /a/b in turn. An existing entry is passed over even if it is a
    // plain file; making something below it then fails.
    fs::path made;
    for (const fs::path& part : dir) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(Error::from_errno(errno, errno_text(errno)));
    }
    return {};
}

}  // namespace

ImageFolder& ImageFolder::operator=(ImageFolder&& other) noexcept {
    // Without this test, self-assignment would delete the folder still in use. The source is left
    // with an empty path, so its destructor removes nothing.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void ImageFolder::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) {
        log::warn("[export] The export image folder {} could not be removed: {}",
                  util::debug_quoted(path_.string()), ec.message());
    }
    // Cleared after a failure too, so the destructor does not try and log again.
    path_.clear();
}

Result<StagedImages> stage_images(const fs::path& temp_dir,
                                  std::span<const ValidatedImage> images) {
    StagedImages staged;
    if (images.empty()) return staged;
    std::error_code ec;
    const fs::path base = fs::absolute(temp_dir, ec);
    if (ec) {
        log::warn("[export] export temp dir could not be created: {}", ec.message());
        return fail("Export temp dir could not be created");
    }
    if (auto made = ensure_folder(base); !made) {
        log::warn("[export] export temp dir could not be created: {}", made.error().message());
        return fail("Export temp dir could not be created");
    }
    std::string pattern = (base / "tavvel-export-XXXXXX").string();
    // Checked before mkdtemp, so a refusal leaves no new export folder behind.
    if (const std::string why = unnamable(pattern); !why.empty()) {
        log::warn("[export] export temp dir could not be created: {}", why);
        return fail("Export temp dir could not be created");
    }
    if (::mkdtemp(pattern.data()) == nullptr) {
        log::warn("[export] export temp dir could not be created: {}", errno_text(errno));
        return fail("Export temp dir could not be created");
    }
    // From here the handle owns the folder, so an early return below removes it with the files
    // written so far.
    staged.folder = ImageFolder(fs::path(pattern));
    for (const ValidatedImage& image : images) {
        const fs::path file =
            staged.folder.path() / (image.image->id + "." + std::string(image.extension));
        if (auto written = write_new_file(file, image.bytes); !written) {
            log::warn("[export] export image could not be written: {}", written.error().message());
            // The handle removes the folder on the way out.
            return fail("Export image could not be written");
        }
        // A repeated id points to the later file; if the extensions differ, the earlier file stays
        // in the folder without a map entry.
        staged.map.insert_or_assign(image.image->id, file);
    }
    return staged;
}

std::set<std::string, std::less<>> allowed_images(const ImageMap& map) {
    std::set<std::string, std::less<>> out;
    for (const auto& [id, path] : map) out.insert(path.string());
    return out;
}

std::string rewrite_image_references(std::string_view text, const ImageMap& map) {
    std::string out;
    if (map.empty()) return std::string(text);
    out.reserve(text.size());
    // copied marks how far the source has been taken over, at where the search goes on. With ab1
    // staged, "![x](export-image:ab1) y" matches at 3, the id begins at 18, the parenthesis is at
    // 21, and both move to 22.
    std::size_t copied = 0;
    std::size_t at = 0;
    while ((at = text.find(kReferencePrefix, at)) != std::string_view::npos) {
        const std::size_t id_begin = at + kReferencePrefix.size();
        std::size_t id_end = id_begin;
        while (id_end < text.size() && ((text[id_end] >= 'a' && text[id_end] <= 'z') ||
                                        (text[id_end] >= '0' && text[id_end] <= '9'))) {
            ++id_end;
        }
        const auto entry = id_end < text.size() && text[id_end] == ')'
                               ? map.find(text.substr(id_begin, id_end - id_begin))
                               : map.end();
        if (entry == map.end()) {
            // An unmatched reference stays as written: copied does not move, so a later append
            // brings its text along.
            at = id_begin;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        out.append("](<");
        // The parser decodes entities in a destination and then backslash escapes, so "&"
        // is written as an entity and a backslash doubled.
        for (char c : entry->second.string()) {
            if (c == '&') {
                out.append("&amp;");
            } else {
                if (c == '\\') out.push_back('\\');
                out.push_back(c);
            }
        }
        out.append(">)");
        copied = at = id_end + 1;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace tavvel_lib::services::pdf_export
