#include "lib/dispatch.hpp"

#include <exception>
#include <type_traits>

#include "util/log.hpp"

namespace tavvel_lib {
namespace {

template <class T>
void answer(shell::Invocation& inv, Result<T> outcome) {
    if (!outcome) {
        inv.reject(outcome.error());
    } else if constexpr (std::is_same_v<T, shell::Bytes>) {
        inv.resolve_bytes(std::move(*outcome));
    } else {
        inv.resolve(std::move(*outcome));
    }
}

void run_body(const CommandEntry& entry, shell::Invocation& inv) {
    Result<Json> outcome = fail("");
    try {
        if (entry.bytes_body) {
            answer(inv, entry.bytes_body(inv));
            return;
        }
        outcome = entry.body(inv);
    } catch (const std::exception& e) {
        // Bodies report errors as values; an exception here is a fault, not a user error.
        log::error("Command {} failed unexpectedly: {}", entry.name, e.what());
        outcome = fail(std::string("Command ") + std::string(entry.name) + " failed: " + e.what());
    } catch (...) {
        log::error("Command {} failed with an unknown exception.", entry.name);
        outcome = fail(std::string("Command ") + std::string(entry.name) + " failed.");
    }
    answer(inv, std::move(outcome));
}

}  // namespace

bool dispatch(const CommandTable& table, const std::shared_ptr<shell::Invocation>& invocation) {
    const CommandEntry* entry = table.find(invocation->name());
    if (!entry) return false;
    if (entry->off_thread) {
        // The future is not kept: the body answers the invocation itself.
        (void)invocation->app().runtime().spawn_blocking(
            [entry, invocation] { run_body(*entry, *invocation); });
        return true;
    }
    if (entry->mode == CommandMode::Sync) {
        run_body(*entry, *invocation);
        return true;
    }
    invocation->app().runtime().spawn([entry, invocation] { run_body(*entry, *invocation); });
    return true;
}

void handle_invocation(const CommandTable& table, std::shared_ptr<shell::Invocation> invocation) {
    if (!dispatch(table, invocation))
        invocation->reject("Command " + invocation->name() + " not found");
}

}  // namespace tavvel_lib
