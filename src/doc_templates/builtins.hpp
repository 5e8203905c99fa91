#pragma once
// The playbook templates shipped with the program and the blank playbook text, and the
// restoring of the built-ins into the templates folder at every start.

#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
}

namespace tavvel_lib::doc_templates {

struct Builtin {
    std::string_view file_name;  // the template id
    std::string_view text;
};

// In table order.
const std::vector<Builtin>& builtins();
// The blank playbook, "[Agreement name]" still in its first line.
std::string_view blank_playbook();
inline constexpr std::string_view kAgreementNamePlaceholder = "[Agreement name]";

// Writes each built-in whose file is missing, or still marked built-in with another version;
// gives the number written. `include_playbooks` off skips every playbook built-in.
Result<std::size_t> restore_builtins(const filesystem::TavvelConfig& config,
                                     bool include_playbooks);

}  // namespace tavvel_lib::doc_templates
