/*
 * Takes a tool call's image path through a series of checks and turns the file into a base64 image
 * with a line of text. execute_view_image first matches the path against the images of the parsed
 * document, then resolves it against the document's folder and the workspace root, and reads the
 * bytes last. Containment is tested on the textual path, then on the canonical one, and the read
 * starts from a descriptor of the canonical root. The caller's ShownImages map carries state
 * between calls: it is consulted before the read and written after a success.
 */
#include "services/chat/view_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "filesystem/beneath.hpp"
#include "filesystem/paths.hpp"
#include "markdown/document.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "text/trim.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat::view_image {

namespace {

namespace fs = std::filesystem;
using text::trim_space;
using F = types::ToolFailure;

constexpr std::string_view kOutsideMessage =
    "Image path must be relative to the document or workspace";

ViewImageResult refused(types::ToolFailure why, std::string output) {
    return {std::move(output), std::nullopt, true, why};
}

// -1 marks a character that is no hex digit; percent_decode must test for it before combining two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string_view> media_type_of(const fs::path& path) {
    const std::string ext = path.extension().string();
    // A size below 2 covers a name without extension and one ending in a dot, whose extension is
    // just ".". "photo.PNG" gives ".PNG", and dropping the dot and lowering it gives "png".
    if (ext.size() < 2 || !util::valid_utf8(ext)) return std::nullopt;
    const std::string lower = util::ascii_lower(std::string_view(ext).substr(1));
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "webp") return "image/webp";
    if (lower == "gif") return "image/gif";
    return std::nullopt;
}

// "." dropped, ".." takes the last normal component away; nothing when there is none left.
std::optional<fs::path> normalise_lexically(const fs::path& path) {
    // Works on the text alone and resolves no links: "/w/docs/../img/a.png" collects w and docs,
    // drops docs at "..", then adds img and a.png, giving "/w/img/a.png". The root is kept apart
    // from the parts so that ".." cannot remove it.
    std::vector<fs::path> parts;
    fs::path root;
    for (const fs::path& part : path) {
        if (part == "/") {
            root = part;
        } else if (part == "." || part.empty()) {
            continue;
        } else if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    fs::path out = root;
    for (const fs::path& part : parts) out /= part;
    return out;
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception. It follows
    // links, so a link to a regular file passes here and its target is judged later by its
    // canonical path.
    return fs::is_regular_file(path, ec);
}

uint32_t big_endian32(std::string_view b, std::size_t at) {
    // Each char goes through uint8_t first, since a signed char of 0x80 or more would otherwise
    // spread its sign into the upper bits. Bytes 00 00 02 80 give 640. The caller must have
    // checked that four bytes exist at this position.
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}
uint32_t little_endian16(std::string_view b, std::size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8;
}

// The checked file opened once beneath the canonical root, the final name not followed: a
// link or a folder swapped in after the checks cannot lead out. At most limit + 1 bytes.
std::optional<std::string> read_checked(const fs::path& canonical_root, const fs::path& relative,
                                        bool& too_large) {
    auto root = filesystem::beneath::open_dir_path(canonical_root);
    if (!root) return std::nullopt;
    // O_NONBLOCK keeps the open from waiting if the name has become a pipe; the type is then
    // tested on the descriptor itself, so it describes the very file that is read.
    auto fd = filesystem::beneath::open_beneath(root->get(), relative,
                                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (!filesystem::beneath::stat_fd(fd->get(), st) || !S_ISREG(st.st_mode)) return std::nullopt;
    if (uint64_t(st.st_size) > kViewImageLimit) {
        too_large = true;
        return std::nullopt;
    }
    std::string bytes;
    // The one spare byte reveals a file that grew after the size test: filling 3,145,729 bytes
    // proves the limit was passed, without reading the rest.
    bytes.resize(kViewImageLimit + 1);
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for, so it repeats until end of file or a full
    // buffer. An interrupted call is simply tried again.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += std::size_t(n);
    }
    if (got > kViewImageLimit) {
        too_large = true;
        return std::nullopt;
    }
    bytes.resize(got);
    return bytes;
}

// 1,535 bytes give 2,047 / 1,024 = 1, and 1,536 give 2,048 / 1,024 = 2. Anything under 512 bytes
// shows as 0.
std::string size_in_kb(std::size_t bytes) {
    // Halves round up.
    return std::to_string((uint64_t(bytes) + 512) / 1024);
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the
        // size 3, so the whole text comes back as it was, including any part already decoded.
        if (i + 2 >= text.size()) return std::string(text);
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::string(text);
        out.push_back(char(hi * 16 + lo));
        // Together with the loop's own step this passes over the whole sequence. Decoded
        // characters are not scanned again, so "%2541" becomes "%41" and not "A".
        i += 2;
    }
    if (!util::valid_utf8(out)) return std::string(text);
    return out;
}

std::set<std::string> referenced_image_targets(std::string_view document_text) {
    std::set<std::string> out;
    auto doc = markdown::Document::parse(document_text, markdown::ParseOptions::plain_commonmark());
    if (!doc) return out;
    markdown::Walker walker(*doc);
    markdown::Event event;
    while (walker.next(event)) {
        if (event.type == markdown::EventType::Start &&
            event.node.kind() == markdown::NodeKind::Image) {
            out.emplace(trim_space(event.node.url()));
        }
    }
    return out;
}

// On success the message is empty. Both forms of the root are needed: the configured one for
// comparing paths as written, the canonical one for comparing paths with links resolved.
std::pair<std::optional<ResolvedRoot>, std::string> resolve_view_image_path(
    const fs::path& document_path, const std::vector<fs::path>& workspace_roots) {
    auto root = filesystem::paths::owning_root(document_path, workspace_roots);
    if (!root) return {std::nullopt, "The document is outside every workspace folder"};
    std::error_code ec;
    fs::path canonical = fs::canonical(*root, ec);
    if (ec) return {std::nullopt, "The workspace folder is not accessible"};
    return {ResolvedRoot{*root, std::move(canonical)}, {}};
}

bool bytes_match_mime(std::string_view bytes, std::string_view media_type) {
    if (media_type == "image/png") {
        return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
    }
    if (media_type == "image/jpeg") {
        return bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
    }
    if (media_type == "image/gif") {
        return bytes.size() >= 6 &&
               (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a");
    }
    if (media_type == "image/webp") {
        // Bytes 4 to 7 hold a length that differs from file to file, so they are left out of the
        // comparison.
        return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
    }
    return false;
}

std::optional<std::pair<uint32_t, uint32_t>> sniff_dimensions(std::string_view bytes,
                                                              std::string_view media_type) {
    if (media_type == "image/png") {
        // The height field starts at 20 and takes four bytes, hence the minimum of 24; the IHDR
        // name at 12 confirms that the fields at 16 and 20 are width and height.
        if (bytes.size() < 24 || bytes.substr(0, 4) != "\x89PNG" || bytes.substr(12, 4) != "IHDR")
            return std::nullopt;
        return std::pair{big_endian32(bytes, 16), big_endian32(bytes, 20)};
    }
    if (media_type == "image/gif") {
        if (bytes.size() < 10 || bytes.substr(0, 4) != "GIF8") return std::nullopt;
        // GIF stores its sizes low byte first: 40 01 (hex) reads as 0x0140, which is 320.
        return std::pair{little_endian16(bytes, 6), little_endian16(bytes, 8)};
    }
    return std::nullopt;
}

ViewImageResult execute_view_image(const Json& args, std::string_view document_text,
                                   const std::optional<fs::path>& document_path,
                                   const std::vector<fs::path>& workspace_roots, ShownImages& shown,
                                   const std::string& tool_call_id,
                                   const StillVisible& still_visible, const ViewImageHooks& hooks) {
    // 1. The argument, as written and trimmed.
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
        return refused(F::BadArguments, "Missing required argument: path");
    // The untrimmed text is kept for the messages; the trimmed one is used for matching and
    // lookup.
    const std::string written = args["path"].get<std::string>();
    const std::string path(trim_space(written));

    // 2. Only images the document embeds.
    const std::set<std::string> targets = referenced_image_targets(document_text);
    bool referenced = targets.contains(path);
    if (!referenced) {
        // The document and the model may escape the same name differently. A document's
        // "my%20pic.png" matches the argument "my pic.png" through d_decoded, and the reverse case
        // matches through decoded.
        const std::string decoded = percent_decode(path);
        for (const std::string& d : targets) {
            const std::string d_decoded = percent_decode(d);
            if (d == decoded || d_decoded == path || d_decoded == decoded) {
                referenced = true;
                break;
            }
        }
    }
    if (!referenced) {
        return refused(F::Refused,
                       "This image is not referenced by the document; only images embedded in it "
                       "(![\u2026](path)) can be viewed: " +
                           written);
    }

    // 3 to 7. A relative file path.
    if (!document_path)
        return refused(
            F::Unavailable,
            "The document has no file on disk yet, so relative image paths cannot be resolved");
    // An empty path gets this far when the document holds an image with an empty destination.
    if (path.empty()) return refused(F::BadArguments, "Image path is empty");
    if (path.find("://") != std::string::npos || path.starts_with("data:"))
        return refused(F::Refused, "Only workspace file paths can be viewed, not URLs");
    if (fs::path(path).is_absolute() || path.starts_with("~"))
        return refused(F::Refused, std::string(kOutsideMessage));
    std::string relative = path;
    if (relative.find('%') != std::string::npos) {
        relative = percent_decode(relative);
        // Decoding can uncover a leading slash, as in "%2Fpics/a.png". Joining an absolute path to
        // a base drops the base, so the test has to be repeated here.
        if (fs::path(relative).is_absolute())
            return refused(F::Refused, std::string(kOutsideMessage));
    }

    // 8, 9. The owning root and the document's folder.
    auto [root, root_message] = resolve_view_image_path(*document_path, workspace_roots);
    if (!root) return refused(F::Refused, root_message);
    if (!document_path->has_parent_path() || document_path->parent_path() == *document_path)
        return refused(F::Unavailable, "The document has no parent folder");
    const fs::path folder = document_path->parent_path();

    // 10, 11. The first candidate inside the configured root that is a regular file.
    std::optional<fs::path> canonical;
    // The document's folder wins over the root: for /w/docs/n.md and "img/p.png",
    // /w/docs/img/p.png is tried before /w/img/p.png.
    for (const fs::path& base : {folder, root->configured}) {
        auto candidate = normalise_lexically(base / relative);
        // Containment is tested before the disk is touched. From /w/docs, "../../x.png" becomes
        // "/x.png", which lies outside /w and is skipped.
        if (!candidate || !filesystem::paths::path_contains(root->configured, *candidate) ||
            !regular_file(*candidate))
            continue;
        std::error_code ec;
        fs::path resolved = fs::canonical(*candidate, ec);
        if (ec) continue;
        canonical = std::move(resolved);
        break;
    }
    if (!canonical) return refused(F::NotFound, "Image not found in the workspace: " + relative);
    // A link inside the workspace can lead out of it, which shows only in the canonical path. The
    // search has already stopped by then, so the other base is not tried.
    if (!filesystem::paths::path_contains(root->canonical, *canonical))
        return refused(F::Refused,
                       "Image is outside the workspace and cannot be viewed: " + relative);

    // 12, 13. A known type within the limit.
    const auto media_type = media_type_of(*canonical);
    // The type follows the resolved name: a link "a.png" pointing to "b.jpg" is treated as JPEG.
    if (!media_type)
        return refused(F::Refused,
                       "Unsupported image type (png/jpg/jpeg/webp/gif only): " + written);
    std::error_code ec;
    const auto size = fs::file_size(*canonical, ec);
    if (ec) return refused(F::Internal, "Could not read image: " + written);
    const std::string too_large = "Image exceeds the " + std::to_string(kViewImageLimit >> 20) +
                                  " MB limit and cannot be viewed: " + written;
    // Spares opening a file already known to be too big. read_checked tests the size again,
    // because the file can change in between.
    if (size > kViewImageLimit) return refused(F::OutOfBudget, too_large);

    // 14. Not twice while the earlier copy is still in the conversation.
    const std::string key = canonical->string();
    // The key is the canonical path, so different spellings of one file, or a link to it, share an
    // entry.
    if (auto it = shown.find(key); it != shown.end()) {
        // Without a still_visible callback the earlier copy counts as gone, and the image is sent
        // again. A repeat is not an error; it returns text without an image.
        if (still_visible && still_visible(it->second))
            return {"Image already shown above: " + written, std::nullopt, false};
        shown.erase(it);
    }

    // 15. The one read, of the file that was checked.
    if (hooks.before_read) hooks.before_read(*canonical);
    bool grew = false;
    // Both paths are canonical, so removing the root leaves a path that can be opened from the
    // root's descriptor.
    auto bytes =
        read_checked(root->canonical, canonical->lexically_relative(root->canonical), grew);
    if (!bytes) {
        // grew tells a file beyond the limit apart from the other read failures, which all end in
        // an empty result.
        if (grew) return refused(F::OutOfBudget, too_large);
        return refused(F::Internal, "Could not read image: " + written);
    }

    // 16, 17.
    if (!bytes_match_mime(*bytes, *media_type))
        return refused(F::Refused,
                       "File does not look like a valid image of its declared type: " + written);
    const auto dims = sniff_dimensions(*bytes, *media_type);
    providers::ToolResultImage image;
    image.media_type = std::string(*media_type);
    // Base64 makes 4 characters of every 3 bytes, so a file at the limit becomes 4,194,304
    // characters.
    image.data = util::base64_encode(*bytes);
    std::string text = "Viewing image " + written + " (" + size_in_kb(bytes->size()) + " KB";
    // JPEG and WebP have no dimensions here, so their text ends after the size and width and
    // height stay unset.
    if (dims) {
        image.width = dims->first;
        image.height = dims->second;
        text +=
            ", " + std::to_string(dims->first) + " \u00d7 " + std::to_string(dims->second) + " px";
    }
    text += ")";
    // Recorded only once the image is ready, so a refused or failed call does not make a later one
    // answer "already shown".
    shown[key] = tool_call_id;
    return {std::move(text), std::move(image), false};
}

}  // namespace tavvel_lib::services::chat::view_image
