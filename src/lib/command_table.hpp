#pragma once
// The fixed set of named commands: name, owning subsystem, mode and body. The program's
// entry builds it once (commands::build_table) and hands it to the front; lookups are exact,
// whole-name and case-sensitive.

#include <chrono>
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

// How long a caller may take a command's silence for an answer that will not come: most
// commands answer within moments; a command with a longer bound of its own carries it.
inline constexpr std::chrono::milliseconds kDefaultAnswerWithin{60'000};

struct CommandEntry {
    std::string_view name;
    Subsystem subsystem = Subsystem::Shell;
    CommandMode mode = CommandMode::Async;
    CommandBody body = nullptr;  // nullptr when bytes_body answers
    BytesCommandBody bytes_body = nullptr;
    // A synchronous command whose body is long work: the dispatch hands it to the blocking
    // pool and it answers when done, so the dispatching thread (the window's) is never held.
    bool off_thread = false;
    // The longest the command may work before its own bounds answer (a conversion's time-out,
    // a model's longest reply); a caller that gives up sooner throws that answer away.
    std::chrono::milliseconds answer_within = kDefaultAnswerWithin;
};

// Room for an answer to come back after the command's own bound has spoken.
inline constexpr std::chrono::milliseconds kAnswerMargin{15'000};

class CommandTable;
// How long a caller waits for `name`: its answer bound plus the margin (the default bound for
// a name the table does not have, which is answered at once).
std::chrono::milliseconds answer_wait(const CommandTable& table, std::string_view name);

class CommandTable {
  public:
    // Adds a command. A name is registered once: a second registration is a program fault
    // and aborts.
    void add(std::string_view name, Subsystem subsystem, CommandMode mode, CommandBody body);
    void add(std::string_view name, Subsystem subsystem, CommandMode mode, BytesCommandBody body);
    // A synchronous command whose body runs on the blocking pool (CommandEntry::off_thread).
    void add_off_thread(std::string_view name, Subsystem subsystem, BytesCommandBody body);
    // Gives a registered command a longer answer bound than the default; an unknown name is a
    // program fault and aborts.
    void set_answer_within(std::string_view name, std::chrono::milliseconds within);
    const CommandEntry* find(std::string_view name) const;
    std::vector<CommandEntry> entries() const;
    std::size_t size() const { return by_name_.size(); }

  private:
    std::unordered_map<std::string_view, CommandEntry> by_name_;
};

}  // namespace tavvel_lib
