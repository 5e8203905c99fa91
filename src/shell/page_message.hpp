#pragma once
// A call posted by the page's bridge: one line of JSON holding the bridge key, the call's id,
// the command and its headers, a line feed, then the arguments' own JSON text. The arguments
// travel apart so that arguments the reader refuses (too deep, not JSON) are still answered
// for that call instead of leaving the page waiting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {

struct PageCall {
    int64_t id = 0;
    std::string cmd;
    Headers headers;    // only members whose value is text
    Result<Json> args;  // the reader's error when the arguments are refused
};

// nullopt when the message is not the bridge's: no line feed, a first line that is not a JSON
// object with `key` equal to `bridge_key`, an integer `id` and a text `cmd`.
std::optional<PageCall> read_page_call(std::string_view message, std::string_view bridge_key);

}  // namespace tavvel_lib::shell
