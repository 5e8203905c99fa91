/*
 * Keeps the tavvels of the folder in a shared map and serves lookups, edits and renders from it.
 * Edits and reloads hold edit_mutex_ from start to end and so run one at a time, while readers
 * take the map's read lock briefly and work on clones. An edit changes the disk before the map, so
 * a failed write leaves the map as it was. A duplicate is made from the file's text and enters the
 * map through a reload. The language directive has its own lock and joins the system text at
 * render time.
 */
#include "tavvels/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "filesystem/atomic_write.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/free_name.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "tavvels/builtin.hpp"
#include "tavvels/chain.hpp"
#include "tavvels/storage.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::tavvels::registry {

namespace fs = std::filesystem;
using types::OutputType;

namespace {

constexpr std::string_view kReadLock = "Failed to acquire read lock";
constexpr std::string_view kWriteLock = "Failed to acquire write lock";
// How many numbered candidates an id search tries before it gives up.
constexpr int kMaxIdCandidates = 10000;

struct Language {
    std::string_view code;
    std::string_view name;
};
// The languages a directive can name. A code outside this table gives no name.
constexpr Language kLanguages[] = {{"pl", "Polish"}, {"en", "English"}, {"de", "German"},
                                   {"fr", "French"}, {"es", "Spanish"}, {"it", "Italian"}};

// The base letter of a Polish letter with a diacritic (either case), else 0.
char polish_base(uint32_t cp) {
    // Both cases map to a lower-case letter, so the slug needs no further case folding for them.
    switch (cp) {
        case 0x0105:
        case 0x0104:
            return 'a';  // ą Ą
        case 0x0107:
        case 0x0106:
            return 'c';  // ć Ć
        case 0x0119:
        case 0x0118:
            return 'e';  // ę Ę
        case 0x0142:
        case 0x0141:
            return 'l';  // ł Ł
        case 0x0144:
        case 0x0143:
            return 'n';  // ń Ń
        case 0x00F3:
        case 0x00D3:
            return 'o';  // ó Ó
        case 0x015B:
        case 0x015A:
            return 's';  // ś Ś
        case 0x017A:
        case 0x0179:
            return 'z';  // ź Ź
        case 0x017C:
        case 0x017B:
            return 'z';  // ż Ż
        default:
            return 0;
    }
}

// Compares with fixed ASCII characters, so the result depends neither on the locale nor on the
// sign of char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii_end(std::string_view text) {
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Something is at the path, a dangling link included.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The text form in which loaded_from is set and compared here. Comparing a path written in another
// form could take one file for two.
std::string path_text(const fs::path& path) { return filesystem::paths::norm(path); }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Removes a file the record was read from when the record now lives in another file of the
// tavvels folder: left there, the next reload would read the old content under the same id.
void remove_stale_source(const filesystem::TavvelConfig& config,
                         const std::optional<std::string>& loaded_from, const fs::path& now_at) {
    // Nothing is stale when the record had no file or still lives in the same one.
    if (!loaded_from || *loaded_from == path_text(now_at)) return;
    const fs::path old(*loaded_from);
    // Only a file of the folder itself, where the loader found it.
    if (old.parent_path() != storage::tavvels_dir(config)) return;
    // The new content is already saved at this point, so a failed removal is logged and does not
    // fail the edit.
    if (auto st = storage::delete_tavvel(old); !st) {
        log::warn("[tavvels] saved {} but failed to remove its old file: {}", path_text(now_at),
                  st.error().full_message());
    }
}

}  // namespace

// Keeps ASCII letters and digits in lower case, turns Polish letters into their base letters and
// treats everything else as a separator. "Ocena Umów 2" becomes "ocena-umow-2", while "Prüfung"
// becomes "pr-fung", since ü is not in the table.
std::string slug_for_name(std::string_view name) {
    std::string out;
    bool pending_separator = false;
    util::for_each_scalar(name, [&](uint32_t cp, std::size_t, std::size_t) {
        char c = polish_base(cp);
        if (!c && cp < 0x80) {
            const char a = static_cast<char>(cp);
            if (a >= 'A' && a <= 'Z') c = static_cast<char>(a - 'A' + 'a');
            if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9')) c = a;
        }
        // A separator is only remembered here and written before the next kept character. Runs
        // therefore shrink to one hyphen, and none stands at the start or the end.
        if (!c) {
            pending_separator = true;
            return;
        }
        if (pending_separator && !out.empty()) out += '-';
        pending_separator = false;
        out += c;
    });
    // A name without one usable character still needs an id.
    return out.empty() ? "tavvel" : out;
}

// Matches the whole code after trimming and lowering: " EN " gives "English", but "en-US" gives
// nothing. The view returned points into the constant table and stays valid.
std::optional<std::string_view> directive_language_name(std::string_view code) {
    std::string_view trimmed = code;
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    trimmed = trim_ascii_end(trimmed);
    const std::string lower = util::ascii_lower(trimmed);
    for (const auto& l : kLanguages) {
        if (lower == l.code) return l.name;
    }
    return std::nullopt;
}

// Rewrites the file line by line instead of parsing and writing it anew, so lines that need no
// change pass through as they stand. It sets the new id, turns the builtin mark off and drops
// findings written on one line. Line ends of "\r\n" become "\n".
std::string duplicate_text(std::string_view source, std::string_view new_id) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = source.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(source.substr(start));
            break;
        }
        std::string_view line = source.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    const bool ends_with_newline = !source.empty() && source.back() == '\n';
    // For "a\nb\n" the split gives "a", "b" and an empty piece. The piece goes here and the final
    // newline is put back at the end, so the copy ends the way the source did.
    if (ends_with_newline) lines.pop_back();  // the empty piece after the last "\n"

    bool id_written = false;
    bool builtin_written = false;
    bool in_meta = false;
    std::string out;
    bool first = true;
    // Writes the newline before each line but the first, so that skipped lines leave no gap.
    const auto emit = [&](std::string_view line) {
        if (!first) out += '\n';
        first = false;
        out.append(line);
    };
    for (std::string_view line : lines) {
        // A line that starts at the first column opens a new top-level key and so decides whether
        // the lines after it belong to meta. Empty and indented lines leave the state alone.
        if (!line.empty() && !is_space(line.front())) in_meta = starts_with(line, "meta:");
        // The number 15 is the length of "broken_reasons:". A line with a value after the key is
        // dropped whole. With nothing after the key the line stays, since its list would follow on
        // lines of its own and would be left without a key.
        if (starts_with(line, "broken_reasons:") && !trim_ascii_end(line.substr(15)).empty()) {
            continue;
        }
        // Matches at the first column and once, so an indented id that belongs to something nested
        // is kept.
        if (!id_written && starts_with(line, "id:")) {
            emit("id: " + std::string(new_id));
            id_written = true;
            continue;
        }
        std::size_t indent = 0;
        while (indent < line.size() && is_space(line[indent])) ++indent;
        if (in_meta && !builtin_written && starts_with(line.substr(indent), "builtin:")) {
            // The indent is copied from the source line, because YAML reads the nesting from it.
            emit(std::string(line.substr(0, indent)) + "builtin: false");
            builtin_written = true;
            continue;
        }
        // The form with meta on a single line: "meta: {builtin: true}" becomes "meta: {builtin:
        // false}".
        if (!builtin_written && starts_with(line, "meta:") && line.size() > 8 &&
            line.find("builtin:") != std::string_view::npos) {
            std::string flow(line);
            for (std::string_view from : {"builtin: true", "builtin:true"}) {
                // The replacement text contains neither of the searched forms, and the search
                // moves on after each hit, so the loop ends.
                for (std::size_t at = flow.find(from); at != std::string::npos;
                     at = flow.find(from, at + 1)) {
                    flow.replace(at, from.size(), "builtin: false");
                }
            }
            emit(flow);
            continue;
        }
        emit(line);
    }
    if (ends_with_newline) out += '\n';
    return out;
}

// ---------------------------------------------------------------------------------------

Result<std::shared_ptr<TavvelRegistry>> TavvelRegistry::with_playbook_availability(
    filesystem::TavvelConfig config, bool playbook_available) {
    // The registry is built even when no validator can be made; the checks then hand a null
    // pointer to schema::validate_with.
    std::optional<schema::SchemaValidator> validator;
    if (auto built = schema::SchemaValidator::create()) {
        validator.emplace(std::move(*built));
    } else {
        log::warn("Schema validator not available, validation disabled");
    }
    auto registry = std::make_shared<TavvelRegistry>(Token{}, std::move(config),
                                                     std::move(validator), playbook_available);
    // The constructor leaves the map empty, and this first load fills it. If it fails, the caller
    // gets the error and no registry.
    TRY(registry->reload());
    return registry;
}

TavvelRegistry::TavvelRegistry(Token, filesystem::TavvelConfig config,
                               std::optional<schema::SchemaValidator> validator,
                               bool playbook_available)
    : config_(std::move(config)),
      validator_(std::move(validator)),
      engine_(TavvelEngine::create()),
      tavvels_(std::make_shared<TavvelMap>()),
      playbook_available_(playbook_available) {}

void TavvelRegistry::set_language_directive(std::optional<std::string> text) {
    // A separate mutex lets the directive change without waiting for the map or an edit. Renders
    // that read it afterwards use the new text, and an empty optional turns the directive off.
    std::unique_lock lock(directive_mutex_);
    language_directive_ = std::move(text);
}

Result<Tavvel> TavvelRegistry::get(std::string_view id) const {
    auto map = tavvels_->read();
    if (!map) return fail(std::string(kReadLock));
    const Tavvel* found = map->find(std::string(id));
    if (!found) return fail("Tavvel not found: " + std::string(id));
    // A clone, because the pointer is good only as long as the read guard lives.
    return found->clone();
}

Result<std::vector<Tavvel>> TavvelRegistry::list() const {
    std::vector<Tavvel> out;
    {
        auto map = tavvels_->read();
        if (!map) return fail(std::string(kReadLock));
        out.reserve(map->records().size());
        for (const auto& [id, tavvel] : map->records()) out.push_back(tavvel.clone());
    }
    // Sorting works on the clones after the read lock is released. Names compare by bytes, and
    // equal names keep the order in which the map gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](const Tavvel& a, const Tavvel& b) { return a.name < b.name; });
    return out;
}

std::size_t TavvelRegistry::count() const {
    auto map = tavvels_->read();
    // A failed lock also reads as 0, so 0 does not prove that the map is empty.
    return map ? map->records().size() : 0;
}

Status TavvelRegistry::refuse_unavailable(const Tavvel& tavvel) const {
    if (!playbook_available_ && tavvel.output.type == OutputType::PlaybookVerdicts) {
        return fail("This output type is not available in this version.");
    }
    return ok();
}

// The gate before a record is written: first the schema, with its messages joined by commas, then
// the syntax of the template and of the system text. It stops at the first stage that fails.
Status TavvelRegistry::check_record(const Tavvel& tavvel) const {
    const auto faults = TRY(
        schema::validate_with(validator_ ? &*validator_ : nullptr, types::tavvel_to_json(tavvel)));
    if (!faults.empty()) {
        std::string joined;
        for (const auto& f : faults) joined += (joined.empty() ? "" : ", ") + f.message;
        return fail("Validation errors: " + joined);
    }
    TRY(engine_.validate(tavvel.template_));
    if (tavvel.system) TRY(engine_.validate(*tavvel.system));
    return ok();
}

bool TavvelRegistry::id_taken(const TavvelMap::ReadGuard& map, std::string_view id) const {
    // Looks at the disk as well as the map, because a file can exist without a record: reload
    // leaves playbook tavvels out of the map when they are not available, yet their files still
    // occupy their names.
    return map.find(std::string(id)) != nullptr ||
           exists_no_follow(storage::get_tavvel_path(config_, id));
}

namespace {
// Fills the consistency findings; an empty list is stored as none.
void mark_broken(Tavvel& tavvel) {
    // Computed afresh, so findings that came in with the caller's record are replaced. They mark
    // the record and do not by themselves stop it from being saved.
    auto reasons = chain::broken_reasons(tavvel);
    if (reasons.empty()) {
        tavvel.broken_reasons.reset();
    } else {
        tavvel.broken_reasons = std::move(reasons);
    }
}
}  // namespace

// Adds a new record under the id it brings. The file is written before the map changes, and the
// record returned carries its file path.
Result<Tavvel> TavvelRegistry::create(Tavvel tavvel) {
    util::MutexLock edit(edit_mutex_);
    TRY(refuse_unavailable(tavvel));
    {
        // The guard ends with this block. Holding it until the write lock is requested below would
        // make the thread wait for itself.
        auto map = tavvels_->read();
        if (!map) return fail(std::string(kReadLock));
        if (id_taken(*map, tavvel.id)) {
            return fail("Tavvel already exists: " + tavvel.id +
                        ". Choose another id, or edit the existing tavvel.");
        }
    }
    TRY(check_record(tavvel));
    // Whatever the caller sent, a record made here is not a builtin, since update and delete
    // refuse those.
    tavvel.meta.builtin = false;
    mark_broken(tavvel);

    TRY(storage::ensure_directories(config_));
    const fs::path path = storage::get_tavvel_path(config_, tavvel.id);
    // Another program may have taken the name since the check above. The creation reports this as
    // false, and the existing file is not replaced.
    const bool created = TRY(filesystem::atomic_create(path, storage::file_text(tavvel)));
    if (!created) {
        return fail("Tavvel already exists: " + tavvel.id +
                    ". Choose another id, or edit the existing tavvel.");
    }
    // Set before the record is cloned into the map, so that the stored one knows its file for
    // later edits.
    tavvel.loaded_from = path_text(path);

    auto map = tavvels_->write();
    if (!map) return fail(std::string(kWriteLock));
    map->records().insert_or_assign(tavvel.id, tavvel.clone());
    return tavvel;
}

// Saves a changed record under old_id, or under a new id when its name has changed. The id inside
// the passed record is ignored and overwritten.
Result<Tavvel> TavvelRegistry::update(std::string_view old_id_view, Tavvel tavvel) {
    util::MutexLock edit(edit_mutex_);
    const std::string old_id(old_id_view);
    TRY(refuse_unavailable(tavvel));
    std::string stored_name;
    std::optional<std::string> stored_file;
    {
        auto map = tavvels_->read();
        if (!map) return fail(std::string(kReadLock));
        const Tavvel* stored = map->find(old_id);
        if (!stored) return fail("Tavvel not found: " + old_id);
        if (stored->meta.builtin) {
            return fail("Cannot modify builtin tavvel: " + old_id + ". Create a copy instead.");
        }
        // Copied out, because stored may not be used once the guard is gone, and both values are
        // needed after that.
        stored_name = stored->name;
        stored_file = stored->loaded_from;
    }
    tavvel.meta.builtin = false;
    tavvel.meta.updated = std::chrono::system_clock::now();

    std::string id = old_id;
    // The id follows the name only when the name changes, so editing other fields keeps the id,
    // and chains that refer to it keep working.
    if (tavvel.name != stored_name) {
        const std::string slug = slug_for_name(tavvel.name);
        auto map = tavvels_->read();
        if (!map) return fail(std::string(kReadLock));
        std::optional<std::string> chosen;
        for (int n = 1; n <= kMaxIdCandidates && !chosen; ++n) {
            const std::string candidate = filesystem::free_name::numbered_stem(slug, n);
            // The record's own id counts as free. Without this, a new name with the same slug,
            // such as "Umowa!" after "Umowa", would be pushed to another id by the record's own
            // file.
            if (candidate == old_id || !id_taken(*map, candidate)) chosen = candidate;
        }
        if (!chosen) return fail("No free id is left for the name " + tavvel.name + ".");
        id = std::move(*chosen);
    }
    tavvel.id = id;

    // Runs after the id and meta are set, so it checks the record as it will be stored.
    TRY(check_record(tavvel));
    mark_broken(tavvel);

    const fs::path path = storage::get_tavvel_path(config_, id);
    // With an unchanged id the file is the record's own and may be replaced. A new id must create
    // its file, so that it cannot overwrite one belonging to something else.
    if (id == old_id) {
        TRY(storage::save_tavvel(tavvel, path));
    } else {
        // The new id's name was free when it was chosen; it must still be.
        TRY(storage::ensure_directories(config_));
        if (!TRY(filesystem::atomic_create(path, storage::file_text(tavvel)))) {
            return fail("Failed to write tavvel file: " + path_text(path),
                        Error("Another file took its name."));
        }
    }
    tavvel.loaded_from = path_text(path);

    auto map = tavvels_->write();
    if (!map) return fail(std::string(kWriteLock));
    // The old file goes only after the new one is written, so a failure in between does not lose
    // the tavvel. A failed removal is logged and the rename still stands.
    if (id != old_id) {
        map->records().erase(old_id);
        const fs::path old_path = storage::get_tavvel_path(config_, old_id);
        if (auto st = storage::delete_tavvel(old_path); !st) {
            log::warn("[tavvels] renamed {} -> {} but failed to remove old file: {}", old_id, id,
                      st.error().full_message());
        }
        // The record may have been read from a file not named after its id. That file is then a
        // third path, neither the new one nor the one just deleted, and is removed as well.
        if (stored_file && *stored_file != path_text(old_path)) {
            remove_stale_source(config_, stored_file, path);
        }
    } else {
        // The id stayed, but the record may have come from a file with another name, which the
        // save above did not replace.
        remove_stale_source(config_, stored_file, path);
    }
    map->records().insert_or_assign(id, tavvel.clone());
    return tavvel;
}

// Removes the file first and the record second, so a file that cannot be removed keeps its record
// in the map.
Status TavvelRegistry::delete_tavvel(std::string_view id_view) {
    util::MutexLock edit(edit_mutex_);
    const std::string id(id_view);
    std::optional<std::string> file;
    {
        auto map = tavvels_->read();
        if (!map) return fail(std::string(kReadLock));
        const Tavvel* stored = map->find(id);
        if (!stored) return fail("Tavvel not found: " + id);
        if (stored->meta.builtin) {
            return fail("Cannot delete builtin tavvel: " + id +
                        ". It will be restored on next startup.");
        }
        // The file to remove is the one the record came from, which need not be named after the
        // id.
        file = stored->loaded_from;
    }
    // A file that has already gone, or a record without one, is no error; the record still leaves
    // the map.
    if (file && exists_no_follow(fs::path(*file))) {
        std::error_code ec;
        fs::remove(fs::path(*file), ec);
        if (ec) return fail("Failed to delete tavvel file: " + *file, Error(ec.message()));
    }
    auto map = tavvels_->write();
    if (!map) return fail(std::string(kWriteLock));
    map->records().erase(id);
    return ok();
}

// Copies the file's text under a free id built from the source id and "-copy", then reloads, so
// the copy goes through the same loading as other files.
Result<Tavvel> TavvelRegistry::duplicate(std::string_view id_view) {
    util::MutexLock edit(edit_mutex_);
    const std::string id(id_view);
    std::string source;
    std::string new_id;
    {
        auto map = tavvels_->read();
        if (!map) return fail(std::string(kReadLock));
        const Tavvel* stored = map->find(id);
        if (!stored) return fail("Tavvel not found: " + id);
        // The text comes from disk, so a record without a file has nothing to copy.
        if (!stored->loaded_from) return fail("Tavvel '" + id + "' has no file on disk");
        source = *stored->loaded_from;
        for (int n = 1; n <= kMaxIdCandidates && new_id.empty(); ++n) {
            const std::string candidate = filesystem::free_name::numbered_stem(id + "-copy", n);
            if (!id_taken(*map, candidate)) new_id = candidate;
        }
        if (new_id.empty()) return fail("No free id is left for a copy of " + id + ".");
    }
    auto text = filesystem::read_whole_file(fs::path(source), filesystem::kMaxAppFileBytes);
    if (!text) return fail("Failed to read source tavvel: " + source, text.error());
    const std::string copy = duplicate_text(*text, new_id);
    // A file whose id is not on a line of its own would give the copy the source's id.
    if (auto parsed = types::tavvel_from_yaml(copy); !parsed || parsed->id != new_id) {
        return fail("Failed to write duplicate: the copy of " + id +
                    " could not be given its own id.");
    }

    const fs::path path = storage::get_tavvel_path(config_, new_id);
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec)) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return fail("Failed to create tavvels dir: " + path_text(path.parent_path()),
                        Error(ec.message()));
        }
    }
    // Two outcomes are told apart below: an error in writing, and a name that was taken after the
    // search above.
    auto created = filesystem::atomic_create(path, copy);
    if (!created) return fail("Failed to write duplicate: " + path_text(path), created.error());
    if (!*created) {
        return fail("Failed to write duplicate: " + path_text(path),
                    Error("Another file took its name."));
    }
    // The variant without locking, because edit_mutex_ is already held here. The map's write guard
    // ends when it returns, so get can take the read lock.
    TRY(reload_locked());
    return get(new_id);
}

Status TavvelRegistry::reload() {
    util::MutexLock edit(edit_mutex_);
    return reload_locked();
}

// Replaces the whole content of the map with what the folder holds. The caller must hold
// edit_mutex_.
Status TavvelRegistry::reload_locked() {
    TRY(storage::ensure_directories(config_));
    // Builtins are restored before the folder is read, so that a restored one is part of the same
    // load.
    const std::size_t restored = TRY(builtin::restore_builtins_with(config_, playbook_available_));
    if (restored > 0) log::info("Restored {} builtin tavvels", restored);
    // Reading the files happens before the write lock is taken. Readers keep the old records
    // meanwhile, and a failed load leaves the map untouched.
    auto loaded = TRY(storage::load_all_tavvels(config_));

    auto map = tavvels_->write();
    if (!map) return fail(std::string(kWriteLock));
    auto& records = map->records();
    // Clearing and refilling share one write lock, so no reader meets a half-filled map.
    records.clear();
    for (auto& tavvel : loaded) {
        // Skipped records stay on disk and are just not offered.
        if (!playbook_available_ && (tavvel.output.type == OutputType::PlaybookVerdicts ||
                                     builtin::is_playbook_tavvel(tavvel.id))) {
            continue;
        }
        auto reasons = chain::broken_reasons(tavvel);
        if (!reasons.empty()) {
            std::string joined;
            for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
            log::warn("Tavvel '{}' has {} broken reason(s): {}", tavvel.id, reasons.size(), joined);
            tavvel.broken_reasons = std::move(reasons);
        } else {
            tavvel.broken_reasons.reset();
        }
        log::debug("Loaded tavvel: {}", tavvel.id);
        // The key is copied first, because the record that holds it is moved in the same call. If
        // two files carry one id, the one loaded later replaces the earlier.
        std::string key = tavvel.id;
        records.insert_or_assign(std::move(key), std::move(tavvel));
    }
    log::info("Loaded {} tavvels", records.size());
    return ok();
}

Result<ExecutionResult> TavvelRegistry::render(std::string_view id,
                                               ExecutionContext context) const {
    // Works on a clone, so the map is not locked while the templates render.
    const Tavvel tavvel = TRY(get(id));
    std::optional<std::string> directive_template;
    {
        // Copies the directive under its lock and renders it after the lock is released, so a
        // change made meanwhile affects later renders.
        std::shared_lock lock(directive_mutex_);
        directive_template = language_directive_;
    }
    std::optional<std::string> directive;
    if (directive_template) {
        Json data = Json::object();
        // With no document, no language or one outside the table, the directive is still rendered,
        // but without the language_name key.
        if (context.document && context.document->language) {
            if (auto name = directive_language_name(*context.document->language)) {
                data["language_name"] = std::string(*name);
            }
        }
        auto rendered = engine_.render_template(*directive_template, data);
        // A directive that fails to render is logged and left out, whereas a failure of the
        // tavvel's own render below is returned to the caller.
        if (rendered) {
            const std::string_view trimmed = text::trim_space(*rendered);
            // A directive that renders to white space alone counts as none and adds no empty lines
            // to the system text.
            if (!trimmed.empty()) directive.emplace(trimmed);
        } else {
            log::warn("Failed to render language directive: {}", rendered.error().full_message());
        }
    }
    ExecutionResult result = TRY(engine_.render(tavvel, context));
    if (directive) {
        if (!result.system) {
            result.system = std::move(*directive);
        } else {
            // A system text "Be brief." with a trailing newline and the directive "Answer in
            // Polish." come out as the two sentences with one empty line between them. The trimmed
            // text is copied first, because the view points into the string that is then assigned.
            std::string system(text::trim_end_space(*result.system));
            result.system = system + "\n\n" + *directive;
        }
    }
    return result;
}

// Renders a loose template text with the data of a context. No record is looked up, and the
// language directive is not added.
Result<std::string> TavvelRegistry::preview(std::string_view template_text,
                                            const ExecutionContext& context) const {
    const Json data = TRY(types::execution_context_to_template_data(context));
    auto rendered = engine_.render_template(template_text, data);
    if (!rendered) return fail("Failed to render template string", rendered.error());
    return std::move(*rendered);
}

// Collects the faults for display, where check_record stops at the first stage that fails. A
// schema fault therefore does not hide a broken template, and both texts are tested.
std::vector<ValidationError> TavvelRegistry::validate_tavvel_value(const Tavvel& tavvel) const {
    std::vector<ValidationError> out;
    auto faults =
        schema::validate_with(validator_ ? &*validator_ : nullptr, types::tavvel_to_json(tavvel));
    if (faults) {
        out = std::move(*faults);
    } else {
        // No validator: say so instead of passing a record nobody checked.
        out.push_back({"", faults.error().message(), std::nullopt});
    }
    if (!engine_.validate(tavvel.template_)) {
        out.push_back({"/template", "Template validation failed", std::nullopt});
    }
    if (tavvel.system && !engine_.validate(*tavvel.system)) {
        out.push_back({"/system", "Template validation failed", std::nullopt});
    }
    return out;
}

std::vector<ValidationError> TavvelRegistry::validate_yaml(std::string_view text) const {
    auto faults = schema::validate_yaml_with(validator_ ? &*validator_ : nullptr, text);
    if (faults) return std::move(*faults);
    // When the check itself cannot run, its error becomes the single entry, with an empty path
    // because it concerns no particular field.
    return {{"", faults.error().message(), std::nullopt}};
}

Status TavvelRegistry::validate_template(std::string_view text) const {
    return engine_.validate(text);
}

}  // namespace tavvel_lib::tavvels::registry
