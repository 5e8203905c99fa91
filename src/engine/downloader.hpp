#pragma once
// Brings one GGUF file of a hub repository into the models folder and installs it: a partial
// file that a later attempt resumes, the SHA-256 the hub publishes checked as the bytes
// arrive, a wrong transfer moved aside, progress events, and a cancel that reaches a running
// download within about a second. One download of a key runs at a time in an application.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/download_claims.hpp"
#include "engine/download_names.hpp"
#include "engine/hub_client.hpp"
#include "engine/installed.hpp"
#include "net/http_client.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::engine::downloader {

inline constexpr const char* kProgressEvent = "models:download-progress";
inline constexpr const char* kCancelled = "download cancelled";

struct DownloadProgress {
    std::string model_id;
    std::string quant;
    uint64_t downloaded = 0;
    uint64_t total = 0;
    // "resuming", "downloading", "verifying", "done", "cancelled" or "error".
    std::string status;
    std::optional<std::string> error;
};
Json to_json(const DownloadProgress& p);

DownloadProgress progress(std::string model_id, std::string quant, uint64_t downloaded,
                          uint64_t total, std::string status,
                          std::optional<std::string> error = std::nullopt);
void emit(const shell::App& app, const DownloadProgress& p);

// The application's claim of a key for one download: none when a download of it is running
// already (the registry is the application's DownloadClaims).
std::shared_ptr<Canceller> register_canceller(const shell::App& app, std::string_view model_id,
                                              std::string_view quant);
void deregister_canceller(const shell::App& app, std::string_view model_id, std::string_view quant);
// Asks the download holding the key to stop, from its claim on; with the key unclaimed the
// request is dropped, so it never stops a later download.
void request_cancel(const shell::App& app, std::string_view model_id, std::string_view quant);
// True when a cancel of the running download was asked (and is now taken).
bool take_cancel(const shell::App& app, std::string_view model_id, std::string_view quant);

// The key of one download held from before anything of it is fetched (a hub download reads
// the file's header first) until the install ends: a cancel asked meanwhile is kept for it.
// Released when destroyed.
class DownloadClaim {
  public:
    // The busy message when a download of the key runs already; ids and quants that are no
    // path component are refused.
    static Result<DownloadClaim> take(const shell::App& app, std::string_view model_id,
                                      std::string_view quant);
    ~DownloadClaim();
    DownloadClaim(DownloadClaim&& other) noexcept;
    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;
    DownloadClaim& operator=(DownloadClaim&&) = delete;

    const std::string& model_id() const { return model_id_; }
    const std::string& quant() const { return quant_; }
    const std::shared_ptr<Canceller>& canceller() const { return cancel_; }

  private:
    DownloadClaim(std::shared_ptr<DownloadClaims> claims, std::string model_id, std::string quant,
                  std::shared_ptr<Canceller> cancel);
    std::shared_ptr<DownloadClaims> claims_;
    std::string model_id_, quant_;
    std::shared_ptr<Canceller> cancel_;
};

std::string now_rfc3339();

// The most bytes taken of a file whose size the hub does not publish: above the largest
// file of the catalogue (about 65 GB) and the hub's own ceiling for one file (50 GB).
inline constexpr uint64_t kMaxUnsizedDownloadBytes = 80ull * 1024 * 1024 * 1024;

// What one install fetches.
struct DownloadRequest {
    std::string model_id;
    std::string quant;
    std::string repo;
    std::string revision = "main";
    std::string file;
    std::optional<std::string> token;
    // Where a download of unpublished size is stopped (tests lower it).
    uint64_t unsized_limit = kMaxUnsizedDownloadBytes;
};

// The source's part of the record, from the installed file's size; the pipeline sets
// size_bytes, sha256, source_url, downloaded_at and kv_bytes_per_token.
using RecordBuilder = std::function<installed::ModelMetadata(uint64_t size_bytes)>;

// The published SHA-256 and size of one file of a tree listing.
struct LfsEntry {
    std::string sha256;
    uint64_t size = 0;
};

// The file's LFS entry from the repository's tree, none when the file is not in LFS.
Result<std::optional<LfsEntry>> fetch_lfs_sha256(const hf_search::HubClient& client,
                                                 const DownloadRequest& request,
                                                 const std::shared_ptr<Canceller>& cancel);

// A SHA-256 state fed with the first `bytes` bytes of the file (fewer when it is shorter);
// "download cancelled" when `cancel` is asked for on the way.
Result<std::unique_ptr<util::Sha256>> seed_hasher(const std::filesystem::path& part, uint64_t bytes,
                                                  const std::shared_ptr<Canceller>& cancel = {});

// Claims the request's key and installs under it.
Result<installed::InstalledModel> install_gguf(const shell::App& app,
                                               const std::filesystem::path& models,
                                               const DownloadRequest& request,
                                               const RecordBuilder& source,
                                               const hf_search::HubSettings& hub = {});
// Installs under a claim the caller took (of the request's key): a cancel asked since the
// claim stops the install before anything is fetched.
Result<installed::InstalledModel> install_gguf(const DownloadClaim& claim, const shell::App& app,
                                               const std::filesystem::path& models,
                                               const DownloadRequest& request,
                                               const RecordBuilder& source,
                                               const hf_search::HubSettings& hub = {});

// How long a deletion waits for the cancelled download of its key to end.
inline constexpr std::chrono::milliseconds kDeleteWait = std::chrono::seconds(10);

// Removes <quant>.gguf, .json, .gguf.part and .gguf.quarantine, and the model folder when
// that leaves it empty. A download running under the key is cancelled first and waited for
// (at most `wait`); the key stays claimed while the files go, so none starts meanwhile. A
// model folder that is a link is not followed: nothing outside the models folder is removed.
Status delete_files(const shell::App& app, const std::filesystem::path& models,
                    std::string_view model_id, std::string_view quant,
                    std::chrono::milliseconds wait = kDeleteWait);

}  // namespace tavvel_lib::engine::downloader
