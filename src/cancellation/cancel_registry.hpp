#pragma once
// The cancel flags of long model work under way: a document chat (keyed by its document id), a
// tavvel batch (keyed by its execution id) or a direct chat call (keyed by the caller's id).
// A run registers before it works, reads its own flag at its checkpoints and drops its
// registration when it ends; a cancel raises the flag of every run registered under the key.
// Cancellation is cooperative: nothing is interrupted here.
//
// Batch runs have a key space of their own: a chat cancel of a text never reaches a batch
// whose execution id is the same text, nor the other way round.
//
// Each run has a flag of its own, so runs that overlap on one key never undo each other: the
// end of one leaves the others registered, and a new run starts uncancelled however many
// cancels came before it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::cancellation {

namespace detail {
struct RegistryState;
}

// Which family of runs a key names.
enum class KeySpace { Chat, Batch };

class CancelRegistry {
  public:
    // One run's registration; dropping it (or `release`) removes that run only. Its flag stays
    // readable afterwards and keeps the value it had.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

        // True once a cancel reached this run. Touches no lock.
        bool cancelled() const;
        // The run's flag, for code that polls it without holding the registration.
        std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }
        const std::string& key() const { return key_; }
        // Unregisters now; later calls do nothing.
        void release();

      private:
        friend class CancelRegistry;
        Registration(std::shared_ptr<detail::RegistryState> state, KeySpace space, std::string key,
                     std::shared_ptr<std::atomic<bool>> flag);

        std::shared_ptr<detail::RegistryState> state_;
        KeySpace space_ = KeySpace::Chat;
        std::string key_;
        std::shared_ptr<std::atomic<bool>> flag_;
    };

    CancelRegistry();
    CancelRegistry(const CancelRegistry&) = delete;
    CancelRegistry& operator=(const CancelRegistry&) = delete;
    ~CancelRegistry();

    // Registers a new run under `key` (compared byte for byte), not cancelled.
    Registration begin(std::string key) { return begin(KeySpace::Chat, std::move(key)); }
    Registration begin(KeySpace space, std::string key);
    // Registers a new run only when no run is registered under `key`; checked and registered
    // under one lock, so of two overlapping starts exactly one gets a registration.
    std::optional<Registration> begin_alone(KeySpace space, std::string key);
    // Raises the flag of every run registered under `key`; nothing when there is none, and
    // nothing is remembered for a later `begin`.
    void cancel(std::string_view key) { cancel(KeySpace::Chat, key); }
    void cancel(KeySpace space, std::string_view key);
    // How many runs are registered under `key`.
    std::size_t registered(std::string_view key) const { return registered(KeySpace::Chat, key); }
    std::size_t registered(KeySpace space, std::string_view key) const;

  private:
    // Shared with the registrations, so one that outlives the registry still ends cleanly.
    std::shared_ptr<detail::RegistryState> state_;
};

}  // namespace tavvel_lib::cancellation
