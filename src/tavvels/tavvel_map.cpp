/*
 * Gives access to the records only through guards that hold the lock, shared for readers and
 * exclusive for a writer. A writer's guard that is destroyed by a new exception marks the map, and
 * both entry points test that mark.
 */
#include "tavvels/tavvel_map.hpp"

#include <exception>

namespace tavvel_lib::tavvels {

// The pointer is good only while this guard holds the lock.
const types::Tavvel* TavvelMap::ReadGuard::find(const std::string& id) const {
    const auto it = records_->find(id);
    return it == records_->end() ? nullptr : &it->second;
}

TavvelMap::WriteGuard::WriteGuard(std::unique_lock<std::shared_mutex> lock, TavvelMap& map)
    : lock_(std::move(lock)),
      map_(&map),
      records_(&map.records_),
      exceptions_at_start_(std::uncaught_exceptions()) {}

TavvelMap::WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      map_(other.map_),
      records_(other.records_),
      exceptions_at_start_(other.exceptions_at_start_) {
    // Keeps the moved-from guard from marking the map.
    other.map_ = nullptr;
}

// Comparing counts ignores an exception already in flight when the guard was made. The mark is set
// before lock_ is destroyed, so the next holder sees it.
TavvelMap::WriteGuard::~WriteGuard() {
    if (map_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_)
        map_->poisoned_.store(true, std::memory_order_release);
}

Result<TavvelMap::ReadGuard> TavvelMap::read() const {
    std::shared_lock lock(mutex_);
    // Tested under the lock, because a writer may fail while this call waits.
    if (poisoned()) return fail("poisoned");
    return ReadGuard(std::move(lock), records_);
}

Result<TavvelMap::WriteGuard> TavvelMap::write() {
    std::unique_lock lock(mutex_);
    if (poisoned()) return fail("poisoned");
    return WriteGuard(std::move(lock), *this);
}

}  // namespace tavvel_lib::tavvels
