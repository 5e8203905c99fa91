#include "commands/args.hpp"

namespace tavvel_lib::commands {

Error invalid_args(const shell::Invocation& inv, std::string_view key, std::string_view reason) {
    return Error("invalid args `" + std::string(key) + "` for command `" + inv.name() +
                 "`: " + std::string(reason));
}

namespace detail {
Result<const Json*> member(const shell::Invocation& inv, std::string_view key) {
    if (inv.has_bytes()) {
        return fail(invalid_args(inv, key,
                                 "command " + inv.name() + " expected a value for key " +
                                     std::string(key) + " but the IPC call used a bytes payload"));
    }
    const Json* payload = inv.json();
    if (!payload->is_object()) return nullptr;
    auto it = payload->find(std::string(key));
    if (it == payload->end()) return nullptr;
    return &*it;
}
}  // namespace detail

}  // namespace tavvel_lib::commands
