#pragma once
// The handle on the application's own files: the data folder, the database file and
// settings.yaml, plus the slot that records a pending recovery of a broken settings file.
// Copies share one slot and one settings lock.
//
// Every load-change-save of settings.yaml goes through update_user_config (or takes the
// settings lock itself), so two commands never undo each other's change. A file that
// exists but cannot be read or parsed is moved aside as settings.yaml.backup, with a
// recovery recorded, before anything is saved over it: no save replaces a file the program
// could not read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "filesystem/config_recovery.hpp"
#include "filesystem/user_config.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem {

// What a change given to update_user_config may answer to say whether it changed anything:
// an unchanged configuration is not saved, so the file keeps its bytes and its time.
enum class ConfigEdit { Changed, Unchanged };

class TavvelConfig {
  public:
    // Joins the file names onto the folder; touches no file.
    explicit TavvelConfig(std::filesystem::path app_data);

    const std::filesystem::path& app_data() const { return app_data_; }
    const std::filesystem::path& db_path() const { return db_path_; }          // tavvel.db
    const std::filesystem::path& config_path() const { return config_path_; }  // settings.yaml
    std::filesystem::path backup_path() const { return backup_path_for(config_path_); }

    // Creates the data folder with its parents.
    Status ensure_app_data() const;

    // Reads settings.yaml without recovery: a missing file gives the defaults; an unreadable
    // or unparsable one is an error. Never writes.
    Result<UserConfig> load_user_config() const;

    // Writes the whole configuration through settings.yaml.PID.N.tmp and a rename. A
    // present settings.yaml that cannot be read is moved aside first (and a recovery
    // recorded); when that move fails the save fails and nothing is replaced.
    Status save_user_config(const UserConfig& config) const;

    // The read every command uses: never leaves the caller without a configuration. Fails
    // only when fresh defaults cannot be written or a broken file cannot be moved aside.
    Result<UserConfig> load_user_config_with_recovery() const;

    // Loads with recovery, runs `change` and saves its result, all under the settings
    // lock. `change` gives a Status or a Result<T>; on error nothing is saved, nor when it
    // gives ConfigEdit::Unchanged.
    template <class F>
    auto update_user_config(F&& change) const;

    static SalvagedConfig salvage_user_config(std::string_view text) {
        return filesystem::salvage_user_config(text);
    }
    void set_recovery(std::optional<ConfigRecoveryInfo> info) const;
    std::optional<ConfigRecoveryInfo> config_recovery_state() const;
    // Start-up: re-arms a recovery left undecided by an earlier run.
    void detect_pending_recovery() const;
    // Rebuilds the settings from the backup, revalidating its roots, and parks the backup
    // as restored. A failed save leaves the recovery pending.
    Result<RestoredConfig> restore_config_backup() const;
    // Keeps the current settings and parks the backup as dismissed. Never fails.
    void dismiss_config_recovery() const;
    static void park_backup(const std::filesystem::path& settings_path, std::string_view suffix) {
        filesystem::park_backup(settings_path, suffix);
    }

    // The lock shared by every load-change-save of settings.yaml (recursive, so helpers
    // that save may run under it).
    std::unique_lock<std::recursive_mutex> lock_settings() const;

    // Start-up: removes the temporary files of saves that a killed process left behind,
    // settings.yaml.PID.N.tmp exactly, and only those whose process is gone.
    void remove_stale_temp_files() const;

    // The temporary file of the save with sequence number `seq`.
    std::filesystem::path temp_path_for(uint64_t seq) const;
    // The sequence number the next save of this process will use.
    static uint64_t next_save_sequence();

  private:
    struct Shared {
        std::recursive_mutex settings;
        util::Mutex slot_mutex;
        std::optional<ConfigRecoveryInfo> recovery GUARDED_BY(slot_mutex);
        // The last text parsed and what it gave: settings are read far more often than they
        // change, and their parse costs much more than their read.
        util::Mutex parsed_mutex;
        std::string parsed_text GUARDED_BY(parsed_mutex);
        std::optional<UserConfig> parsed GUARDED_BY(parsed_mutex);
    };

    // parse_user_config, answered from the last parse when the text is the same.
    Result<UserConfig> parse_remembered(const std::string& text) const;

    // `change` answers whether the configuration is to be saved.
    Status edit(const std::function<Result<bool>(UserConfig&)>& change) const;
    // Saves under the settings lock; `armed` tells whether an unreadable file had to be
    // moved aside first and became a new pending backup.
    Status save_locked(const UserConfig& config, bool* armed) const;
    // Moves an unusable settings.yaml out of the way; true when it became the pending backup
    // and its recovery was recorded. A pending backup is never replaced: while one exists,
    // and for a folder in place of the file, the move goes to a free name beside it.
    Result<bool> move_aside(std::string_view reason, std::optional<std::string_view> text) const;
    Result<UserConfig> careful_load(bool announce_migration) const;

    std::filesystem::path app_data_;
    std::filesystem::path db_path_;
    std::filesystem::path config_path_;
    std::shared_ptr<Shared> shared_;
};

template <class F>
auto TavvelConfig::update_user_config(F&& change) const {
    using R = std::invoke_result_t<F&, UserConfig&>;
    using T = typename R::value_type;
    if constexpr (std::is_void_v<T>) {
        return R(edit([&](UserConfig& c) -> Result<bool> {
            auto r = change(c);
            if (!r) return tl::unexpected(std::move(r).error());
            return true;
        }));
    } else {
        std::optional<T> out;
        Status s = edit([&](UserConfig& c) -> Result<bool> {
            auto r = change(c);
            if (!r) return tl::unexpected(std::move(r).error());
            out.emplace(std::move(*r));
            if constexpr (std::is_same_v<T, ConfigEdit>) return *out == ConfigEdit::Changed;
            return true;
        });
        if (!s) return R(tl::unexpected(std::move(s).error()));
        return R(std::move(*out));
    }
}

}  // namespace tavvel_lib::filesystem
