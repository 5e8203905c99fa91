/*
 * Runs the update steps one at a time and carries their results forward: a check leaves a release
 * in release_, a download turns it into a verified package in package_, and an install uses up
 * both and raises restart_. Control enters through run, where busy_ admits one step, so release_
 * and package_ need no lock. Cancelling goes round that gate and reaches a running download
 * through two atomics, downloading_ and cancel_.
 */
#include "updater/updater.hpp"

#include "shell/updater.hpp"
#include "updater/install.hpp"
#include "util/log.hpp"

namespace tavvel_lib::updater {
namespace {

// Progress events come at most once per this many bytes, and at the end.
constexpr uint64_t kProgressStep = 512 * 1024;

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

net::Client feed_client(const UpdaterConfig& config) {
    net::ClientOptions options;
    options.user_agent = "tavvel/" + config.current_version;
    // The feed is capped at 1 MiB here; package_client sets no such cap, as download bounds the
    // package by max_package_bytes.
    options.max_body_bytes = 1024 * 1024;
    options.ca_file = config.ca_file;
    return net::Client(options);
}

net::Client package_client(const UpdaterConfig& config) {
    net::ClientOptions options;
    options.user_agent = "tavvel/" + config.current_version;
    options.ca_file = config.ca_file;
    return net::Client(options);
}

}  // namespace

Updater::Updater(UpdaterConfig config, std::function<void(const Json&)> progress)
    : config_(std::move(config)), progress_(std::move(progress)) {}

// Cancel is answered before busy_ is tried, because the download it is meant for holds busy_ until
// it returns.
Result<Json> Updater::run(std::string_view operation) {
    if (config_.key.empty()) return fail(std::string(shell::kUpdatesNotSetUp));
    if (operation == "cancel") {
        const bool under_way = downloading_.load();
        if (under_way) cancel_.store(true);
        return Json{{"cancelled", under_way}};
    }
    // The exchange tests and sets in one step, so of two callers arriving together one gets in.
    // Done is declared only after it: a refused caller must not clear the flag of the running
    // step, while an admitted one clears it on every early return.
    if (busy_.exchange(true)) return fail(std::string(kBusy));
    struct Done {
        std::atomic<bool>& busy;
        ~Done() { busy.store(false); }
    } done{busy_};
    if (operation == "check") return check();
    if (operation == "download") return download();
    if (operation == "install") return install();
    if (operation == "download_and_install") {
        TRY(install_folder());  // a system-wide install is not even downloaded for
        TRY(download());
        return install();
    }
    return fail("The updater has no operation " + std::string(operation) + ".");
}

Result<std::filesystem::path> Updater::install_folder() const {
    auto folder = config_.install_folder;
    if (folder.empty()) folder = TRY(running_program_folder());
    TRY(check_install_folder(folder));
    return folder;
}

Result<bool> Updater::is_newer(const Release& release) const {
    return release.parsed > TRY(util::parse_semver(config_.current_version));
}

Result<Json> Updater::check() {
    (void)TRY(read_public_key(config_.key));
    FeedRules rules;
    rules.loopback_http = config_.loopback_http;
    auto found = TRY(check_feed(feed_client(config_), config_.endpoints,
                                this_machine(config_.current_version), rules));
    // Reached only once the feed was read, so a failed check leaves the earlier release and
    // package in place.
    package_.reset();
    // Kept even when it is not newer, so that a download can say why it refuses.
    release_ = found;
    if (!found || !TRY(is_newer(*found))) return Json(nullptr);
    return Json{{"version", found->version},
                {"currentVersion", config_.current_version},
                {"notes", or_null(found->notes)},
                {"pubDate", or_null(found->pub_date)}};
}

Result<Json> Updater::download() {
    // A cancel is for the download under way only: an earlier one never reaches this one.
    cancel_.store(false);
    // Raised after cancel_ is cleared: the other way round, a cancel arriving between the two
    // would be answered as taken and then wiped.
    downloading_.store(true);
    struct Downloading {
        std::atomic<bool>& flag;
        ~Downloading() { flag.store(false); }
    } downloading{downloading_};
    auto key = TRY(read_public_key(config_.key));
    // With no release, or one not newer, the feed is asked again. If it names 1.4.0 while 1.4.0
    // runs, release_ is set and the refusal is kNotNewer; if it offers nothing, release_ stays
    // empty.
    if (!release_ || !TRY(is_newer(*release_))) (void)TRY(check());
    if (!release_) return fail("There is no update to download.");
    if (!TRY(is_newer(*release_))) return fail(std::string(kNotNewer));
    const Release release = *release_;
    auto current = TRY(util::parse_semver(config_.current_version));
    // Dropped before the transfer, so a failed or cancelled download leaves nothing to install.
    package_.reset();
    uint64_t told = 0;
    DownloadProgress progress;
    progress.cancelled = [this] { return cancel_.load(); };
    progress.started = [&](uint64_t length) {
        progress_(Json{{"phase", "started"},
                       {"version", release.version},
                       {"contentLength", length ? Json(length) : Json(nullptr)}});
    };
    // Bytes add up until a step is full: at 200 and 400 KiB nothing is sent, at 600 KiB one event
    // carries a chunkLength of 600 KiB.
    progress.chunk = [&](uint64_t, uint64_t downloaded) {
        if (downloaded - told < kProgressStep) return;
        progress_(Json{
            {"phase", "progress"}, {"chunkLength", downloaded - told}, {"downloaded", downloaded}});
        told = downloaded;
    };
    DownloadRules rules;
    rules.loopback_http = config_.loopback_http;
    rules.max_bytes = config_.max_package_bytes;
    auto package = download_package(package_client(config_), release, rules, progress);
    if (!package) {
        if (package.error().kind() == ErrorKind::Cancelled)
            progress_(Json{{"phase", "cancelled"}, {"version", release.version}});
        return fail(package.error());
    }
    // The remainder below one step, so that the chunk lengths add up to the package's size.
    if (package->size > told)
        progress_(Json{{"phase", "progress"},
                       {"chunkLength", package->size - told},
                       {"downloaded", package->size}});
    if (auto st = verify_package(*package, key, release, current); !st) {
        log::warn("[updater] the package of {} was refused: {}", release.version,
                  st.error().message());
        return fail(st.error());
    }
    // Catches a cancel that came too late to stop the transfer, for instance during verification;
    // package_ is still empty here.
    if (cancel_.load()) {
        progress_(Json{{"phase", "cancelled"}, {"version", release.version}});
        return fail(ErrorKind::Cancelled, std::string(kDownloadCancelled));
    }
    progress_(Json{{"phase", "finished"}, {"version", release.version}});
    const Json answer = {{"version", release.version}, {"size", package->size}};
    package_ = std::move(*package);
    return answer;
}

Result<Json> Updater::install() {
    if (!package_) return fail("There is no downloaded update to install; download it first.");
    auto folder = TRY(install_folder());
    const std::string version = package_->version;
    progress_(Json{{"phase", "installing"}, {"version", version}});
    // A failure returns with package_ and release_ still set, so the install can be tried again
    // without a new download.
    TRY(install_package(package_->fd.get(), folder));
    package_.reset();
    release_.reset();
    progress_(Json{{"phase", "installed"}, {"version", version}});
    log::info("[updater] installed {}; restarting", version);
    restart_.store(true);
    return Json{{"version", version}};
}

}  // namespace tavvel_lib::updater
