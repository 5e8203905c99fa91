#pragma once
// The keys (model id, quant) of the downloads one application runs, each with the cancel
// flag its transfer polls. The registry is managed state of the application, so two
// applications in one process (tests, a second window's core) never block or cancel each
// other's downloads; files shared between processes are guarded by the partial file's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::engine::downloader {

// The download key's state while it runs: the cancel flag the transfer polls.
struct Canceller {
    std::atomic<bool> requested{false};
};

class DownloadClaims {
  public:
    // Claims the key: none when a download of it is running already.
    std::shared_ptr<Canceller> claim(std::string_view model_id, std::string_view quant);
    void release(std::string_view model_id, std::string_view quant);
    // The claimed key's canceller; none when the key is free.
    std::shared_ptr<Canceller> find(std::string_view model_id, std::string_view quant) const;
    // True once the key is free; false when `deadline` came first.
    bool wait_released(std::string_view model_id, std::string_view quant,
                       std::chrono::steady_clock::time_point deadline) const;
    // Runs `act` under the registry's lock unless another quant of the model is claimed, so
    // no download of one can claim its key meanwhile; gives whether it ran.
    bool unless_other_quant(std::string_view model_id, std::string_view quant,
                            const std::function<void()>& act) const;

  private:
    using Key = std::pair<std::string, std::string>;
    mutable util::Mutex mutex_;
    // Signalled when a key is released, for a deletion waiting on the download it cancelled.
    mutable std::condition_variable_any released_;
    std::map<Key, std::shared_ptr<Canceller>, std::less<>> claimed_ GUARDED_BY(mutex_);
};

// The application's registry, made by the first download or deletion that needs it.
std::shared_ptr<DownloadClaims> download_claims(const shell::App& app);

}  // namespace tavvel_lib::engine::downloader
