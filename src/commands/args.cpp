/*
 * Reads command parameters from the JSON payload or from request headers and turns a failure into
 * an error naming the parameter and the command. The JSON readers find the value through member
 * and then convert it; the header readers look up, percent-decode and check the encoding. Path
 * variants run check_path_text as the last step, on the final text.
 */
#include "commands/args.hpp"

#include "shell/url.hpp"
#include "util/text.hpp"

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
    // An absent or null path passes as nullopt without a check.
    if (text) TRY(check_path_text(inv, key, *text));
    return text;
}

Result<std::vector<std::string>> path_list_arg(const shell::Invocation& inv, std::string_view key) {
    auto texts = TRY(arg<std::vector<std::string>>(inv, key));
    for (const auto& text : texts) TRY(check_path_text(inv, key, text));
    return texts;
}

Result<std::optional<std::string>> opt_header_text(const shell::Invocation& inv,
                                                   std::string_view key) {
    const auto it = inv.headers().find(util::ascii_lower(key));
    if (it == inv.headers().end()) return std::optional<std::string>{};
    std::string text = shell::percent_decode(it->second);
    // Checked after decoding, because escapes can spell bytes that are not text: %C3%A9 becomes a
    // valid two-byte letter, while %FF is refused.
    if (!util::valid_utf8(text))
        return fail(invalid_args(inv, key, "the header is not percent-encoded UTF-8"));
    return std::optional<std::string>{std::move(text)};
}

Result<std::string> header_text(const shell::Invocation& inv, std::string_view key) {
    auto text = TRY(opt_header_text(inv, key));
    if (!text) {
        return fail(invalid_args(
            inv, key, "command " + inv.name() + " missing required header " + std::string(key)));
    }
    return std::move(*text);
}

Result<std::string> path_header(const shell::Invocation& inv, std::string_view key) {
    auto text = TRY(header_text(inv, key));
    // The check needs the decoded text: a NUL sent as %00 shows up only now.
    TRY(check_path_text(inv, key, text));
    return text;
}

namespace detail {
Result<const Json*> member(const shell::Invocation& inv, std::string_view key) {
    // Comes first, so a bytes payload is an error even for an optional argument, not an absent
    // value.
    if (inv.has_bytes()) {
        return fail(invalid_args(inv, key,
                                 "command " + inv.name() + " expected a value for key " +
                                     std::string(key) + " but the IPC call used a bytes payload"));
    }
    const Json* payload = inv.json();
    // A payload that is not an object holds no keys, so a required argument is reported as
    // missing.
    if (!payload->is_object()) return nullptr;
    auto it = payload->find(std::string(key));
    if (it == payload->end()) return nullptr;
    // A JSON null comes back as a pointer to it, not as nullptr; opt_arg treats the two alike, arg
    // does not.
    return &*it;
}
}  // namespace detail

}  // namespace tavvel_lib::commands
