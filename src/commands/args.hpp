#pragma once
// Reading a command's parameters from its invocation, with the error texts the front end
// expects. Parameters are read in declaration order; the first failure answers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/services.hpp"
#include "shell/invocation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands {

// "invalid args `{key}` for command `{name}`: {reason}"
Error invalid_args(const shell::Invocation& inv, std::string_view key, std::string_view reason);

namespace detail {
// The payload member for `key`: an error for a byte payload, nullptr when absent.
Result<const Json*> member(const shell::Invocation& inv, std::string_view key);
}  // namespace detail

// A required JSON argument.
template <class T>
Result<T> arg(const shell::Invocation& inv, std::string_view key) {
    const Json* v = TRY(detail::member(inv, key));
    if (!v) {
        return fail(invalid_args(
            inv, key, "command " + inv.name() + " missing required key " + std::string(key)));
    }
    auto r = util::json::read<T>(*v);
    if (!r) return fail(invalid_args(inv, key, r.error().message()).with_kind(r.error().kind()));
    return r;
}

// An optional JSON argument: absent or null gives nullopt.
template <class T>
Result<std::optional<T>> opt_arg(const shell::Invocation& inv, std::string_view key) {
    const Json* v = TRY(detail::member(inv, key));
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = util::json::read<T>(*v);
    if (!r) return fail(invalid_args(inv, key, r.error().message()).with_kind(r.error().kind()));
    return std::optional<T>{std::move(*r)};
}

// Path arguments. The system ends a path at its first NUL, so a text holding one would be
// checked as one path and acted on as another: every path argument is read through these.
Result<std::string> path_arg(const shell::Invocation& inv, std::string_view key);
Result<std::optional<std::string>> opt_path_arg(const shell::Invocation& inv, std::string_view key);
Result<std::vector<std::string>> path_list_arg(const shell::Invocation& inv, std::string_view key);
// The same rule for a path read from inside the structured argument `key`.
Status check_path_text(const shell::Invocation& inv, std::string_view key, std::string_view text);

// Texts sent as request headers beside a raw-bytes payload: percent-encoded UTF-8. Headers
// arrive lower-cased, so `key` is looked up that way and named as written in messages.
Result<std::string> header_text(const shell::Invocation& inv, std::string_view key);
Result<std::optional<std::string>> opt_header_text(const shell::Invocation& inv,
                                                   std::string_view key);
// A path sent that way, under the path rule above.
Result<std::string> path_header(const shell::Invocation& inv, std::string_view key);

}  // namespace tavvel_lib::commands
