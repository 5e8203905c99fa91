#pragma once
// The updater: check the feed, download and verify the package, install it in place of the
// installed folder and restart. One step runs at a time; what a check found and what a
// download kept stay for the next step.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/feed.hpp"
#include "updater/package.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::updater {

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string key;  // the Base64 of the minisign public key text; empty: updates are off
    std::string current_version;
    std::filesystem::path install_folder;  // empty: the running program's folder
    bool loopback_http = false;            // http to the loopback host (tests only)
    std::string ca_file;                   // roots the feed and package hosts are signed by
    uint64_t max_package_bytes = uint64_t(1) << 30;
};

inline constexpr std::string_view kBusy =
    "Another update step is still running; try again when it has finished.";

class Updater {
  public:
    // `progress` gets the payloads of the progress events.
    Updater(UpdaterConfig config, std::function<void(const Json&)> progress);

    // "check": null when there is no update, else {version, currentVersion, notes, pubDate}.
    // "download": {version, size}, the package verified and kept for the install; a release
    // that is not newer than the running version is refused (kNotNewer) without a download.
    // "install": {version}; the program is to restart. "download_and_install": both.
    // "cancel": {cancelled}, whether a download was under way; it stops, keeps nothing, and
    // the next download starts afresh. Cancel never waits for the step that runs.
    Result<Json> run(std::string_view operation);
    // True once, after an install put an update in place: the caller answers, then restarts.
    bool take_restart() { return restart_.exchange(false); }

  private:
    Result<Json> check();
    Result<Json> download();
    Result<Json> install();
    Result<std::filesystem::path> install_folder() const;
    Result<bool> is_newer(const Release& release) const;

    UpdaterConfig config_;
    std::function<void(const Json&)> progress_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> restart_{false};
    std::atomic<bool> downloading_{false};
    std::atomic<bool> cancel_{false};
    // Touched only by the one step that runs (busy_ admits one at a time).
    std::optional<Release> release_;
    std::optional<Package> package_;
};

}  // namespace tavvel_lib::updater
