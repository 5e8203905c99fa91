#pragma once
// The shell without a display: events are recorded (or logged), dialogs answer from a
// script, and invocations can be made and awaited from any thread. Tests, tools and the
// window-less run use it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/dialogs.hpp"
#include "shell/event_sink.hpp"
#include "shell/invocation.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::shell {

struct RecordedEvent {
    std::string name;
    Json payload;
};

class RecordingEventSink : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload) override;
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> named(const std::string& name) const;
    // Waits until an event with this name has been recorded (true) or the time is up.
    bool wait_for(const std::string& name, std::chrono::milliseconds limit) const;
    // Waits until `count` events with this name have been recorded (true) or the time is up.
    bool wait_for_count(const std::string& name, std::size_t count,
                        std::chrono::milliseconds limit) const;
    void clear();
    // Also hands each event to `listener` as it is recorded, in order; it must not emit.
    using Listener = std::function<void(const std::string&, const Json&)>;
    void set_listener(Listener listener);

  private:
    mutable util::Mutex mutex_;
    mutable std::condition_variable_any cv_;
    std::vector<RecordedEvent> events_ GUARDED_BY(mutex_);
    Listener listener_ GUARDED_BY(mutex_);
};

class LoggingEventSink : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload) override;
};

// Answers dialogs in order from a queue; an empty queue answers "cancelled".
class ScriptedDialogs : public Dialogs {
  public:
    std::vector<std::filesystem::path> show(const DialogRequest& request) override;
    void push_answer(std::vector<std::filesystem::path> paths);
    void push_cancel() { push_answer({}); }
    std::vector<DialogRequest> requests() const;

  private:
    mutable util::Mutex mutex_;
    std::deque<std::vector<std::filesystem::path>> answers_ GUARDED_BY(mutex_);
    std::vector<DialogRequest> requests_ GUARDED_BY(mutex_);
};

// Where a headless application sends its invocations: the program's dispatch over its
// command table, or a test's own.
using Dispatch = std::function<void(std::shared_ptr<Invocation>)>;

// A headless application over a set of folders. Without a dispatch every command is
// answered "Command {name} not found".
class HeadlessApp {
  public:
    explicit HeadlessApp(Folders folders, Dispatch dispatch = {},
                         runtime::RuntimeOptions options = {});
    ~HeadlessApp();

    App& app() { return app_; }
    RecordingEventSink& events() { return *events_; }
    ScriptedDialogs& dialogs() { return *dialogs_; }

    // Sends one invocation through the dispatch and waits for its answer. A command
    // that never answers gives an error response naming the time-out.
    Response invoke(const std::string& name, Payload payload = Json::object(),
                    const Headers& headers = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Sends without waiting; `reply` receives the answer on whichever thread gives it.
    void invoke_async(const std::string& name, Payload payload, Invocation::Reply reply,
                      const Headers& headers = {});

    void set_dispatch(Dispatch dispatch) { dispatch_ = std::move(dispatch); }

  private:
    std::shared_ptr<RecordingEventSink> events_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    App app_;
    Dispatch dispatch_;
};

}  // namespace tavvel_lib::shell
