#pragma once
// The fixed set of named commands: name, owning subsystem, mode and body. Built once at
// start-up; lookups are exact, whole-name and case-sensitive.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/invocation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib {

enum class CommandMode { Sync, Async };

// A body reads its own arguments (commands/args.hpp) and gives back the answer or the
// error text. Synchronous bodies run on the thread that delivered the invocation,
// asynchronous ones on the runtime's workers.
using CommandBody = Result<Json> (*)(shell::Invocation&);

struct CommandEntry {
    std::string_view name;
    int subsystem = 0;
    CommandMode mode = CommandMode::Async;
    CommandBody body = nullptr;
};

class CommandTable {
  public:
    // Adds a command; a name added twice keeps the first entry (and is a build fault the
    // registry test catches).
    void add(std::string_view name, int subsystem, CommandMode mode, CommandBody body);
    const CommandEntry* find(std::string_view name) const;
    std::vector<CommandEntry> entries() const;
    std::size_t size() const { return by_name_.size(); }

  private:
    std::unordered_map<std::string_view, CommandEntry> by_name_;
};

// The program's table with every command whose body exists.
const CommandTable& command_table();

}  // namespace tavvel_lib
