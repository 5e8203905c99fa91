/*
 * Lets one caller ask running work, known by a key, to stop. Starting a run puts a fresh flag
 * under its key and returns a registration that shares the flag; cancelling sets the flags listed
 * there at that moment, and the run must poll its registration to notice. Ending the registration
 * takes its flag out again. The map sits in shared state behind one mutex, so a registration may
 * outlive the registry.
 */
#include "services/cancellation/cancel_registry.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::cancellation {

namespace detail {

// Lookups by string_view without building a key.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct RegistryState {
    using Flag = std::shared_ptr<std::atomic<bool>>;
    mutable util::Mutex mu;
    std::unordered_map<std::string, std::vector<Flag>, KeyHash, std::equal_to<>> runs
        GUARDED_BY(mu);

    // Compares flags by pointer, so it removes this run's flag and leaves other runs of the same
    // key. The key goes with its last flag, which keeps the map from growing.
    void remove(const std::string& key, const Flag& flag) {
        util::MutexLock lock(mu);
        auto it = runs.find(key);
        if (it == runs.end()) return;
        auto& flags = it->second;
        flags.erase(std::remove(flags.begin(), flags.end(), flag), flags.end());
        if (flags.empty()) runs.erase(it);
    }
};

}  // namespace detail

CancelRegistry::Registration::Registration(std::shared_ptr<detail::RegistryState> state,
                                           std::string key, std::shared_ptr<std::atomic<bool>> flag)
    : state_(std::move(state)), key_(std::move(key)), flag_(std::move(flag)) {}

// The moved-from object is left with a null state, so its destructor releases nothing.
CancelRegistry::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), key_(std::move(other.key_)), flag_(std::move(other.flag_)) {}

CancelRegistry::Registration& CancelRegistry::Registration::operator=(
    Registration&& other) noexcept {
    if (this != &other) {
        // The run held so far must leave the registry before its key and flag are overwritten.
        release();
        state_ = std::move(other.state_);
        key_ = std::move(other.key_);
        flag_ = std::move(other.flag_);
    }
    return *this;
}

CancelRegistry::Registration::~Registration() { release(); }

bool CancelRegistry::Registration::cancelled() const {
    // The flag carries no other data: relaxed is enough for a run to see the request.
    return flag_ && flag_->load(std::memory_order_relaxed);
}

void CancelRegistry::Registration::release() {
    // Clearing the state afterwards makes a second release do nothing. The flag stays, so
    // cancelled() still answers.
    if (!state_) return;
    state_->remove(key_, flag_);
    state_.reset();
}

CancelRegistry::CancelRegistry() : state_(std::make_shared<detail::RegistryState>()) {}

CancelRegistry::~CancelRegistry() = default;

CancelRegistry::Registration CancelRegistry::begin(std::string key) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        util::MutexLock lock(state_->mu);
        state_->runs[key].push_back(flag);
    }
    return Registration(state_, std::move(key), std::move(flag));
}

void CancelRegistry::cancel(std::string_view key) {
    util::MutexLock lock(state_->mu);
    auto it = state_->runs.find(key);
    if (it == state_->runs.end()) return;
    // Sets the flags without removing them. A run begun later under the same key gets its own
    // unset flag.
    for (const auto& flag : it->second) flag->store(true, std::memory_order_relaxed);
}

std::size_t CancelRegistry::registered(std::string_view key) const {
    util::MutexLock lock(state_->mu);
    auto it = state_->runs.find(key);
    return it == state_->runs.end() ? 0 : it->second.size();
}

}  // namespace tavvel_lib::services::cancellation
