/*
 * Builds the one Inner that copies of an App share, passes events on to its sink, and turns type
 * ids into readable names for state errors.
 */
#include "shell/app.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace tavvel_lib::shell {

std::string type_name(const std::type_index& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : type.name();
    // The demangler allocates its result with malloc, so it is released here, once out holds a
    // copy; null after a failure is fine.
    std::free(demangled);
    return out;
}

App::App(Folders folders, std::shared_ptr<EventSink> events, std::shared_ptr<Dialogs> dialogs,
         runtime::RuntimeOptions runtime_options)
    : inner_(std::make_shared<Inner>()) {
    inner_->folders = std::move(folders);
    inner_->events = std::move(events);
    inner_->dialogs = std::move(dialogs);
    inner_->runtime = std::make_unique<runtime::Runtime>(runtime_options);
}

void App::emit(const std::string& event, const Json& payload) const {
    // With no sink set, the event is dropped silently.
    if (inner_->events) inner_->events->emit(event, payload);
}

}  // namespace tavvel_lib::shell
