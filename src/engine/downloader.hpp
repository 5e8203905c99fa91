#pragma once
// Brings one GGUF file of a hub repository into the models folder and installs it: a partial
// file that a later attempt resumes, the SHA-256 the hub publishes checked as the bytes
// arrive, a wrong transfer moved aside, progress events, and a cancel that reaches a running
// download within about a second. One download of a key runs at a time in this process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The download key's state while it runs: the cancel flag the transfer polls.
struct Canceller {
    std::atomic<bool> requested{false};
};

// Claims the key for one download: none when a download of it is running already.
std::shared_ptr<Canceller> register_canceller(std::string_view model_id, std::string_view quant);
void deregister_canceller(std::string_view model_id, std::string_view quant);
// Asks the running download of the key to stop; with none running the request is dropped.
void request_cancel(std::string_view model_id, std::string_view quant);
// True when a cancel of the running download was asked (and is now taken).
bool take_cancel(std::string_view model_id, std::string_view quant);

std::string now_rfc3339();

// What one install fetches.
struct DownloadRequest {
    std::string model_id;
    std::string quant;
    std::string repo;
    std::string revision = "main";
    std::string file;
    std::optional<std::string> token;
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

Result<installed::InstalledModel> install_gguf(const shell::App& app,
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
Status delete_files(const std::filesystem::path& models, std::string_view model_id,
                    std::string_view quant, std::chrono::milliseconds wait = kDeleteWait);

}  // namespace tavvel_lib::engine::downloader
