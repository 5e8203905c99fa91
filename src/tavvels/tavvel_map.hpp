#pragma once
// The loaded tavvels by id behind one read-write lock, shared by the registry (which writes
// it) and chain resolution (which only reads it). A writer that leaves by an exception may
// have left the map half changed, so the map is then poisoned: every later read and write
// is refused with an error instead of seeing that state.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tavvels/types.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels {

class TavvelMap {
  public:
    using Records = std::unordered_map<std::string, types::Tavvel>;

    class ReadGuard {
      public:
        const Records& records() const { return *records_; }
        const types::Tavvel* find(const std::string& id) const;

      private:
        friend class TavvelMap;
        ReadGuard(std::shared_lock<std::shared_mutex> lock, const Records& records)
            : lock_(std::move(lock)), records_(&records) {}
        std::shared_lock<std::shared_mutex> lock_;
        const Records* records_;
    };

    class WriteGuard {
      public:
        WriteGuard(WriteGuard&& other) noexcept;
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard();
        Records& records() { return *records_; }

      private:
        friend class TavvelMap;
        WriteGuard(std::unique_lock<std::shared_mutex> lock, TavvelMap& map);
        std::unique_lock<std::shared_mutex> lock_;
        TavvelMap* map_;
        Records* records_;
        int exceptions_at_start_;
    };

    // Both fail with "poisoned" once a writer has left by an exception.
    Result<ReadGuard> read() const;
    Result<WriteGuard> write();
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  private:
    mutable std::shared_mutex mutex_;
    Records records_;
    std::atomic<bool> poisoned_{false};
};

using SharedTavvelMap = std::shared_ptr<TavvelMap>;

}  // namespace tavvel_lib::tavvels
