/*
 * Turns titles into dated file names, and creates or renames document files under names that are
 * still free. Creating and renaming share one loop: ensure_unique_path picks a name that looks
 * free, a call that refuses to replace then takes it, and losing the name to another writer starts
 * a new round. The pick reserves nothing, so only that second call settles who owns the name. A
 * record's category selects a subfolder, which is checked against the given folder before and
 * after directories are made.
 */
#include "filesystem/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::filesystem::operations {
namespace fs = std::filesystem;

namespace {

// How often a creator looks for a free name again after another writer took the one it chose.
constexpr int kMaxCreateRounds = 1000;

// Accented lower-case letters that the slug spells as their ASCII base letter.
char accent_base(UChar32 cp) {
    switch (cp) {
        case U'à':
        case U'á':
        case U'â':
        case U'ã':
        case U'ä':
        case U'å':
        case U'æ':
        case U'ą':
            return 'a';
        case U'ç':
        case U'ć':
        case U'č':
            return 'c';
        case U'ð':
        case U'ď':
            return 'd';
        case U'è':
        case U'é':
        case U'ê':
        case U'ë':
        case U'ę':
            return 'e';
        case U'ì':
        case U'í':
        case U'î':
        case U'ï':
            return 'i';
        case U'ł':
            return 'l';
        case U'ñ':
        case U'ń':
        case U'ň':
            return 'n';
        case U'ò':
        case U'ó':
        case U'ô':
        case U'õ':
        case U'ö':
        case U'ø':
            return 'o';
        case U'ř':
            return 'r';
        case U'ś':
        case U'ş':
        case U'š':
            return 's';
        case U'þ':
        case U'ť':
            return 't';
        case U'ù':
        case U'ú':
        case U'û':
        case U'ü':
            return 'u';
        case U'ý':
        case U'ÿ':
            return 'y';
        case U'ź':
        case U'ż':
        case U'ž':
            return 'z';
        default:
            // Zero makes slugify leave the character out: "straße" becomes "strae".
            return 0;
    }
}

// Any lstat failure counts as a free name, so the answer is only a hint that the later create or
// rename settles.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    // A dangling link is something at that name too: taking the name would replace it.
    return ::lstat(path.c_str(), &st) == 0;
}

// Writes `bytes` as a new file at `path`; EEXIST when a file appeared there meanwhile.
struct CreateOutcome {
    int clash = 0;  // EEXIST when the name was taken
    // A clash comes with an ok status, so callers must look at `clash` first.
    Status status;
};

CreateOutcome create_new_file(const fs::path& path, std::string_view bytes) {
    auto made = atomic_create(path, bytes);
    if (!made) return {0, tl::unexpected(std::move(made).error())};
    // A false value is a taken name: not an error, but a reason for the caller to pick again.
    return {*made ? 0 : EEXIST, ok()};
}

// Longest file name the file system holding `folder` takes, never above the usual 255 bytes.
std::size_t name_limit(const fs::path& folder) {
    constexpr long kUsual = 255;
    // A bare file name has an empty parent, which stands for the current folder. pathconf gives -1
    // when it fails or knows no limit, and that falls back to 255; a limit of 143 is kept.
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return static_cast<std::size_t>(limit > 0 && limit < kUsual ? limit : kUsual);
}

// `stem`, cut at a character boundary so that it and `tail` fit into `max_name` bytes.
Result<std::string> fit_stem(std::string_view stem, std::string_view tail, std::size_t max_name) {
    if (stem.size() + tail.size() <= max_name) return std::string(stem);
    if (tail.size() >= max_name) return fail("Invalid filename");
    // The index is in range because the stem is longer than the room left. stem[cut] is the first
    // byte dropped; while it is a UTF-8 continuation byte the cut lies inside a character and
    // moves back. With 255 bytes and the tail "-1.md" the cut starts at 250, and a two-byte
    // character at 249 and 250 moves it to 249.
    std::size_t cut = max_name - tail.size();
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) return fail("Invalid filename");
    return std::string(stem.substr(0, cut));
}

// The canonical form of `path` (through its nearest existing folder while it does not exist
// yet) lies inside the canonical `folder`.
bool stays_inside(const fs::path& folder, const fs::path& path) {
    // A path that cannot be resolved counts as outside.
    const auto root = write_guard::canonicalize_for_write(folder);
    const auto target = write_guard::canonicalize_for_write(path);
    return root && target && paths::path_contains(*root, *target);
}

// Judges the text alone; links are left to stays_inside. Only a whole ".." component is refused,
// so "a..b" passes.
bool is_safe_category(const fs::path& category) {
    if (category.is_absolute()) return false;
    for (const auto& part : category) {
        if (part == "..") return false;
    }
    return true;
}

// The first 11 characters when they have the shape "YYYY-MM-DD-" (hyphens at 5, 8 and 11).
std::string date_prefix(std::string_view name) {
    // Counts characters while tracking bytes, since the prefix is cut by bytes. Only the three
    // hyphens are checked; the other eight characters may be anything.
    std::size_t bytes = 0;
    int chars = 0;
    while (chars < 11 && bytes < name.size()) {
        uint32_t cp = 0;
        std::size_t n = util::decode_utf8_at(name, bytes, cp);
        if (n == 0) {
            // An undecodable byte counts as one character that is no hyphen, which keeps the loop
            // moving.
            n = 1;
            cp = 0;
        }
        ++chars;
        if ((chars == 5 || chars == 8 || chars == 11) && cp != '-') return {};
        bytes += n;
    }
    return chars == 11 ? std::string(name.substr(0, bytes)) : std::string();
}

}  // namespace

std::string slugify(std::string_view text) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps slugs the same on every system: Turkish rules would turn "I" into a
    // dotless "ı", which the slug drops.
    lowered.toLower(icu::Locale::getRoot());

    std::string slug;
    for (int32_t i = 0; i < lowered.length();) {
        const UChar32 cp = lowered.char32At(i);
        i += U16_LENGTH(cp);
        char mapped = 0;
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
            mapped = static_cast<char>(cp);
        } else if (cp == '-' || cp == '_' || util::is_unicode_space(static_cast<uint32_t>(cp))) {
            mapped = '-';
        } else {
            mapped = accent_base(cp);
        }
        // Dropping comes before the hyphen test, so a dropped character does not split a run of
        // separators: "Ärger & Co_2" becomes "arger-co-2".
        if (mapped == 0) continue;
        if (mapped == '-' && (slug.empty() || slug.back() == '-')) continue;
        slug += mapped;
    }
    if (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (slug.empty()) return "untitled";
    // The slug is pure ASCII here, so cutting by bytes cannot split a character. Hyphens never
    // stand side by side or first, so removing one after the cut is enough and leaves text.
    if (slug.size() > kMaxSlugChars) {
        slug.resize(kMaxSlugChars);
        if (slug.back() == '-') slug.pop_back();
    }
    return slug;
}

std::string generate_filename(std::string_view title) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // tm_year counts from 1900 and tm_mon from 0: 124, 0 and 5 with the title "My Plan" give
    // "2024-01-05-my-plan.md". date_prefix recognises this date part on a later rename.
    return fmt::format("{:04}-{:02}-{:02}-{}.md", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       slugify(title));
}

Result<fs::path> ensure_unique_path(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t max_name = name_limit(path.parent_path());
    // The length is tested first because lstat also fails on an overlong name, which would then
    // look free.
    if (name.size() <= max_name && !exists_no_follow(path)) return path;
    // Reached only when the name must change; fit_stem needs valid UTF-8 to find character
    // boundaries.
    if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) {
        return fail("Invalid filename");
    }
    auto parts = paths::split_file_name(name);
    if (path == path.root_path()) return fail("Invalid path: no parent");
    const fs::path parent = path.parent_path();
    if (name.size() > max_name) {
        // Too long for the file system as it is: the stem gives way, the extension stays.
        const std::string tail = parts.extension ? "." + *parts.extension : std::string();
        fs::path shortened = parent / (TRY(fit_stem(parts.stem, tail, max_name)) + tail);
        if (!exists_no_follow(shortened)) return shortened;
    }
    // A numbered name always gets an extension: a taken "notes" becomes "notes-1.md".
    const std::string extension = parts.extension.value_or("md");
    for (int n = 1; n <= kMaxUniqueSuffix; ++n) {
        const std::string tail = fmt::format("-{}.{}", n, extension);
        // Fitted anew from the full stem for each number, since "-10.md" needs one byte more than
        // "-9.md".
        fs::path candidate = parent / (TRY(fit_stem(parts.stem, tail, max_name)) + tail);
        if (!exists_no_follow(candidate)) return candidate;
    }
    return fail("Could not find unique filename");
}

Result<fs::path> create_document_file(const fs::path& folder,
                                      const frontmatter::DocumentFrontmatter& record,
                                      std::string_view body) {
    fs::path target_folder = folder;
    const bool filed = record.category && !record.category->empty();
    // Reads the category without a check, so it may be called only when `filed` is true.
    const auto outside = [&] {
        return fail("The category " + quote_path(fs::path(*record.category)) +
                    " must be a folder inside the workspace.");
    };
    if (filed) {
        const fs::path category(*record.category);
        // Must come before the join: appending an absolute path would replace the folder instead
        // of extending it.
        if (!is_safe_category(category)) return outside();
        target_folder /= category;
        // A link among the category's folders may lead elsewhere: no folder is made there.
        if (!stays_inside(folder, target_folder)) return outside();
    }
    std::error_code ec;
    fs::create_directories(target_folder, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    // Judged again once the folders exist, so a link planted meanwhile is caught too.
    if (filed && !stays_inside(folder, target_folder)) return outside();

    const std::string title = record.title.value_or("document");
    // Built before a name is sought, so a record that cannot be combined leaves no file behind.
    const std::string content = TRY(frontmatter::combine_frontmatter_and_body(record, body));
    const fs::path wanted = target_folder / generate_filename(title);
    for (int round = 0; round < kMaxCreateRounds; ++round) {
        // Each round starts again from `wanted`, so suffixes do not pile up as "-1-1".
        const fs::path path = TRY(ensure_unique_path(wanted));
        auto outcome = create_new_file(path, content);
        if (outcome.clash == EEXIST) continue;  // another writer took the name: look again
        if (!outcome.status) return fail(outcome.status.error());
        log::info("Created document file: {}", quote_path(path));
        return path;
    }
    return fail("Could not find unique filename");
}

// Only works out the new path and moves nothing; an empty optional means the name already fits the
// title.
Result<std::optional<fs::path>> renamed_document_path(const fs::path& current,
                                                      std::string_view new_title) {
    std::error_code ec;
    // Follows links, so a dangling link is reported as missing.
    if (!fs::exists(current, ec)) {
        return fail("File does not exist: " + quote_path(current));
    }
    const std::string name = current.filename().native();
    if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) {
        return fail("Invalid filename");
    }
    log::info("rename_document_file: current={}, new_title={}", name, new_title);
    auto parts = paths::split_file_name(name);
    const std::string extension = parts.extension.value_or("md");
    // Keeps the date and extension and replaces the rest: with the title "New Plan",
    // "2024-01-05-old.md" becomes "2024-01-05-new-plan.md" and "notes.txt" becomes "new-plan.txt".
    const std::string new_name = date_prefix(name) + slugify(new_title) + "." + extension;
    log::info("rename_document_file: new_filename={}", new_name);
    // Must precede ensure_unique_path, which would find the document itself under that name and
    // add a number.
    if (new_name == name) {
        log::info("rename_document_file: no rename needed");
        return std::optional<fs::path>{};
    }
    if (current == current.root_path()) return fail("Invalid path: no parent");
    return std::optional<fs::path>{TRY(ensure_unique_path(current.parent_path() / new_name))};
}

Result<std::optional<fs::path>> rename_document_file(const fs::path& current,
                                                     std::string_view new_title) {
    for (int round = 0; round < kMaxCreateRounds; ++round) {
        // Worked out afresh each round, so a document that vanished meanwhile ends the loop with
        // an error.
        auto target = TRY(renamed_document_path(current, new_title));
        if (!target) return std::optional<fs::path>{};
        const int err = rename_no_replace(current, *target);
        if (err == EEXIST) continue;  // the free name was taken meanwhile: look again
        if (err != 0) return fail(system_error_text(err));
        log::info("Renamed document file: {} -> {}", quote_path(current), quote_path(*target));
        return target;
    }
    return fail("Could not find unique filename");
}

}  // namespace tavvel_lib::filesystem::operations
