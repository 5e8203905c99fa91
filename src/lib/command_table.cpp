/*
 * Builds and searches the map from command name to entry. Each add function makes an entry for its
 * mode, sets the one body pointer that its overload takes, and passes it to insert, which checks
 * the entry's rules and aborts on a breach. Names and answer texts are held as views, so the
 * characters behind them must outlive the table. Nothing here locks, so registration has to be
 * finished before other threads look commands up.
 */
#include "lib/command_table.hpp"

#include <algorithm>

#include "util/verify.hpp"

namespace tavvel_lib {

void CommandTable::insert(CommandEntry entry) {
    // Each comparison counts as 0 or 1, so the sum is the number of bodies set; dispatch relies on
    // it being exactly one when it picks a pointer to call.
    const int bodies = (entry.body != nullptr) + (entry.bytes_body != nullptr) +
                       (entry.services_body != nullptr) + (entry.services_bytes_body != nullptr);
    TAVVEL_VERIFY(bodies == 1, "a command has one body");
    if (entry.mode == CommandMode::Blocking) {
        // `stopping` is not demanded, since the wait falls back to the time-out text when it is
        // empty.
        TAVVEL_VERIFY(entry.blocking.within.count() > 0 && !entry.blocking.timed_out.empty() &&
                          !entry.blocking.failed.empty(),
                      "a blocking command has a bound and its answers");
    }
    // emplace leaves an existing entry as it was and gives false, which is how a repeated name is
    // noticed.
    const bool added = by_name_.emplace(entry.name, entry).second;
    TAVVEL_VERIFY(added, "a command name is registered once");
}

namespace {

// An entry without its body; the caller sets the one it has.
CommandEntry entry_of(std::string_view name, Subsystem subsystem, CommandMode mode) {
    // Stops a blocking command here with a message that points to add_blocking, before insert
    // would find its bound missing.
    TAVVEL_VERIFY(mode != CommandMode::Blocking, "a blocking command is added with its bound");
    return CommandEntry{.name = name, .subsystem = subsystem, .mode = mode};
}

// The caller's wait covers the bound, never less than the default.
CommandEntry blocking_entry(std::string_view name, Subsystem subsystem,
                            const BlockingBound& bound) {
    // A bound of 30 s still gives 60 s here, while one of 120 s gives 120 s, which answer_wait
    // turns into 135 s.
    return CommandEntry{.name = name,
                        .subsystem = subsystem,
                        .mode = CommandMode::Blocking,
                        .blocking = bound,
                        .answer_within = std::max(bound.within, kDefaultAnswerWithin)};
}

CommandEntry off_thread_entry(std::string_view name, Subsystem subsystem) {
    // The mode stays Sync and only the flag differs, so code that reads the mode alone takes the
    // command for an ordinary synchronous one; dispatch looks at the flag first.
    CommandEntry entry = entry_of(name, subsystem, CommandMode::Sync);
    entry.off_thread = true;
    return entry;
}

}  // namespace

void CommandTable::add(std::string_view name, Subsystem subsystem, CommandMode mode,
                       CommandBody body) {
    CommandEntry entry = entry_of(name, subsystem, mode);
    entry.body = body;
    insert(entry);
}

void CommandTable::add(std::string_view name, Subsystem subsystem, CommandMode mode,
                       BytesCommandBody body) {
    CommandEntry entry = entry_of(name, subsystem, mode);
    entry.bytes_body = body;
    insert(entry);
}

void CommandTable::add(std::string_view name, Subsystem subsystem, CommandMode mode,
                       ServicesBody body) {
    CommandEntry entry = entry_of(name, subsystem, mode);
    entry.services_body = body;
    insert(entry);
}

void CommandTable::add(std::string_view name, Subsystem subsystem, CommandMode mode,
                       ServicesBytesBody body) {
    CommandEntry entry = entry_of(name, subsystem, mode);
    entry.services_bytes_body = body;
    insert(entry);
}

void CommandTable::add_blocking(std::string_view name, Subsystem subsystem,
                                const BlockingBound& bound, CommandBody body) {
    CommandEntry entry = blocking_entry(name, subsystem, bound);
    entry.body = body;
    insert(entry);
}

void CommandTable::add_blocking(std::string_view name, Subsystem subsystem,
                                const BlockingBound& bound, ServicesBody body) {
    CommandEntry entry = blocking_entry(name, subsystem, bound);
    entry.services_body = body;
    insert(entry);
}

void CommandTable::add_off_thread(std::string_view name, Subsystem subsystem,
                                  BytesCommandBody body) {
    CommandEntry entry = off_thread_entry(name, subsystem);
    entry.bytes_body = body;
    insert(entry);
}

void CommandTable::add_off_thread(std::string_view name, Subsystem subsystem,
                                  ServicesBytesBody body) {
    CommandEntry entry = off_thread_entry(name, subsystem);
    entry.services_bytes_body = body;
    insert(entry);
}

// Must come after the command's add call. The value replaces whatever was there, including one
// derived from a blocking bound, and leaves that bound itself alone.
void CommandTable::set_answer_within(std::string_view name, std::chrono::milliseconds within) {
    auto it = by_name_.find(name);
    TAVVEL_VERIFY(it != by_name_.end(), "an answer bound names a registered command");
    it->second.answer_within = within;
}

// The pointer stays good when more commands are added, because an unordered_map does not move its
// elements on a rehash. It ends with the table, and dispatch hands it to tasks that run later.
const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
}

std::chrono::milliseconds answer_wait(const CommandTable& table, std::string_view name) {
    const CommandEntry* entry = table.find(name);
    // A name not in the table gives 60 s + 15 s = 75 s.
    return (entry ? entry->answer_within : kDefaultAnswerWithin) + kAnswerMargin;
}

// Gives copies in the map's unspecified order; a caller that needs a stable order has to sort
// them.
std::vector<CommandEntry> CommandTable::entries() const {
    std::vector<CommandEntry> out;
    out.reserve(by_name_.size());
    for (const auto& [_, e] : by_name_) out.push_back(e);
    return out;
}

}  // namespace tavvel_lib
