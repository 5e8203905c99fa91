#include "filesystem/config_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "filesystem/config.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem {
namespace fs = std::filesystem;
namespace yaml = util::yaml;

namespace {

struct Section {
    std::string key;
    std::string text;  // kept only for the keys of the file
};

// Top-level sections: a line opens one when it starts in column 1 with a plain key and a
// colon; every other line belongs to the latest section. A section whose key the file does
// not have still ends the one before it, but its text is not kept: it is never salvaged.
std::vector<Section> split_sections(std::string_view text) {
    std::vector<Section> sections;
    bool keep = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        if (last && line.empty()) break;

        bool opens = false;
        std::string_view key;
        if (!line.empty()) {
            const bool starts_with_space = text::trim_start_space(line).size() != line.size();
            const std::size_t colon = line.find(':');
            if (!starts_with_space && line.front() != '#' && line.front() != '-' &&
                colon != std::string_view::npos) {
                key = text::trim_space(line.substr(0, colon));
                opens = !key.empty() && key.front() != '"' && key.front() != '\'';
            }
        }
        if (opens) {
            keep = is_user_config_key(key);
            sections.push_back({std::string(key), keep ? std::string(line) + "\n" : ""});
        } else if (keep) {
            sections.back().text.append(line).append("\n");
        }
        if (last) break;
    }
    return sections;
}

// The roots of a broken workspaces section: first as YAML, element by element; failing
// that, by the "- path:" lines.
std::vector<WorkspaceRoot> rescue_roots(std::string_view text) {
    std::vector<WorkspaceRoot> roots;
    if (auto doc = yaml::parse(text); doc && doc->is_mapping()) {
        const yaml::Node* ws = doc->find("workspaces");
        const yaml::Node* list = ws && ws->is_mapping() ? ws->find("roots") : nullptr;
        if (list && list->is_sequence()) {
            for (const auto& item : list->items()) {
                if (auto root = workspace_root_from_yaml(item)) roots.push_back(std::move(*root));
            }
        }
    }
    if (!roots.empty()) return roots;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text::trim_space(text.substr(pos, end - pos));
        pos = end + 1;
        constexpr std::string_view kPath = "- path:";
        constexpr std::string_view kIndexing = "indexing:";
        if (line.substr(0, kPath.size()) == kPath) {
            std::string_view value = text::trim_space(line.substr(kPath.size()));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) roots.push_back({std::string(value), false});
        } else if (line.substr(0, kIndexing.size()) == kIndexing && !roots.empty()) {
            roots.back().indexing = text::trim_space(line.substr(kIndexing.size())) == "true";
        }
    }
    return roots;
}

void erase_all(std::vector<std::string>& v, std::string_view value) {
    std::erase_if(v, [&](const std::string& s) { return s == value; });
}

bool contains(const std::vector<std::string>& v, std::string_view value) {
    for (const auto& s : v) {
        if (s == value) return true;
    }
    return false;
}

std::string os_error(int err) { return std::strerror(err); }

constexpr int kMaxBesideNames = 1000;

// Renames `from` to the first free "<base>.<n>", n from 1, never replacing anything.
Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& base) {
    auto named = [&](int n) {
        fs::path p = base;
        p += "." + std::to_string(n);
        return p;
    };
    for (int n = 1; n <= kMaxBesideNames; ++n) {
        const fs::path to = named(n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return to;
        }
        int err = errno;
        if (err == EEXIST) continue;
        if (err == EINVAL) {
            // A file system without the no-replace rename; the settings lock keeps this
            // process from racing itself.
            struct stat st {};
            if (::lstat(to.c_str(), &st) == 0) continue;
            if (::rename(from.c_str(), to.c_str()) == 0) return to;
            err = errno;
        }
        return fail(Error::from_errno(err, "Failed to move " + quote_path(from) + " to " +
                                               quote_path(to) + ": " + os_error(err)));
    }
    return fail("Failed to move " + quote_path(from) + ": every name from " + quote_path(named(1)) +
                " to " + quote_path(named(kMaxBesideNames)) + " is taken.");
}

}  // namespace

void to_json(Json& j, const ConfigRecoveryInfo& info) {
    j = Json::object();
    j["backup_path"] = info.backup_path;
    j["error"] = info.error;
    j["salvageable_roots"] = info.salvageable_roots;
}

fs::path backup_path_for(const fs::path& settings_path) {
    fs::path p = settings_path;
    p.replace_extension("yaml.backup");
    return p;
}

SalvagedConfig salvage_user_config(std::string_view text) {
    SalvagedConfig out;
    const auto sections = split_sections(text);
    if (sections.empty()) {
        out.dropped_keys.push_back("<document>");
        return out;
    }

    // Each key reads on its own, whatever the others hold, so a section is tried alone and
    // the last one of each key that reads is kept: every section costs its own length.
    std::map<std::string, yaml::Node, std::less<>> kept;
    std::optional<std::string> workspaces_text;
    for (const auto& section : sections) {
        if (!is_user_config_key(section.key)) continue;
        if (section.key == "workspaces") workspaces_text = section.text;
        bool taken = false;
        if (auto doc = yaml::parse(section.text); doc && doc->is_mapping()) {
            if (yaml::Node* value = doc->find(section.key)) {
                yaml::Node alone = yaml::Node::mapping();
                alone.set(section.key, std::move(*value));
                if (user_config_from_yaml(alone)) {
                    kept[section.key] = std::move(*alone.find(section.key));
                    taken = true;
                }
            }
        }
        if (!taken) out.dropped_keys.push_back(section.key);
    }
    yaml::Node base = to_yaml(UserConfig{});
    for (auto& [key, value] : kept) base.set(key, std::move(value));
    if (auto config = user_config_from_yaml(base)) out.config = std::move(*config);

    if (contains(out.dropped_keys, "workspaces")) {
        auto roots = rescue_roots(workspaces_text.value_or(""));
        if (!roots.empty()) {
            out.config.workspaces.roots = std::move(roots);
            erase_all(out.dropped_keys, "workspaces");
            out.dropped_keys.push_back("workspaces (partial)");
        }
    }
    return out;
}

void park_backup(const fs::path& settings_path, std::string_view suffix) {
    const fs::path backup = backup_path_for(settings_path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(backup, ec))) return;
    fs::path parked = backup;
    parked += "." + std::string(suffix);
    if (::rename(backup.c_str(), parked.c_str()) != 0) {
        log::warn("Could not park config backup {}: {}", quote_path(backup), os_error(errno));
    }
}

// ---------------------------------------------------------------------------------------
// The recovering read and the recovery operations of the handle

void TavvelConfig::set_recovery(std::optional<ConfigRecoveryInfo> info) const {
    util::MutexLock lock(shared_->slot_mutex);
    shared_->recovery = std::move(info);
}

std::optional<ConfigRecoveryInfo> TavvelConfig::config_recovery_state() const {
    util::MutexLock lock(shared_->slot_mutex);
    return shared_->recovery;
}

Result<bool> TavvelConfig::move_aside(std::string_view reason,
                                      std::optional<std::string_view> text) const {
    const fs::path backup = backup_path();
    struct stat st {};
    const bool folder = ::lstat(config_path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // A pending backup may be the only copy of the user's roots: it stays where restore
    // looks for it, and a later broken file goes beside it.
    const bool pending = ::lstat(backup.c_str(), &st) == 0;
    if (folder || pending) {
        const fs::path beside = TRY(move_to_free_name(config_path_, backup));
        if (folder) {
            // Nothing in a folder can be restored: no recovery is offered for it, and it
            // never takes the place of a backup.
            log::warn("settings.yaml was a folder, not a settings file; moved aside to {}",
                      quote_path(beside));
            return false;
        }
        log::warn("Corrupted config backed up to {}; the pending backup {} is kept",
                  quote_path(beside), quote_path(backup));
        detect_pending_recovery();
        return false;
    }
    if (::rename(config_path_.c_str(), backup.c_str()) != 0) {
        return fail(Error::from_errno(errno, "Failed to move " + quote_path(config_path_) + " to " +
                                                 quote_path(backup) + ": " + os_error(errno)));
    }
    log::warn("Corrupted config backed up to {}", quote_path(backup));
    // Recorded at once, so the user hears of the backup even if writing defaults fails.
    const uint64_t roots =
        text ? salvage_user_config(lossy_utf8(*text)).config.workspaces.roots.size() : 0;
    set_recovery(ConfigRecoveryInfo{paths::norm(backup), first_line(reason), roots});
    return true;
}

Result<UserConfig> TavvelConfig::load_user_config_with_recovery() const {
    auto file = detail::read_settings_file(config_path_);
    if (file.state == detail::SettingsFile::State::Text) {
        if (auto config = parse_remembered(file.bytes)) {
            if (config->editor.defaults_version >= kEditorDefaultsVersion) return config;
            // Migrating saves the file, so it runs under the settings lock.
            return careful_load(true);
        }
    }
    return careful_load(false);
}

Result<UserConfig> TavvelConfig::careful_load(bool announce_migration) const {
    auto lock = lock_settings();
    auto file = detail::read_settings_file(config_path_);
    switch (file.state) {
        case detail::SettingsFile::State::Missing: {
            log::info("Config file not found, creating defaults");
            UserConfig defaults;
            TRY(save_locked(defaults, nullptr));
            return defaults;
        }
        case detail::SettingsFile::State::Unreadable: {
            // Unlike a plain read, a later save would replace this file: move it aside.
            log::error("Config read error: {}", file.error);
            TRY(move_aside(file.error, file.read_failed
                                           ? std::nullopt
                                           : std::optional<std::string_view>(file.bytes)));
            UserConfig defaults;
            TRY(save_locked(defaults, nullptr));
            return defaults;
        }
        case detail::SettingsFile::State::Text:
            break;
    }
    auto parsed = parse_user_config(file.bytes);
    if (!parsed) {
        log::error("Config parse error: {}", parsed.error().message());
        TRY(move_aside(parsed.error().message(), file.bytes));
        UserConfig defaults;
        TRY(save_locked(defaults, nullptr));
        return defaults;
    }
    UserConfig config = std::move(*parsed);
    if (config.editor.migrate_defaults()) {
        if (auto saved = save_locked(config, nullptr); !saved) {
            log::warn("Editor defaults migrated in memory but not saved: {}",
                      saved.error().message());
        } else if (announce_migration) {
            log::info("Editor defaults migrated to version {}", kEditorDefaultsVersion);
        }
    }
    return config;
}

void TavvelConfig::detect_pending_recovery() const {
    if (config_recovery_state()) return;
    const fs::path backup = backup_path();
    auto file = detail::read_settings_file(backup);
    if (file.state == detail::SettingsFile::State::Missing) return;
    // A backup whose bytes cannot be read is still the user's file: re-arm it so they are
    // told, with nothing salvageable.
    const uint64_t roots =
        file.read_failed
            ? 0
            : salvage_user_config(lossy_utf8(file.bytes)).config.workspaces.roots.size();
    log::warn("Found an undecided config backup at {} \u2014 re-arming recovery",
              quote_path(backup));
    set_recovery(ConfigRecoveryInfo{
        paths::norm(backup), "settings.yaml could not be read in a previous session", roots});
}

Result<RestoredConfig> TavvelConfig::restore_config_backup() const {
    auto lock = lock_settings();
    if (!config_recovery_state()) {
        return fail("No settings recovery is pending, nothing to restore");
    }
    const fs::path backup = backup_path();
    auto file = detail::read_settings_file(backup);
    if (file.state == detail::SettingsFile::State::Missing) {
        return fail(Error::from_errno(
            ENOENT, "Cannot read backup " + quote_path(backup) + ": " + os_error(ENOENT)));
    }
    if (file.read_failed)
        return fail("Cannot read backup " + quote_path(backup) + ": " + file.reason);
    // Bytes that are not UTF-8 are salvaged lossily: the roots that survive are still worth
    // having, and a mangled path simply fails validation below.
    auto salvaged = salvage_user_config(lossy_utf8(file.bytes));

    RestoredConfig out;
    out.dropped_keys = std::move(salvaged.dropped_keys);
    WorkspaceConfig accepted;
    for (const auto& root : salvaged.config.workspaces.roots) {
        auto valid = accepted.validate_new_root(root.path);
        if (!valid) {
            log::warn("Restore: dropping root {}: {}", quote_path(root.path),
                      valid.error().message());
            out.dropped_roots.push_back(root.path);
            continue;
        }
        accepted.roots.push_back({paths::norm(*valid), root.indexing});
    }
    salvaged.config.workspaces = std::move(accepted);

    bool armed = false;
    TRY(save_locked(salvaged.config, &armed));
    // A live file that broke again meanwhile went beside the backup restored here. Only if
    // that backup had vanished did it become a new pending one, left to the user.
    if (!armed) {
        set_recovery(std::nullopt);
        park_backup(config_path_, "restored");
    }
    log::info("Restored settings from backup: {} roots ({} dropped), {} keys dropped",
              salvaged.config.workspaces.roots.size(), out.dropped_roots.size(),
              out.dropped_keys.size());
    out.config = std::move(salvaged.config);
    return out;
}

void TavvelConfig::dismiss_config_recovery() const {
    auto lock = lock_settings();
    set_recovery(std::nullopt);
    park_backup(config_path_, "dismissed");
}

}  // namespace tavvel_lib::filesystem
