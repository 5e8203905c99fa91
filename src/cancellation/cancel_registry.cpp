/*
 * Keeps one shared flag per run in lists filed by key, with one map for chats and one for batches,
 * both under a single mutex. Starting a run files a new flag and hands the same flag to the
 * returned registration; cancelling looks the key up and sets each flag in its list. Reading a
 * flag takes no lock, so the mutex guards just the maps and lists. Releasing, destroying or
 * overwriting a registration takes its flag out again through the jointly owned state.
 */
#include "cancellation/cancel_registry.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::cancellation {

namespace detail {

// Lookups by string_view without building a key.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct RegistryState {
    using Flag = std::shared_ptr<std::atomic<bool>>;
    mutable util::Mutex mu;
    using Runs = std::unordered_map<std::string, std::vector<Flag>, KeyHash, std::equal_to<>>;
    Runs chat_runs GUARDED_BY(mu);
    Runs batch_runs GUARDED_BY(mu);

    Runs& runs(KeySpace space) REQUIRES(mu) {
        return space == KeySpace::Batch ? batch_runs : chat_runs;
    }
    const Runs& runs(KeySpace space) const REQUIRES(mu) {
        return space == KeySpace::Batch ? batch_runs : chat_runs;
    }

    // Matches by pointer, not by value, so another run's flag under the same key stays: from [f1,
    // f2], removing f1 leaves [f2]. The key goes with its last flag, which keeps the maps from
    // growing with ended runs.
    void remove(KeySpace space, const std::string& key, const Flag& flag) {
        util::MutexLock lock(mu);
        Runs& map = runs(space);
        auto it = map.find(key);
        if (it == map.end()) return;
        auto& flags = it->second;
        flags.erase(std::remove(flags.begin(), flags.end(), flag), flags.end());
        if (flags.empty()) map.erase(it);
    }
};

}  // namespace detail

CancelRegistry::Registration::Registration(std::shared_ptr<detail::RegistryState> state,
                                           KeySpace space, std::string key,
                                           std::shared_ptr<std::atomic<bool>> flag)
    : state_(std::move(state)), space_(space), key_(std::move(key)), flag_(std::move(flag)) {}

// The move empties the source's state_, so its destructor returns early and the run is
// unregistered once, by the new holder.
CancelRegistry::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)),
      space_(other.space_),
      key_(std::move(other.key_)),
      flag_(std::move(other.flag_)) {}

CancelRegistry::Registration& CancelRegistry::Registration::operator=(
    Registration&& other) noexcept {
    if (this != &other) {
        // The run held until now must leave the map first; once key_ and flag_ are overwritten,
        // this object could no longer find its entry.
        release();
        state_ = std::move(other.state_);
        space_ = other.space_;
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
    if (!state_) return;
    // flag_ is kept so that cancelled still answers afterwards; the null state_ below is what
    // marks the run as released.
    state_->remove(space_, key_, flag_);
    state_.reset();
}

CancelRegistry::CancelRegistry() : state_(std::make_shared<detail::RegistryState>()) {}

CancelRegistry::~CancelRegistry() = default;

CancelRegistry::Registration CancelRegistry::begin(KeySpace space, std::string key) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        util::MutexLock lock(state_->mu);
        state_->runs(space)[key].push_back(flag);
    }
    return Registration(state_, space, std::move(key), std::move(flag));
}

std::optional<CancelRegistry::Registration> CancelRegistry::begin_alone(KeySpace space,
                                                                        std::string key) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        util::MutexLock lock(state_->mu);
        auto& flags = state_->runs(space)[key];
        // operator[] may just have made an empty list, which the next line fills; a refusal leaves
        // the existing list as it was.
        if (!flags.empty()) return std::nullopt;
        flags.push_back(flag);
    }
    return Registration(state_, space, std::move(key), std::move(flag));
}

void CancelRegistry::cancel(KeySpace space, std::string_view key) {
    util::MutexLock lock(state_->mu);
    auto& map = state_->runs(space);
    auto it = map.find(key);
    if (it == map.end()) return;
    // The flags stay in the list, so registered counts a cancelled run until it releases itself.
    for (const auto& flag : it->second) flag->store(true, std::memory_order_relaxed);
}

std::size_t CancelRegistry::registered(KeySpace space, std::string_view key) const {
    util::MutexLock lock(state_->mu);
    const auto& map = state_->runs(space);
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second.size();
}

}  // namespace tavvel_lib::cancellation
