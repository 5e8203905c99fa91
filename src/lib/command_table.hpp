#pragma once
// The fixed set of named commands: name, owning subsystem, mode and body. The program's
// entry builds it once (commands::build_table) and hands it to the front; lookups are exact,
// whole-name and case-sensitive.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/invocation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib {

enum class CommandMode { Sync, Async };

// The subsystem that owns a command.
enum class Subsystem : int {
    Shell = 1,
    Configuration = 2,
    Index = 3,
    Engine = 4,
    Workspace = 5,
    Providers = 6,
    Tavvels = 7,
    Execution = 8,
    Chat = 9,
    Tools = 10,
    Playbooks = 11,
    Import = 12,
    Export = 13,
    Manifest = 14,
};

// A body reads its own arguments (commands/args.hpp) and gives back the answer or the
// error text. Synchronous bodies run on the thread that delivered the invocation,
// asynchronous ones on the runtime's workers.
using CommandBody = Result<Json> (*)(shell::Invocation&);
// A body whose answer is raw bytes (a file's content), sent without a JSON form.
using BytesCommandBody = Result<shell::Bytes> (*)(shell::Invocation&);

struct CommandEntry {
    std::string_view name;
    Subsystem subsystem = Subsystem::Shell;
    CommandMode mode = CommandMode::Async;
    CommandBody body = nullptr;  // nullptr when bytes_body answers
    BytesCommandBody bytes_body = nullptr;
    // A synchronous command whose body is long work: the dispatch hands it to the blocking
    // pool and it answers when done, so the dispatching thread (the window's) is never held.
    bool off_thread = false;
};

class CommandTable {
  public:
    // Adds a command. A name is registered once: a second registration is a program fault
    // and aborts.
    void add(std::string_view name, Subsystem subsystem, CommandMode mode, CommandBody body);
    void add(std::string_view name, Subsystem subsystem, CommandMode mode, BytesCommandBody body);
    // A synchronous command whose body runs on the blocking pool (CommandEntry::off_thread).
    void add_off_thread(std::string_view name, Subsystem subsystem, BytesCommandBody body);
    const CommandEntry* find(std::string_view name) const;
    std::vector<CommandEntry> entries() const;
    std::size_t size() const { return by_name_.size(); }

  private:
    std::unordered_map<std::string_view, CommandEntry> by_name_;
};

}  // namespace tavvel_lib
