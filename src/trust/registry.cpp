/*
 * Keeps playbook approvals and the recorded exceptions of documents in one YAML file in the data
 * folder, with JSON snapshots of approved content in a subfolder. load fills file_ once;
 * afterwards mutex_ guards it. Later changes follow one course: copy file_, edit the copy, save
 * it, and only then assign it back, so memory never runs ahead of the disk. playbook_state answers
 * from hash and path and may itself rewrite an entry, while approve adds one. A registry file that
 * could be neither read nor set aside makes the session read-only, and save then refuses.
 */
#include "trust/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include "filesystem/atomic_write.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/free_name.hpp"
#include "filesystem/write_guard.hpp"
#include "playbook/content_hash.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tavvel_lib::trust {

bool is_registry_path(const std::filesystem::path& path, const std::filesystem::path& app_data) {
    return filesystem::write_guard::is_trust_registry_path(app_data, path);
}

}  // namespace tavvel_lib::trust

namespace tavvel_lib::trust::registry {

namespace fs = std::filesystem;
using playbook::is_well_formed_hash;
using playbook::types::Playbook;
using playbook::types::PlaybookContent;

namespace {

constexpr std::string_view kReadOnly =
    "the trust registry is read-only this session, because its file could not be read";
// Names tried after the first quarantine name of one second is taken.
constexpr int kMaxQuarantineSuffix = 1000;

bool is_missing(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0;
}

// Caps instead of wrapping: 4294967296 is stored as 4294967295, not as 0.
uint32_t saturated_count(std::size_t n) {
    return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(n);
}

std::string local_stamp(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return std::string(buf, n);
}

Status create_folder(const fs::path& folder, std::string_view context) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(std::string(context), Error(ec.message()));
    return ok();
}

// Removes bad entries one at a time and keeps the rest. The file on disk still holds them until
// the next save writes the filtered lists.
void drop_malformed(TrustFile& file) {
    std::erase_if(file.playbooks,
                  [](const PlaybookEntry& e) { return !is_well_formed_hash(e.hash); });
    std::erase_if(file.exceptions, [](const ExceptionsEntry& e) {
        return e.document.empty() || !is_well_formed_hash(e.hash);
    });
}

}  // namespace

Json to_json_value(const TrustState& state) {
    Json j = Json::object();
    switch (state.kind) {
        case TrustState::Kind::Approved:
            j["state"] = "approved";
            break;
        case TrustState::Kind::Changed:
            j["state"] = "changed";
            j["previous_hash"] = state.previous_hash;
            break;
        case TrustState::Kind::Unapproved:
            j["state"] = "unapproved";
            break;
    }
    return j;
}

std::shared_ptr<TrustRegistry> TrustRegistry::load(const fs::path& app_data, Clock clock) {
    if (!clock) clock = [] { return std::chrono::system_clock::now(); };
    std::shared_ptr<TrustRegistry> registry(new TrustRegistry(app_data, std::move(clock)));
    const fs::path file = app_data / kRegistryFileName;
    struct stat st {};
    // Only a file that does not exist is the ordinary fresh start, empty and writable. Another
    // stat failure goes on to the read below, which decides about read-only.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return registry;

    auto text = util::read_regular_file(file, util::kMaxAppFileBytes);
    if (!text) {
        // Never lost: a file that could not be read stays where it is, and nothing is saved
        // over it this session.
        log::warn("trust registry: unreadable ({}); starting empty and read-only",
                  text.error().message());
        registry->read_only_ = true;
        return registry;
    }
    std::string damage;
    TrustFile loaded;
    if (!util::valid_utf8(*text)) {
        log::warn("trust registry: unreadable (invalid UTF-8); starting empty");
        damage = "invalid UTF-8";
    } else if (auto parsed = from_yaml(*text); !parsed) {
        log::warn("trust registry: unparsable; starting empty");
        damage = "unparsable";
    } else if (parsed->version != 1) {
        log::warn("trust registry: unsupported version {}; starting empty", parsed->version);
        damage = "unsupported version";
    } else {
        loaded = std::move(*parsed);
    }
    if (!damage.empty()) {
        // Once the damaged file has a new name, a save can create a fresh registry. If it is still
        // in place, that save would overwrite it, hence read-only.
        if (!registry->quarantine(file)) registry->read_only_ = true;
        return registry;
    }
    drop_malformed(loaded);
    util::MutexLock lock(registry->mutex_);
    registry->file_ = std::move(loaded);
    return registry;
}

bool TrustRegistry::quarantine(const fs::path& damaged) const {
    const std::string base = std::string(kQuarantinePrefix) + local_stamp(clock_());
    int err = 0;
    for (int n = 1; n <= kMaxQuarantineSuffix; ++n) {
        const std::string name = filesystem::free_name::numbered_stem(base, n);
        err = filesystem::rename_no_replace(damaged, app_data_ / name);
        if (err == 0) return true;
        // An error other than a taken name ends the attempts at once, since another number would
        // not help.
        if (err != EEXIST) break;
    }
    log::warn("trust registry: could not move the damaged file aside ({}); starting read-only",
              filesystem::system_error_text(err));
    return false;
}

// Takes the changed copy, not file_, so that a caller can drop it when writing fails. The
// read-only test comes before anything touches the disk.
Status TrustRegistry::save(const TrustFile& file) const {
    if (read_only_) return fail(std::string(kReadOnly));
    const std::string text = to_yaml(file);
    TRY(create_folder(app_data_, "create app data directory"));
    return filesystem::atomic_write(app_data_ / kRegistryFileName, text);
}

std::string TrustRegistry::now() const {
    std::string t = util::format_rfc3339_precise(clock_());
    // Same instant, other spelling of UTC: "12:00:00Z" becomes "12:00:00+00:00".
    if (!t.empty() && t.back() == 'Z') t.replace(t.size() - 1, 1, "+00:00");
    return t;
}

std::optional<fs::path> TrustRegistry::snapshot_path(std::string_view hash) const {
    // Text that is not a well-formed hash gives no path, so it can never name a file to read,
    // write or unlink.
    if (!is_well_formed_hash(hash)) return std::nullopt;
    return app_data_ / "trust" / "playbooks" / (std::string(hash.substr(7)) + ".json");
}

void TrustRegistry::remove_unreferenced_snapshot(const std::vector<PlaybookEntry>& entries,
                                                 std::string_view hash) const {
    // Two paths may hold the same content and so share one snapshot; it goes only when no entry of
    // the list names its hash. Callers pass the list as it is after the change.
    for (const PlaybookEntry& e : entries)
        if (e.hash == hash) return;
    if (auto p = snapshot_path(hash)) ::unlink(p->c_str());
}

TrustFile TrustRegistry::contents() const {
    util::MutexLock lock(mutex_);
    return file_;
}

TrustState TrustRegistry::playbook_state(std::string_view path, std::string_view hash) {
    util::MutexLock lock(mutex_);
    if (file_.playbooks.empty()) return TrustState::unapproved();
    const PlaybookEntry* template_entry = nullptr;
    std::optional<std::size_t> path_index;
    for (std::size_t i = 0; i < file_.playbooks.size(); ++i) {
        const PlaybookEntry& e = file_.playbooks[i];
        // The hash is sought across all entries: content approved at one path counts as approved
        // at another.
        if (!template_entry && e.hash == hash) template_entry = &e;
        if (!path_index && e.path == path) path_index = i;
    }
    if (!template_entry) {
        if (!path_index) return TrustState::unapproved();
        return TrustState::changed(file_.playbooks[*path_index].hash);
    }
    if (path_index && file_.playbooks[*path_index].hash == hash) return TrustState::approved();

    TrustFile copy = file_;
    const PlaybookEntry tmpl = *template_entry;
    std::optional<std::string> old_hash;
    if (path_index) {
        // The file now holds a content approved elsewhere.
        PlaybookEntry& e = copy.playbooks[*path_index];
        old_hash = e.hash;
        e.hash = tmpl.hash;
        e.approved_at = tmpl.approved_at;
        e.positions = tmpl.positions;
    } else {
        // Approved content under an unknown path: if the file of an entry with this hash is gone,
        // the playbook is taken as moved and that entry gets the new path. Otherwise it is a copy
        // and gets its own entry, with the time and count of the approval found.
        PlaybookEntry* moved = nullptr;
        for (PlaybookEntry& e : copy.playbooks) {
            if (e.hash == hash && is_missing(fs::path(e.path))) {
                moved = &e;
                break;
            }
        }
        if (moved) {
            moved->path = std::string(path);
        } else {
            copy.playbooks.push_back(
                {std::string(path), tmpl.hash, tmpl.approved_at, tmpl.positions});
        }
    }
    // The content is approved whether or not the new path can be saved. On failure file_ keeps its
    // old state, and the next query tries the update again.
    if (auto saved = save(copy); !saved) {
        log::warn("trust registry: path update not saved");
        log::debug("trust registry: path update not saved: {}", saved.error().full_message());
        return TrustState::approved();
    }
    file_ = std::move(copy);
    // Waits for the save, because until then the registry on disk still refers to the old
    // snapshot.
    if (old_hash) remove_unreferenced_snapshot(file_.playbooks, *old_hash);
    return TrustState::approved();
}

Result<std::string> TrustRegistry::approve(std::string_view path, const Playbook& playbook) {
    if (!playbook.errors.empty()) return fail("playbook has format errors");
    const PlaybookContent content = PlaybookContent::from_playbook(playbook);
    const std::string hash = playbook::content_hash(content);
    const auto snapshot_file = snapshot_path(hash);
    if (!snapshot_file) return fail("invalid playbook hash");

    util::MutexLock lock(mutex_);
    // save would refuse as well, but only after the snapshot had been written.
    if (read_only_) return fail("write trust registry", Error(std::string(kReadOnly)));
    TrustFile copy = file_;
    std::optional<std::string> previous;
    for (const PlaybookEntry& e : copy.playbooks) {
        if (e.path == path) {
            previous = e.hash;
            break;
        }
    }
    // One entry per path: approving again replaces the entry, and the new one goes to the end.
    std::erase_if(copy.playbooks, [&](const PlaybookEntry& e) { return e.path == path; });
    copy.playbooks.push_back(
        {std::string(path), hash, now(), saturated_count(playbook.positions.size())});

    TRY(create_folder(snapshot_file->parent_path(), "create snapshot directory"));
    const std::string json = playbook::types::to_compact_json(content);
    // The snapshot goes first, so a saved entry has its content on disk. If the registry save then
    // fails, the snapshot stays behind even if no entry names it.
    if (auto written = filesystem::atomic_write(*snapshot_file, json); !written)
        return fail("write snapshot", written.error());
    if (auto saved = save(copy); !saved) return fail("write trust registry", saved.error());
    if (previous && *previous != hash) remove_unreferenced_snapshot(copy.playbooks, *previous);
    file_ = std::move(copy);
    return hash;
}

std::optional<PlaybookContent> TrustRegistry::snapshot(std::string_view hash) const {
    const auto p = snapshot_path(hash);
    if (!p) return std::nullopt;
    auto text = util::read_regular_file(*p, util::kMaxAppFileBytes);
    if (!text || !util::valid_utf8(*text)) return std::nullopt;
    auto json = util::json::parse_strict(*text);
    if (!json) return std::nullopt;
    auto content = PlaybookContent::from_json(*json);
    // The content is hashed anew: a snapshot edited on disk no longer matches the hash it is asked
    // for and yields nothing, as does one that is absent or unparsable.
    if (!content || playbook::content_hash(*content) != hash) return std::nullopt;
    return std::move(*content);
}

bool TrustRegistry::exceptions_known(std::string_view document, std::string_view hash) {
    if (document.empty()) return false;
    util::MutexLock lock(mutex_);
    for (const ExceptionsEntry& e : file_.exceptions)
        if (e.document == document && e.hash == hash) return true;
    return false;
}

Status TrustRegistry::record_exceptions(std::string_view document, std::string_view hash) {
    // The same conditions as in drop_malformed, so what is recorded here also survives the next
    // load.
    if (document.empty() || !is_well_formed_hash(hash))
        return fail("not a document id and content hash");
    util::MutexLock lock(mutex_);
    // A known pair writes nothing and keeps its time and its place in the list.
    for (const ExceptionsEntry& e : file_.exceptions)
        if (e.document == document && e.hash == hash) return ok();
    TrustFile copy = file_;
    std::erase_if(copy.exceptions,
                  [&](const ExceptionsEntry& e) { return e.document == document; });
    copy.exceptions.push_back({std::string(document), std::string(hash), now()});
    // New entries go to the end, so the surplus at the front is the longest unchanged. With one
    // entry over the limit, exactly one is dropped.
    if (copy.exceptions.size() > kMaxExceptionEntries)
        copy.exceptions.erase(
            copy.exceptions.begin(),
            copy.exceptions.begin() +
                static_cast<std::ptrdiff_t>(copy.exceptions.size() - kMaxExceptionEntries));
    TRY(save(copy));
    file_ = std::move(copy);
    return ok();
}

Status TrustRegistry::forget_exceptions(std::string_view document) {
    util::MutexLock lock(mutex_);
    const bool held = std::any_of(file_.exceptions.begin(), file_.exceptions.end(),
                                  [&](const ExceptionsEntry& e) { return e.document == document; });
    // Nothing to forget is a success without a write, which holds in a read-only session too,
    // where the list is empty.
    if (!held) return ok();
    TrustFile copy = file_;
    std::erase_if(copy.exceptions,
                  [&](const ExceptionsEntry& e) { return e.document == document; });
    TRY(save(copy));
    file_ = std::move(copy);
    return ok();
}

}  // namespace tavvel_lib::trust::registry
