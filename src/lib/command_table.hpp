#pragma once
// The fixed set of named commands: name, owning subsystem, mode and body. The program's
// entry builds it once (commands::build_table) and hands it to the front; lookups are exact,
// whole-name and case-sensitive.

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/services.hpp"
#include "shell/invocation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib {

// Sync: on the thread that delivered the invocation. Async: on the runtime's workers.
// Blocking: long work on the blocking pool, awaited by a worker within the command's
// BlockingBound, which also gives the answers when the work cannot finish.
enum class CommandMode { Sync, Async, Blocking };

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
// error text. A body that works with the program's services takes the record the dispatch
// hands it; one that needs none takes the invocation alone.
using CommandBody = Result<Json> (*)(shell::Invocation&);
using ServicesBody = Result<Json> (*)(const Services&, shell::Invocation&);
// A body whose answer is raw bytes (a file's content), sent without a JSON form.
using BytesCommandBody = Result<shell::Bytes> (*)(shell::Invocation&);
using ServicesBytesBody = Result<shell::Bytes> (*)(const Services&, shell::Invocation&);

// How a Blocking command's wait ends when the body does not give its answer: the bound on
// the work, and the answers when it passes, when the program stops first, and when the body
// throws (the exception's words follow unless `failed_alone`).
struct BlockingBound {
    std::chrono::milliseconds within{0};
    std::string_view timed_out{};
    std::string_view stopping{};  // empty: the time-out answer
    std::string_view failed{};
    bool failed_alone = false;
};

// How long a caller may take a command's silence for an answer that will not come: most
// commands answer within moments; a command with a longer bound of its own carries it.
inline constexpr std::chrono::milliseconds kDefaultAnswerWithin{60'000};

struct CommandEntry {
    std::string_view name;
    Subsystem subsystem = Subsystem::Shell;
    CommandMode mode = CommandMode::Async;
    // Exactly one of the bodies is set.
    CommandBody body = nullptr;
    BytesCommandBody bytes_body = nullptr;
    ServicesBody services_body = nullptr;
    ServicesBytesBody services_bytes_body = nullptr;
    BlockingBound blocking{};  // CommandMode::Blocking only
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
    void add(std::string_view name, Subsystem subsystem, CommandMode mode, ServicesBody body);
    void add(std::string_view name, Subsystem subsystem, CommandMode mode, ServicesBytesBody body);
    // A command whose body runs on the blocking pool and is awaited within `bound`.
    void add_blocking(std::string_view name, Subsystem subsystem, const BlockingBound& bound,
                      CommandBody body);
    void add_blocking(std::string_view name, Subsystem subsystem, const BlockingBound& bound,
                      ServicesBody body);
    // A synchronous command whose body runs on the blocking pool (CommandEntry::off_thread).
    void add_off_thread(std::string_view name, Subsystem subsystem, BytesCommandBody body);
    void add_off_thread(std::string_view name, Subsystem subsystem, ServicesBytesBody body);
    // Gives a registered command a longer answer bound than the default; an unknown name is a
    // program fault and aborts.
    void set_answer_within(std::string_view name, std::chrono::milliseconds within);
    const CommandEntry* find(std::string_view name) const;
    std::vector<CommandEntry> entries() const;
    std::size_t size() const { return by_name_.size(); }

  private:
    void insert(CommandEntry entry);
    std::unordered_map<std::string_view, CommandEntry> by_name_;
};

}  // namespace tavvel_lib
