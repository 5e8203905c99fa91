/*
 * Keeps a registry of running downloads in which a key present in the map means claimed. A
 * download claims its key, polls the canceller it got and releases the key at the end; others find
 * the canceller to request a stop and wait for the release.
 */
#include "engine/download_claims.hpp"

#include "shell/app.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::engine::downloader {

std::shared_ptr<Canceller> DownloadClaims::claim(std::string_view model_id,
                                                 std::string_view quant) {
    util::MutexLock lock(mutex_);
    // The null entry is never seen by others, since the lock is held until the canceller is in
    // place.
    auto [it, fresh] = claimed_.emplace(Key(model_id, quant), nullptr);
    if (!fresh) return nullptr;
    it->second = std::make_shared<Canceller>();
    return it->second;
}

void DownloadClaims::release(std::string_view model_id, std::string_view quant) {
    {
        util::MutexLock lock(mutex_);
        claimed_.erase(Key(model_id, quant));
    }
    // Wakes every waiter, as they may be waiting for different keys.
    released_.notify_all();
}

std::shared_ptr<Canceller> DownloadClaims::find(std::string_view model_id,
                                                std::string_view quant) const {
    util::MutexLock lock(mutex_);
    auto it = claimed_.find(Key(model_id, quant));
    return it == claimed_.end() ? nullptr : it->second;
}

bool DownloadClaims::wait_released(std::string_view model_id, std::string_view quant,
                                   std::chrono::steady_clock::time_point deadline) const {
    util::UniqueMutexLock lock(mutex_);
    // The key is checked before sleeping too, so a free key returns at once.
    return released_.wait_until(lock, deadline, [&]() REQUIRES(mutex_) {
        return claimed_.find(Key(model_id, quant)) == claimed_.end();
    });
}

bool DownloadClaims::unless_other_quant(std::string_view model_id, std::string_view quant,
                                        const std::function<void()>& act) const {
    util::MutexLock lock(mutex_);
    for (const auto& [key, canceller] : claimed_) {
        if (key.first == model_id && key.second != quant) return false;
    }
    // Still under the lock, so claims and releases wait until act returns. A claim on the same
    // quant does not prevent it.
    act();
    return true;
}

std::shared_ptr<DownloadClaims> download_claims(const shell::App& app) {
    return app.state_or_new<DownloadClaims>();
}

}  // namespace tavvel_lib::engine::downloader
