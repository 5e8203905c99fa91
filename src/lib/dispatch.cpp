/*
 * Takes an invocation to its command's body on the thread its entry asks for, and turns the
 * outcome into a resolve or a reject. dispatch picks the route; run_body serves synchronous,
 * off-thread and asynchronous commands, while await_blocking waits on a pooled body and answers in
 * its place when time runs out or the program stops. Tasks share ownership of the services and the
 * invocation but hold the entry by plain pointer or reference, so the table must outlive them all.
 */
#include "lib/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <type_traits>

#include "util/log.hpp"

namespace tavvel_lib {
namespace {

// The branch on T is settled at compile time, so raw bytes go out through resolve_bytes and never
// take the JSON path.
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

// Only for entries without a bytes body: insert guarantees one body, so when `services_body` is
// null `body` is set.
Result<Json> call_json(const CommandEntry& entry, const Services& services,
                       shell::Invocation& inv) {
    return entry.services_body ? entry.services_body(services, inv) : entry.body(inv);
}

void run_body(const CommandEntry& entry, const Services& services, shell::Invocation& inv) {
    // This starting value is never sent: the body's result or a catch replaces it, and the bytes
    // path returns before the last line.
    Result<Json> outcome = fail("");
    try {
        if (entry.bytes_body || entry.services_bytes_body) {
            answer(inv, entry.bytes_body ? entry.bytes_body(inv)
                                         : entry.services_bytes_body(services, inv));
            return;
        }
        outcome = call_json(entry, services, inv);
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

// How often a blocking command's wait looks whether the program is stopping.
constexpr std::chrono::milliseconds kStopCheck{100};

// The body on the blocking pool, awaited here within its bound; once the wait has answered,
// whatever the body still gives back is dropped.
Result<Json> await_blocking(const CommandEntry& entry, std::shared_ptr<const Services> services,
                            const std::shared_ptr<shell::Invocation>& inv) {
    const BlockingBound& bound = entry.blocking;
    const std::string stopping(bound.stopping.empty() ? bound.timed_out : bound.stopping);
    runtime::Runtime& rt = inv->app().runtime();
    // Looked at before the spawn, so a program already stopping does not start the body.
    if (rt.shutting_down()) return fail(stopping);
    // The pool task owns copies of both shared pointers because it may go on after this wait has
    // given up.
    auto work =
        rt.spawn_blocking([&entry, services, inv] { return call_json(entry, *services, *inv); });
    const auto end = std::chrono::steady_clock::now() + bound.within;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return fail(std::string(bound.timed_out));
        // The last step is cut to the time left: a bound of 250 ms waits about 100, 100 and 50 ms.
        // Work that gets ready during a step is taken before the clock is read again.
        const auto step = std::min<std::chrono::steady_clock::duration>(kStopCheck, end - now);
        if (work.wait_for(step) == std::future_status::ready) break;
        if (rt.shutting_down()) return fail(stopping);
    }
    const std::string failed(bound.failed);
    try {
        // get() rethrows here what the body threw on the pool, so the catches below cover the body
        // itself.
        return work.get();
    } catch (const std::exception& e) {
        log::error("Command {} failed unexpectedly: {}", entry.name, e.what());
        // The exception's words are joined straight on, so `failed` must end with its own
        // separator unless `failed_alone` is set.
        return fail(bound.failed_alone ? failed : failed + e.what());
    } catch (...) {
        log::error("Command {} failed with an unknown exception.", entry.name);
        return fail(bound.failed_alone ? failed : failed + "the task failed.");
    }
}

}  // namespace

bool dispatch(const CommandTable& table, std::shared_ptr<const Services> services,
              const std::shared_ptr<shell::Invocation>& invocation) {
    const CommandEntry* entry = table.find(invocation->name());
    if (!entry) return false;
    TAVVEL_VERIFY(services != nullptr, "commands are served with the services record");
    // Must come before the mode test: these entries carry mode Sync and would otherwise run on the
    // delivering thread.
    if (entry->off_thread) {
        // The future is not kept: the body answers the invocation itself.
        (void)invocation->app().runtime().spawn_blocking(
            [entry, services, invocation] { run_body(*entry, *services, *invocation); });
        return true;
    }
    if (entry->mode == CommandMode::Sync) {
        run_body(*entry, *services, *invocation);
        return true;
    }
    if (entry->mode == CommandMode::Blocking) {
        // Two threads take part: this task waits and answers, while the body runs on the blocking
        // pool and only returns its value.
        invocation->app().runtime().spawn([entry, services, invocation] {
            answer(*invocation, await_blocking(*entry, services, invocation));
        });
        return true;
    }
    invocation->app().runtime().spawn(
        [entry, services, invocation] { run_body(*entry, *services, *invocation); });
    return true;
}

void handle_invocation(const CommandTable& table, std::shared_ptr<const Services> services,
                       std::shared_ptr<shell::Invocation> invocation) {
    // Only `services` is moved; `invocation` goes by reference and is still there for the reject.
    if (!dispatch(table, std::move(services), invocation))
        invocation->reject("Command " + invocation->name() + " not found");
}

}  // namespace tavvel_lib
