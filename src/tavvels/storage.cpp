/*
 * Keeps tavvel records as YAML files in one folder and reads them back. Saving builds the whole
 * text in memory and hands it to an atomic write; loading reads a file under a size cap, checks
 * its encoding, parses it and notes the path it came from. Listing the folder goes through the
 * same single-file loader, so a file is judged alike either way. No state or lock is held between
 * calls: the folder is derived from the config each time.
 */
#include "tavvels/storage.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "filesystem/atomic_write.hpp"
#include "filesystem/file_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::tavvels::storage {
namespace fs = std::filesystem;

namespace {

// ICU's Alphabetic property takes in letters of every script, and the three number types add
// digits and signs such as "½".
bool letter_or_digit(uint32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Starts every line of `text` with "# ", so that no line break in a name or description
// ends the comment and turns the rest into YAML content. Every character YAML takes for a
// line break counts.
std::string comment_lines(std::string_view text) {
    std::string out = "# ";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t brk = 0;
        // The pair has to be tested before a lone "\r", or "\r\n" would count as two breaks and
        // leave an extra "# " line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            brk = 2;
        } else if (text[i] == '\r' || text[i] == '\n') {
            brk = 1;
        } else if (text.substr(i, 2) == "\xc2\x85") {
            // Breaks outside ASCII are matched by their UTF-8 bytes. Near the end of the text
            // substr only gets shorter, so a cut-off sequence does not match and is copied byte by
            // byte.
            brk = 2;
        } else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
            brk = 3;
        }
        if (brk) {
            // Whatever the break was, a plain "\n" replaces it: "a\r\nb" becomes "# a\n# b\n".
            out += "\n# ";
            i += brk;
        } else {
            out += text[i++];
        }
    }
    out += '\n';
    return out;
}

std::string path_text(const fs::path& path) { return util::lossy_utf8(path.string()); }

}  // namespace

fs::path tavvels_dir(const TavvelConfig& config) { return config.app_data() / "tavvels"; }

std::string file_name_for_id(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_at(id, i, cp);
        if (len == 0) {
            // A byte that does not decode gives one "-" and moves on by one, so the loop always
            // ends.
            out += '-';
            ++i;
            continue;
        }
        // Whole code points are judged, so a letter of several bytes is copied intact and a symbol
        // of several bytes gives a single "-". Dots and slashes are replaced too: "../é" becomes
        // "---é.yaml".
        if (cp == '_' || letter_or_digit(cp)) {
            out.append(id.substr(i, len));
        } else {
            out += '-';
        }
        i += len;
    }
    return out + ".yaml";
}

Status ensure_directories(const TavvelConfig& config) {
    const fs::path dir = tavvels_dir(config);
    std::error_code ec;
    // A failed check also reads as "no folder"; create_directories then sets ec anew and reports
    // the real cause.
    if (fs::is_directory(dir, ec)) return ok();
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create tavvels directory", Error(ec.message()));
    log::info("Created tavvels directory at {}", util::debug_quoted(path_text(dir)));
    return ok();
}

fs::path get_tavvel_path(const TavvelConfig& config, std::string_view id) {
    return tavvels_dir(config) / file_name_for_id(id);
}

std::string file_text(const Tavvel& tavvel) {
    // broken_reasons must not reach the file, but the caller's record has to keep it, so the
    // change is made on a clone.
    Tavvel copy = tavvel.clone();
    copy.broken_reasons.reset();
    return comment_lines(copy.name) + comment_lines(copy.description) + "\n" +
           util::yaml::emit(types::tavvel_to_yaml(copy));
}

Result<Tavvel> load_tavvel(const fs::path& path) {
    const std::string shown = path_text(path);
    auto text = filesystem::read_whole_file(path, filesystem::kMaxAppFileBytes);
    if (!text) return fail("Failed to read tavvel file: " + shown, text.error());
    // Checked before parsing, so that bad bytes are reported as a read failure and not as a YAML
    // error.
    if (!util::valid_utf8(*text)) {
        return fail("Failed to read tavvel file: " + shown,
                    Error("The file is not valid UTF-8 text."));
    }
    auto tavvel = types::tavvel_from_yaml(*text);
    if (!tavvel) return fail("Failed to parse tavvel file: " + shown, tavvel.error());
    tavvel->loaded_from = shown;
    return std::move(*tavvel);
}

Status save_tavvel(const Tavvel& tavvel, const fs::path& path) {
    // A bare file name has no parent path and is written to the current directory, with nothing to
    // create.
    if (path.has_parent_path()) {
        std::error_code ec;
        if (!fs::is_directory(path.parent_path(), ec)) {
            fs::create_directories(path.parent_path(), ec);
            if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
        }
    }
    const std::string text = file_text(tavvel);
    auto written = filesystem::atomic_write(path, text);
    if (!written) return fail("Failed to write tavvel file: " + path_text(path), written.error());
    return ok();
}

Status delete_tavvel(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
    // errno is copied first, because building the message strings may overwrite it.
    const int err = errno;
    return fail("Failed to delete tavvel file: " + path_text(path),
                Error(filesystem::system_error_text(err)));
}

bool is_tavvel_file_name(const fs::path& name) {
    const fs::path file = name.filename();
    const std::string text = file.string();
    // The match is case-sensitive, and std::filesystem gives a name that is only ".yaml" no
    // extension, so neither "a.YAML" nor ".yaml" counts.
    if (text.empty() || text.front() == '_') return false;
    const std::string ext = file.extension().string();
    return ext == ".yaml" || ext == ".yml";
}

Result<std::vector<Tavvel>> load_all_tavvels(const TavvelConfig& config) {
    const fs::path dir = tavvels_dir(config);
    std::error_code ec;
    std::vector<Tavvel> out;
    // A folder that is missing or cannot be checked gives an empty list, so this works before
    // ensure_directories has run.
    if (!fs::exists(dir, ec) || ec) return out;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
        const fs::path path = it->path();
        if (!is_tavvel_file_name(path)) continue;
        auto tavvel = load_tavvel(path);
        if (!tavvel) {
            log::warn("Failed to load tavvel {}: {}", path_text(path), tavvel.error().message());
            continue;
        }
        log::debug("Loaded tavvel: {} from {}", tavvel->id, util::debug_quoted(path_text(path)));
        out.push_back(std::move(*tavvel));
    }
    // On an error, increment turns the iterator into the end iterator, which leaves the loop
    // before the check inside it can run. Without this check a listing that broke off would pass
    // for a full one.
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    return out;
}

}  // namespace tavvel_lib::tavvels::storage
