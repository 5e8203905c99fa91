/*
 * Turns one posted message into a call by checking its first line as the envelope and parsing the
 * remainder as arguments. The two halves fail differently: a bad envelope yields nothing, while
 * bad arguments yield a call whose `args` holds the error.
 */
#include "shell/page_message.hpp"

namespace tavvel_lib::shell {

std::optional<PageCall> read_page_call(std::string_view message, std::string_view bridge_key) {
    const auto line_end = message.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    auto envelope = util::json::parse_strict(message.substr(0, line_end));
    if (!envelope || !envelope->is_object()) return std::nullopt;
    const Json& e = *envelope;
    auto key = e.find("key");
    auto id = e.find("id");
    auto cmd = e.find("cmd");
    if (key == e.end() || !key->is_string() || key->get_ref<const std::string&>() != bridge_key ||
        id == e.end() || !id->is_number_integer() || cmd == e.end() || !cmd->is_string())
        return std::nullopt;
    PageCall call;
    call.id = id->get<int64_t>();
    call.cmd = cmd->get<std::string>();
    // Headers are optional: a missing or non-object value leaves the map empty, and the call still
    // stands.
    if (auto h = e.find("headers"); h != e.end() && h->is_object())
        for (const auto& [name, value] : h->items())
            if (value.is_string()) call.headers[name] = value.get<std::string>();
    call.args = util::json::parse_strict(message.substr(line_end + 1));
    return call;
}

}  // namespace tavvel_lib::shell
