#include "commands/args.hpp"

namespace tavvel_lib::commands {

Error invalid_args(const shell::Invocation& inv, std::string_view key, std::string_view reason) {
    return Error("invalid args `" + std::string(key) + "` for command `" + inv.name() +
                 "`: " + std::string(reason));
}

Status check_path_text(const shell::Invocation& inv, std::string_view key, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return fail(invalid_args(inv, key, "a path cannot contain a NUL character"));
    }
    return ok();
}

Result<std::string> path_arg(const shell::Invocation& inv, std::string_view key) {
    auto text = TRY(arg<std::string>(inv, key));
    TRY(check_path_text(inv, key, text));
    return text;
}

Result<std::optional<std::string>> opt_path_arg(const shell::Invocation& inv,
                                                std::string_view key) {
    auto text = TRY(opt_arg<std::string>(inv, key));
    if (text) TRY(check_path_text(inv, key, *text));
    return text;
}

Result<std::vector<std::string>> path_list_arg(const shell::Invocation& inv, std::string_view key) {
    auto texts = TRY(arg<std::vector<std::string>>(inv, key));
    for (const auto& text : texts) TRY(check_path_text(inv, key, text));
    return texts;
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
