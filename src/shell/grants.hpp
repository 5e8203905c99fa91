#pragma once
// Which calls the page may make. The application's own commands pass from local content;
// the shell's own operations ("plugin:<area>|<operation>") pass only when granted, for the
// window "main" and local content. Whatever is not granted is refused.

#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::shell {

inline constexpr std::string_view kPlatformPrefix = "plugin:";

struct CallOrigin {
    std::string window_label;
    bool local_content = false;  // the page came from the private page origin
};

enum class Admission {
    Command,    // one of the application's own commands: to the dispatch
    Operation,  // a granted shell operation
    Refused,
};

bool is_platform_operation(std::string_view name);
// Every granted operation, "plugin:area|operation", in area order.
const std::vector<std::string_view>& granted_operations();
Admission admit(std::string_view name, const CallOrigin& origin);
// "Command {name} not allowed by ACL"
std::string refusal_message(std::string_view name);

}  // namespace tavvel_lib::shell
