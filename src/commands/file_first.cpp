/*
 * Reads and saves documents, settles the id a document carries, and manages the configuration
 * files of the data folder, for commands called by name. The first half holds the rules as
 * functions over path, database, config and guard; the handlers after it unpack arguments, fetch
 * the services and shape the answer. Text and raw saves meet in save_file_content, whose returned
 * time a client can send back with its next save to detect a foreign change. Both reads go through
 * read_judged, and the text read also leaves grants in the write guard for later saves.
 */
#include "commands/file_first.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "commands/args.hpp"
#include "convert/formats.hpp"
#include "database/document_rows.hpp"
#include "filesystem/atomic_write.hpp"
#include "filesystem/beneath.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/free_name.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/guarded_replace.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/supported_extensions.hpp"
#include "resources/resources.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "services/workspace/trash.hpp"
#include "tavvels/registry.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/verify.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::commands::file_first {
namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
using database::Connection;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

namespace {

// Follows links, so a link whose target is gone counts as missing. Every stat failure gives false,
// a folder that may not be searched included, not just a name that is absent.
bool has_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Cuts to whole milliseconds, the unit the client compares in: 1700000000 s and 123999999 ns give
// 1700000000123. Two writes within one millisecond therefore look equal here. A time before 1970
// gives nothing, which can never equal an expected value.
std::optional<int64_t> modified_ms(const fm::MtimeSnapshot& s) {
    if (s.seconds < 0) return std::nullopt;
    return s.seconds * 1000 + s.nanoseconds / 1000000;
}

Result<std::optional<std::string>> indexed_id(const Database& db, const std::string& path) {
    return database::document_rows::id_at_path(db, path);
}

std::string missing_file_message(const std::string& path) {
    return "File does not exist: " + filesystem::paths::display_name(path);
}

}  // namespace

// The order matters: a file that read_judged refuses, or whose bytes are not UTF-8, returns before
// either grant, so a failed read leaves the write guard as it was.
Result<std::string> read_document_file_inner(const fs::path& path, const ReadScope& scope,
                                             WriteGuard& guard) {
    auto text = TRY(read_judged(path, scope));
    if (!util::valid_utf8(text)) return fail(std::string(kNotTextMessage));
    // Opened while writable: stays savable until the program exits, whatever the roots do.
    if (guard.is_write_allowed(path, scope.config)) guard.allow_path_transient(path);
    guard.grant_for_read(path);
    return text;
}

Result<std::optional<int64_t>> save_file_content(const fs::path& path, std::string_view content,
                                                 std::optional<int64_t> expected_modified_ms,
                                                 const TavvelConfig& config,
                                                 const WriteGuard& guard, bool create_only) {
    // Resolved once (a link at the path leads to its document); from here on the folder's
    // descriptor and the name in it are all that is written.
    const auto target = TRY(guard.resolve_write(path, config));
    // A missing folder is reported as such and not created.
    if (target.parent_missing) return fail(filesystem::system_error_text(ENOENT));
    std::optional<fm::MtimeSnapshot> snapshot;
    if (expected_modified_ms) {
        // Taken through the folder's descriptor, like the write below, so check and rename concern
        // the same folder even if its path is moved meanwhile. A file that has vanished has no
        // snapshot and is refused as changed, not created anew. The comparison is between
        // optionals, so a file dated before 1970 is refused too.
        snapshot = fm::snapshot_mtime_at(target.parent.get(), target.leaf);
        if (!snapshot || modified_ms(*snapshot) != expected_modified_ms) {
            return fail(ErrorKind::ChangedOnDisk, std::string(kChangedOnDiskMessage));
        }
    }
    // The rename would replace a file its owner made read-only; writing in place would not.
    struct stat st {};
    // Only an existing file is asked for write permission; a new name has none to check. The errno
    // used below is the one faccessat has just set, so no other call may come between.
    if (filesystem::beneath::stat_at(target.parent.get(), target.leaf, st) &&
        ::faccessat(target.parent.get(), target.leaf.c_str(), W_OK, 0) != 0) {
        return fail(filesystem::system_error_text(errno));
    }
    fm::MtimeSnapshot result;
    // The snapshot goes along so that a change after the check above is still noticed, and at full
    // precision, not in milliseconds. It is empty when the client sent no time, and then nothing
    // is compared.
    auto written =
        fm::replace_file_guarded_at(target.parent.get(), target.leaf, filesystem::paths::norm(path),
                                    content, snapshot, &result, create_only);
    // Replaces the lower layer's wording, so the client gets one message whether the change was
    // found before the write or during it. Other errors pass on unchanged through the TRY below.
    if (!written && written.error().is(ErrorKind::ChangedOnDisk)) {
        return fail(ErrorKind::ChangedOnDisk, std::string(kChangedOnDiskMessage));
    }
    TRY(written);
    return modified_ms(result);
}

// Looks for an id without writing one: first in the file, then in the index row of the path, and
// last a newly generated one. The last two are marked ephemeral because the file itself does not
// carry them; commit_document_id is the step that puts an id on disk. A file type that cannot hold
// frontmatter skips the first source, so its answer is always ephemeral.
Result<DocumentIdPeek> peek_with_index_fallback(const Database& db, const std::string& path) {
    if (!has_metadata(path)) return fail(missing_file_message(path));
    if (fm::can_have_frontmatter(path)) {
        if (auto id = fm::read_frontmatter_id(path)) return DocumentIdPeek{std::move(*id), false};
    }
    std::string fresh = fm::generate_document_id();
    if (auto row = TRY(indexed_id(db, path))) return DocumentIdPeek{std::move(*row), true};
    return DocumentIdPeek{std::move(fresh), true};
}

// Accepts 1 to 64 code points of letters, digits, "-", "." and "_", with at least one letter or
// digit and no leading "-". So "nda-2.1" passes, while "-nda", "a/b", "a b" and "..." are refused.
// The limit counts code points, not bytes: 64 two-byte letters, 128 bytes, still pass.
Status validate_candidate_id(std::string_view candidate) {
    const auto refuse = [] { return fail(std::string(kBadCandidateMessage)); };
    std::size_t chars = 0;
    bool any_alphanumeric = false;
    for (std::size_t i = 0; i < candidate.size();) {
        uint32_t cp = 0;
        // A length of zero means the bytes at this place are not valid UTF-8. It must be refused,
        // since adding it to the index would keep the loop here forever.
        const std::size_t len = util::decode_utf8_at(candidate, i, cp);
        if (len == 0) return refuse();
        if (chars == 0 && cp == '-') return refuse();
        const auto c = static_cast<UChar32>(cp);
        const int8_t type = u_charType(c);
        // Wider than ASCII: alphabetic characters of any script count, and so do the three Unicode
        // number categories, so "½" is taken as alphanumeric. The property is asked for beside the
        // category because it also covers characters, such as some combining vowel signs, that are
        // not in a letter category.
        const bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                  type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                                  type == U_OTHER_NUMBER;
        if (!alphanumeric && cp != '-' && cp != '.' && cp != '_') return refuse();
        any_alphanumeric = any_alphanumeric || alphanumeric;
        if (++chars > 64) return refuse();
        i += len;
    }
    if (chars == 0 || !any_alphanumeric) return refuse();
    return ok();
}

// Validates the candidate before touching the disk, then lets the file decide: the id that comes
// back is the one ensure_frontmatter_id_with_candidate settled on, which need not be the
// candidate. Callers must go on with the returned id.
Result<DocumentIdCommit> commit_document_id(Database& db, const std::string& path,
                                            std::string_view candidate, const TavvelConfig& config,
                                            const WriteGuard& guard) {
    TRY(validate_candidate_id(candidate));
    if (!has_metadata(path)) return fail(missing_file_message(path));
    // Only a file that is about to be written needs the guard's word.
    if (!fm::read_frontmatter_id(path)) TRY(guard.check_writes({path}, config));
    const fm::WriteScope scope{guard, config};
    auto outcome = TRY(fm::ensure_frontmatter_id_with_candidate(path, candidate, scope));
    if (outcome.differs) {
        // The index may still know this path under another id. With "a" settled for the file and
        // "c" in the row, the row's "c" is reconciled to "a"; a missing or equal row needs
        // nothing.
        const auto row = TRY(indexed_id(db, path));
        if (row && *row != outcome.id) {
            auto kept =
                services::file_scanner::reconcile_document_identity(db, outcome.id, path, *row);
            // Only logged: the id of the file is already settled by now, so failing the command
            // would hide a valid answer from the caller.
            if (!kept) {
                log::warn("identity reconcile failed for {}: {}", path, kept.error().message());
            }
        }
    }
    return DocumentIdCommit{std::move(outcome.id), outcome.differs};
}

// A missing file can still be answered from the index, which lets a caller name a document that
// was deleted or moved away. For a file that exists the index is not asked: its own id counts, and
// one is ensured when it has none. Unlike the peek, this call may therefore write, which is why
// the guard is asked first when no id can be read.
Result<std::string> get_document_id(const Database& db, const std::string& path,
                                    const TavvelConfig& config, const WriteGuard& guard) {
    if (!has_metadata(path)) {
        if (auto row = TRY(indexed_id(db, path))) return std::move(*row);
        log::warn("cannot resolve document_id for {}: missing and not indexed", path);
        return fail("Cannot resolve document_id: file does not exist and is not indexed (" +
                    filesystem::paths::display_name(path) + ")");
    }
    if (!fm::read_frontmatter_id(path)) TRY(guard.check_writes({path}, config));
    return fm::ensure_frontmatter_id(path, fm::WriteScope{guard, config});
}

fs::path private_user_config(const shell::Invocation& inv) {
    const auto& base = inv.app().folders().user_config;
    // An empty base must stay empty: joined with "tavvel" it would become a relative path,
    // resolved against whatever the current directory happens to be.
    return base.empty() ? base : base / "tavvel";
}

Result<std::optional<std::string>> get_document_path(const Database& db,
                                                     std::string_view document_id) {
    return database::document_rows::path_of(db, document_id);
}

std::string config_file_slug(std::string_view text) {
    std::string out;
    // Starts as true, as if a "-" had just been written, so leading punctuation adds none;
    // afterwards it folds a run into a single "-". "  Q3 Plan (é)" becomes "q3-plan-" in the loop,
    // and the trim after it leaves "q3-plan". A text such as "éé" gives an empty slug, which the
    // caller has to handle.
    bool separator = true;
    util::for_each_scalar(text, [&](uint32_t cp, std::size_t, std::size_t) {
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
            out += static_cast<char>(cp);
            separator = false;
        } else if (cp >= 'A' && cp <= 'Z') {
            out += static_cast<char>(cp - 'A' + 'a');
            separator = false;
        } else if (!separator) {
            out += '-';
            separator = true;
        }
    });
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

namespace {

constexpr std::string_view kStarterResource = "starters/tavvel.yaml";
constexpr std::string_view kSlugPlaceholder = "__SLUG__";
constexpr std::string_view kNamePlaceholder = "__NAME__";

// Searching resumes after the inserted text, so a replacement that contains the placeholder is not
// expanded again and the loop ends. The placeholder must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string starter_tavvel_text(std::string_view id, std::string_view name) {
    const auto starter = resources::find(kStarterResource);
    TAVVEL_VERIFY(starter.has_value(), "the starter tavvel is compiled in");
    std::string text(*starter);
    // Quoted, so a name such as "Review: NDA" or "null" stays the text the user typed.
    replace_all(text, kSlugPlaceholder, util::yaml::double_quoted(id));
    // Runs after the id pass, so a typed name that contains "__SLUG__" is kept as text. In the
    // other order that part of the name would be replaced by the quoted id and break the scalar.
    replace_all(text, kNamePlaceholder, util::yaml::double_quoted(name));
    return text;
}

Json to_json(const ConfigFolderScan& scan) {
    return Json{{"path", scan.path}, {"files", scan.files}, {"dirs", scan.dirs}};
}

}  // namespace tavvel_lib::commands::file_first

namespace tavvel_lib::commands {
namespace {

namespace ff = file_first;
namespace fs = std::filesystem;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
using services::file_scanner::FileScanner;

ff::ReadScope read_scope(const shell::Invocation& inv, const TavvelConfig& config) {
    return ff::ReadScope{config, ff::private_user_config(inv)};
}

// The modification time the client last saw, when it sent one. No file has a time beyond
// the signed range, so such a value can only name another version of the file.
Result<std::optional<int64_t>> expected_modified_ms(std::optional<uint64_t> expected) {
    if (!expected) return std::optional<int64_t>{};
    // Checked before the cast, which would turn a larger value negative: 9223372036854775807 still
    // passes, one more is answered as a changed file.
    if (*expected > static_cast<uint64_t>(INT64_MAX)) {
        return fail(ErrorKind::ChangedOnDisk, std::string(ff::kChangedOnDiskMessage));
    }
    return std::optional<int64_t>{static_cast<int64_t>(*expected)};
}

Result<std::optional<int64_t>> expected_modified_ms(const shell::Invocation& inv) {
    return expected_modified_ms(TRY(opt_arg<uint64_t>(inv, "expectedModifiedMs")));
}

// The same time sent as a header beside raw bytes: decimal digits only.
Result<std::optional<int64_t>> expected_modified_ms_header(const shell::Invocation& inv) {
    constexpr std::string_view key = "expectedModifiedMs";
    const auto text = TRY(opt_header_text(inv, key));
    if (!text) return std::optional<int64_t>{};
    uint64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, value);
    // All three tests are needed. from_chars stops at the first non-digit without an error, so
    // "12ab" is caught only by the end position; for an unsigned value it takes no sign or leading
    // space; and a number beyond 64 bits sets ec. An empty header is refused, whereas an absent
    // one means no check.
    if (text->empty() || ec != std::errc() || at != end) {
        return fail(invalid_args(inv, key, "the header is not a whole number of milliseconds"));
    }
    return expected_modified_ms(value);
}

Json saved_answer(const std::optional<int64_t>& written_ms) {
    return Json{{"modifiedMs", written_ms ? Json(*written_ms) : Json(nullptr)}};
}

Result<Json> read_document_file_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return Json(TRY(ff::read_document_file_inner(path, read_scope(inv, *config), *guard)));
}

Result<Json> save_document_file_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto content = TRY(arg<std::string>(inv, "content"));
    auto expected_ms = TRY(expected_modified_ms(inv));
    // A new document: the name is taken only while it is free.
    const bool create_only = TRY(opt_arg<bool>(inv, "createOnly")).value_or(false);
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // The time of this very write, so the next save compares against it and not against a
    // newer file another program may have put there since.
    return saved_answer(
        TRY(ff::save_file_content(path, content, expected_ms, *config, *guard, create_only)));
}

// Goes through the same read judgement as the text read but accepts any bytes and grants nothing
// to the write guard. The answer is raw bytes, not JSON.
Result<shell::Bytes> read_binary_file_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto config = svc.config.get();
    auto bytes = TRY(ff::read_judged(path, read_scope(inv, *config)));
    return shell::Bytes(bytes.begin(), bytes.end());
}

// The bytes come either as the JSON array "contents" or as the raw-bytes payload with the
// path (and the time the client saw) in request headers; both take the one save below.
Result<Json> save_binary_file_command(const Services& svc, shell::Invocation& inv) {
    std::string path;
    // Declared outside the branch because contents may point at it, and the view handed to the
    // save reads through that pointer.
    shell::Bytes numbers;
    const shell::Bytes* contents = inv.bytes();
    std::optional<int64_t> expected_ms;
    if (contents) {
        path = TRY(path_header(inv, "filePath"));
        expected_ms = TRY(expected_modified_ms_header(inv));
    } else {
        path = TRY(path_arg(inv, "filePath"));
        numbers = TRY(arg<shell::Bytes>(inv, "contents"));
        contents = &numbers;
        expected_ms = TRY(expected_modified_ms(inv));
    }
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    const std::string_view bytes(reinterpret_cast<const char*>(contents->data()), contents->size());
    // Leaves create_only at its default of false, so an existing file is replaced here, subject to
    // the time check if a time was sent.
    return saved_answer(TRY(ff::save_file_content(path, bytes, expected_ms, *config, *guard)));
}

// True for folders as well as files. A stat that fails for any reason answers false, not an error.
Result<Json> file_exists_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    struct stat st {};
    return Json(::stat(path.c_str(), &st) == 0);
}

Result<Json> get_file_info_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    return Json(TRY(FileScanner::get_file_info(path)));
}

// Answers one boolean per path in the order given, so the caller can match them by position. A
// path that cannot be examined is false, the same as a plain file.
Result<Json> check_paths_are_directories_command(shell::Invocation& inv) {
    auto paths = TRY(path_list_arg(inv, "paths"));
    Json out = Json::array();
    for (const auto& p : paths) {
        struct stat st {};
        out.push_back(::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
    return out;
}

Result<Json> get_supported_extensions_command(shell::Invocation&) {
    return Json(filesystem::supported_extensions::SupportedExtensions::canonical(
        tavvel_lib::convert::formats::extensions()));
}

Result<Json> peek_or_generate_document_id_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto db = svc.db.get();
    auto peek = TRY(ff::peek_with_index_fallback(*db, path));
    return Json{{"id", peek.id}, {"ephemeral", peek.ephemeral}};
}

Result<Json> commit_document_id_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto candidate = TRY(arg<std::string>(inv, "candidateId"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    auto commit = TRY(ff::commit_document_id(*db, path, candidate, *config, *guard));
    return Json{{"id", commit.id}, {"diskIdChanged", commit.disk_id_changed}};
}

Result<Json> get_document_id_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return Json(TRY(ff::get_document_id(*db, path, *config, *guard)));
}

Result<Json> get_document_path_command(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "documentId"));
    auto db = svc.db.get();
    auto found = TRY(ff::get_document_path(*db, id));
    return found ? Json(*found) : Json(nullptr);
}

// An exact comparison, made before the name is joined to the data folder. Without it a name such
// as "../other", or an absolute path, would lead the scan or the create out of that folder.
Status recognized_folder(std::string_view folder) {
    if (folder != ff::kConfigFolder)
        return fail("Not a recognized config folder: " + std::string(folder));
    return {};
}

Result<Json> list_app_data_config_files_command(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    const fs::path settings = config->app_data() / "settings.yaml";
    Json out = Json::array();
    struct stat st {};
    // No settings file is a normal state, answered with an empty list. One that exists but cannot
    // be described gives the same list, with a warning in the log.
    if (::stat(settings.c_str(), &st) != 0) return out;
    auto info = FileScanner::get_file_info(settings);
    if (!info) {
        log::warn("Failed to stat config file {}: {}", util::debug_quoted(settings.string()),
                  info.error().message());
        return out;
    }
    out.push_back(Json(*info));
    return out;
}

Result<Json> scan_config_folder_command(const Services& svc, shell::Invocation& inv) {
    const auto folder_name = TRY(arg<std::string>(inv, "folderName"));
    auto config = svc.config.get();
    TRY(recognized_folder(folder_name));
    const fs::path folder = config->app_data() / folder_name;
    ff::ConfigFolderScan scan;
    struct stat st {};
    // A folder not created yet is no error: the answer still names where it would be, with both
    // lists empty.
    if (::stat(folder.c_str(), &st) != 0) {
        scan.path = util::lossy_utf8(folder.string());
        return ff::to_json(scan);
    }
    FileScanner(folder).scan_dir(folder, scan.files);
    services::file_scanner::scan_dirs_recursive(folder, folder, scan.dirs);
    scan.path = filesystem::paths::norm(folder);
    return ff::to_json(scan);
}

// A failed reload is logged and not returned, because the file has already been created or trashed
// by then and the command did its work.
void reload_after(tavvels::registry::TavvelRegistry& registry, std::string_view what) {
    if (auto reloaded = registry.reload(); !reloaded)
        log::warn("Registry reload after {} failed: {}", what, reloaded.error().message());
}

Result<Json> create_config_file_command(const Services& svc, shell::Invocation& inv) {
    const auto folder_name = TRY(arg<std::string>(inv, "folderName"));
    const auto name_arg = TRY(arg<std::string>(inv, "name"));
    auto config = svc.config.get();
    auto registry = svc.tavvels.get();
    const std::string name(text::trim_space(name_arg));
    if (name.empty()) return fail("Name cannot be empty");
    TRY(recognized_folder(folder_name));
    const fs::path folder = config->app_data() / folder_name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    // The slug only shapes the file name; the trimmed name goes into the file as typed. A name
    // without ASCII letters or digits has no slug and is refused.
    const std::string slug = ff::config_file_slug(name);
    if (slug.empty()) return fail("Name must contain at least one alphanumeric character");

    // Each candidate is created only while its name is free, so two creates at once, or a
    // link left at a name, never lose a file: a taken name moves on to the next number.
    std::optional<fs::path> created;
    for (int n = 1; n <= 99 && !created; ++n) {
        const std::string id = filesystem::free_name::numbered_stem(slug, n);
        const fs::path path = folder / (id + ".yaml");
        // A false result means the name is taken and the loop goes on; a real error, such as a
        // full disk, leaves through TRY at once instead of being retried 99 times. The text is
        // built for each attempt so that the id inside always equals the file's stem.
        if (TRY(filesystem::atomic_create(path, ff::starter_tavvel_text(id, name)))) created = path;
    }
    if (!created)
        return fail("Could not find a free filename for '" + slug + "' (tried up to -99)");
    reload_after(*registry, "create");
    return Json(TRY(FileScanner::get_file_info(*created)));
}

Result<Json> delete_config_file_command(const Services& svc, shell::Invocation& inv) {
    const auto path_text = TRY(path_arg(inv, "path"));
    auto config = svc.config.get();
    auto registry = svc.tavvels.get();
    const fs::path path(path_text);
    struct stat st {};
    // Also keeps a folder from being trashed; a link passes if it leads to a regular file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("Not a file: " + filesystem::paths::display_name(path));
    std::error_code ec;
    // Both sides are resolved before they are compared, so "..", links and different spellings of
    // the data folder cannot change the outcome.
    const fs::path file = fs::canonical(path, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    const fs::path data = fs::canonical(config->app_data(), ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    // The parent must be the folder itself: "tavvels/a.yaml" can be deleted, "tavvels/sub/a.yaml"
    // and the settings file cannot. What is trashed is the resolved file, not a link that led to
    // it.
    if (file.parent_path() != data / ff::kConfigFolder)
        return fail("Path is not under a deletable config folder: " + path_text);
    TRY(services::workspace_files::move_to_system_trash(file));
    reload_after(*registry, "delete");
    return Json(nullptr);
}

}  // namespace

// The strings are the names callers use, so a handler can be renamed freely but its string cannot.
// Handlers come with or without the Services parameter, and get_supported_extensions, which takes
// no arguments, is the one registered as Sync.
void register_file_first_commands(CommandTable& table) {
    const auto async = CommandMode::Async;
    const auto ws = Subsystem::Workspace;
    table.add("read_document_file", ws, async, read_document_file_command);
    table.add("save_document_file", ws, async, save_document_file_command);
    table.add("read_binary_file", ws, async, read_binary_file_command);
    table.add("save_binary_file", ws, async, save_binary_file_command);
    table.add("file_exists", ws, async, file_exists_command);
    table.add("get_file_info", ws, async, get_file_info_command);
    table.add("check_paths_are_directories", ws, async, check_paths_are_directories_command);
    table.add("get_supported_extensions", ws, CommandMode::Sync, get_supported_extensions_command);
    table.add("peek_or_generate_document_id", ws, async, peek_or_generate_document_id_command);
    table.add("commit_document_id", ws, async, commit_document_id_command);
    table.add("get_document_id", ws, async, get_document_id_command);
    table.add("get_document_path", ws, async, get_document_path_command);
    table.add("list_app_data_config_files", ws, async, list_app_data_config_files_command);
    table.add("scan_config_folder", ws, async, scan_config_folder_command);
    table.add("create_config_file", ws, async, create_config_file_command);
    table.add("delete_config_file", ws, async, delete_config_file_command);
}

}  // namespace tavvel_lib::commands
