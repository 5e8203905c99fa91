#pragma once
// The trust registry: which playbook contents the user approved on this computer, for which
// file path, when and with how many positions, a snapshot of every approved content (so an
// edit can be shown against it), and per document the hash of the playbook exceptions last
// written or confirmed. One per process, managed as state (`registry`).
//
// On disk: "trust.yaml" in the data folder, and "trust/playbooks/<64 hex>.json" snapshots.
// Memory changes only after a successful save, so memory and disk agree with the last save.
// A registry file whose text was read but is damaged is moved aside under a new name; one
// that cannot be read at all is left where it is, and the registry then runs read-only:
// states come from the empty registry and every change fails. The registry's lock is the
// innermost lock of the program; no other lock is taken while it is held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playbook/exceptions.hpp"
#include "playbook/types.hpp"
#include "trust/trust_file.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::trust {

// The registry file or anything in its snapshot folder (the write guard's own test).
bool is_registry_path(const std::filesystem::path& path, const std::filesystem::path& app_data);

}  // namespace tavvel_lib::trust

namespace tavvel_lib::trust::registry {

struct TrustState {
    enum class Kind { Approved, Changed, Unapproved };
    Kind kind = Kind::Unapproved;
    std::string previous_hash;  // for Changed: the hash recorded for the path

    static TrustState approved() { return {Kind::Approved, {}}; }
    static TrustState unapproved() { return {Kind::Unapproved, {}}; }
    static TrustState changed(std::string previous) { return {Kind::Changed, std::move(previous)}; }
    friend bool operator==(const TrustState&, const TrustState&) = default;
};

// {"state":"approved"}, {"state":"changed","previous_hash":…}, {"state":"unapproved"}.
Json to_json_value(const TrustState& state);

// The instant approvals and recordings are stamped with; tests give their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class TrustRegistry final : public playbook::exceptions::ExceptionTrust {
  public:
    // Never fails; see the file comment for what a damaged or unreadable file does.
    static std::shared_ptr<TrustRegistry> load(const std::filesystem::path& app_data,
                                               Clock clock = {});

    // Approved, changed (with the hash approved for this path) or unapproved. A content
    // approved elsewhere is approved here too, and the entry's path is repaired (a moved
    // file) or a second entry added (a copy); a repair that cannot be saved is logged.
    TrustState playbook_state(std::string_view path, std::string_view hash) EXCLUDES(mutex_);
    // Approves the playbook's content for `path`: its snapshot is written, then the file.
    // Gives the content hash.
    Result<std::string> approve(std::string_view path, const playbook::types::Playbook& playbook)
        EXCLUDES(mutex_);
    // The approved content stored for the hash, when its snapshot is whole and hashes to it.
    std::optional<playbook::types::PlaybookContent> snapshot(std::string_view hash) const;
    // Where the snapshot of a well-formed hash lives; nothing for any other text.
    std::optional<std::filesystem::path> snapshot_path(std::string_view hash) const;

    bool exceptions_known(std::string_view document, std::string_view hash) override
        EXCLUDES(mutex_);
    Status record_exceptions(std::string_view document, std::string_view hash) override
        EXCLUDES(mutex_);
    Status forget_exceptions(std::string_view document) override EXCLUDES(mutex_);

    // True when the file could not be read or moved aside at load: nothing is saved.
    bool read_only() const { return read_only_; }
    const std::filesystem::path& app_data() const { return app_data_; }
    // A copy of the registry in memory.
    TrustFile contents() const EXCLUDES(mutex_);

  private:
    TrustRegistry(std::filesystem::path app_data, Clock clock)
        : app_data_(std::move(app_data)), clock_(std::move(clock)) {}

    Status save(const TrustFile& file) const REQUIRES(mutex_);
    // Moves the damaged file aside under a name no file has; false when it could not.
    bool quarantine(const std::filesystem::path& damaged) const;
    void remove_unreferenced_snapshot(const std::vector<PlaybookEntry>& entries,
                                      std::string_view hash) const;
    std::string now() const;

    std::filesystem::path app_data_;
    Clock clock_;
    bool read_only_ = false;
    mutable util::Mutex mutex_;
    TrustFile file_ GUARDED_BY(mutex_);
};

}  // namespace tavvel_lib::trust::registry
