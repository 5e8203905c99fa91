#include "lib/command_table.hpp"

#include "util/verify.hpp"

namespace tavvel_lib {

void CommandTable::add(std::string_view name, Subsystem subsystem, CommandMode mode,
                       CommandBody body) {
    TAVVEL_VERIFY(body != nullptr, "a command has a body");
    const bool added = by_name_.emplace(name, CommandEntry{name, subsystem, mode, body}).second;
    TAVVEL_VERIFY(added, "a command name is registered once");
}

void CommandTable::add(std::string_view name, Subsystem subsystem, CommandMode mode,
                       BytesCommandBody body) {
    TAVVEL_VERIFY(body != nullptr, "a command has a body");
    const bool added =
        by_name_.emplace(name, CommandEntry{name, subsystem, mode, nullptr, body}).second;
    TAVVEL_VERIFY(added, "a command name is registered once");
}

void CommandTable::add_off_thread(std::string_view name, Subsystem subsystem,
                                  BytesCommandBody body) {
    TAVVEL_VERIFY(body != nullptr, "a command has a body");
    CommandEntry entry{name, subsystem, CommandMode::Sync, nullptr, body};
    entry.off_thread = true;
    const bool added = by_name_.emplace(name, entry).second;
    TAVVEL_VERIFY(added, "a command name is registered once");
}

void CommandTable::set_answer_within(std::string_view name, std::chrono::milliseconds within) {
    auto it = by_name_.find(name);
    TAVVEL_VERIFY(it != by_name_.end(), "an answer bound names a registered command");
    it->second.answer_within = within;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
}

std::chrono::milliseconds answer_wait(const CommandTable& table, std::string_view name) {
    const CommandEntry* entry = table.find(name);
    return (entry ? entry->answer_within : kDefaultAnswerWithin) + kAnswerMargin;
}

std::vector<CommandEntry> CommandTable::entries() const {
    std::vector<CommandEntry> out;
    out.reserve(by_name_.size());
    for (const auto& [_, e] : by_name_) out.push_back(e);
    return out;
}

}  // namespace tavvel_lib
