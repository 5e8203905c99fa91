#include "lib/command_table.hpp"

#include "commands/registry.hpp"

namespace tavvel_lib {

void CommandTable::add(std::string_view name, int subsystem, CommandMode mode, CommandBody body) {
    by_name_.emplace(name, CommandEntry{name, subsystem, mode, body});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
}

std::vector<CommandEntry> CommandTable::entries() const {
    std::vector<CommandEntry> out;
    out.reserve(by_name_.size());
    for (const auto& [_, e] : by_name_) out.push_back(e);
    return out;
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        commands::register_all(t);
        return t;
    }();
    return table;
}

}  // namespace tavvel_lib
