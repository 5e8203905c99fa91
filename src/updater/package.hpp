#pragma once
// The update package: downloaded into an unnamed temporary file within a size bound, then
// verified against the update key, the release it was offered as and the running version.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "net/http_client.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::updater {

inline constexpr std::string_view kSignatureMismatch =
    "The update's signature does not match its release.";
inline constexpr std::string_view kNotNewer = "The update is not newer than this version.";
inline constexpr std::string_view kDownloadCancelled = "The download of the update was cancelled.";

struct Package {
    util::UniqueFd fd;  // the package's bytes, in a file no name reaches
    uint64_t size = 0;
    std::string version;
};

// The longest a package download may take in all.
inline constexpr std::chrono::milliseconds kDownloadLimit = std::chrono::minutes(30);

struct DownloadRules {
    bool loopback_http = false;
    uint64_t max_bytes = uint64_t(1) << 30;
};

// Told as the download goes: the length the server announced (0 when none), then each
// piece's length and the total so far. `cancelled` is asked before each piece is kept; once
// it says yes the download stops (kDownloadCancelled, of kind Cancelled).
struct DownloadProgress {
    std::function<void(uint64_t content_length)> started;
    std::function<void(uint64_t chunk, uint64_t downloaded)> chunk;
    std::function<bool()> cancelled;
};

Result<Package> download_package(const net::Client& client, const Release& release,
                                 const DownloadRules& rules, const DownloadProgress& progress);

// The last segment of the package address's path, percent-decoded: the name the signature's
// trusted comment must give.
std::string package_file_name(std::string_view url);

// The package verified: its signature is the key's, and its trusted comment names the
// release's own version and the package's file name (kSignatureMismatch otherwise), a version
// newer than `current` (kNotNewer otherwise).
Status verify_package(const Package& package, const PublicKey& key, const Release& release,
                      const util::Version& current);

}  // namespace tavvel_lib::updater
