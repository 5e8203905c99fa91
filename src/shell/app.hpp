#pragma once
// The application handle: managed state by type, event emission, folders, the runtime
// and the platform's dialogs. Copies share one application.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "runtime/runtime.hpp"
#include "shell/dialogs.hpp"
#include "shell/event_sink.hpp"
#include "shell/folders.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {

// Demangled name of a type, for messages about missing state.
std::string type_name(const std::type_index& type);

class App {
  public:
    App(Folders folders, std::shared_ptr<EventSink> events, std::shared_ptr<Dialogs> dialogs,
        runtime::RuntimeOptions runtime_options = {});

    // Registers one shared instance of T. A type already registered keeps its first
    // instance; the new value is dropped and false is returned.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(inner_->state_mutex);
        return inner_->state.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <class T, class... Args>
    bool manage_new(Args&&... args) {
        return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // The registered instance, or nullptr.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::shared_lock lock(inner_->state_mutex);
        auto it = inner_->state.find(std::type_index(typeid(T)));
        if (it == inner_->state.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // The registered instance, made from T's default by the first caller that needs it: for
    // state of one application that nobody sets up ahead of its first use.
    template <class T>
    std::shared_ptr<T> state_or_new() const {
        if (auto v = try_state<T>()) return v;
        std::unique_lock lock(inner_->state_mutex);
        auto [it, fresh] = inner_->state.try_emplace(std::type_index(typeid(T)));
        if (fresh) it->second = std::make_shared<T>();
        return std::static_pointer_cast<T>(it->second);
    }
    // The registered instance, or an error naming the type.
    template <class T>
    Result<std::shared_ptr<T>> state() const {
        if (auto v = try_state<T>()) return v;
        return fail("state not managed: " + type_name(std::type_index(typeid(T))));
    }

    void emit(const std::string& event, const Json& payload) const;
    const Folders& folders() const { return inner_->folders; }
    runtime::Runtime& runtime() const { return *inner_->runtime; }
    Dialogs& dialogs() const { return *inner_->dialogs; }
    // A handle on the same application that does not keep it alive. Work running on the
    // app's runtime holds this kind: the owner's shutdown joins that work before the app
    // is destroyed, so the handle never outlives what it points to.
    App borrowed() const {
        App out = *this;
        out.inner_ = std::shared_ptr<Inner>(std::shared_ptr<Inner>(), inner_.get());
        return out;
    }

    // Stops the runtime's threads; the app must not be used for work afterwards.
    void shutdown() const { inner_->runtime->shutdown(); }

  private:
    struct Inner {
        // The runtime's work may still read the state and folders below, so it is joined
        // before any of them goes.
        ~Inner() { runtime->shutdown(); }
        Folders folders;
        std::shared_ptr<EventSink> events;
        std::shared_ptr<Dialogs> dialogs;
        std::unique_ptr<runtime::Runtime> runtime;
        mutable std::shared_mutex state_mutex;
        std::unordered_map<std::type_index, std::shared_ptr<void>> state;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace tavvel_lib::shell
