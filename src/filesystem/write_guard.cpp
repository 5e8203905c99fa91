/*
 * Decides whether a path may be written and, if so, hands back open folder descriptors to write
 * through. A path is made canonical first, then matched with a grant: a configured root, an
 * allowed folder or a single allowed file. judge_private has the last word and refuses the
 * program's own files whatever the grant. User gestures feed the file grants and are also kept in
 * a registry on disk, from which grant_for_read can renew a grant in a later run. Each list of
 * grants has its own mutex, and the code here never holds two of them at once.
 */
#include "filesystem/write_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "filesystem/clock_text.hpp"
#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/root_rules.hpp"
#include "filesystem/workspace_config.hpp"
#include "text/case_fold.hpp"
#include "util/log.hpp"

namespace tavvel_lib::filesystem::write_guard {
namespace fs = std::filesystem;

namespace {

// Entries must be in lower case, because is_private_app_file lower-cases the name it compares with
// them.
constexpr std::string_view kPrivateNames[] = {"settings.yaml", "gesture-opens.json", "tavvel.db",
                                              "prompts.yaml", "restore-pending"};
// Links followed while resolving one path before it counts as a loop.
constexpr int kMaxLinkHops = 40;

// Succeeds only for a path that exists; callers that accept a path yet to be created use
// canonicalize_for_write.
std::optional<fs::path> os_canonical(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return c;
}

// lstat looks at the link itself, so a link whose target is gone still counts.
bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A bare relative name passes this test although its parent_path is empty, so callers have to cope
// with an empty parent.
bool has_parent(const fs::path& p) { return !(p.empty() || p == p.root_path()); }

// Equality as containment both ways, so it follows the same component rule as the grant tests.
bool same_components(const fs::path& a, const fs::path& b) {
    return paths::path_contains(a, b) && paths::path_contains(b, a);
}

// Drops "." components and trailing separators, which the walk below would take for names.
fs::path without_dots(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        // A trailing separator shows up as an empty last component. "/a/./b/" becomes "/a/b",
        // while ".." is kept.
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

std::optional<fs::path> canonicalize(const fs::path& path, int hops) {
    if (hops > kMaxLinkHops) return std::nullopt;
    if (auto c = os_canonical(path)) return c;
    for (const auto& part : path) {
        // Below a missing or dangling component, ".." has no definite meaning, and cancelling it
        // by text could name a different folder than the system would.
        if (part == "..") return std::nullopt;
    }
    std::vector<fs::path> names;  // innermost first
    fs::path current = without_dots(path);
    std::optional<fs::path> base;
    while (!base) {
        // This comes before the name is collected: the path has already failed to resolve, so a
        // link found here would otherwise pass for a missing name inside its own folder.
        if (is_link(current)) {
            // A dangling link: judge it by where it points, never by where it stands.
            std::error_code ec;
            fs::path target = fs::read_symlink(current, ec);
            if (ec) return std::nullopt;
            // A relative link target counts from the folder that holds the link, not from the
            // working directory.
            if (target.is_relative()) target = current.parent_path() / target;
            // The names below the link go back on in outer-to-inner order, the reverse of how they
            // were collected.
            for (auto it = names.rbegin(); it != names.rend(); ++it) target /= *it;
            return canonicalize(target, hops + 1);
        }
        fs::path name = current.filename();
        if (name.empty()) return std::nullopt;
        names.push_back(std::move(name));
        if (!has_parent(current)) return std::nullopt;
        current = current.parent_path();
        // A bare relative name that does not exist ends here; it is not resolved against the
        // working directory.
        if (current.empty()) return std::nullopt;
        base = os_canonical(current);
    }
    fs::path out = *base;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == "." || *it == "..") return std::nullopt;
        out /= *it;
    }
    return out;
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the length does not
// change.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A path's text as the trust registry test compares it: lossy UTF-8, backslashes as "/",
// lower-cased.
std::string registry_form(const fs::path& path) {
    std::string text = paths::norm(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text::lower_full(text);
}

// The registry file's temporary sibling: its extension replaced by "json.tmp".
fs::path registry_temp_path(const fs::path& file) {
    // gesture-opens.json gives gesture-opens.json.tmp, which is_private_app_file also covers in
    // the data folder because a "." follows the reserved name. Staying in the same folder lets the
    // rename replace the file in one step.
    fs::path tmp = file;
    tmp.replace_extension("json.tmp");
    return tmp;
}

// The bytes go to the temporary file first and are renamed over the registry, so a failed write
// leaves the previous registry in place.
Status write_registry_file(const fs::path& file, const std::string& bytes) {
    const fs::path tmp = registry_temp_path(file);
    // O_NOFOLLOW makes the open fail if a link sits at the temporary name. The mode applies only
    // when the file is created.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_error_text(errno));
    if (const int err = write_all_and_close(fd, bytes); err != 0) {
        ::unlink(tmp.c_str());
        return fail(system_error_text(err));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        // errno is saved before unlink, which may overwrite it.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(system_error_text(err));
    }
    return ok();
}

// Has no failure of its own: an unreadable or malformed file gives an empty registry.
// registry_file is set before any return, so later gestures are saved to the same place.
GestureRegistry load_registry(const fs::path& file) {
    GestureRegistry registry;
    registry.registry_file = file;
    auto text = read_whole_file(file, kMaxAppFileBytes);
    // A file that cannot be read, such as one not yet created, is passed over silently; only
    // contents that do not parse are worth a warning.
    if (!text) return registry;
    auto parsed = util::json::parse_strict(*text);
    Result<GestureRegistryFile> contents =
        parsed ? GestureRegistryFile::from_json(*parsed)
               : Result<GestureRegistryFile>(tl::unexpected(parsed.error()));
    if (!contents) {
        log::warn("gesture registry {} unreadable, starting empty: {}", paths::norm(file),
                  contents.error().message());
        return registry;
    }
    registry.entries = std::move(contents->entries);
    return registry;
}

}  // namespace

Result<GestureEntry> GestureEntry::from_json(const Json& value) {
    auto reader = TRY(util::json::ObjectReader::open(value, "struct GestureEntry"));
    GestureEntry e;
    e.path = TRY(reader.required<std::string>("path"));
    e.at = TRY(reader.required<std::string>("at"));
    return e;
}

void to_json(Json& j, const GestureEntry& e) {
    j = Json::object();
    j["path"] = e.path;
    j["at"] = e.at;
}

// The version has to be present, but load_registry takes over only the entries; remember_gesture
// writes version 1.
Result<GestureRegistryFile> GestureRegistryFile::from_json(const Json& value) {
    auto reader = TRY(util::json::ObjectReader::open(value, "struct GestureRegistryFile"));
    GestureRegistryFile f;
    f.version = TRY(reader.required<uint32_t>("version"));
    f.entries = TRY(reader.required<std::vector<GestureEntry>>("entries"));
    return f;
}

void to_json(Json& j, const GestureRegistryFile& f) {
    j = Json::object();
    j["version"] = f.version;
    j["entries"] = f.entries;
}

// Compares exact text, so the path must already be canonical; remember_gesture stores the same
// paths::norm form.
bool GestureRegistry::contains(const std::vector<GestureEntry>& entries,
                               const fs::path& canonical) {
    const std::string text = paths::norm(canonical);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const GestureEntry& e) { return e.path == text; });
}

// The shared first step of granting and checking, so that one file reached through different links
// ends up under one spelling. The path need not exist.
std::optional<fs::path> canonicalize_for_write(const fs::path& path) {
    return canonicalize(path, 0);
}

bool is_trust_registry_path(const fs::path& app_data, const fs::path& path) {
    // Compared without case: on a file system that ignores case, TRUST.YAML is the registry.
    std::string folder = registry_form(app_data);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    std::string text = registry_form(path);
    while (!text.empty() && text.back() == '/') text.pop_back();
    // The slash added to the prefix test keeps neighbours out: with the data folder /d, /d/trust/a
    // matches and /d/trustees does not.
    const std::string trust_dir = folder + "/trust";
    return text == folder + "/trust.yaml" || text == trust_dir ||
           text.rfind(trust_dir + "/", 0) == 0;
}

bool is_private_app_file(const fs::path& app_data, const fs::path& path) {
    // Only direct children of the data folder qualify; a settings.yaml in a subfolder does not.
    if (!has_parent(path) || !same_components(path.parent_path(), app_data)) return false;
    const std::string name = path.filename().native();
    if (name.empty() || !valid_utf8(name)) return false;
    const std::string lower = lower_ascii(name);
    for (const std::string_view reserved : kPrivateNames) {
        if (lower == reserved) return true;
        // A reserved name followed by "." or "-" is private too: settings.yaml.bak and tavvel.db-x
        // match, settings.yaml2 does not.
        if (lower.size() > reserved.size() && lower.compare(0, reserved.size(), reserved) == 0) {
            const char next = lower[reserved.size()];
            if (next == '.' || next == '-') return true;
        }
    }
    return false;
}

namespace {

// `app_data_canonical` is the data folder's canonical path, when it resolves.
bool is_app_private_path_of(const fs::path& path, const fs::path& configured,
                            const std::optional<fs::path>& app_data_canonical) {
    auto t = canonicalize_for_write(path);
    // Both sides are canonical or neither is. Mixing the forms could miss a match when a link lies
    // on the way to the data folder.
    const bool both = app_data_canonical && t;
    const fs::path app_data = both ? *app_data_canonical : configured;
    const fs::path target = both ? *t : path;
    // The middle test covers the data folder itself and the folders above it, since moving one of
    // those would carry the private files along.
    return is_trust_registry_path(app_data, target) || paths::path_contains(target, app_data) ||
           is_private_app_file(app_data, target);
}

}  // namespace

// Resolves the data folder on each call; the snapshot carries that result for resolve_write
// instead.
bool is_app_private_path(const fs::path& path, const TavvelConfig& config) {
    return is_app_private_path_of(path, config.app_data(),
                                  canonicalize_for_write(config.app_data()));
}

WriteGuard::WriteGuard() = default;

WriteGuard::WriteGuard(GestureRegistry registry) : gestures_(std::move(registry)) {}

// Loaded entries are not yet file grants: they fill gestures_ alone, and resolve_write does not
// look there until grant_for_read or a new gesture has added the path.
std::shared_ptr<WriteGuard> WriteGuard::with_gesture_registry(const fs::path& file) {
    return std::shared_ptr<WriteGuard>(new WriteGuard(load_registry(file)));
}

// Grants one file for this run and records it for later ones. The file lock is released before
// remember_gesture, which takes another mutex and may write to disk.
void WriteGuard::allow_path(const fs::path& path) {
    auto canonical = canonicalize_for_write(path);
    if (!canonical) return;
    {
        util::MutexLock lock(files_mutex_);
        allowed_files_.insert(canonical->native());
    }
    remember_gesture(*canonical);
}

// The same grant without the registry entry, so it ends with this object.
void WriteGuard::allow_path_transient(const fs::path& path) {
    auto canonical = canonicalize_for_write(path);
    if (!canonical) return;
    util::MutexLock lock(files_mutex_);
    allowed_files_.insert(canonical->native());
}

// The folder must exist, since a folder grant is later opened and used as the base for what lies
// beneath it. Repeated grants are stored once.
void WriteGuard::allow_dir(const fs::path& path) {
    auto canonical = os_canonical(path);
    if (!canonical) return;
    util::MutexLock lock(dirs_mutex_);
    if (std::find(allowed_dirs_.begin(), allowed_dirs_.end(), *canonical) == allowed_dirs_.end()) {
        allowed_dirs_.push_back(*canonical);
    }
}

void WriteGuard::note_drop(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            if (auto canonical = os_canonical(path)) {
                util::MutexLock lock(dropped_mutex_);
                // A dropped folder is only remembered for was_dropped_dir; this alone lets nothing
                // inside it be written.
                dropped_dirs_.insert(*canonical);
            }
        } else {
            allow_path(path);
        }
    }
}

// Renews the grant of a file that a gesture named before, perhaps in an earlier run. A path not in
// the registry gains nothing.
void WriteGuard::grant_for_read(const fs::path& path) {
    auto canonical = canonicalize_for_write(path);
    if (!canonical) return;
    bool listed;
    {
        util::MutexLock lock(gestures_mutex_);
        listed = GestureRegistry::contains(gestures_.entries, *canonical);
    }
    // The registry lock has to be released by now, because remember_gesture at the end takes the
    // same mutex.
    if (!listed) return;
    {
        util::MutexLock lock(files_mutex_);
        allowed_files_.insert(canonical->native());
    }
    remember_gesture(*canonical);
}

// Keeps the entries in order of use, oldest first and without duplicates: with A, B, C stored,
// remembering A gives B, C, A. The mutex is held through the save, so two saves of this object
// cannot mix in the one temporary file.
void WriteGuard::remember_gesture(const fs::path& canonical) {
    const std::string text = paths::norm(canonical);
    util::MutexLock lock(gestures_mutex_);
    auto& entries = gestures_.entries;
    // A path that is already the newest keeps its old time, which spares a disk write when the
    // same file is used repeatedly.
    if (!entries.empty() && entries.back().path == text) return;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const GestureEntry& e) { return e.path == text; }),
                  entries.end());
    entries.push_back({text, utc_now_with_offset()});
    // The surplus is cut from the front, so the entries used longest ago are forgotten first.
    if (entries.size() > kMaxGestureEntries) {
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(
                                                             entries.size() - kMaxGestureEntries));
    }
    // Without a file the registry lives in memory only.
    if (!gestures_.registry_file) return;
    std::string bytes;
    try {
        Json j = GestureRegistryFile{1, entries};
        bytes = j.dump(2);
    } catch (const std::exception& e) {
        log::warn("gesture registry not serialized: {}", e.what());
        return;
    }
    // A failed save is only logged: the entry remains in memory and goes out with the next
    // successful save.
    if (auto saved = write_registry_file(*gestures_.registry_file, bytes); !saved) {
        log::warn("gesture registry {} not saved: {}", paths::norm(*gestures_.registry_file),
                  saved.error().message());
    }
}

// Matches the dropped folder itself, not the folders inside it.
bool WriteGuard::was_dropped_dir(const fs::path& path) const {
    auto canonical = os_canonical(path);
    if (!canonical) return false;
    util::MutexLock lock(dropped_mutex_);
    return dropped_dirs_.count(*canonical) > 0;
}

std::vector<fs::path> WriteGuard::canonical_roots(const TavvelConfig& config) const {
    std::vector<fs::path> roots;
    auto user = config.load_user_config_with_recovery();
    // Without a readable configuration there are no roots, so only folder and file grants remain.
    if (!user) return roots;
    for (const auto& root : user->workspaces.roots) {
        auto resolved = WorkspaceConfig::resolve_path(root.path);
        // A hand-written "/" or "/proc" would open the whole disk; the private-file rule
        // still keeps the program's own folders out of any other root.
        if (resolved && !root_rules::system_refusal(*resolved)) {
            roots.push_back(std::move(*resolved));
        }
    }
    return roots;
}

// Tests the grants by path alone: a root or an allowed folder itself passes, and private files are
// not looked for. Callers must rule those out first, as is_gesture_allowed does.
bool WriteGuard::is_write_allowed_with_mode(const fs::path& path,
                                            const std::vector<fs::path>& roots) const {
    auto canonical = canonicalize_for_write(path);
    if (!canonical) return false;
    for (const auto& root : roots) {
        if (paths::path_contains(root, *canonical)) return true;
    }
    {
        util::MutexLock lock(files_mutex_);
        if (allowed_files_.count(canonical->native()) > 0) return true;
    }
    util::MutexLock lock(dirs_mutex_);
    for (const auto& dir : allowed_dirs_) {
        if (paths::path_contains(dir, *canonical)) return true;
    }
    return false;
}

namespace {

// The old question "may this be written" still admits a root itself (its files may be);
// only resolve_write, which the moves use, refuses it as a target.
bool is_a_root(const fs::path& path, const std::vector<fs::path>& roots) {
    auto canonical = canonicalize_for_write(path);
    return canonical && std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
               return same_components(root, *canonical);
           });
}

}  // namespace

// A root is answered apart because resolve_write refuses it. For other paths the descriptors
// opened by resolve_write are closed again at once, and only the answer is kept.
bool WriteGuard::is_write_allowed(const fs::path& path, const TavvelConfig& config) const {
    if (is_a_root(path, canonical_roots(config))) return !is_app_private_path(path, config);
    return resolve_write(path, config).has_value();
}

// Stops at the first path that is refused and returns its error; success means that each path
// passed at the time of the check.
Status WriteGuard::check_writes(const std::vector<fs::path>& paths,
                                const TavvelConfig& config) const {
    const auto roots = canonical_roots(config);
    for (const auto& path : paths) {
        if (is_a_root(path, roots)) {
            if (is_app_private_path(path, config)) {
                return fail(std::string(private_files::kAppPrivateMessage));
            }
            continue;
        }
        TRY(resolve_write(path, config));
    }
    return ok();
}

// Must run before the leaf is written: until then parent may be a higher folder, the deepest one
// that existed. Creation starts from the grant's descriptor and not from a path. A second call
// does nothing.
Status WriteTarget::make_parent() {
    if (!parent_missing) return ok();
    if (!grant_fd) return fail(refusal());
    parent = TRY(beneath::make_dir_beneath(grant_fd.get(), parent_relative));
    parent_missing = false;
    return ok();
}

namespace {

// The deepest existing folder of `relative` beneath `grant`; `missing` tells whether it is
// not `relative` itself.
Result<beneath::UniqueFd> deepest_beneath(int grant, fs::path relative, bool& missing) {
    // For a/b/c with only a present, this tries a/b/c, a/b and a, then returns a with missing set.
    missing = false;
    for (int step = 0; step < beneath::kMaxWalkUp; ++step) {
        auto opened = beneath::open_dir_beneath(grant, relative);
        if (opened) return opened;
        // Only absence lets the walk climb; another error refuses. An empty or "." path is the
        // grant itself, above which there is nothing to try.
        const bool absent =
            !relative.empty() && relative != "." && opened.error().is(ErrorKind::NotFound);
        if (!absent) return fail(refusal());
        missing = true;
        relative = relative.parent_path();
    }
    return fail(refusal());
}

// The granted folder must contain the canonical path and differ from it; resolve_write sees to
// both before calling.
Result<WriteTarget> beneath_grant(Grant grant, const fs::path& granted, const fs::path& canonical) {
    WriteTarget t;
    t.grant = grant;
    t.canonical = canonical;
    t.leaf = canonical.filename().native();
    auto grant_fd = beneath::open_dir_path(granted);
    if (!grant_fd) return fail(refusal());
    t.grant_fd = std::move(*grant_fd);
    // With /w granted, /w/a/f.txt gives "a" and /w/f.txt gives ".". An empty result means no
    // relative path exists and is refused.
    t.parent_relative = canonical.parent_path().lexically_relative(granted);
    if (t.parent_relative.empty()) return fail(refusal());
    t.parent = TRY(deepest_beneath(t.grant_fd.get(), t.parent_relative, t.parent_missing));
    return t;
}

}  // namespace

// Gathers what resolve_write needs from the configuration, so several paths can be judged alike
// without loading it again. Later changes to the roots are not seen by it, while folder and file
// grants are still read live.
WriteSnapshot WriteGuard::snapshot(const TavvelConfig& config) const {
    return WriteSnapshot{
        canonical_roots(config), config.app_data(), canonicalize_for_write(config.app_data()),
        private_files::PrivateFiles::load(config.app_data(), user_config_folder())};
}

Result<WriteTarget> WriteGuard::resolve_write(const fs::path& path, const TavvelConfig& config,
                                              bool follow_leaf) const {
    return resolve_write(path, snapshot(config), follow_leaf);
}

Result<WriteTarget> WriteGuard::resolve_write(const fs::path& path, const WriteSnapshot& snapshot,
                                              bool follow_leaf) const {
    const auto refused = [] { return fail(refusal()); };
    std::optional<fs::path> canonical;
    // Following the leaf names what a link points to; not following names the link itself. If /w/l
    // points to /x/f, the first gives /x/f and the second /w/l, with the folder part resolved in
    // both cases.
    if (follow_leaf) {
        canonical = canonicalize_for_write(path);
    } else {
        const fs::path named = without_dots(path);
        const fs::path name = named.filename();
        // A final ".." would be appended unresolved and lead out of the folder that was judged.
        if (name.empty() || name == "..") return refused();
        if (auto folder =
                has_parent(named) ? canonicalize_for_write(named.parent_path()) : std::nullopt) {
            canonical = *folder / name;
        }
    }
    if (!canonical || !has_parent(*canonical)) return refused();
    const std::string leaf = canonical->filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return refused();
    const auto& roots = snapshot.roots;
    // A root itself is never a write target here: moving it would carry its files out.
    for (const auto& root : roots) {
        if (same_components(root, *canonical)) return refused();
    }
    // The deepest grant decides, so a folder granted inside a root (the templates inside a
    // data folder someone made a root) is judged as that folder.
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::optional<fs::path> root_hit;
    for (const auto& root : roots) {
        if (paths::path_contains(root, *canonical) &&
            (!root_hit || depth(root) > depth(*root_hit))) {
            root_hit = root;
        }
    }
    std::optional<fs::path> dir_hit;
    {
        util::MutexLock lock(dirs_mutex_);
        for (const auto& d : allowed_dirs_) {
            // The allowed folder itself is no target under its own grant, just as a root is not;
            // only what lies inside it is.
            if (paths::path_contains(d, *canonical) && !same_components(d, *canonical) &&
                (!dir_hit || depth(d) > depth(*dir_hit))) {
                dir_hit = d;
            }
        }
    }
    std::optional<Result<WriteTarget>> found;
    // The folder grant wins only when strictly deeper. With root /d and folder /d/t, the target
    // /d/t/x has depths 2 and 3 and is judged as a folder grant, which judge_private needs to
    // know.
    if (dir_hit && (!root_hit || depth(*dir_hit) > depth(*root_hit))) {
        found = beneath_grant(Grant::Folder, *dir_hit, *canonical);
    } else if (root_hit) {
        found = beneath_grant(Grant::Root, *root_hit, *canonical);
    } else {
        // File grants are consulted last, for paths that no root or allowed folder contains.
        bool granted_file;
        {
            util::MutexLock lock(files_mutex_);
            granted_file = allowed_files_.count(canonical->native()) > 0;
        }
        if (granted_file) {
            // One file outside every root: its folder is opened once, and must be the folder
            // it was judged in.
            WriteTarget t;
            t.grant = Grant::File;
            t.canonical = *canonical;
            t.leaf = leaf;
            auto parent = beneath::open_dir_path(canonical->parent_path());
            const auto where = parent ? beneath::path_of(parent->get()) : std::nullopt;
            // Asking the open descriptor for its path reveals a folder that was moved or replaced
            // by a link since the path was made canonical. A missing parent is refused too, as a
            // file grant creates no folders.
            if (!where || *where != canonical->parent_path()) return refused();
            t.parent = std::move(*parent);
            found = std::move(t);
        }
    }
    if (!found) return refused();
    auto target = TRY(std::move(*found));
    // Runs after opening, because part of the judgement looks at the descriptors and not at the
    // path text.
    TRY(judge_private(target, snapshot));
    return target;
}

// Names another entry in the folder of an existing target without resolving that folder again. The
// grant is taken over from the given target, so the new leaf is not looked up among the grants;
// the private-file rules are applied to it afresh.
Result<WriteTarget> WriteGuard::resolve_sibling(const WriteTarget& of, const std::string& leaf,
                                                const TavvelConfig& config) const {
    // A slash would make the leaf a path and could lead out of the shared folder.
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
        return fail(refusal());
    }
    WriteTarget t;
    t.grant = of.grant;
    t.canonical = of.canonical.parent_path() / leaf;
    t.leaf = leaf;
    // Each target owns its descriptors, so they are duplicated and either target may be destroyed
    // first. The copy is closed on exec.
    t.parent = beneath::UniqueFd(::fcntl(of.parent.get(), F_DUPFD_CLOEXEC, 0));
    if (!t.parent) return fail(system_error_text(errno));
    t.parent_missing = of.parent_missing;
    // File grants carry no grant descriptor, and their parent is known to exist.
    if (of.grant_fd) {
        t.grant_fd = beneath::UniqueFd(::fcntl(of.grant_fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!t.grant_fd) return fail(system_error_text(errno));
    }
    t.parent_relative = of.parent_relative;
    TRY(judge_private(t, snapshot(config)));
    return t;
}

// Judges by path first, then by what the open descriptors and stat refer to, which does not depend
// on how the path was spelled.
Status WriteGuard::judge_private(const WriteTarget& target, const WriteSnapshot& snapshot) const {
    const auto refused = [] { return fail(std::string(private_files::kAppPrivateMessage)); };
    if (is_app_private_path_of(target.canonical, snapshot.app_data, snapshot.app_data_canonical)) {
        return refused();
    }
    const auto& judge = snapshot.judge;
    // A folder granted inside the data folder (the templates) may be written; nothing else
    // of the data folder may, whatever root holds it.
    bool data_folder_granted = false;
    // True only for a folder grant strictly inside the data folder. A grant on the data folder
    // itself does not count, nor does a root.
    if (target.grant == Grant::Folder && judge.data_folder()) {
        data_folder_granted =
            beneath::is_at_or_below(target.grant_fd.get(), *judge.data_folder()) &&
            !judge.is_data_folder(target.grant_fd.get());
    }
    if (judge.is_inside_private_folder(target.parent.get(), data_folder_granted)) return refused();
    // With its folder missing the leaf cannot exist, so there is nothing to stat. The existing
    // ancestor was judged just above.
    if (target.parent_missing) return ok();
    if (judge.is_data_folder(target.parent.get()) && private_files::is_private_name(target.leaf)) {
        return refused();
    }
    struct stat st {};
    // Nothing stands at the leaf yet, and its name has already been checked against the private
    // ones.
    if (!beneath::stat_at(target.parent.get(), target.leaf, st)) return ok();
    if (judge.is_private_file(st)) return refused();
    // A folder that holds a private one is refused as well, since moving it would take the private
    // folder along.
    if (S_ISDIR(st.st_mode) && judge.holds_private_folder(st)) return refused();
    return ok();
}

// Takes effect with the next snapshot; one already taken was built with the earlier folder.
void WriteGuard::set_user_config_folder(const fs::path& folder) {
    util::MutexLock lock(user_config_mutex_);
    user_config_ = folder;
}

fs::path WriteGuard::user_config_folder() const {
    util::MutexLock lock(user_config_mutex_);
    return user_config_;
}

// Wider than resolve_write: a file recorded in the registry passes even before grant_for_read has
// made it a file grant. The private test comes first, so no registry entry can override it.
bool WriteGuard::is_gesture_allowed(const fs::path& path, const TavvelConfig& config) const {
    if (is_app_private_path(path, config)) return false;
    if (is_write_allowed_with_mode(path, canonical_roots(config))) return true;
    auto canonical = canonicalize_for_write(path);
    if (!canonical) return false;
    util::MutexLock lock(gestures_mutex_);
    return GestureRegistry::contains(gestures_.entries, *canonical);
}

// Lets a file be renamed within its folder on the strength of the source's grant alone. With just
// /x/a.txt allowed, renaming it to /x/b.txt passes; the target needs only the same parent and must
// not be private.
bool WriteGuard::is_sibling_rename(const fs::path& source, const fs::path& target,
                                   const TavvelConfig& config) const {
    const bool source_has = has_parent(source), target_has = has_parent(target);
    if (source_has != target_has) return false;
    if (source_has && !same_components(source.parent_path(), target.parent_path())) return false;
    if (is_app_private_path(target, config)) return false;
    return is_write_allowed(source, config);
}

// Gives a copy, oldest gesture first, so the caller needs no lock to read it.
std::vector<GestureEntry> WriteGuard::gesture_entries() const {
    util::MutexLock lock(gestures_mutex_);
    return gestures_.entries;
}

}  // namespace tavvel_lib::filesystem::write_guard
