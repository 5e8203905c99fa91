/*
 * Stands in for a window: events are stored under a lock and waited for, dialogs take prepared
 * answers from a queue, and commands go to a replaceable dispatch. HeadlessApp creates the event
 * and dialog objects, shares them with the app it holds, and shuts that app down on destruction. A
 * blocking call is the asynchronous one with a promise as its reply.
 */
#include "shell/headless/headless_app.hpp"

#include <future>

#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::shell {

void RecordingEventSink::emit(const std::string& event, const Json& payload) {
    {
        util::MutexLock lock(mutex_);
        events_.push_back({event, payload});
        // Under the lock, so a watcher sees the events in the order they were recorded.
        if (listener_) listener_(event, payload);
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
    cv_.notify_all();
}

void RecordingEventSink::set_listener(Listener listener) {
    // The listener runs under this same mutex, so it is not swapped in the middle of a call from
    // another thread. Events recorded earlier are not replayed to the new one.
    util::MutexLock lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
    util::MutexLock lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingEventSink::named(const std::string& name) const {
    util::MutexLock lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

bool RecordingEventSink::wait_for(const std::string& name, std::chrono::milliseconds limit) const {
    return wait_for_count(name, 1, limit);
}

bool RecordingEventSink::wait_for_count(const std::string& name, std::size_t count,
                                        std::chrono::milliseconds limit) const {
    // The whole record is recounted at each wake-up, so events from before the call count too:
    // with two already stored, a count of 3 waits for one more. A count of 0 returns true at once.
    util::UniqueMutexLock lock(mutex_);
    return cv_.wait_for(lock, limit, [&]() REQUIRES(mutex_) {
        std::size_t seen = 0;
        for (const auto& e : events_)
            if (e.name == name) ++seen;
        return seen >= count;
    });
}

void RecordingEventSink::clear() {
    util::MutexLock lock(mutex_);
    events_.clear();
}

void LoggingEventSink::emit(const std::string& event, const Json& payload) {
    // Payloads may carry file names that are not UTF-8; dump() would throw on them.
    log::debug("event {} {}", event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::vector<std::filesystem::path> ScriptedDialogs::show(const DialogRequest& request) {
    util::MutexLock lock(mutex_);
    // Recorded before the queue is looked at, so a dialog that ends as cancelled still shows up in
    // requests().
    requests_.push_back(request);
    if (answers_.empty()) return {};
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

void ScriptedDialogs::push_answer(std::vector<std::filesystem::path> paths) {
    util::MutexLock lock(mutex_);
    answers_.push_back(std::move(paths));
}

std::vector<DialogRequest> ScriptedDialogs::requests() const {
    util::MutexLock lock(mutex_);
    return requests_;
}

HeadlessApp::HeadlessApp(Folders folders, Dispatch dispatch, runtime::RuntimeOptions options)
    : events_(std::make_shared<RecordingEventSink>()),
      dialogs_(std::make_shared<ScriptedDialogs>()),
      app_(std::move(folders), events_, dialogs_, options),
      dispatch_(std::move(dispatch)) {}

HeadlessApp::~HeadlessApp() { app_.shutdown(); }

void HeadlessApp::invoke_async(const std::string& name, Payload payload, Invocation::Reply reply,
                               const Headers& headers) {
    auto inv =
        std::make_shared<Invocation>(app_, name, std::move(payload), headers, std::move(reply));
    if (dispatch_) {
        dispatch_(std::move(inv));
    } else {
        inv->reject("Command " + name + " not found");
    }
}

Response HeadlessApp::invoke(const std::string& name, Payload payload, const Headers& headers,
                             std::chrono::milliseconds limit) {
    // Shared with the reply, so an answer that comes after the time-out still has a live promise
    // to fill. The copy held here also means that an invocation dropped unanswered ends in the
    // time-out, not in a broken-promise exception.
    auto promise = std::make_shared<std::promise<Response>>();
    auto future = promise->get_future();
    invoke_async(
        name, std::move(payload), [promise](Response r) { promise->set_value(std::move(r)); },
        headers);
    // The limit starts once the dispatch has returned; time spent by a command run on this thread
    // is not counted.
    if (future.wait_for(limit) != std::future_status::ready) {
        return Response{false, Json("command " + name + " gave no answer in time")};
    }
    return future.get();
}

}  // namespace tavvel_lib::shell
